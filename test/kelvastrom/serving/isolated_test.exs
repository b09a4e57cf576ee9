defmodule Kelvastrom.Serving.IsolatedTest do
  @moduledoc """
  Servings with `isolate: true`: the model in a peer node. The crashing
  model is the test graph abort_on_negative, which passes its input
  through but runs TensorFlow's Abort op for a negative value: the peer
  ends with SIGABRT (TensorFlow's stack trace on stderr is expected).
  Servings that crash here wait #{60_000} ms for a batch to fill, so that
  a batch runs exactly when it is full.
  """
  use ExUnit.Case, async: false

  import Kelvastrom.ServingHelpers

  alias Kelvastrom.{Serving, TestGraphs}

  @moduletag timeout: 180_000
  @wait 60_000

  defp serve(graph, opts) do
    name = :"isolated_#{System.unique_integer([:positive])}"
    model = {:graph, TestGraphs.path(graph), feeds: ["input"], fetches: ["output"]}
    pid = start_supervised!({Serving, [name: name, model: model] ++ opts}, restart: :temporary)
    {name, pid}
  end

  defp isolated(opts, iso \\ []),
    do: serve(:abort_on_negative, [isolate: Keyword.merge([connection: :loopback], iso)] ++ opts)

  defp results(count, timeout \\ 30_000) do
    for _ <- 1..count do
      receive do
        {:result, i, result} -> {i, result}
      after
        timeout -> flunk("a caller got no answer")
      end
    end
    |> Enum.sort()
    |> Enum.map(&elem(&1, 1))
  end

  defp passed_through(inputs), do: for(input <- inputs, do: {:ok, [{{length(input), 1}, List.flatten(input)}]})

  # The serving answers again: a full batch of one-row requests.
  defp assert_serves(name, batch_size) do
    eventually(fn -> match?({:ok, _}, Serving.stats(name)) end, 3_000)
    inputs = for i <- 1..batch_size, do: [[i * 1.0]]
    start_callers(name, inputs, self(), 30_000)
    assert results(batch_size) == passed_through(inputs)
  end

  # Sends a batch that aborts the peer: `fine` requests of one row wait in
  # its queue, then a negative row fills the batch.
  defp crash(name, fine) do
    start_callers(name, for(i <- 1..fine//1, do: [[i * 1.0]]) ++ [[[-1.0]]], self(), 30_000)
    results(fine + 1)
  end

  describe "run/3 and stats/1" do
    test "callers get their own rows, as from a serving in this VM, over either connection" do
      for connection <- [:loopback, :standard_io] do
        {name, _} = isolated([batch_size: 8, batch_timeout: 2], connection: connection)
        inputs = for i <- 1..40, do: for(j <- 1..(rem(i, 3) + 1), do: [i * 10.0 + j])
        start_callers(name, inputs, self())
        assert results(40) == passed_through(inputs), inspect(connection)

        assert {:ok, %{requests: 40, restarts: 0}} = Serving.stats(name)
        assert {:error, {:feed_shape_mismatch, "input", {1, 2}, {nil, 1}}} = run(name, [[1.0, 2.0]])
      end
    end
  end

  describe "a crash in the peer" do
    test "answers the requests in flight, restarts the peer, and nothing else in this VM notices" do
      {name, _} = isolated(batch_size: 8, batch_timeout: @wait)
      # Beside it: a serving in this VM under load, and a process of ours.
      {local, _} = serve(:dense, batch_size: 4, batch_timeout: 1)
      watcher = spawn(fn -> Process.sleep(:infinity) end)
      me = self()

      load =
        spawn_link(fn ->
          answers = for _ <- 1..200, do: run(local, [[1.0, 2.0]])
          send(me, {:local, answers})
        end)

      # Seven requests in the queue, the eighth aborts the batch: every
      # caller hears, none gets a result.
      assert crash(name, 7) == List.duplicate({:error, {:serving_down, {:peer_down, :exited}}}, 8)

      # Requests sent while the peer restarts wait for it.
      start_callers(name, for(i <- 1..8, do: [[i * 1.0]]), self(), 30_000)
      assert results(8) == passed_through(for i <- 1..8, do: [[i * 1.0]])
      assert {:ok, %{restarts: 1}} = Serving.stats(name)

      assert_receive {:local, answers}, 30_000
      assert Enum.all?(answers, &match?({:ok, [{{1, 3}, _}]}, &1))
      assert Process.alive?(watcher) and Process.alive?(load) == false
    end

    test "repeated crashes beyond the limit stop the serving with its reason" do
      Process.flag(:trap_exit, true)
      {name, pid} = isolated([batch_size: 2, batch_timeout: @wait], max_restarts: 1, backoff: 10)
      ref = Process.monitor(pid)

      assert crash(name, 1) == List.duplicate({:error, {:serving_down, {:peer_down, :exited}}}, 2)
      assert_serves(name, 2)
      assert crash(name, 1) == List.duplicate({:error, {:serving_down, {:peer_down, :exited}}}, 2)

      assert_receive {:DOWN, ^ref, :process, ^pid, {:shutdown, {:crash_loop, 2, {:peer_down, :exited}}}}, 10_000
      assert run(name, [[1.0]]) == {:error, {:no_serving, name}}
    end

    test "this VM's processes, ports and memory do not grow over crash loops" do
      {name, _} = isolated([batch_size: 1, batch_timeout: 0], max_restarts: 100, backoff: 1, max_backoff: 5)

      cycle = fn ->
        assert run(name, [[-1.0]], 30_000) == {:error, {:serving_down, {:peer_down, :exited}}}
        assert eventually(fn -> run(name, [[1.0]], 30_000) == {:ok, [{{1, 1}, [1.0]}]} end)
      end

      counts = fn ->
        for pid <- Process.list(), do: :erlang.garbage_collect(pid)
        {length(Process.list()), length(Port.list())}
      end

      # Settled: the standby peer for the next crash started (a process
      # and a port of its own), twice the same counts 100 ms apart.
      settled = fn ->
        eventually(fn ->
          before = counts.()
          Process.sleep(100)
          if counts.() == before, do: before
        end)
      end

      for _ <- 1..2, do: cycle.()
      baseline = settled.()
      memory = :erlang.memory(:total)
      for _ <- 1..8, do: cycle.()
      assert settled.() == baseline
      memory_after = :erlang.memory(:total)

      # Eight lives of a peer leave nothing: a megabyte's noise at most.
      assert memory_after - memory < 1_000_000, "grew by #{memory_after - memory} bytes"
      assert {:ok, %{restarts: 10}} = Serving.stats(name)
    end
  end

  describe "over Erlang distribution" do
    @describetag :distributed

    test "a distributed VM's isolated serving runs on a hidden peer, and restarts the same way" do
      distribute!()
      {name, _} = serve(:abort_on_negative, batch_size: 2, batch_timeout: @wait, isolate: true)
      # The peer is connected but hidden: no other node sees it.
      assert Node.list() == [] or Enum.all?(Node.list(), &(not String.starts_with?(Atom.to_string(&1), "kelvastrom_peer")))
      assert [peer_node] = for(n <- Node.list(:hidden), String.starts_with?(Atom.to_string(n), "kelvastrom_peer"), do: n)

      assert_serves(name, 2)
      assert crash(name, 1) == List.duplicate({:error, {:serving_down, {:peer_down, :exited}}}, 2)
      assert_serves(name, 2)
      refute peer_node in Node.list(:hidden)
    end
  end

  describe "start_link/1 with isolate" do
    test "a model that cannot load, or options that do not fit, start nothing" do
      Process.flag(:trap_exit, true)
      model = {:graph, TestGraphs.path(:abort_on_negative), feeds: ["input"], fetches: ["output"]}

      for {opts, reason} <- [
            {[model: {:graph, "/no/such.pb", feeds: ["input"], fetches: ["output"]}, isolate: true],
             {:file_error, "/no/such.pb", :enoent}},
            {[model: model, isolate: [restarts: 3]], :invalid_argument},
            {[model: model, isolate: [connection: :pipe]], :invalid_argument},
            {[model: model, isolate: [max_restarts: -1]], :invalid_argument},
            {[model: model, isolate: :yes], :invalid_argument}
          ] do
        case {Serving.start_link([name: :never_isolated] ++ opts), reason} do
          {{:error, {:invalid_argument, :isolate, _}}, :invalid_argument} -> :ok
          {result, _} -> assert result == {:error, reason}, inspect(opts)
        end
      end

      refute Process.whereis(:never_isolated)
    end
  end
end
