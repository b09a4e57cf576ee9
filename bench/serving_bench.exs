# Serving throughput on the dense 784-1024-1024-10 graph, one item per
# request, with the library's defaults:
#
#   MIX_ENV=test mix run bench/serving_bench.exs          (make bench runs it)
#
# 1. Callers through Kelvastrom.Serving against the same callers each
#    calling Session.run with its own item on one shared session, side by
#    side: each pair in turn (who goes first alternates by round),
#    ROUNDS rounds, ratios within a round.
# 2. The plain C floor for the same batch sizes (bench/native/serving.cc):
#    partitions as threads on one shared session, as the serving runs
#    them, and on sessions with pools of their own; and the callers'
#    single-row runs as C threads.
# 3. A serving's first request, cold and warmed up; one caller's call to a
#    serving on this node against one on a peer node.
#
# BENCH_SECONDS (default 5) per side, BENCH_ROUNDS (default 3 here). Results
# also go to bench/out/serving_bench.md.

Code.require_file("harness.exs", __DIR__)

defmodule ServingBench do
  alias Kelvastrom.{Graph, Serving, Session, Tensor}
  import Bench, only: [median: 1, table: 2]

  @seconds String.to_integer(System.get_env("BENCH_SECONDS", "5"))
  @rounds String.to_integer(System.get_env("BENCH_ROUNDS", "3"))
  @batch_timeout 5

  def run do
    dense = Path.join(Bench.graphs!(), "dense_784_1024_1024_10.pb")
    items = items(64)
    cores = :erlang.system_info(:logical_processors_available)

    header = [
      "Serving the dense 784-1024-1024-10 graph, one item per request; #{@seconds} s a side, " <>
        "#{@rounds} rounds, medians (ratios within each round). #{cores} cores.",
      "uptime at start: #{Bench.uptime()}",
      ""
    ]

    lines =
      header ++
        against_session_run(dense, items) ++
        [""] ++
        c_floor(dense, cores) ++
        [""] ++
        first_request(dense, items) ++
        [""] ++ remote_call() ++ ["", "uptime at end: #{Bench.uptime()}"]

    Bench.report!("serving_bench.md", Enum.join(lines, "\n") <> "\n")
  end

  # n items of 784 values in [0, 1].
  defp items(n) do
    for i <- 1..n do
      bin = for j <- 1..784, into: <<>>, do: <<rem(i * 31 + j * 17, 255) / 255::float-32-native>>
      Tensor.from_binary!(bin, :float32, {1, 784})
    end
  end

  # -- 1. served against per-call Session.run --------------------------------

  @scenarios [
    {64, [batch_size: 32, partitions: 1]},
    {64, [batch_size: 32, partitions: 2]},
    {64, [batch_size: 32, partitions: 4]},
    {512, [batch_size: 256, partitions: 1]},
    {512, [batch_size: 256, partitions: 2]},
    {512, [batch_size: 256, partitions: 4]}
  ]

  defp against_session_run(dense, items) do
    IO.puts("== served against per-call Session.run")
    {:ok, session} = Session.new(Graph.load!(dense))

    servings =
      for {callers, opts} <- @scenarios, do: {callers, opts, start_serving(dense, opts, items)}

    direct = fn item -> Session.run(session, %{"input" => item}, ["output"]) end

    rounds =
      for {callers, opts, name} <- servings do
        IO.puts("#{callers} callers, #{inspect(opts)}")
        per_call = fn -> callers(callers, items, direct) end

        served = fn ->
          {:ok, before} = Serving.stats(name)
          s = callers(callers, items, &Serving.run(name, %{"input" => &1}, 30_000))
          {:ok, later} = Serving.stats(name)
          # How long a batch took from dispatch to the next, under this load.
          Map.put(
            s,
            :cycle_ms,
            @seconds * 1000 * opts[:partitions] / max(1, later.batches - before.batches)
          )
        end

        for t <- Bench.turns(@rounds, per_call: per_call, served: served),
            do: {t.per_call, t.served}
      end

    rows =
      for {{callers, opts, name}, k} <- Enum.with_index(servings) do
        pairs = Enum.at(rounds, k)
        {:ok, stats} = Serving.stats(name)
        batch_ms = batch_run_ms(session, items, opts[:batch_size])
        cycle_ms = median(for {_, s} <- pairs, do: s.cycle_ms)
        bound = @batch_timeout + 2 * cycle_ms
        {_, p99} = percentiles(Enum.flat_map(pairs, &elem(&1, 1).latencies))
        {d50, d99} = percentiles(Enum.flat_map(pairs, &elem(&1, 0).latencies))
        {s50, _} = percentiles(Enum.flat_map(pairs, &elem(&1, 1).latencies))

        [
          "#{callers}",
          "batch #{opts[:batch_size]}, #{opts[:partitions]} partition(s)#{if opts[:partitions] == 2, do: " (default)"}",
          round(median(for {d, _} <- pairs, do: d.rate)),
          "#{fmt(d50)} / #{fmt(d99)}",
          round(median(for {_, s} <- pairs, do: s.rate)),
          "#{fmt(s50)} / #{fmt(p99)}",
          "#{fmt(median(for {d, s} <- pairs, do: s.rate / d.rate))}x",
          fmt(stats.mean_batch_size),
          "#{fmt(batch_ms)} / #{fmt(cycle_ms)}",
          "#{fmt(bound)} ms: #{if p99 <= bound, do: "within", else: "over"}"
        ]
      end

    for {_, _, name} <- servings, do: stop_serving(name)

    [
      "Served against per-call Session.run from the same callers (one shared session). A batch's time " <>
        "alone is a run of batch_size rows timed on its own; in the serving, the time from one batch's " <>
        "dispatch to the next on a partition, under the same load as the requests:",
      "",
      table(
        [
          "callers",
          "serving",
          "Session.run items/s",
          "p50 / p99 ms",
          "served items/s",
          "p50 / p99 ms",
          "served / Session.run",
          "mean batch",
          "ms a batch: alone / in the serving",
          "p99 bound (batch_timeout + 2 batches)"
        ],
        rows
      )
    ]
  end

  # -- 2. the C floor ------------------------------------------------------------

  defp c_floor(dense, cores) do
    IO.puts("== the C floor")

    sides = [
      {1, 64, 0, "shared"},
      {1, 512, 0, "shared"},
      {32, 1, 0, "shared"},
      {32, 2, 0, "shared"},
      {32, 2, div(cores, 2), "session"},
      {256, 1, 0, "shared"},
      {256, 2, 0, "shared"},
      {256, 2, div(cores, 2), "session"}
    ]

    seconds = max(2, div(@seconds, 2))

    floor = Bench.tool!("bench_serving")

    runs =
      for {batch, partitions, threads, pools} = side <- sides do
        args = [dense, "input", "output", 784, batch, partitions, threads, pools, seconds]
        {side, fn -> Bench.parse_kv(Bench.cmd!(floor, args)) end}
      end
      |> then(&Bench.turns(@rounds, &1))

    rows =
      for {batch, partitions, threads, pools} = side <- sides do
        m = fn key -> median(for r <- runs, do: r[side][key]) end

        how =
          if pools == "shared",
            do: "one session, TensorFlow's shared pool",
            else: "a session each, #{threads} threads each"

        who = if batch == 1, do: "#{partitions} (as callers running alone)", else: "#{partitions}"
        [batch, who, how, round(m.("items_per_s")), fmt(m.("batch_ms"))]
      end

    [
      "The plain C floor: the same TF_SessionRun calls, threads running batches back to back " <>
        "(bench_serving, #{seconds} s a side, in turns):",
      "",
      table(["batch", "threads (partitions)", "sessions", "items/s", "ms a batch"], rows)
    ]
  end

  # -- 3. the first request, and a remote call ----------------------------------

  defp first_request(dense, [item | _] = items) do
    IO.puts("== first request")
    warm = %{"input" => stack(items, 32)}

    times =
      for _ <- 1..@rounds, warm_up <- [false, warm] do
        name = :"bench_first_#{System.unique_integer([:positive])}"
        model = {:graph, dense, feeds: ["input"], fetches: ["output"]}

        {:ok, pid} =
          Serving.start_link(
            name: name,
            model: model,
            batch_size: 32,
            batch_timeout: 0,
            warm_up: warm_up
          )

        {us, {:ok, _}} = :timer.tc(fn -> Serving.run(name, %{"input" => item}) end)
        {us2, {:ok, _}} = :timer.tc(fn -> Serving.run(name, %{"input" => item}) end)
        Process.unlink(pid)
        GenServer.stop(pid)
        {warm_up != false, us / 1000, us2 / 1000}
      end

    [cold, warmed] =
      for w <- [false, true] do
        {median(for {^w, t, _} <- times, do: t), median(for {^w, _, t} <- times, do: t)}
      end

    [
      "A new serving's first request (batch_size 32, one item; median of #{@rounds}):",
      "",
      table(
        ["warm_up", "first request ms", "second request ms"],
        [
          ["false", fmt(elem(cold, 0)), fmt(elem(cold, 1))],
          ["a batch of 32", fmt(elem(warmed, 0)), fmt(elem(warmed, 1))]
        ]
      )
    ]
  end

  defp remote_call do
    IO.puts("== remote call")
    {_, 0} = System.cmd(System.find_executable("epmd") || "epmd", ["-daemon"])
    {:ok, _} = Node.start(:"serving_bench_#{System.pid()}@127.0.0.1", :longnames)
    {peer, node} = peer()
    iris = Path.expand("models/iris.pb")
    model = {:graph, iris, feeds: ["input"], fetches: ["output"]}
    x = Tensor.new!([[5.1, 3.5, 1.4, 0.2]])

    {:ok, sup} =
      Supervisor.start_link([{Serving, name: :here, model: model, batch_size: 1}],
        strategy: :one_for_one
      )

    {:ok, _} =
      :erpc.call(node, Supervisor, :start_child, [
        Kelvastrom.Supervisor,
        {Serving, name: :there, model: model, batch_size: 1}
      ])

    wait_members(:there)
    local_us = sequential_us(:here, x)
    remote_us = sequential_us(:there, x)
    Supervisor.stop(sup)
    :peer.stop(peer)

    [
      "One caller, one iris item at a time (batch_size 1), median of 2000 calls: serving on this node " <>
        "#{fmt(local_us)} µs, on a peer node #{fmt(remote_us)} µs (#{fmt(remote_us - local_us)} µs more)"
    ]
  end

  defp peer do
    paths = Enum.flat_map(:code.get_path(), &[~c"-pa", &1])

    {:ok, peer, node} =
      :peer.start(%{
        name: :"serving_bench_peer_#{System.pid()}",
        host: ~c"127.0.0.1",
        longnames: true,
        env: [{~c"TF_CPP_MIN_LOG_LEVEL", ~c"2"}],
        args: [~c"-setcookie", Atom.to_charlist(Node.get_cookie()) | paths]
      })

    {:ok, _} = :erpc.call(node, Application, :ensure_all_started, [:kelvastrom])
    {peer, node}
  end

  defp wait_members(name) do
    if :pg.get_members(Serving.scope(), name) == [] do
      Process.sleep(10)
      wait_members(name)
    end
  end

  defp sequential_us(serving, x),
    do: Bench.median_us(fn -> {:ok, _} = Serving.run(serving, %{"input" => x}) end, 2000)

  # -- helpers -----------------------------------------------------------------

  # `n` callers, each with an item of its own, calling fun.(item) back to
  # back for @seconds.
  defp callers(n, items, fun) do
    parent = self()
    mine = for i <- 0..(n - 1), do: Enum.at(items, rem(i, length(items)))
    for item <- Enum.take(mine, length(items)), do: {:ok, _} = fun.(item)
    start = System.monotonic_time()
    deadline = start + System.convert_time_unit(@seconds, :second, :native)

    pids =
      for item <- mine,
          do: spawn_link(fn -> send(parent, {self(), call_loop(fun, item, deadline, [])}) end)

    latencies = Enum.flat_map(pids, fn pid -> receive do: ({^pid, l} -> l) end)
    elapsed = System.convert_time_unit(System.monotonic_time() - start, :native, :microsecond)
    %{rate: length(latencies) / (elapsed / 1.0e6), latencies: latencies}
  end

  defp call_loop(fun, item, deadline, acc) do
    t0 = System.monotonic_time()

    if t0 >= deadline do
      acc
    else
      {:ok, _} = fun.(item)
      us = System.convert_time_unit(System.monotonic_time() - t0, :native, :microsecond)
      call_loop(fun, item, deadline, [us | acc])
    end
  end

  defp start_serving(path, opts, items) do
    name = :"bench_serving_#{System.unique_integer([:positive])}"
    model = {:graph, path, feeds: ["input"], fetches: ["output"]}
    warm = %{"input" => stack(items, opts[:batch_size])}

    {:ok, _} =
      Supervisor.start_link(
        [
          {Serving,
           [name: name, model: model, batch_timeout: @batch_timeout, warm_up: warm] ++ opts}
        ],
        strategy: :one_for_one,
        name: :"#{name}_sup"
      )

    name
  end

  defp stop_serving(name), do: Supervisor.stop(:"#{name}_sup")

  # `batch` rows taken from the items in turn.
  defp stack(items, batch) do
    bin = Stream.cycle(items) |> Enum.take(batch) |> Enum.map_join(&Tensor.to_binary!/1)
    Tensor.from_binary!(bin, :float32, {batch, 784})
  end

  # The median of 20 runs of a batch of `batch` rows.
  defp batch_run_ms(session, items, batch) do
    x = stack(items, batch)

    Bench.median_us(fn -> {:ok, _} = Session.run(session, %{"input" => x}, ["output"]) end, 20) /
      1000
  end

  defp percentiles(latencies),
    do: {Bench.quantile(latencies, 0.5) / 1000, Bench.quantile(latencies, 0.99) / 1000}

  defp fmt(x) when is_float(x) and x >= 100, do: :erlang.float_to_binary(x, decimals: 0)
  defp fmt(x) when is_float(x) and x >= 10, do: :erlang.float_to_binary(x, decimals: 1)
  defp fmt(x) when is_float(x), do: :erlang.float_to_binary(x, decimals: 2)
  defp fmt(x), do: to_string(x)
end

ServingBench.run()
