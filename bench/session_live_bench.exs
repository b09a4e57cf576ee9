# Live sessions against Python's persistent session, side by side.
#
#   MIX_ENV=test mix run bench/session_live_bench.exs      (make bench runs it)
#
# Each task is one graph and one input: Kelvastrom.Session.run with the
# output's Tensor.to_binary, against Python's Session.run (bench/peers.py
# tf_persistent, which returns a NumPy array) and the same TF_SessionRun
# calls in a plain C program (bench/native/session.cc run) as the floor, all
# as users get them, with oneDNN's kernels as TensorFlow chooses for this CPU;
# where our runs take place on the calling thread (no while loops), the floor
# once more so (BENCH_ON_CALLING_THREAD=1), the floor under our own cost.
# Ours and the floor are timed once more with the other choice: ours in a
# second VM started with `-kelvastrom onednn true|false` (this file, `serve`),
# the floor with TF_ENABLE_ONEDNN_OPTS set. The graphs: the dense
# 784-1024-1024-10 network of the test tool, a MobileNetV2 and a two-layer
# LSTM (peers.py gen-models, random weights), the bundled digits and iris
# models. Then 8 processes on one session against 8 Python threads and 8 C
# threads on one session, a call refused by a closed session, and
# from_binary/to_binary of 64 MiB against memcpy. The report also goes to
# bench/out/session_live_bench.md.

Code.require_file("harness.exs", __DIR__)

