defmodule Kelvastrom do
  @moduledoc """
  Run pre-trained TensorFlow graphs from Elixir.

      iex> graph = Kelvastrom.Graph.load!("models/iris.pb")
      iex> input = Kelvastrom.Tensor.new!([[5.1, 3.5, 1.4, 0.2]])
      iex> {:ok, [probabilities]} = Kelvastrom.run(graph, input, "input", "output")
      iex> length(probabilities)
      3

  The modules:

    * `Kelvastrom.Graph` - load a frozen graph (`.pb`), list its operations
    * `Kelvastrom.Tensor` - tensors from numbers, nested lists, matrices and strings
    * `Kelvastrom.Image` - JPEG files as `:uint8` tensors
    * `Kelvastrom.Matrix` - native float64 matrices: lists, CSV files, arithmetic
    * `Kelvastrom.Error` - the error reasons and the exception of the `!` functions

  Functions that can fail return `{:ok, value}` or `{:error, reason}`; their
  `!` twins return the value or raise `Kelvastrom.Error`. The native
  functions underneath are in `Kelvastrom.NIFs`.
  """

  alias Kelvastrom.{Args, Graph, NIFs, Tensor}

  @doc """
  The version of the TensorFlow C library in use.

      iex> Kelvastrom.version() =~ ~r/^\\d+\\.\\d+/
      true
  """
  @spec version() :: String.t()
  def version, do: List.to_string(NIFs.version())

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
  Runs one step of `graph`: feeds `input` to the operation `input_op` and
  returns the values of the operation `output_op` as a list of rows, each a
  list of floats.

  `input` is a `Kelvastrom.Tensor`, or anything `Kelvastrom.Tensor.new/1`
  takes (a number or nested lists, made into a `:float32` tensor). The
  output's first dimension gives the rows and its last dimension the
  columns; a one-dimensional output is one row, a scalar one row of one
  value.

  Each call makes its own TensorFlow session and its own output tensor, so
  any number of processes may run one graph at the same time.

      iex> graph = Kelvastrom.Graph.load!("models/iris.pb")
      iex> {:ok, rows} = Kelvastrom.run(graph, [[5.1, 3.5, 1.4, 0.2], [6.7, 3.0, 5.2, 2.3]], "input", "output")
      iex> length(rows)
      2
      iex> Kelvastrom.run(graph, [[5.1, 3.5, 1.4, 0.2]], "input", "softmax")
      {:error, {:unknown_operation, "softmax"}}
      iex> Kelvastrom.run(graph, [[1.0, 2.0]], "input", "output")
      {:error, {:run_failed, :invalid_argument}}
  """
  @spec run(Graph.t(), Tensor.t() | number() | list(), String.t(), String.t()) ::
          {:ok, [[float()]]} | {:error, Kelvastrom.Error.reason()}
  def run(graph, input, input_op, output_op)

  def run(%Graph{ref: graph_ref} = graph, input, input_op, output_op) do
    with :ok <- Args.operation_name(input_op, :input_op),
         :ok <- Args.operation_name(output_op, :output_op),
         {:ok, %Tensor{ref: input_ref}} <- input_tensor(input),
         {:ok, %Tensor{ref: output_ref}} <- Tensor.alloc({1}, :float32) do
      try do
        NIFs.run_session(graph_ref, input_ref, output_ref, input_op, output_op)
      rescue
        ArgumentError -> {:error, refused_run(graph, output_ref, input_op, output_op)}
      else
        {:error, status} -> {:error, {:run_failed, status}}
        rows -> {:ok, rows}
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

  # The native run refuses an operation name that the graph lacks, before it
  # makes a session; after a run, it refuses an output that has no float
  # terms (NaN, infinities) or whose type it cannot read, and then the
  # output handle holds the fetched tensor.
  defp refused_run(graph, output_ref, input_op, output_op) do
    ops = Graph.operations(graph)

    cond do
      input_op not in ops ->
        {:unknown_operation, input_op}

      output_op not in ops ->
        {:unknown_operation, output_op}

      true ->
        case NIFs.tensor_datatype(output_ref) do
          {:ok, type} when type in [:tf_float, :tf_double] -> {:non_finite_output, output_op}
          {:ok, type} -> {:unsupported_output, output_op, Tensor.dtype_name(type)}
        end
    end
  end
end
