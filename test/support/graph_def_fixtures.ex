defmodule Kelvastrom.GraphDefFixtures do
  @moduledoc """
  GraphDefs and SavedModels written as protobuf bytes, for graphs that
  TensorFlow's C API cannot build: nodes of ops nobody registered. Only the
  fields the readers look at: node names and ops, a function library, and
  a SavedModel's tag sets.
  """

  @typedoc "`{name, op}`"
  @type node_spec :: {String.t(), String.t()}

  @doc "A GraphDef of `nodes`, with functions `[{name, nodes}]` in its library."
  @spec graph_def([node_spec()], [{String.t(), [node_spec()]}]) :: binary()
  def graph_def(nodes, functions \\ []) do
    library =
      if functions == [],
        do: "",
        else: field(2, Enum.map_join(functions, &field(1, function_def(&1))))

    Enum.map_join(nodes, &field(1, node_def(&1))) <> library <> field(4, field(1, 0))
  end

  @doc "A SavedModel (saved_model.pb) of one MetaGraphDef per `{tags, graph_def}`."
  @spec saved_model([{[String.t()], binary()}]) :: binary()
  def saved_model(meta_graphs) do
    field(1, 1) <>
      Enum.map_join(meta_graphs, fn {tags, graph} ->
        field(2, field(1, Enum.map_join(tags, &field(4, &1))) <> field(2, graph))
      end)
  end

  @doc "Writes a SavedModel directory at `dir`."
  def write_saved_model!(dir, meta_graphs) do
    File.mkdir_p!(dir)
    File.write!(Path.join(dir, "saved_model.pb"), saved_model(meta_graphs))
    dir
  end

  defp node_def({name, op}), do: field(1, name) <> field(2, op)

  # FunctionDef: its signature (an OpDef of that name) and its nodes.
  defp function_def({name, nodes}), do: field(1, field(1, name)) <> Enum.map_join(nodes, &field(3, node_def(&1)))

  defp field(number, value) when is_integer(value), do: varint(number * 8) <> varint(value)
  defp field(number, bytes) when is_binary(bytes), do: varint(number * 8 + 2) <> varint(byte_size(bytes)) <> bytes

  defp varint(n) when n < 0x80, do: <<n>>
  defp varint(n), do: <<0x80 + rem(n, 0x80)>> <> varint(div(n, 0x80))
end
