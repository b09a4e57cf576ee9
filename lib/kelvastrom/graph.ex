defmodule Kelvastrom.Graph do
  @moduledoc """
  TensorFlow graphs loaded from frozen GraphDef files (`.pb`).

  A graph is read-only once loaded: any number of processes may run it at
  the same time (`Kelvastrom.Session`, `Kelvastrom.run/4`). `placeholders/1`
  and `describe/2` tell its inputs and outputs. Its native memory is freed when the
  last term that refers to it is garbage-collected.

      iex> {:ok, graph} = Kelvastrom.Graph.load("models/iris.pb")
      iex> Kelvastrom.Graph.has_operation?(graph, "input")
      true
  """

  alias Kelvastrom.{Args, Runtime, NIFs}

  @enforce_keys [:ref, :path]
  defstruct [:ref, :path]

  @type t :: %__MODULE__{ref: reference(), path: String.t()}

  @doc """
  Loads a graph from a binary GraphDef file whose name ends in `.pb`
  (lower case).

  A graph that uses operations TensorFlow has no definition for (an op
  library nobody loaded defines them, `Kelvastrom.load_op_library/1`) is
  refused before TensorFlow imports it, with every one named:
  `{:missing_ops, path, [{op, library}]}`, `library` the one known to
  define the op (`"tensorflow-text"`) or `nil`. Any other graph TensorFlow
  cannot import is `{:invalid_graph, path, status}`.

      iex> {:ok, graph} = Kelvastrom.Graph.load("models/digits.pb")
      iex> graph
      #Kelvastrom.Graph<models/digits.pb>

      iex> Kelvastrom.Graph.load("models/digits.pbtxt")
      {:error, {:wrong_extension, "models/digits.pbtxt", [".pb"]}}

      iex> Kelvastrom.Graph.load("models/absent.pb")
      {:error, {:file_error, "models/absent.pb", :enoent}}
  """
  @spec load(Path.t()) :: {:ok, t()} | {:error, Kelvastrom.Error.reason()}
  def load(path) do
    with {:ok, path} <- Args.file_path(path, :path, [".pb"]) do
      case Runtime.graph_read(path) do
        {:ok, ref} -> {:ok, %__MODULE__{ref: ref, path: path}}
        {:error, {:file_error, posix}} -> {:error, {:file_error, path, posix}}
        {:error, {:missing_ops, ops}} -> {:error, Kelvastrom.OpLibrary.missing(path, ops)}
        {:error, status} -> {:error, {:invalid_graph, path, status}}
      end
    end
  end

  @doc """
  Like `load/1`, but returns the graph and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Graph.load!("models/iris.pb")
      #Kelvastrom.Graph<models/iris.pb>
  """
  @spec load!(Path.t()) :: t()
  def load!(path), do: Args.bang!(load(path))

  @doc """
  The names of the graph's operations, in the graph's order. These are the
  names that `Kelvastrom.run/4` takes.

      iex> graph = Kelvastrom.Graph.load!("models/iris.pb")
      iex> ops = Kelvastrom.Graph.operations(graph)
      iex> {hd(ops), List.last(ops)}
      {"input", "output"}
  """
  @spec operations(t()) :: [String.t()]
  def operations(%__MODULE__{ref: ref}), do: NIFs.get_graph_ops(ref)

  @doc """
  Whether the graph has an operation named `name`.

      iex> graph = Kelvastrom.Graph.load!("models/digits.pb")
      iex> {Kelvastrom.Graph.has_operation?(graph, "output"), Kelvastrom.Graph.has_operation?(graph, "logits?")}
      {true, false}
  """
  @spec has_operation?(t(), String.t()) :: boolean()
  def has_operation?(%__MODULE__{ref: ref}, name) when is_binary(name),
    do: Runtime.graph_has_operation(ref, name)

  def has_operation?(%__MODULE__{}, _name), do: false

  @typedoc "An output's element type and shape; `nil` where the graph does not fix them."
  @type output_info :: %{dtype: Kelvastrom.Tensor.dtype(), shape: tuple() | nil}

  @doc """
  The element type and shape of the output a run names `name`: `"op"` (output
  0 of the operation `op`) or `"op:index"`, as `Kelvastrom.Session.run/4`
  takes it.

      iex> graph = Kelvastrom.Graph.load!("models/iris.pb")
      iex> Kelvastrom.Graph.output_info(graph, "output:0")
      {:ok, %{dtype: :float32, shape: {nil, 3}}}
      iex> Kelvastrom.Graph.output_info(graph, "output:1")
      {:error, {:bad_output_index, "output:1", 1}}
      iex> Kelvastrom.Graph.output_info(graph, "softmax")
      {:error, {:unknown_operation, "softmax"}}
  """
  @spec output_info(t(), String.t()) :: {:ok, output_info()} | {:error, Kelvastrom.Error.reason()}
  def output_info(%__MODULE__{ref: ref}, name) do
    with :ok <- Args.operation_name(name, :name), do: Runtime.graph_output(ref, name)
  end

  @doc """
  Like `output_info/2`, but returns the type and shape and raises `Kelvastrom.Error` on failure.

      iex> graph = Kelvastrom.Graph.load!("models/iris.pb")
      iex> Kelvastrom.Graph.output_info!(graph, "input")
      %{dtype: :float32, shape: {nil, 4}}
  """
  @spec output_info!(t(), String.t()) :: output_info()
  def output_info!(graph, name), do: Args.bang!(output_info(graph, name))

  @doc """
  What the operation `name` is: its type (`"MatMul"`, `"Placeholder"`,
  ...), its inputs (the outputs that feed it, as `"op:index"`) and its
  outputs, each with its element type and the shape the graph fixes. An
  unknown dimension is `nil`, and so is the whole shape when even the rank
  is unknown.

      iex> graph = Kelvastrom.Graph.load!("models/iris.pb")
      iex> {:ok, %{type: type, outputs: [output]}} = Kelvastrom.Graph.describe(graph, "output")
      iex> {type, output}
      {"Identity", %{dtype: :float32, shape: {nil, 3}}}
      iex> Kelvastrom.Graph.describe(graph, "softmax")
      {:error, {:unknown_operation, "softmax"}}
  """
  @spec describe(t(), String.t()) ::
          {:ok, %{type: String.t(), inputs: [String.t()], outputs: [output_info()]}}
          | {:error, Kelvastrom.Error.reason()}
  def describe(%__MODULE__{ref: ref}, name) do
    with :ok <- Args.operation_name(name, :name), do: Runtime.graph_describe(ref, name)
  end

  @doc """
  Like `describe/2`, but returns the description and raises `Kelvastrom.Error` on failure.

      iex> graph = Kelvastrom.Graph.load!("models/iris.pb")
      iex> Kelvastrom.Graph.describe!(graph, "input").type
      "Placeholder"
  """
  @spec describe!(t(), String.t()) :: %{
          type: String.t(),
          inputs: [String.t()],
          outputs: [output_info()]
        }
  def describe!(graph, name), do: Args.bang!(describe(graph, name))

  @doc """
  The graph's inputs: its placeholders in the graph's order, each with its
  name, element type and shape (`nil` where unknown), as a run feeds them.

      iex> graph = Kelvastrom.Graph.load!("models/iris.pb")
      iex> Kelvastrom.Graph.placeholders(graph)
      [%{name: "input", dtype: :float32, shape: {nil, 4}}]
  """
  @spec placeholders(t()) :: [%{name: String.t(), dtype: atom(), shape: tuple() | nil}]
  def placeholders(%__MODULE__{ref: ref}), do: Runtime.graph_placeholders(ref)

  defimpl Inspect do
    def inspect(%{path: path}, _opts), do: "#Kelvastrom.Graph<#{path}>"
  end
end
