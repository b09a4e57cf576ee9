defmodule Kelvastrom.Graph do
  @moduledoc """
  TensorFlow graphs loaded from frozen GraphDef files (`.pb`).

  A graph is read-only once loaded: any number of processes may run it at
  the same time (`Kelvastrom.run/4`). Its native memory is freed when the
  last term that refers to it is garbage-collected.

      iex> {:ok, graph} = Kelvastrom.Graph.load("models/iris.pb")
      iex> Kelvastrom.Graph.has_operation?(graph, "input")
      true
  """

  alias Kelvastrom.{Args, NIFs}

  @enforce_keys [:ref, :path]
  defstruct [:ref, :path]

  @type t :: %__MODULE__{ref: reference(), path: String.t()}

  @doc """
  Loads a graph from a binary GraphDef file whose name ends in `.pb`
  (lower case).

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
      case NIFs.read_graph(path) do
        {:ok, ref} ->
          {:ok, %__MODULE__{ref: ref, path: path}}

        {:error, status} ->
          with :ok <- Args.unreadable(path), do: {:error, {:invalid_graph, path, status}}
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
  def has_operation?(%__MODULE__{} = graph, name), do: name in operations(graph)

  defimpl Inspect do
    def inspect(%{path: path}, _opts), do: "#Kelvastrom.Graph<#{path}>"
  end
end
