defmodule Kelvastrom do
  @moduledoc """
  Run pre-trained TensorFlow graphs from Elixir.

      iex> graph = Kelvastrom.Graph.load!("models/iris.pb")
      iex> input = Kelvastrom.Tensor.new!([[5.1, 3.5, 1.4, 0.2]])
      iex> {:ok, [probabilities]} = Kelvastrom.run(graph, input, "input", "output")
      iex> length(probabilities)
      3

  For repeated runs, make a `Kelvastrom.Session` once and run it as often
  as needed: `run/4` makes a new session for every call.

  The modules:

    * `Kelvastrom.Graph` - load a frozen graph (`.pb`), its operations, inputs and outputs
    * `Kelvastrom.SavedModel` - load a SavedModel directory and run its signatures
    * `Kelvastrom.Session` - a session that lives: named feeds and fetches, many callers at once
    * `Kelvastrom.SessionOptions` - the options every session is made with: threads and the like
    * `Kelvastrom.Serving` - a model served to many processes and nodes, with dynamic batching
    * `Kelvastrom.Isolated` - a graph run, a SavedModel run or an op call in a peer node of its own, for models not trusted
    * `Kelvastrom.Tensor` - tensors of every type from numbers, nested lists, binaries and strings
    * `Kelvastrom.Ops` - TensorFlow's own operations, called one at a time on tensors
    * `Kelvastrom.Image` - JPEG, PNG, GIF and BMP images as `:uint8` tensors, resized as models take them
    * `Kelvastrom.Matrix` - native float64 matrices: lists, CSV files, arithmetic
    * `Kelvastrom.OpLibrary` - op libraries (tensorflow-text's) loaded into TensorFlow
    * `Kelvastrom.Error` - the error reasons and the exception of the `!` functions

  Functions that can fail return `{:ok, value}` or `{:error, reason}`; their
  `!` twins return the value or raise `Kelvastrom.Error`. The native
  functions underneath are in `Kelvastrom.NIFs` (the fixed module: matrices,
  the CSV loader, one-shot runs) and `Kelvastrom.Runtime` (the rest).
  """

  alias Kelvastrom.{Args, Graph, Runtime, NIFs, Session, Tensor}

  @doc """
  The version of the TensorFlow C library in use.

      iex> Kelvastrom.version() =~ ~r/^\\d+\\.\\d+/
      true
  """
  @spec version() :: String.t()
  def version, do: List.to_string(NIFs.version())

  @doc """
  Loads the op library at `path` (a shared object that adds operations to
  TensorFlow, such as tensorflow-text's) and answers the names of the ops
  it defines; see `Kelvastrom.OpLibrary`, also for loading libraries at
  the application's start (`config :kelvastrom, op_libraries: [...]`).
  Loading a library again is fine.

      iex> Kelvastrom.load_op_library("models/iris.pb")
      ...> |> elem(1) |> elem(0)
      :invalid_op_library
  """
  @spec load_op_library(Path.t()) :: {:ok, [String.t()]} | {:error, Kelvastrom.Error.reason()}
  defdelegate load_op_library(path), to: Kelvastrom.OpLibrary, as: :load

  @doc "Like `load_op_library/1`, but returns the op names and raises `Kelvastrom.Error` on failure."
  @spec load_op_library!(Path.t()) :: [String.t()]
  defdelegate load_op_library!(path), to: Kelvastrom.OpLibrary, as: :load!

  @doc """
  The path of a model that comes with Kelvastrom (`"digits.pb"`,
  `"iris.pb"`; see models/README.md). The models are copied into the
  application's `priv/models` when it is built, so this path works from a
  dependent application and in a release, whatever the current folder.

      iex> graph = Kelvastrom.Graph.load!(Kelvastrom.model_path("iris.pb"))
      iex> Kelvastrom.Graph.has_operation?(graph, "output")
      true
  """
  @spec model_path(String.t()) :: String.t()
  def model_path(name), do: Path.join([:code.priv_dir(:kelvastrom), "models", name])

  @doc """
  Finds the session options that run a model fastest on its own inputs
  within a tolerance: `Kelvastrom.Tuner.tune/3`.
  """
  defdelegate tune(model, inputs, opts \\ []), to: Kelvastrom.Tuner

  @doc """
  Runs one step of `graph`: feeds `input` to `input_op` and returns the
  values of `output_op` as floats, nested as lists: rows of values for a
  matrix, one row for a vector, one row of one value for a scalar, and
  nested by the full shape for three dimensions and more. Names are
  `"op"` or `"op:index"`, as in `Kelvastrom.Session.run/4`.

  `input` is a `Kelvastrom.Tensor`, or anything `Kelvastrom.Tensor.new/1`
  takes (a number or nested lists, made into a `:float32` tensor).

  Each call makes its own TensorFlow session, runs it once and closes it,
  which costs the session's whole set-up every time: for repeated runs use
  a `Kelvastrom.Session`, made once. Any number of processes may run one
  graph at the same time.

      iex> graph = Kelvastrom.Graph.load!("models/iris.pb")
      iex> {:ok, rows} = Kelvastrom.run(graph, [[5.1, 3.5, 1.4, 0.2], [6.7, 3.0, 5.2, 2.3]], "input", "output")
      iex> length(rows)
      2
      iex> Kelvastrom.run(graph, [[5.1, 3.5, 1.4, 0.2]], "input", "softmax")
      {:error, {:unknown_operation, "softmax"}}
      iex> Kelvastrom.run(graph, [[1.0, 2.0]], "input", "output")
      {:error, {:feed_shape_mismatch, "input", {1, 2}, {nil, 4}}}
  """
  @spec run(Graph.t(), Tensor.t() | number() | list(), String.t(), String.t()) ::
          {:ok, list()} | {:error, Kelvastrom.Error.reason()}
  def run(graph, input, input_op, output_op)

  def run(%Graph{} = graph, input, input_op, output_op) do
    with :ok <- Args.operation_name(input_op, :input_op),
         :ok <- Args.operation_name(output_op, :output_op),
         {:ok, tensor} <- input_tensor(input),
         {:ok, session} <- Session.new(graph) do
      try do
        with {:ok, [output]} <- Session.run(session, %{input_op => tensor}, [output_op]) do
          rows(output, output_op)
        end
      after
        Session.close(session)
      end
    end
  end

  def run(graph, _input, _input_op, _output_op),
    do: Args.invalid(:graph, "a Kelvastrom.Graph, got #{Args.short(graph)}")

  @doc """
  Like `run/4`, but returns the rows and raises `Kelvastrom.Error` on failure.

      iex> graph = Kelvastrom.Graph.load!("models/iris.pb")
      iex> [row] = Kelvastrom.run!(graph, [[5.1, 3.5, 1.4, 0.2]], "input", "output")
      iex> Float.round(Enum.sum(row), 3)
      1.0
  """
  @spec run!(Graph.t(), Tensor.t() | number() | list(), String.t(), String.t()) :: [[float()]]
  def run!(graph, input, input_op, output_op),
    do: Args.bang!(run(graph, input, input_op, output_op))

  defp input_tensor(%Tensor{} = tensor), do: {:ok, tensor}

  defp input_tensor(data) when is_number(data) or is_list(data) do
    case Tensor.new(data) do
      {:ok, tensor} -> {:ok, tensor}
      {:error, {:invalid_argument, :data, expected}} -> Args.invalid(:input, expected)
      error -> error
    end
  end

  defp input_tensor(other),
    do:
      Args.invalid(
        :input,
        "a Kelvastrom.Tensor, a number or nested lists of numbers, got #{Args.short(other)}"
      )

  # Every value as a float, nested by the shape; rank 0 and 1 as one row.
  defp rows(%Tensor{ref: ref, dtype: dtype, shape: shape}, output_op) do
    case Runtime.tensor_to_list(ref, :floats) do
      {:ok, values} when tuple_size(shape) == 0 -> {:ok, [[values]]}
      {:ok, values} when tuple_size(shape) == 1 -> {:ok, [values]}
      {:ok, values} -> {:ok, values}
      {:error, :non_finite} -> {:error, {:non_finite_output, output_op}}
      {:error, {:unsupported_type, _}} -> {:error, {:unsupported_output, output_op, dtype}}
    end
  rescue
    ArgumentError ->
      Args.invalid(:output_op, "an output whose lists fit in memory, got shape #{inspect(shape)}")
  end
end
