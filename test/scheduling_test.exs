defmodule Kelvastrom.SchedulingTest do
  # Not async: resident memory is the whole VM's.
  use ExUnit.Case, async: false

  import Kelvastrom.TestHelpers

  alias Kelvastrom.{NIFs, SchedulingProbe, TestGraphs}

  @moduletag :tmp_dir

  setup_all do
    %{peer: SchedulingProbe.start!()}
  end

  defp probe(group, %{peer: peer, tmp_dir: dir}) do
    graphs = %{
      identity: TestGraphs.path(:identity),
      identity_chain: TestGraphs.path(:identity_chain)
    }

    :peer.call(peer, SchedulingProbe, :probe, [group, %{dir: dir, graphs: graphs}], 120_000)
  end

  describe "calls continue on a dirty scheduler when their input is large" do
    for group <- [:matrices, :tensors, :graphs, :files] do
      test "#{group}: small inputs stay on the normal scheduler, large ones leave it", context do
        for {name, size, in_flight, valid} <- probe(unquote(group), context) do
          assert valid, "#{name}, #{size} input: no valid reply"
          assert in_flight == (size == :large), "#{name}, #{size} input: in flight #{in_flight}"
        end
      end
    end
  end

  describe "run_session/5" do
    # Each run makes a session of its own, long even for one operation.
    test "always leaves the normal scheduler", context do
      assert [{:run_session, :small, false, true}, {:run_session, :large, true, true}] =
               probe(:run_session, context)
    end
  end

  describe "graph deletion" do
    # Each graph of 2,000 operations holds some MB in TensorFlow; the
    # processes that import them end, and the library's own thread deletes
    # what they leave.
    test "keeps memory flat while processes import large graphs and end" do
      path = TestGraphs.path(:identity_chain)

      churn = fn rounds ->
        for _ <- 1..rounds do
          {pid, ref} = spawn_monitor(fn -> {:ok, _} = NIFs.read_graph(path) end)
          assert_receive {:DOWN, ^ref, :process, ^pid, :normal}, 60_000
        end
      end

      assert_memory_flat(churn, 20, 150, 150)
      assert length(NIFs.get_graph_ops(TestGraphs.load!(:identity_chain))) == 2002
    end

    # In a VM of its own: purging the module unloads the library, whose
    # deletion thread first deletes what is queued and then ends; the module
    # loads again, over and over, with graphs queued at each purge.
    test "survives the module being purged and loaded again" do
      script = """
      alias Kelvastrom.NIFs
      [path] = System.argv()
      threads = fn -> length(File.ls!("/proc/self/task")) end
      purge = fn -> true = :code.delete(NIFs); :code.purge(NIFs) end

      for _ <- 1..3 do
        for _ <- 1..10, do: {:ok, _} = NIFs.read_graph(path)
        :erlang.garbage_collect()
        purge.()
        {:module, _} = :code.load_file(NIFs)
      end

      2002 = length(NIFs.get_graph_ops(elem(NIFs.read_graph(path), 1)))
      loaded = threads.()
      purge.()
      :erlang.garbage_collect()
      IO.puts("threads: \#{loaded} \#{threads.()}")
      """

      ebin = Path.dirname(:code.which(NIFs))

      {out, status} =
        System.cmd("elixir", ["-pa", ebin, "-e", script, TestGraphs.path(:identity_chain)],
          stderr_to_stdout: true
        )

      assert status == 0, out
      [_, loaded, purged] = Regex.run(~r/threads: (\d+) (\d+)/, out)

      assert String.to_integer(purged) == String.to_integer(loaded) - 1,
             "the deletion thread did not end: #{out}"
    end
  end
end
