defmodule Kelvastrom.GraphTest do
  use ExUnit.Case, async: true

  import Kelvastrom.TestHelpers, only: [assert_invalid: 3]

  alias Kelvastrom.{Error, Graph, GraphDefFixtures, TestGraphs}

  doctest Kelvastrom.Graph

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

  describe "Graph.load/1" do
    @describetag :tmp_dir

    defp put_graph(dir, name) do
      path = Path.join(dir, name)
      File.mkdir_p!(Path.dirname(path))
      File.cp!(TestGraphs.path(:identity), path)
      path
    end

    test "loads .pb files given as strings or charlists", %{tmp_dir: dir} do
      for name <- ["model.pb", "a.b/model.pb", "dir/.pb"] do
        path = put_graph(dir, name)
        assert {:ok, %Graph{path: ^path} = graph} = Graph.load(path)
        assert Graph.operations(graph) == ["input", "output"]
      end

      path = put_graph(dir, "list.pb")
      assert {:ok, %Graph{path: ^path}} = Graph.load(String.to_charlist(path))
    end

    # No op library is loaded in this VM (the real ones load in VMs of their
    # own, test/kelvastrom/op_library_test.exs): tensorflow-text's ops are
    # unknown to TensorFlow here.
    test "refuses a graph whose ops TensorFlow has no definition for, naming each with its library", %{tmp_dir: dir} do
      for {nodes, functions, missing} <- [
            {[{"x", "NoSuchOp"}], [], [{"NoSuchOp", nil}]},
            # each op once, sorted; the registered ones left out
            {[{"c", "CaseFoldUTF8"}, {"s", "RegexSplitWithOffsets"}, {"n", "NoSuchOp"}, {"m", "NoSuchOp"}, {"i", "Identity"}], [],
             [{"CaseFoldUTF8", "tensorflow-text"}, {"NoSuchOp", nil}, {"RegexSplitWithOffsets", "tensorflow-text"}]},
            # an op that only a function of the library uses
            {[{"call", "tokenize"}], [{"tokenize", [{"t", "TFText>RoundRobinTrim"}, {"w", "FastWordpieceTokenizeWithOffsets"}]}],
             [{"FastWordpieceTokenizeWithOffsets", "tensorflow-text"}, {"TFText>RoundRobinTrim", "tensorflow-text"}]}
          ] do
        path = Path.join(dir, "missing.pb")
        File.write!(path, GraphDefFixtures.graph_def(nodes, functions))
        assert Graph.load(path) == {:error, {:missing_ops, path, missing}}, inspect(nodes)
        assert_raise Error, ~r/uses operations TensorFlow has no definition for/, fn -> Graph.load!(path) end
      end

      # A node whose op is a function of the graph's library is no missing op.
      path = Path.join(dir, "function.pb")
      File.write!(path, GraphDefFixtures.graph_def([{"call", "f"}], [{"f", [{"n", "NoOp"}]}]))
      assert {:ok, %Graph{}} = Graph.load(path)
    end

    test "names the file that has the wrong extension, before reading it", %{tmp_dir: dir} do
      for name <- [
            "model.PB",
            "model.pbtxt",
            "model.pb.gz",
            "model.pb.",
            "model",
            "runs.old/model"
          ] do
        path = put_graph(dir, name)
        assert Graph.load(path) == {:error, {:wrong_extension, path, [".pb"]}}
      end

      assert Graph.load(".pb") == {:error, {:wrong_extension, ".pb", [".pb"]}}
    end

    test "files that cannot be read or imported say why", %{tmp_dir: dir} do
      missing = Path.join(dir, "absent.pb")
      folder = Path.join(dir, "folder.pb")
      File.mkdir_p!(folder)
      garbage = Path.join(dir, "garbage.pb")
      File.write!(garbage, <<0xFF, 0xFF, 0xFF, 0x0F, 1, 2, 3>>)
      fifo = Kelvastrom.TestHelpers.fifo!(Path.join(dir, "fifo.pb"))

      assert Graph.load(missing) == {:error, {:file_error, missing, :enoent}}
      assert Graph.load(folder) == {:error, {:file_error, folder, :eisdir}}
      assert Graph.load(fifo) == {:error, {:not_a_regular_file, fifo}}
      assert Graph.load(garbage) == {:error, {:invalid_graph, garbage, :invalid_argument}}

      assert_raise Error, ~r/cannot import .*garbage.pb as a graph \(invalid_argument\)/, fn ->
        Graph.load!(garbage)
      end
    end

    # Graph.load/1 looks at the path first; what the file system answers
    # the native open (the file gone since, say) is what it reports.
    test "the native reader names the open's error", %{tmp_dir: dir} do
      not_a_dir = Path.join(dir, "plain")
      File.write!(not_a_dir, "x")
      loop = Path.join(dir, "loop.pb")
      File.ln_s!(loop, loop)

      for {path, posix} <- [
            {Path.join(dir, "absent.pb"), :enoent},
            {Path.join(not_a_dir, "child.pb"), :enotdir},
            {loop, :eloop},
            {Path.join(dir, String.duplicate("n", 300) <> ".pb"), :enametoolong}
          ] do
        assert Kelvastrom.Runtime.graph_read(path) == {:error, {:file_error, posix}}, path
      end

      assert {:ok, _} = Kelvastrom.Runtime.graph_read(TestGraphs.path(:softmax))
    end

    test "names a path argument that is not a path" do
      for {path, fragment} <- [
            {42, "a file path (a string), got 42"},
            {"", "got an empty string"},
            {"a\0.pb", "without NUL bytes"}
          ] do
        assert_invalid(Graph.load(path), :path, fragment)
      end
    end

    test "has_operation?/2 and inspect" do
      graph = test_graph(:softmax)
      assert Graph.has_operation?(graph, "logits")

      # No output names, no near misses, no names cut at a NUL.
      for name <- ["Logits", "logits:0", "logit", "logits\0", "", 42, nil] do
        refute Graph.has_operation?(graph, name), inspect(name)
      end

      assert inspect(graph) == "#Kelvastrom.Graph<#{TestGraphs.path(:softmax)}>"
    end
  end

  describe "Graph.output_info/2" do
    test "reads \"op\" and \"op:index\" as runs do" do
      graph = test_graph(:multi_io)

      for {name, reply} <- [
            {"sum", {:ok, %{dtype: :float32, shape: {nil, 2}}}},
            {"sum:0", {:ok, %{dtype: :float32, shape: {nil, 2}}}},
            {"halves:1", {:ok, %{dtype: :float32, shape: {nil, 1}}}},
            {"ids", {:ok, %{dtype: :int32, shape: {nil}}}},
            {"total:0", {:ok, %{dtype: :float32, shape: {}}}},
            {"halves:2", {:error, {:bad_output_index, "halves:2", 2}}},
            {"sum:1", {:error, {:bad_output_index, "sum:1", 1}}},
            # Nine digits at most make an index; other text after the colon
            # is part of an operation name (which this graph lacks).
            {"sum:0000000000", {:error, {:unknown_operation, "sum:0000000000"}}},
            {"sum:", {:error, {:unknown_operation, "sum:"}}},
            {"sum:x", {:error, {:unknown_operation, "sum:x"}}},
            {"sum:-1", {:error, {:unknown_operation, "sum:-1"}}},
            {":0", {:error, {:unknown_operation, ":0"}}},
            {"nope", {:error, {:unknown_operation, "nope"}}}
          ] do
        assert Graph.output_info(graph, name) == reply, name
      end
    end

    test "refuses what is no operation name" do
      graph = test_graph(:multi_io)
      assert_invalid(Graph.output_info(graph, "sum\0"), :name, "without NUL bytes")
      assert_invalid(Graph.output_info(graph, :sum), :name, "as a string")
      assert_raise Error, ~r/sum:1/, fn -> Graph.output_info!(graph, "sum:1") end
    end
  end
end
