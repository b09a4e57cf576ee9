# What isolating a serving costs (isolate: true, the model in a peer node),
# with the library's defaults otherwise:
#
#   MIX_ENV=test mix run bench/isolated_serving_bench.exs     (make bench runs it)
#
# 1. Throughput and latency on the dense 784-1024-1024-10 graph, one item
#    per request, at 64 callers (batches of 32) and 512 (batches of 256):
#    the serving in this VM against the isolated one, side by side in each
#    round (the order turns round by round), ratios within a round, for
#    each connection: :peer's socket on loopback (the default where this VM
#    is not distributed), the peer's standard input and output, and Erlang
#    distribution (the default on a distributed node). This VM is made a
#    distributed node (loopback) only for the last, after the others.
# 2. The time from a crash (TensorFlow's Abort op) to the first answer
#    after it, against the model's own load and warm-up in this VM, and a
#    peer's start alone (Kelvastrom.Isolated.apply of a trivial function).
#
# BENCH_SECONDS (default 3) per side, BENCH_ROUNDS (default 3). Results also
# go to bench/out/isolated_serving_bench.txt.

defmodule IsolatedServingBench do
  alias Kelvastrom.{Isolated, Serving, Tensor}

  @out "bench/out"
  @tool Path.expand("_build/test/native/make_test_graphs")
  @seconds String.to_integer(System.get_env("BENCH_SECONDS", "3"))
  @rounds String.to_integer(System.get_env("BENCH_ROUNDS", "3"))
  @scenarios [{64, 32}, {512, 256}]

  def run do
    graphs = Path.join(@out, "graphs")
    File.mkdir_p!(graphs)
    {_, 0} = System.cmd(@tool, [graphs], env: [{"TF_CPP_MIN_LOG_LEVEL", "2"}])
    dense = Path.expand(Path.join(graphs, "dense_784_1024_1024_10.pb"))
    abort = Path.expand(Path.join(graphs, "abort_on_negative.pb"))
    items = items(64)
    cores = :erlang.system_info(:logical_processors_available)

    loopback = throughput(dense, items, [:in_vm, :loopback])
    stdio = throughput(dense, items, [:in_vm, :standard_io])
    recovery = recovery(abort, dense, items)
    lone = lone(dense, items, [:in_vm, :loopback, :standard_io])
    distribute!()
    dist = throughput(dense, items, [:in_vm, :distribution])
    lone = lone ++ lone(dense, items, [:distribution])

    lines =
      ["Isolated serving (isolate: true) against the serving in this VM: the dense 784-1024-1024-10 graph, " <>
         "one item per request, batch_timeout 5; #{@seconds} s a side, #{@rounds} rounds, medians " <>
         "(ratios within each round). #{cores} cores.", ""] ++
        table("isolated over :peer's socket on the loopback address (the default where this VM is not distributed)", loopback) ++
        [""] ++
        table("isolated over the peer's standard input and output (connection: :standard_io)", stdio) ++
        [""] ++
        table("isolated over Erlang distribution (this VM a distributed node on loopback)", dist) ++
        [""] ++ lone_table(lone) ++ [""] ++ recovery

    text = Enum.join(lines, "\n") <> "\n"
    IO.write(text)
    File.write!(Path.join(@out, "isolated_serving_bench.txt"), text)
  end

  defp items(n) do
    for i <- 1..n do
      bin = for j <- 1..784, into: <<>>, do: <<rem(i * 31 + j * 17, 255) / 255::float-32-native>>
      Tensor.from_binary!(bin, :float32, {1, 784})
    end
  end

  defp stack(items, batch) do
    bin = Stream.cycle(items) |> Enum.take(batch) |> Enum.map_join(&Tensor.to_binary!/1)
    Tensor.from_binary!(bin, :float32, {batch, 784})
  end

  # -- 1. throughput -----------------------------------------------------------

  defp throughput(dense, items, sides) do
    for {callers, batch} <- @scenarios do
      IO.puts("== #{callers} callers, batches of #{batch}: #{inspect(sides)}")
      names = for side <- sides, into: %{}, do: {side, start(dense, side, batch, items)}

      rounds =
        for round <- 1..@rounds do
          order = if rem(round, 2) == 1, do: sides, else: Enum.reverse(sides)
          for side <- order, into: %{}, do: {side, callers(callers, items, names[side])}
        end

      for {_, name} <- names, do: Supervisor.stop(:"#{name}_sup")
      {callers, batch, sides, rounds}
    end
  end

  defp start(path, side, batch, items) do
    name = :"bench_isolated_#{System.unique_integer([:positive])}"
    isolate = if side == :in_vm, do: false, else: [connection: side]
    model = {:graph, path, feeds: ["input"], fetches: ["output"]}
    opts = [name: name, model: model, batch_size: batch, batch_timeout: 5, isolate: isolate,
            warm_up: %{"input" => stack(items, batch)}, max_queue: 4096]
    {:ok, _} = Supervisor.start_link([{Serving, opts}], strategy: :one_for_one, name: :"#{name}_sup")
    name
  end

  defp callers(n, items, name) do
    parent = self()
    fun = &Serving.run(name, %{"input" => &1}, 30_000)
    mine = for i <- 0..(n - 1), do: Enum.at(items, rem(i, length(items)))
    for item <- Enum.take(mine, 64), do: {:ok, _} = fun.(item)
    start = System.monotonic_time()
    deadline = start + System.convert_time_unit(@seconds, :second, :native)
    pids = for item <- mine, do: spawn_link(fn -> send(parent, {self(), loop(fun, item, deadline, [])}) end)
    latencies = Enum.flat_map(pids, fn pid -> receive do: ({^pid, l} -> l) end)
    elapsed = System.convert_time_unit(System.monotonic_time() - start, :native, :microsecond)
    %{rate: length(latencies) / (elapsed / 1.0e6), p50: pct(latencies, 0.5), p99: pct(latencies, 0.99)}
  end

  defp loop(fun, item, deadline, acc) do
    t0 = System.monotonic_time()

    if t0 >= deadline do
      acc
    else
      {:ok, _} = fun.(item)
      loop(fun, item, deadline, [System.convert_time_unit(System.monotonic_time() - t0, :native, :microsecond) | acc])
    end
  end

  defp table(title, results) do
    rows =
      for {callers, batch, [in_vm, iso], rounds} <- results do
        r = fn side, key -> median(for round <- rounds, do: round[side][key]) end
        ratio = median(for round <- rounds, do: round[iso].rate / round[in_vm].rate)
        p99_ratio = median(for round <- rounds, do: round[iso].p99 / round[in_vm].p99)

        "| #{callers} | #{batch} | #{round(r.(in_vm, :rate))} | #{fmt(r.(in_vm, :p50))} / #{fmt(r.(in_vm, :p99))} | " <>
          "#{round(r.(iso, :rate))} | #{fmt(r.(iso, :p50))} / #{fmt(r.(iso, :p99))} | #{fmt(ratio)}x | " <>
          "#{fmt(p99_ratio)}x | +#{fmt(r.(iso, :p50) - r.(in_vm, :p50))} |"
      end

    ["#{title}:",
     "| callers | batch | in this VM items/s | p50 / p99 ms | isolated items/s | p50 / p99 ms | " <>
       "throughput isolated / in VM | p99 isolated / in VM | p50 added ms |",
     "|---|---|---|---|---|---|---|---|---|"] ++ rows
  end

  # One caller at a time, batch_size 1: the latency a request gains.
  defp lone(dense, items, sides) do
    IO.puts("== one caller")
    x = hd(items)

    for side <- sides do
      name = start(dense, side, 1, items)
      for _ <- 1..200, do: {:ok, _} = Serving.run(name, %{"input" => x})

      times =
        for _ <- 1..(1000 * @rounds) do
          {us, {:ok, _}} = :timer.tc(fn -> Serving.run(name, %{"input" => x}) end)
          us
        end

      Supervisor.stop(:"#{name}_sup")
      {side, median(times) / 1000}
    end
  end

  defp lone_table(lone) do
    ["One caller at a time (batch_size 1, batch_timeout 5, #{1000 * @rounds} calls, median ms a call):",
     "| serving | ms |", "|---|---|"] ++ for({side, ms} <- lone, do: "| #{side} | #{fmt(ms)} |")
  end

  # -- 2. a crash to the next answer ----------------------------------------------

  defp recovery(abort, dense, items) do
    IO.puts("== recovery")

    runs =
      for _ <- 1..@rounds do
        # The model's own load and warm-up in this VM, for the dense graph.
        {load_us, name} = :timer.tc(fn -> start(dense, :in_vm, 1, items) end)
        Supervisor.stop(:"#{name}_sup")
        {peer_us, {:ok, 1}} = :timer.tc(fn -> Isolated.apply(Enum, :sum, [[1]]) end)

        crash_us =
          for standby <- [true, false], into: %{} do
            {standby, crash_to_answer(abort, Tensor.new!([[1.0]]), standby)}
          end

        %{load: load_us, peer: peer_us, standby: crash_us[true], cold: crash_us[false]}
      end

    m = fn key -> median(for r <- runs, do: r[key]) / 1000 end

    ["A crash (TensorFlow's Abort op, the test graph abort_on_negative, whose own load and warm-up take " <>
       "a few ms) to the first answer after it, batch_size 1, medians of #{@rounds}; the serving ran 2 s " <>
       "before its crash, so that its standby peer was up:",
     "| what | ms |", "|---|---|",
     "| crash to the first answer, with the standby peer (the default) | #{fmt(m.(:standby))} |",
     "| crash to the first answer, standby: false (peer start, TensorFlow's load, model load and warm-up) | #{fmt(m.(:cold))} |",
     "| a peer's start and stop alone (Kelvastrom.Isolated.apply of Enum.sum/1) | #{fmt(m.(:peer))} |",
     "| for scale: the dense 784-1024-1024-10 graph's load and warm-up in this VM (Serving.start_link) | #{fmt(m.(:load))} |"]
  end

  defp crash_to_answer(path, input, standby) do
    name = :"bench_crash_#{System.unique_integer([:positive])}"
    model = {:graph, path, feeds: ["input"], fetches: ["output"]}
    opts = [name: name, model: model, batch_size: 1, batch_timeout: 0, isolate: [standby: standby]]
    {:ok, _} = Supervisor.start_link([{Serving, opts}], strategy: :one_for_one, name: :"#{name}_sup")
    Process.sleep(2_000)
    {:error, {:serving_down, _}} = Serving.run(name, %{"input" => Tensor.new!([[-1.0]])})
    t0 = System.monotonic_time()
    {:ok, _} = Serving.run(name, %{"input" => input}, 60_000)
    us = System.convert_time_unit(System.monotonic_time() - t0, :native, :microsecond)
    Supervisor.stop(:"#{name}_sup")
    us
  end

  defp distribute! do
    unless Node.alive?() do
      {_, 0} = System.cmd(System.find_executable("epmd") || "epmd", ["-daemon"])
      {:ok, _} = Node.start(:"isolated_bench_#{System.pid()}@127.0.0.1", :longnames)
    end
  end

  defp pct(list, q) do
    sorted = Enum.sort(list)
    Enum.at(sorted, min(length(sorted) - 1, round(q * (length(sorted) - 1)))) / 1000
  end

  defp median(list), do: list |> Enum.sort() |> Enum.at(div(length(list), 2))

  defp fmt(x) when is_float(x) and abs(x) >= 100, do: :erlang.float_to_binary(x, decimals: 0)
  defp fmt(x) when is_float(x) and abs(x) >= 10, do: :erlang.float_to_binary(x, decimals: 1)
  defp fmt(x) when is_float(x), do: :erlang.float_to_binary(x, decimals: 2)
  defp fmt(x), do: to_string(x)
end

IsolatedServingBench.run()
