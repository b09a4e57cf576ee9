defmodule Kelvastrom.OpLibraryTest do
  use ExUnit.Case, async: true

  import Kelvastrom.TestHelpers, only: [start_peer!: 0, peer_eval: 2]

  alias Kelvastrom.OpLibrary

  doctest Kelvastrom.OpLibrary

  # A shared object that registers no ops (test/native/fixtures/no_ops_library.cc).
  @no_ops Path.join([Mix.Project.build_path(), "native", "libno_ops_library.so"])
  # The same, as a path within the :kelvastrom application (_build/test/lib/kelvastrom).
  @no_ops_in_app "../../native/libno_ops_library.so"

  # tensorflow-text's op libraries, where they are installed: a folder
  # named by KELVASTROM_TENSORFLOW_TEXT, else what scripts/setup.sh put
  # under vendor/.
  @text_libraries ~w(_regex_split_ops.so _normalize_ops.so _fast_wordpiece_tokenizer.so _trimmer_ops.so)
  @text_dir (case System.get_env("KELVASTROM_TENSORFLOW_TEXT") do
               nil ->
                 case Path.wildcard("vendor/**/_regex_split_ops.so") do
                   [found | _] -> Path.dirname(found)
                   [] -> nil
                 end

               dir ->
                 dir
             end)

  # Loading is for good, for the whole VM: libraries that add ops load in
  # VMs of their own, so that the other tests see TensorFlow's own ops only.
  defp in_peer(code) do
    peer = start_peer!()

    try do
      peer_eval(peer, code)
    after
      :peer.stop(peer)
    end
  end

  describe "load/1" do
    test "loads a library, again as often as asked, answering its ops" do
      assert File.regular?(@no_ops)

      for _ <- 1..2 do
        assert OpLibrary.load(@no_ops) == {:ok, []}
        assert Kelvastrom.load_op_library(@no_ops) == {:ok, []}
        assert OpLibrary.load(String.to_charlist(@no_ops)) == {:ok, []}
      end

      assert OpLibrary.load({:kelvastrom, @no_ops_in_app}) == {:ok, []}
    end

    @tag :tmp_dir
    test "refuses what is no op library, saying why", %{tmp_dir: dir} do
      not_elf = Path.join(dir, "not_elf.so")
      File.write!(not_elf, "not a shared object")

      for {path, reason} <- [
            {Path.join(dir, "absent.so"), {:file_error, Path.join(dir, "absent.so"), :enoent}},
            {dir, {:file_error, dir, :eisdir}},
            {42, {:invalid_argument, :path, "a file path (a string), got 42"}},
            {"a\0.so", {:invalid_argument, :path, "a file path without NUL bytes, got #{inspect("a\0.so")}"}},
            {{:no_such_app, "x.so"}, {:invalid_argument, :path, "an application's file, got no application :no_such_app"}}
          ] do
        assert OpLibrary.load(path) == {:error, reason}, inspect(path)
      end

      assert {:error, {:invalid_op_library, ^not_elf, :not_found, message}} = OpLibrary.load(not_elf)
      # dlopen's own message
      assert message =~ "not_elf.so"
      assert_raise Kelvastrom.Error, ~r/cannot load the op library .*not_elf.so/, fn -> OpLibrary.load!(not_elf) end
    end

    @tag :tmp_dir
    test "tensorflow-text's libraries add their ops, which graphs and op calls then find", %{tmp_dir: dir} do
      if @text_dir == nil do
        IO.puts(
          "\nskipped: tensorflow-text's op libraries are not installed " <>
            "(scripts/setup.sh text, or KELVASTROM_TENSORFLOW_TEXT=dir of its _*.so)"
        )
      else
        graph = Path.join(dir, "text.pb")
        File.write!(graph, Kelvastrom.GraphDefFixtures.graph_def([{"fold", "CaseFoldUTF8"}, {"n", "NoSuchOp"}]))
        libraries = Enum.map(@text_libraries, &Path.join(@text_dir, &1))

        {before, loaded, again, still_missing, folded, split} =
          in_peer("""
          alias Kelvastrom.{Ops, Tensor}
          s = &Tensor.new!(&1, type: :string)
          # TensorFlow's registry read before any library loads
          before = Kelvastrom.Graph.load(#{inspect(graph)})
          loaded = for lib <- #{inspect(libraries)}, do: Kelvastrom.load_op_library(lib)
          again = Enum.map(#{inspect(libraries)}, &Kelvastrom.load_op_library/1)
          {:ok, [folded]} = Ops.call("CaseFoldUTF8", [s.(["ÀB Cd"])], [])
          {:ok, [tokens | _]} = Ops.call("RegexSplitWithOffsets", [s.(["a b  c"]), s.("(\\\\s+)"), s.("()")], [])
          {before, loaded, again, Kelvastrom.Graph.load(#{inspect(graph)}),
           Tensor.to_list!(folded), Tensor.to_list!(tokens)}
          """)

        assert before == {:error, {:missing_ops, graph, [{"CaseFoldUTF8", "tensorflow-text"}, {"NoSuchOp", nil}]}}

        for {answer, file} <- Enum.zip(loaded, @text_libraries) do
          assert {:ok, ops} = answer
          assert ops == OpLibrary.tensorflow_text_libraries()[file], file
          for op <- ops, do: assert(OpLibrary.known(op) == {"tensorflow-text", file}, op)
        end

        assert again == loaded
        assert still_missing == {:error, {:missing_ops, graph, [{"NoSuchOp", nil}]}}
        assert {folded, split} == {["àb cd"], ["a", "b", "c"]}
      end
    end
  end

  describe "known/1" do
    test "names the library of every op of each tensorflow-text library installed" do
      if @text_dir == nil do
        IO.puts("\nskipped: tensorflow-text's op libraries are not installed (see load/1's test)")
      else
        # Those installed: the four a text classifier needs at least.
        files = Enum.filter(Map.keys(OpLibrary.tensorflow_text_libraries()), &File.exists?(Path.join(@text_dir, &1)))
        assert @text_libraries -- files == []
        libraries = for file <- files, do: Path.join(@text_dir, file)

        answers = in_peer("for lib <- #{inspect(libraries)}, do: Kelvastrom.load_op_library(lib)")

        for {file, answer} <- Enum.zip(files, answers) do
          assert {:ok, ops} = answer
          assert ops == OpLibrary.tensorflow_text_libraries()[file], file
          for op <- ops, do: assert(OpLibrary.known(op) == {"tensorflow-text", file}, op)
        end
      end
    end
  end

  describe "load_configured/0" do
    test "the application's start loads the configured libraries first, and does not start without one" do
      results =
        in_peer("""
        # the failed starts' reports are what the results say
        :logger.set_primary_config(:level, :none)

        start = fn libraries ->
          Application.stop(:kelvastrom)
          Application.put_env(:kelvastrom, :op_libraries, libraries)
          Application.ensure_all_started(:kelvastrom)
        end

        [
          start.([]),
          start.([#{inspect(@no_ops)}, {:kelvastrom, #{inspect(@no_ops_in_app)}}]),
          start.([#{inspect(@no_ops)}, "/nonexistent/ops.so"]),
          start.(:not_a_list)
        ]
        """)

      assert [{:ok, _}, {:ok, _}, {:error, {:kelvastrom, {bad_path, _}}}, {:error, {:kelvastrom, {bad_config, _}}}] =
               results

      assert bad_path == {:file_error, "/nonexistent/ops.so", :enoent}
      assert {:invalid_argument, :op_libraries, _} = bad_config
    end
  end
end
