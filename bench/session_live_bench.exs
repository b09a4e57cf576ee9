# Live sessions against Python's persistent session, side by side.
#
#   MIX_ENV=test mix run bench/session_live_bench.exs      (make bench runs it)
#
# Each task is one graph and one input: Kelvastrom.Session.run with the
# output's Tensor.to_binary, Python's Session.run (bench/session_peer.py, its
# own process, asked over a pipe; it returns a NumPy array), and the same
# TF_SessionRun calls in a plain C program (bench/native/session_live.cc, a
# process per round, with the library's malloc settings) as the floor. All
# three run as users get them, with oneDNN's kernels as TensorFlow chooses
# for this CPU (read off the floor's log); ours and the floor are also timed
# with the other choice: ours in a second VM started with `-kelvastrom
# onednn true|false` (this file, `serve`), the floor with
# TF_ENABLE_ONEDNN_OPTS set.
# The sides take turns, each round starting with the next; figures are medians over the
# rounds of per-round medians, ratios are ours over the peer's (below 1 is
# faster). The library's own share of a call is ours minus the floor. The
# graphs: the dense 784-1024-1024-10 network of the test tool, the bundled
# digits and iris models, and a MobileNetV2 and a two-layer LSTM that
# bench/models.py freezes with random weights. Then: 8 processes on one session against 8 Python
# threads on one session (calls per second), and from_binary/to_binary of
# 64 MB against memcpy. Results also go to bench/out/session_live_bench.txt.
# BENCH_VENV names the Python environment (default bench/out/venv).

