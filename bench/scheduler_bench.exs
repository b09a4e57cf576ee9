# How long the longest calls hold a scheduler, and what a neighbouring
# process sees meanwhile; and what the scheduling rule costs a tiny call.
#
#   MIX_ENV=test mix run bench/scheduler_bench.exs        (also run by make bench)
#
# The driver makes the inputs once under bench/out/scheduler (a large CSV, a
# large JPEG, a graph that is slow to import and to delete, a graph that is
# slow to run) and then runs a child VM with two schedulers ("+S 2:2 +SDcpu
# 2:2") several times. In a child, two processes do the task back to back
# (as many callers as schedulers), while a neighbour process sleeps 1 ms in a
# loop and records by how much each sleep overshoots, and
# :erlang.system_monitor reports every long_schedule and long_gc over 5 ms. In
# the drop task a process makes a graph of 20,000 operations (unmeasured)
# and ends: timed is its end, where the graph's destructor runs; in the
# small_loads task each call makes and drops 1,000 graphs of
# models/digits.pb (24 KB, about 0.8 ms each to delete); the idle
# task only sleeps, so its row is what the neighbour sees of the machine
# alone (other programs, TensorFlow's threads of an earlier task winding
# down).
#
# The tiny calls (a 1 x 1 matrix operation, a run of the identity graph)
# are timed in the driver, with the hop to a dirty scheduler and back on its
# own: run_session always hops, so a bad argument to it costs the hop plus
# a refusal, against the same refusal by add_matrices, which does not.
#
# Results: bench/out/scheduler.md, and the same tables on standard output.

Code.require_file("harness.exs", __DIR__)

