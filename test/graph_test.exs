defmodule Kelvastrom.GraphTest do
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
    for relative <- [".pb", "model.PB", "model.pbtxt", "model.pb.gz", "model.pb.", "model", "runs.old/model", ""] do
      test "refuses #{inspect(relative)} before opening anything", %{tmp_dir: dir} do
        assert_raise ArgumentError, fn -> NIFs.read_graph(unquote(relative)) end

        unless unquote(relative) in [".pb", ""] do
          path = put_graph(dir, unquote(relative))
          assert_raise ArgumentError, fn -> NIFs.read_graph(path) end
        end
      end
    end

    test "ends the path at a NUL byte", %{tmp_dir: dir} do
      path = put_graph(dir, "model.pb")
      assert {:ok, _} = NIFs.read_graph(path <> <<0>> <> "ignored.txt")
      model_only = put_graph(dir, "model")
      assert_raise ArgumentError, fn -> NIFs.read_graph(model_only <> <<0>> <> ".pb") end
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

      for bad <- [matrix, tensor, string, :graph, make_ref(), self(), "softmax.pb", 1, 1.0, [], {}, %{}] do
        assert_raise ArgumentError, fn -> NIFs.get_graph_ops(bad) end
      end
    end
  end
end