defmodule SessionLiveBench do
  alias Kelvastrom.{Graph, Image, Session, Tensor}

  @out "bench/out"
  @graphs "bench/out/graphs"
  @native Path.join([Mix.Project.build_path(), "native", "bench_session_live"])
  @tool Path.join([Mix.Project.build_path(), "native", "make_test_graphs"])
  @rounds 5
  @workers 8
  @big_bytes 64 * 1024 * 1024
  # TF_DataType numbers and NumPy names of the input types used here.
  @types %{float32: {1, "float32"}, uint8: {4, "uint8"}}

  def run do
    for exe <- [@native, @tool], not File.exists?(exe),
        do: raise("#{exe} is missing: run MIX_ENV=test mix compile")

    uptime0 = uptime()
    File.mkdir_p!(@graphs)
    {_, 0} = System.cmd(@tool, [@graphs])
    python = Path.expand(Path.join(System.get_env("BENCH_VENV") || "bench/out/venv", "bin/python"))
    {_, 0} = System.cmd(python, ["bench/models.py", @graphs], stderr_to_stdout: true)
    tasks = Enum.map(task_specs(), &task/1)

    port = Port.open({:spawn_executable, python}, [:binary, {:line, 4096}, args: ["bench/session_peer.py", "serve"]])
    for t <- tasks, do: ask(port, "load #{t.id} #{peer_args(t)}")
    default_on = onednn_default_on?(hd(tasks))
    other = start_vm(not default_on)
    for t <- tasks, do: ask(other, "load #{t.id}")

    rounds =
      for round <- 1..@rounds do
        IO.puts("round #{round}/#{@rounds}")

        for t <- tasks, into: %{} do
          sides = [
            ours: fn -> median_us(t.reps, t.call) end,
            ours_other: fn -> hd(ask(other, "time #{t.id} #{t.reps}")) end,
            peer: fn -> hd(ask(port, "time #{t.id} #{t.reps}")) end,
            floor: fn -> native(t, 0).run_ns / 1000 end,
            floor_other: fn -> native(t, 0, if(default_on, do: "0", else: "1")).run_ns / 1000 end
          ]

          # Who goes first turns with the round: on this machine a run
          # right after the cores were busy is faster (up to twice, for the
          # dense network at batch 64), so a fixed order favours whoever
          # follows a heavy side.
          {later, earlier} = Enum.split(sides, rem(round - 1, length(sides)))
          {t.id, Map.new(earlier ++ later, fn {side, time} -> {side, time.()} end)}
        end
      end

    ask_quit(other)

    IO.puts("concurrency")

    concurrent =
      for t <- tasks, t.per_worker > 0, t.id != "iris", into: %{} do
        IO.puts("  #{t.id}")
        ours = throughput(t)
        [peer] = ask(port, "threads #{t.id} #{@workers} #{t.per_worker}")
        {t.id, %{ours: ours, peer: peer, floor: native(t, @workers).threads_calls_per_s}}
      end

    ask_quit(port)
    IO.puts("closed session, Python alone, 64 MiB conversions")
    closed = closed_session_us(hd(tasks))
    fresh = fresh_process(python, tasks)
    report(tasks, rounds, concurrent, closed, fresh, conversions(), uptime0, default_on)
  end

  # {id, graph, input, reps, calls per worker in the concurrency part: a
  # second or more of calls, so that starting the workers is not what is timed}
  defp task_specs do
    dense = Path.join(@graphs, "dense_784_1024_1024_10.pb")
    [digit | _] = Path.wildcard("examples/images/*.jpg") |> Enum.sort()

    [
      {"dense_b1", dense, fn -> floats({1, 784}) end, 200, 400},
      {"dense_b64", dense, fn -> floats({64, 784}) end, 60, 100},
      {"mobilenet_v2_b1", Path.join(@graphs, "mobilenet_v2.pb"), fn -> floats({1, 224, 224, 3}) end, 10, 0},
      {"mobilenet_v2_b8", Path.join(@graphs, "mobilenet_v2.pb"), fn -> floats({8, 224, 224, 3}) end, 5, 0},
      {"lstm_b1", Path.join(@graphs, "lstm.pb"), fn -> floats({1, 50, 64}) end, 10, 0},
      {"lstm_b32", Path.join(@graphs, "lstm.pb"), fn -> floats({32, 50, 64}) end, 5, 0},
      {"digits", "models/digits.pb", fn -> Image.load!(digit) end, 400, 800},
      {"iris", "models/iris.pb", fn -> floats({1, 4}) end, 1000, 200}
    ]
  end

  # Whether TensorFlow turns oneDNN's kernels on for this CPU when nothing
  # says: it logs so at its info level.
  defp onednn_default_on?(t) do
    env = [{"TF_ENABLE_ONEDNN_OPTS", nil}, {"TF_CPP_MIN_LOG_LEVEL", "0"}]
    {text, 0} = System.cmd(@native, native_args(t) ++ ["1", "0"], env: env, stderr_to_stdout: true)
    text =~ "oneDNN custom operations are on"
  end

  # The same tasks in a VM of their own with oneDNN's kernels on or off,
  # asked over a pipe as the Python peer is.
  defp start_vm(onednn) do
    mix = System.find_executable("mix")

    Port.open({:spawn_executable, mix}, [
      :binary,
      {:line, 4096},
      args: ["run", "--no-compile", "bench/session_live_bench.exs", "serve"],
      env: [{~c"MIX_ENV", ~c"test"}, {~c"ELIXIR_ERL_OPTIONS", ~c"-kelvastrom onednn #{onednn}"}]
    ])
  end

  def serve do
    specs = Map.new(task_specs(), &{elem(&1, 0), &1})

    Enum.reduce(IO.stream(:stdio, :line), %{}, fn line, tasks ->
      case String.split(line) do
        ["load", id] ->
          tasks = Map.put(tasks, id, task(specs[id]))
          IO.puts("ok")
          tasks

        ["time", id, reps] ->
          IO.puts("ok #{median_us(String.to_integer(reps), tasks[id].call)}")
          tasks

        ["quit"] ->
          System.halt(0)
      end
    end)
  end

  defp floats(shape) do
    n = shape |> Tuple.to_list() |> Enum.product()
    bytes = for k <- 0..(n - 1), into: <<>>, do: <<rem(k * 37, 256) / 255::float-32-native>>
    Tensor.from_binary!(bytes, :float32, shape)
  end

  defp task({id, graph_path, make_input, reps, per_worker}) do
    input = make_input.()
    session = Session.new!(Graph.load!(graph_path))
    feeds = %{"input" => input}

    call = fn ->
      {:ok, [out]} = Session.run(session, feeds, ["output"])
      Tensor.to_binary!(out)
    end

    bin = Path.expand(Path.join(@out, "session_live_#{id}.bin"))
    File.write!(bin, Tensor.to_binary!(input))

    %{
      id: id,
      graph: Path.expand(graph_path),
      input: input,
      bin: bin,
      reps: reps,
      per_worker: per_worker,
      session: session,
      call: call
    }
  end

  defp dims(%{input: input}), do: input.shape |> Tuple.to_list() |> Enum.join(",")

  defp peer_args(t),
    do: "#{t.graph} input output #{elem(@types[t.input.dtype], 1)} #{dims(t)} #{t.bin}"

  # With threads, the threaded runs take per_worker calls each.
  # onednn nil: as TensorFlow chooses.
  defp native(t, threads, onednn \\ nil) do
    reps = if threads == 0, do: t.reps, else: t.per_worker
    env = [{"TF_ENABLE_ONEDNN_OPTS", onednn}, {"TF_CPP_MIN_LOG_LEVEL", "2"}]
    {text, 0} = System.cmd(@native, native_args(t) ++ ["#{reps}", "#{threads}"], env: env)
    parse(text)
  end

  # The C floor's arguments for task t, before its repetitions and threads.
  defp native_args(t), do: [t.graph, "input", "output", "#{elem(@types[t.input.dtype], 0)}", dims(t), t.bin]

  defp parse(text) do
    for line <- String.split(text, "\n", trim: true), into: %{} do
      [key, value] = String.split(line)
      {String.to_atom(key), String.to_float(value <> if(String.contains?(value, "."), do: "", else: ".0"))}
    end
  end

  defp ask(port, request) do
    Port.command(port, request <> "\n")

    receive do
      {^port, {:data, {:eol, "ok" <> rest}}} -> rest |> String.split() |> Enum.map(&String.to_float/1)
      {^port, {:data, {:eol, line}}} -> raise "Python peer: #{line}"
    after
      600_000 -> raise "Python peer: no answer to #{request}"
    end
  end

  defp ask_quit(port) do
    Port.command(port, "quit\n")
    Port.close(port)
  end

  defp median_us(reps, fun) do
    fun.()

    times =
      for _ <- 1..reps do
        t0 = System.monotonic_time(:nanosecond)
        fun.()
        System.monotonic_time(:nanosecond) - t0
      end

    median(times) / 1000
  end

  defp median(list), do: list |> Enum.sort() |> Enum.at(div(length(list), 2))

  defp throughput(t) do
    t.call.()
    t0 = System.monotonic_time(:nanosecond)

    1..@workers
    |> Enum.map(fn _ -> Task.async(fn -> for _ <- 1..t.per_worker, do: t.call.() end) end)
    |> Task.await_many(:infinity)

    @workers * t.per_worker / ((System.monotonic_time(:nanosecond) - t0) / 1.0e9)
  end

  # What a call costs without TensorFlow's run: the dirty-scheduler hop, the
  # name lookups and the reply, on a session closed just before.
  defp closed_session_us(t) do
    s = Session.new!(t.session.graph)
    Session.close(s)
    feeds = %{"input" => t.input}
    median_us(2000, fn -> {:error, :closed_session} = Session.run(s, feeds, ["output"]) end)
  end

  # The Python peer alone in a fresh process, as a check on the served one.
  defp fresh_process(python, tasks) do
    for t <- tasks, t.id in ["dense_b1", "dense_b64"], into: %{} do
      {text, 0} =
        System.cmd(python, ["bench/session_peer.py", "once" | String.split(peer_args(t))] ++
            ["#{t.reps}", "#{@workers}", "#{t.per_worker}"],
          env: [{"TF_CPP_MIN_LOG_LEVEL", "2"}]
        )

      {t.id, parse(text)}
    end
  end

  defp conversions do
    bytes = :binary.copy(<<1, 2, 3, 4, 5, 6, 7, 8>>, div(@big_bytes, 8))
    shape = {div(@big_bytes, 4)}
    from = median_us(15, fn -> Tensor.from_binary!(bytes, :float32, shape) end)
    t = Tensor.from_binary!(bytes, :float32, shape)
    to = median_us(15, fn -> Tensor.to_binary!(t) end)
    {text, 0} = System.cmd(@native, ["memcpy", "#{@big_bytes}", "15"])
    %{from: from, to: to} |> Map.merge(parse(text))
  end

  defp uptime, do: to_string(:os.cmd(~c"uptime"))

  defp report(tasks, rounds, concurrent, closed, fresh, conv, uptime0, default_on) do
    {default, other} = if default_on, do: {"on", "off"}, else: {"off", "on"}

    f = fn x, d -> :erlang.float_to_binary(x / 1, decimals: d) end
    med = fn id, key -> rounds |> Enum.map(&get_in(&1, [id, key])) |> median() end
    ratios = fn id -> Enum.map(rounds, &(&1[id].ours / &1[id].peer)) |> Enum.sort() end

    lines =
      [
        "Kelvastrom.Session.run (with to_binary of the output) against Python's persistent Session.run",
        "(`uptime` before: #{String.trim(uptime0)}; after: #{String.trim(uptime())})",
        "(#{@rounds} rounds; medians in µs per call; ratio = ours / Python, per-round range in brackets;",
        "oneDNN #{default}, as TensorFlow chooses for this CPU, unless the column says #{other}; " <>
          "the C floor is TF_SessionRun in a plain process)",
        "",
        "| task | ours | Python | ratio | C floor | ours / floor | ours, oneDNN #{other} | C floor, oneDNN #{other} | " <>
          "#{other} / #{default}, ours | #{other} / #{default}, floor |",
        "|---|---|---|---|---|---|---|---|---|---|"
      ] ++
        for t <- tasks do
          rs = ratios.(t.id)
          ours = med.(t.id, :ours)
          floor = med.(t.id, :floor)
          ours_other = med.(t.id, :ours_other)
          floor_other = med.(t.id, :floor_other)

          "| #{t.id} #{inspect(t.input.shape)} | #{f.(ours, 1)} | #{f.(med.(t.id, :peer), 1)} | " <>
            "#{f.(median(rs), 2)} [#{f.(hd(rs), 2)}-#{f.(List.last(rs), 2)}] | #{f.(floor, 1)} | #{f.(ours / floor, 2)} | " <>
            "#{f.(ours_other, 1)} | #{f.(floor_other, 1)} | #{f.(ours_other / ours, 2)} | #{f.(floor_other / floor, 2)} |"
        end ++
        [
          "",
          "A call refused by a closed session (dirty-scheduler hop, name lookups, reply): #{f.(closed, 1)} µs",
          "Python's peer alone in a fresh process: " <>
            Enum.map_join(fresh, ", ", fn {id, r} -> "#{id} #{f.(r.run_us, 1)} µs, #{f.(r.threads_calls_per_s, 0)} calls/s with #{@workers} threads" end),
          "",
          "#{@workers} processes on one session against #{@workers} Python threads on one session (calls per second)",
          "",
          "| task | ours | Python | ratio (ours / Python) | C floor, #{@workers} threads |",
          "|---|---|---|---|---|"
        ] ++
        for {id, c} <- Enum.sort(concurrent) do
          "| #{id} | #{f.(c.ours, 0)} | #{f.(c.peer, 0)} | #{f.(c.ours / c.peer, 2)} | #{f.(c.floor, 0)} |"
        end ++
        [
          "",
          "64 MiB: from_binary #{f.(conv.from / 1000, 2)} ms, to_binary #{f.(conv.to, 1)} µs (shares the tensor's memory); " <>
            "memcpy into a fresh block #{f.(conv.fresh_ns / 1.0e6, 2)} ms, into a written one #{f.(conv.warm_ns / 1.0e6, 2)} ms; " <>
            "from_binary / fresh memcpy = #{f.(conv.from * 1000 / conv.fresh_ns, 2)}"
        ]

    text = Enum.join(lines, "\n") <> "\n"
    IO.write(text)
    File.write!(Path.join(@out, "session_live_bench.txt"), text)
  end
end

case System.argv() do
  ["serve"] -> SessionLiveBench.serve()
  _ -> SessionLiveBench.run()
end
