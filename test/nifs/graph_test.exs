defmodule Kelvastrom.NIFs.GraphTest do
  use ExUnit.Case, async: true

  alias Kelvastrom.{NIFs, TestGraphs}

  @moduletag :tmp_dir

  defp put_graph(dir, relative, graph \\ :identity) do
    path = Path.join(dir, relative)
    File.mkdir_p!(Path.dirname(path))
    File.cp!(TestGraphs.path(graph), path)
    path
  end

  describe "read_graph/1 paths" do
    for relative <- ["model.pb", "dir/model.pb", "a.b/model.pb", "dir/.pb"] do
      test "accepts #{relative}", %{tmp_dir: dir} do
        assert {:ok, graph} = NIFs.read_graph(put_graph(dir, unquote(relative)))
        assert is_reference(graph)
      end
    end

    # Each refused path would load (or fail to open) if it reached the file
    # system, so bad argument shows that it never did.
    for relative <- [
          ".pb",
          "model.PB",
          "model.pbtxt",
          "model.pb.gz",
          "model.pb.",
          "model",
          "runs.old/model",
          ""
        ] do
      test "refuses #{inspect(relative)} before opening anything", %{tmp_dir: dir} do
        assert_raise ArgumentError, fn -> NIFs.read_graph(unquote(relative)) end

        unless unquote(relative) in [".pb", ""] do
          path = put_graph(dir, unquote(relative))
          assert_raise ArgumentError, fn -> NIFs.read_graph(path) end
        end
      end
    end

    # Cut at the NUL, either path would name another file.
    test "refuses a path holding a NUL byte", %{tmp_dir: dir} do
      path = put_graph(dir, "model.pb")
      model_only = put_graph(dir, "model")

      for bad <- [path <> <<0>> <> "ignored.txt", model_only <> <<0>> <> ".pb", <<0>> <> path] do
        assert_raise ArgumentError, fn -> NIFs.read_graph(bad) end
      end
    end

    test "refuses paths that are not binaries", %{tmp_dir: dir} do
      path = put_graph(dir, "model.pb")

      for bad <- [String.to_charlist(path), :"model.pb", 42, {path}, [path], <<1::3>>] do
        assert_raise ArgumentError, fn -> NIFs.read_graph(bad) end
      end
    end
  end

  describe "read_graph/1 files" do
    test "a missing file is not_found", %{tmp_dir: dir} do
      assert {:error, :not_found} = NIFs.read_graph(Path.join(dir, "absent.pb"))
    end

    test "a directory named like a graph is data_loss", %{tmp_dir: dir} do
      path = Path.join(dir, "folder.pb")
      File.mkdir_p!(path)
      assert {:error, :data_loss} = NIFs.read_graph(path)
    end

    test "garbage bytes give the import's status atom", %{tmp_dir: dir} do
      path = Path.join(dir, "garbage.pb")
      File.write!(path, :crypto.strong_rand_bytes(0) <> <<0xFF, 0xFF, 0xFF, 0x0F, 1, 2, 3>>)
      assert {:error, :invalid_argument} = NIFs.read_graph(path)
    end

    # A GraphDef written field by field: protobuf's length-delimited fields
    # (wire type 2) and varints (wire type 0).
    defp field(number, bytes), do: <<number::5, 2::3, byte_size(bytes)>> <> bytes
    defp varint(number, value), do: <<number::5, 0::3, value>>
    defp attr(key, value), do: field(5, field(1, key) <> field(2, value))

    defp constant(name, dtype, value_dtype) do
      tensor = field(8, varint(1, value_dtype) <> field(2, ""))

      field(
        1,
        field(1, name) <>
          field(2, "Const") <> attr("dtype", varint(6, dtype)) <> attr("value", tensor)
      )
    end

    # TensorFlow's import reads a constant as its dtype attribute says:
    # a ConcatV2 axis of int32 (3) whose tensor is qint8 (11) failed a type
    # check in shape inference, which aborted the VM.
    test "a constant whose tensor has another type than its dtype is refused", %{tmp_dir: dir} do
      input = field(1, field(1, "x") <> field(2, "Placeholder") <> attr("dtype", varint(6, 1)))

      concat =
        field(
          1,
          field(1, "concat") <>
            field(2, "ConcatV2") <>
            field(3, "x") <>
            field(3, "x") <>
            field(3, "axis") <>
            attr("T", varint(6, 1)) <>
            attr("Tidx", varint(6, 3)) <>
            attr("N", varint(3, 2))
        )

      for {name, axis, expected} <- [
            {"matching.pb", constant("axis", 3, 3), :ok},
            {"mixed.pb", constant("axis", 3, 11), {:error, :invalid_argument}}
          ] do
        path = Path.join(dir, name)
        File.write!(path, input <> axis <> concat)
        result = NIFs.read_graph(path)
        if expected == :ok, do: assert({:ok, _} = result), else: assert(result == expected)
      end
    end

    test "a zero-byte file is an empty graph definition", %{tmp_dir: dir} do
      path = Path.join(dir, "zero.pb")
      File.write!(path, "")
      assert {:ok, graph} = NIFs.read_graph(path)
      assert NIFs.get_graph_ops(graph) == []
    end

    test "two loads give two graphs" do
      {:ok, a} = NIFs.read_graph(TestGraphs.path(:softmax))
      {:ok, b} = NIFs.read_graph(TestGraphs.path(:softmax))
      assert a != b
      assert NIFs.get_graph_ops(a) == NIFs.get_graph_ops(b)
    end
  end

  describe "get_graph_ops/1" do
    test "lists every operation by its full name, as binaries" do
      cases = [
        empty: [],
        identity: ["input", "output"],
        softmax: ["input", "W", "b", "xW", "logits", "output"]
      ]

      for {graph, names} <- cases do
        ops = NIFs.get_graph_ops(TestGraphs.load!(graph))
        assert Enum.all?(ops, &is_binary/1)
        assert Enum.sort(ops) == Enum.sort(names), "graph #{graph}"
      end
    end

    test "the list outlives the graph" do
      ops = NIFs.get_graph_ops(TestGraphs.load!(:softmax))
      :erlang.garbage_collect()
      assert "logits" in ops
    end

    test "refuses anything but a graph handle" do
      matrix = NIFs.create_matrix(1, 1, [[1.0]])
      {:ok, tensor} = NIFs.float32_tensor(1.0)
      {:ok, string} = NIFs.string_tensor("softmax.pb")

      for bad <- [
            matrix,
            tensor,
            string,
            :graph,
            make_ref(),
            self(),
            "softmax.pb",
            1,
            1.0,
            [],
            {},
            %{}
          ] do
        assert_raise ArgumentError, fn -> NIFs.get_graph_ops(bad) end
      end
    end
  end
end
