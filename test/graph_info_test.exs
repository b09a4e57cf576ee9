defmodule Kelvastrom.GraphInfoTest do
  use ExUnit.Case, async: true

  alias Kelvastrom.{Graph, TestGraphs}

  defp test_graph(name), do: Graph.load!(TestGraphs.path(name))

  describe "Graph.describe/2" do
    test "gives each operation's type, inputs and outputs with what the graph fixes" do
      graph = test_graph(:multi_io)

      for {op, type, inputs, outputs} <- [
            {"a", "Placeholder", [], [%{dtype: :float32, shape: {nil, 2}}]},
            {"ids", "Placeholder", [], [%{dtype: :int32, shape: {nil}}]},
            {"sum", "AddV2", ["a:0", "b:0"], [%{dtype: :float32, shape: {nil, 2}}]},
            {"halves", "Split", ["axis:0", "a:0"],
             [%{dtype: :float32, shape: {nil, 1}}, %{dtype: :float32, shape: {nil, 1}}]},
            {"total", "Sum", ["sum:0", "axes:0"], [%{dtype: :float32, shape: {}}]},
            {"axis", "Const", [], [%{dtype: :int32, shape: {}}]}
          ] do
        assert Graph.describe(graph, op) == {:ok, %{type: type, inputs: inputs, outputs: outputs}}
      end

      # No shape fixed at all, no outputs, outputs that are not tensors of numbers.
      assert {:ok, %{outputs: [%{dtype: :float32, shape: nil}]}} =
               Graph.describe(test_graph(:softmax), "input")

      assert {:ok, %{type: "NoOp", inputs: [], outputs: []}} = Graph.describe(test_graph(:with_noop), "nothing")
      counter = test_graph(:counter)
      assert {:ok, %{outputs: [%{dtype: :resource, shape: {}}]}} = Graph.describe(counter, "counter")
      assert {:ok, %{outputs: [%{dtype: :string}]}} = Graph.describe(test_graph(:identities), "out_string")
    end

    test "refuses a name the graph lacks or that is no name" do
      graph = test_graph(:multi_io)
      assert Graph.describe(graph, "sum:0") == {:error, {:unknown_operation, "sum:0"}}
      assert Graph.describe(graph, "nope") == {:error, {:unknown_operation, "nope"}}
      assert {:error, {:invalid_argument, :name, _}} = Graph.describe(graph, :sum)
      assert {:error, {:invalid_argument, :name, _}} = Graph.describe(graph, "su\0m")
    end
  end

  describe "Graph.placeholders/1" do
    test "lists a graph's inputs in the graph's order" do
      assert Graph.placeholders(test_graph(:multi_io)) == [
               %{name: "a", dtype: :float32, shape: {nil, 2}},
               %{name: "b", dtype: :float32, shape: {nil, 2}},
               %{name: "ids", dtype: :int32, shape: {nil}},
               %{name: "mask", dtype: :float32, shape: {nil}}
             ]

      assert Graph.placeholders(test_graph(:counter)) == []
      assert Graph.placeholders(Graph.load!("models/digits.pb")) == [
               %{name: "input", dtype: :uint8, shape: {nil, nil, nil}}
             ]
    end
  end
end