defmodule SchedulerBench do
  import Bench, only: [median: 1]
  @out Path.expand("bench/out/scheduler")
  @reps 5
  @calls_per_caller 3
  @tasks [:idle, :csv, :jpeg, :import, :run, :drop, :small_loads]

  # ---- driver -------------------------------------------------------------------

  def main(["--child", dir]), do: child(dir)

  def main([]) do
    File.mkdir_p!(@out)
    inputs!()
    ebin = Path.join(Mix.Project.app_path(), "ebin")

    runs =
      for rep <- 1..@reps do
        IO.puts("rep #{rep}/#{@reps}")
        run_child(ebin)
      end

    report(runs, tiny_calls())
  end

  defp inputs! do
    graphs = Path.join(@out, "identity.pb")

    unless File.exists?(graphs) do
      IO.puts("making the graphs")
      Bench.cmd!(Bench.tool!("bench_scheduler"), [@out])
    end

    csv = Path.join(@out, "large.csv")

    unless File.exists?(csv) do
      IO.puts("making a CSV of 500,000 x 10")
      line = fn i -> Enum.map_join(0..9, ",", &"#{i * 0.001 + &1}") <> "\n" end
      File.write!(csv, Enum.map(1..500_000, line))
    end

    jpeg = Path.join(@out, "large.jpg")

    unless File.exists?(jpeg) do
      IO.puts("making a JPEG of 4000 x 3000")
      {w, h} = {4000, 3000}

      row = fn y ->
        for x <- 0..(w - 1), into: <<>>, do: <<rem(x + y, 256), rem(x * 3, 256), rem(y * 5, 256)>>
      end

      ppm = Path.join(@out, "large.ppm")
      File.write!(ppm, ["P6\n#{w} #{h}\n255\n" | Enum.map(0..(h - 1), row)])
      Bench.cmd!("cjpeg", ["-quality", "90", "-outfile", jpeg, ppm])
      File.rm!(ppm)
    end
  end

  defp run_child(ebin) do
    out =
      Bench.cmd!(System.find_executable("elixir"), [
        "--erl",
        "+S 2:2 +SDcpu 2:2",
        "-pa",
        ebin,
        __ENV__.file,
        "--child",
        @out
      ])

    [_, term] = Regex.run(~r/RESULT:(.*)$/s, out)
    {result, _} = Code.eval_string(term)
    result
  end

  # Medians in microseconds of many calls each, in this VM.
  defp tiny_calls do
    alias Kelvastrom.NIFs
    one = NIFs.create_matrix(1, 1, [[1.5]])
    {:ok, graph} = NIFs.read_graph(Path.join(@out, "identity.pb"))
    {:ok, input} = NIFs.float32_tensor(one, NIFs.create_matrix(1, 2, [[1, 1]]))
    {:ok, output} = NIFs.float32_tensor_alloc(NIFs.create_matrix(1, 2, [[1, 1]]))

    refused = fn f ->
      try do
        f.()
      rescue
        ArgumentError -> :badarg
      end
    end

    [
      {"add_scalar_to_matrix, 1 x 1", 200_000, fn -> NIFs.add_scalar_to_matrix(one, 1.0) end},
      {"add_matrices, 1 x 1", 200_000, fn -> NIFs.add_matrices(one, one) end},
      {"run_session, identity graph, 1 x 1", 2_000,
       fn -> NIFs.run_session(graph, input, output, "input", "output") end},
      {"bad argument, add_matrices (stays)", 200_000,
       fn -> refused.(fn -> NIFs.add_matrices(:x, :y) end) end},
      {"bad argument, run_session (hops)", 200_000,
       fn -> refused.(fn -> NIFs.run_session(:x, :y, :z, "a", "b") end) end}
    ]
    |> Enum.map(fn {label, n, f} -> {label, Bench.median_us(f, n)} end)
  end

  # ---- child: one VM, one build -------------------------------------------------------

  defp child(dir) do
    alias Kelvastrom.NIFs
    {:ok, run_graph} = NIFs.read_graph(Path.join(dir, "big_run.pb"))
    small_graph = Path.expand("models/digits.pb")
    m = fn rows -> NIFs.create_matrix(length(rows), length(hd(rows)), rows) end

    {:ok, input} =
      NIFs.float32_tensor(m.([for(i <- 1..(256 * 1024), do: rem(i, 7) / 7)]), m.([[256, 1024]]))

    tasks = %{
      csv: fn -> NIFs.load_csv_as_matrix(Path.join(dir, "large.csv"), false, ",") end,
      jpeg: fn -> {:ok, _} = NIFs.load_image_as_tensor(Path.join(dir, "large.jpg")) end,
      import: fn -> {:ok, _} = NIFs.read_graph(Path.join(dir, "big_import.pb")) end,
      run: fn ->
        {:ok, out} = NIFs.float32_tensor_alloc(m.([[256, 10]]))
        [_ | _] = NIFs.run_session(run_graph, input, out, "input", "output")
      end,
      # The control: what the neighbour sees of the machine itself.
      idle: fn -> Process.sleep(300) end,
      drop: fn ->
        parent = self()

        {holder, ref} =
          spawn_monitor(fn ->
            {:ok, graph} = NIFs.read_graph(Path.join(dir, "big_import.pb"))
            send(parent, :loaded)
            receive do: (:exit -> graph)
          end)

        receive do: (:loaded -> :ok)
        t0 = System.monotonic_time(:microsecond)
        send(holder, :exit)
        receive do: ({:DOWN, ^ref, :process, _, _} -> :ok)
        {:timed, System.monotonic_time(:microsecond) - t0}
      end,
      # Small graphs made and dropped back to back: their destructors run in
      # bursts, when the callers collect, faster than one thread deletes them.
      small_loads: fn ->
        for _ <- 1..1000, do: {:ok, _} = NIFs.read_graph(small_graph)
      end
    }

    # warm-up: file caches, TensorFlow's first session
    for {_, f} <- tasks, do: f.()
    :erlang.garbage_collect()

    result = for t <- @tasks, into: %{}, do: {t, measure(tasks[t])}
    IO.puts("RESULT:" <> inspect(result, limit: :infinity))
  end

  defp measure(task) do
    :erlang.system_monitor(self(), [{:long_schedule, 5}, {:long_gc, 5}])
    parent = self()
    neighbour = spawn_link(fn -> neighbour(parent, []) end)

    callers =
      for _ <- 1..:erlang.system_info(:schedulers_online) do
        spawn_link(fn ->
          times =
            for _ <- 1..@calls_per_caller do
              t0 = System.monotonic_time(:microsecond)

              case task.() do
                {:timed, us} -> us
                _ -> System.monotonic_time(:microsecond) - t0
              end
            end

          send(parent, {:caller, self(), times})
        end)
      end

    calls = Enum.flat_map(callers, fn pid -> receive(do: ({:caller, ^pid, times} -> times)) end)
    send(neighbour, :stop)
    overshoots = receive(do: ({:neighbour, o} -> o))
    :erlang.system_monitor(self(), [])
    long = collect_long([])

    %{
      call_ms: percentile(calls, 0.5) / 1000,
      neighbour_max_ms: Enum.max(overshoots, fn -> 0 end) / 1000,
      neighbour_p99_ms: percentile(overshoots, 0.99) / 1000,
      neighbour_median_ms: percentile(overshoots, 0.5) / 1000,
      long_schedules: length(long),
      long_schedule_max_ms: Enum.max(long, fn -> 0 end)
    }
  end

  defp neighbour(parent, acc) do
    receive do
      :stop -> send(parent, {:neighbour, acc})
    after
      0 ->
        t0 = System.monotonic_time(:microsecond)
        Process.sleep(1)
        neighbour(parent, [System.monotonic_time(:microsecond) - t0 - 1000 | acc])
    end
  end

  defp collect_long(acc) do
    receive do
      {:monitor, _, :long_schedule, info} -> collect_long([info[:timeout] | acc])
      {:monitor, _, :long_gc, info} -> collect_long([info[:timeout] | acc])
    after
      0 -> acc
    end
  end

  defp percentile([], _), do: 0
  defp percentile(l, p), do: Bench.quantile(l, p)

  # ---- report ----------------------------------------------------------------------

  defp report(runs, tiny) do
    rows =
      for task <- @tasks do
        results = for r <- runs, do: r[task]
        pick = fn key -> median(Enum.map(results, & &1[key])) end

        spread = fn key ->
          {Enum.min(Enum.map(results, & &1[key])), Enum.max(Enum.map(results, & &1[key]))}
        end

        {lo, hi} = spread.(:neighbour_max_ms)

        [
          task,
          fmt(pick.(:call_ms)),
          fmt(pick.(:neighbour_median_ms)),
          fmt(pick.(:neighbour_p99_ms)),
          "#{fmt(pick.(:neighbour_max_ms))} (#{fmt(lo)}-#{fmt(hi)})",
          fmt(pick.(:long_schedules)),
          fmt(pick.(:long_schedule_max_ms))
        ]
      end

    Bench.report!("scheduler.md", """
    Two schedulers, two processes doing the task back to back (#{@calls_per_caller} times each),
    a neighbour sleeping 1 ms in a loop. Medians over #{@reps} runs; for the neighbour's worst
    overshoot also the range over the runs. Times in ms.

    #{Bench.table(["task", "call", "neighbour overshoot median", "p99", "max (range)", "long_schedule/long_gc reports", "longest reported"], rows)}
    Tiny calls, medians in µs:

    #{Bench.table(["call", "µs"], for({label, us} <- tiny, do: [label, Bench.num(us)]))}
    """)
  end

  defp fmt(x) when is_integer(x), do: "#{x}"
  defp fmt(x), do: :erlang.float_to_binary(x / 1, decimals: 1)
end

SchedulerBench.main(System.argv())