defmodule SessionLiveBench do
  alias Kelvastrom.{Graph, Image, Session, Tensor}

  @workers 8
  @big_bytes 64 * 1024 * 1024

  # {key, title, graph, input, calls per worker in the concurrency part (0:
  # not run there; a second or more of calls, so that starting the workers
  # is not what is timed)}
  defp specs do
    g = &Path.join(Bench.out("graphs"), &1)
    [digit | _] = Path.wildcard("examples/images/*.jpg") |> Enum.sort()

    [
      {"dense_b1", "dense, batch 1", g.("dense_784_1024_1024_10.pb"), fn -> floats({1, 784}) end,
       400},
      {"dense_b64", "dense, batch 64", g.("dense_784_1024_1024_10.pb"),
       fn -> floats({64, 784}) end, 100},
      {"mobilenet_v2_b1", "MobileNetV2, batch 1", g.("mobilenet_v2.pb"),
       fn -> floats({1, 224, 224, 3}) end, 0},
      {"mobilenet_v2_b8", "MobileNetV2, batch 8", g.("mobilenet_v2.pb"),
       fn -> floats({8, 224, 224, 3}) end, 0},
      {"lstm_b1", "LSTM, batch 1", g.("lstm.pb"), fn -> floats({1, 50, 64}) end, 0},
      {"lstm_b32", "LSTM, batch 32", g.("lstm.pb"), fn -> floats({32, 50, 64}) end, 0},
      {"digits", "digits", Path.expand("models/digits.pb"), fn -> Image.load!(digit) end, 800},
      {"iris", "iris", Path.expand("models/iris.pb"), fn -> floats({1, 4}) end, 0}
    ]
  end

  defp floats(shape) do
    n = shape |> Tuple.to_list() |> Enum.product()
    bytes = for k <- 0..(n - 1), into: <<>>, do: <<rem(k * 37, 256) / 255::float-32-native>>
    Tensor.from_binary!(bytes, :float32, shape)
  end

  # Our call, on a session of its own.
  defp call(graph, input) do
    session = Session.new!(Graph.load!(graph))
    feeds = %{"input" => input}

    fn ->
      {:ok, [out]} = Session.run(session, feeds, ["output"])
      Tensor.to_binary!(out)
    end
  end

  def serve do
    specs = Map.new(specs(), &{elem(&1, 0), &1})

    Bench.Vm.serve(fn key ->
      {_, _, graph, input, _} = specs[key]
      call(graph, input.())
    end)
  end

  def run do
    uptime0 = Bench.uptime()
    Bench.graphs!(true)

    specs =
      for {key, title, graph, input, per_worker} <- specs(),
          do: {key, title, graph, input.(), per_worker}

    feeds =
      Map.new(specs, fn {key, _, _, input, _} ->
        {key, Bench.input_file!(input, "session_live_#{key}")}
      end)

    floor_args = fn key, graph ->
      f = feeds[key]
      ["run", graph, "input", "output", f[:dtype], f[:shape], f[:input]]
    end

    on = onednn_default_on?(floor_args.("iris", Path.expand("models/iris.pb")))
    {default, other} = if on, do: {"on", "off"}, else: {"off", "on"}
    vm = Bench.Vm.start(__ENV__.file, "-kelvastrom onednn #{not on}")

    tasks =
      for {key, title, graph, input, _} <- specs do
        %{
          key: key,
          title: "#{title} #{inspect(input.shape)}",
          setup: fn -> call(graph, input) end,
          peers:
            [
              Bench.python(
                "tf_persistent",
                [graph: graph, input_op: "input", output: "output"] ++ feeds[key],
                "Python Session.run, one persistent Session",
                if(key =~ "dense", do: {:within, 0.8}, else: :none)
              ),
              Bench.native(
                "bench_session",
                floor_args.(key, graph),
                "C floor: TF_SessionRun in a plain process"
              )
            ] ++
              calling_thread_floor(key, floor_args.(key, graph)) ++
              [
                Bench.vm(vm, key, "ours, oneDNN #{other}"),
                Bench.native(
                  "bench_session",
                  floor_args.(key, graph),
                  "C floor, oneDNN #{other}",
                  :none,
                  [{"TF_ENABLE_ONEDNN_OPTS", if(on, do: "0", else: "1")}]
                )
              ]
        }
      end

    {rows, _} = Bench.compare(tasks)
    Bench.Server.stop(vm)

    text = """
    # Kelvastrom.Session.run against Python's persistent Session.run

    `uptime` before: #{uptime0}; after: #{Bench.uptime()}. oneDNN #{default}, as TensorFlow chooses
    for this CPU, unless the peer says #{other}. Our call includes `Tensor.to_binary` of the output.

    #{Bench.compare_table(rows)}
    #{concurrency(specs, feeds, floor_args)}
    #{calls_and_copies(specs)}
    """

    Bench.report!("session_live_bench.md", text)
  end

  # Where our run takes place on the calling thread (a graph without while
  # loops), the same calls made so in C: the floor under our own cost.
  defp calling_thread_floor("lstm" <> _, _), do: []

  defp calling_thread_floor(_key, args) do
    [
      Bench.native(
        "bench_session",
        args,
        "C floor on the calling thread (inter_op_thread_pool -1, as ours)",
        :none,
        [{"BENCH_ON_CALLING_THREAD", "1"}]
      )
    ]
  end

  # Whether TensorFlow turns oneDNN's kernels on for this CPU when nothing
  # says: it logs so at its info level.
  defp onednn_default_on?(args) do
    env = [{"TF_ENABLE_ONEDNN_OPTS", nil}, {"TF_CPP_MIN_LOG_LEVEL", "0"}]

    {text, 0} =
      System.cmd(Bench.tool!("bench_session"), args ++ ["1"], env: env, stderr_to_stdout: true)

    text =~ "oneDNN custom operations are on"
  end

  # Calls per second of @workers callers on one session: ours (processes),
  # Python's (threads) and the C floor's (threads), in turns.
  defp concurrency(specs, feeds, floor_args) do
    py = Bench.Server.python()

    rows =
      for {key, title, graph, input, per_worker} <- specs, per_worker > 0 do
        IO.puts("-- #{@workers} callers, #{title}")

        Bench.Server.ask!(py, [
          "prepare",
          key,
          "tf_persistent",
          "graph=#{graph}",
          "input_op=input",
          "output=output"
          | Enum.map(feeds[key], fn {k, v} -> "#{k}=#{v}" end)
        ])

        ours = call(graph, input)
        [_ | args] = floor_args.(key, graph)

        turns =
          Bench.turns(3,
            ours: fn -> throughput(ours, per_worker) end,
            python: fn ->
              Bench.Server.ask!(py, ["threads", key, @workers, per_worker]) |> String.to_float()
            end,
            floor: fn ->
              Bench.parse_kv(
                Bench.cmd!(
                  Bench.tool!("bench_session"),
                  ["threads", @workers | args] ++ [per_worker]
                )
              )["calls_per_s"]
            end
          )

        m = fn side -> Bench.median(Enum.map(turns, & &1[side])) end

        [
          title,
          round(m.(:ours)),
          round(m.(:python)),
          Bench.num(m.(:ours) / m.(:python)),
          round(m.(:floor)),
          Bench.num(m.(:ours) / m.(:floor))
        ]
      end

    Bench.Server.stop(py)

    "#{@workers} callers on one session (calls per second, medians of 3 turns):\n\n" <>
      Bench.table(
        [
          "task",
          "ours (processes)",
          "Python (threads)",
          "ours / Python",
          "C floor (threads)",
          "ours / floor"
        ],
        rows
      )
  end

  defp throughput(call, per_worker) do
    call.()
    t0 = System.monotonic_time(:microsecond)

    Task.await_many(
      for(_ <- 1..@workers, do: Task.async(fn -> for _ <- 1..per_worker, do: call.() end)),
      :infinity
    )

    @workers * per_worker / ((System.monotonic_time(:microsecond) - t0) / 1.0e6)
  end

  # A call refused by a closed session: the dirty-scheduler hop, the name
  # lookups and the reply, without TensorFlow's run. And 64 MiB conversions.
  defp calls_and_copies([{_, _, graph, input, _} | _]) do
    s = Session.new!(Graph.load!(graph))
    Session.close(s)
    feeds = %{"input" => input}

    closed =
      Bench.median_us(
        fn -> {:error, :closed_session} = Session.run(s, feeds, ["output"]) end,
        2000
      )

    bytes = :binary.copy(<<1, 2, 3, 4, 5, 6, 7, 8>>, div(@big_bytes, 8))

    from =
      Bench.median_us(fn -> Tensor.from_binary!(bytes, :float32, {div(@big_bytes, 4)}) end, 15)

    t = Tensor.from_binary!(bytes, :float32, {div(@big_bytes, 4)})
    to = Bench.median_us(fn -> Tensor.to_binary!(t) end, 15)
    c = Bench.parse_kv(Bench.cmd!(Bench.tool!("bench_session"), ["memcpy", @big_bytes, 15]))

    """
    A call refused by a closed session (dirty-scheduler hop, name lookups, reply): #{Bench.us(closed)}.
    64 MiB: from_binary #{Bench.us(from)}, to_binary #{Bench.us(to)} (shares the tensor's memory); memcpy into a
    fresh block #{Bench.us(c["fresh"])}, into a written one #{Bench.us(c["warm"])}; from_binary / fresh memcpy #{Bench.num(from / c["fresh"])}.
    """
  end
end

case System.argv() do
  ["serve"] -> SessionLiveBench.serve()
  _ -> SessionLiveBench.run()
end
