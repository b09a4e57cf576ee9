# The harness every benchmark loads (`Code.require_file("harness.exs", __DIR__)`):
# paths and tools, peers (Python, native programs, another VM), sides taking
# turns, medians and ratios, markdown tables. bench/README.md shows a task.
#
# Settings (environment): BENCH_ROUNDS (default 5), BENCH_BUDGET_MS (time per
# side and round, default 300), BENCH_ONLY (comma-separated task keys),
# BENCH_VENV (the Python peers' virtualenv, default bench/out/venv) or
# BENCH_PYTHON (their interpreter).

defmodule Bench do
  @moduledoc false

  def rounds, do: String.to_integer(System.get_env("BENCH_ROUNDS", "5"))
  def budget_ms, do: String.to_integer(System.get_env("BENCH_BUDGET_MS", "300"))

  # ---- paths and tools ----------------------------------------------------------

  def out(name \\ ""), do: Path.expand(Path.join("bench/out", name))

  def tool!(name) do
    path = Path.join([Mix.Project.build_path(), "native", name])
    File.exists?(path) || raise "#{path} is missing: run MIX_ENV=test mix compile"
    path
  end

  def python! do
    venv = System.get_env("BENCH_VENV", "bench/out/venv")
    python = System.get_env("BENCH_PYTHON", Path.expand(Path.join(venv, "bin/python")))

    File.exists?(python) ||
      raise "no Python peers at #{python}: run bench/python_setup.sh (make bench does)"

    python
  end

  def peers_py, do: Path.expand("bench/peers.py", File.cwd!())

  # Runs a program to its end; its standard output (stderr passes through).
  def cmd!(prog, args, env \\ []) do
    env = [{"TF_CPP_MIN_LOG_LEVEL", "2"} | env]

    case System.cmd(prog, Enum.map(args, &to_string/1), env: env) do
      {out, 0} -> out
      {out, s} -> raise "#{Path.basename(prog)} #{Enum.join(args, " ")} exited #{s}: #{out}"
    end
  end

  # The test tool's graphs (dense networks, identity, ...) in bench/out/graphs;
  # with models also the frozen MobileNetV2 and LSTM of peers.py gen-models.
  def graphs!(models \\ false) do
    dir = out("graphs")
    File.mkdir_p!(dir)
    cmd!(tool!("make_test_graphs"), [dir])
    if models, do: cmd!(python!(), [peers_py(), "gen-models", dir])
    dir
  end

  # A tensor's bytes in bench/out/inputs/NAME.bin, described as the Python
  # peers and the native programs read it: [input:, dtype:, shape:].
  def input_file!(tensor, name) do
    path = out("inputs/#{name}.bin")
    File.mkdir_p!(Path.dirname(path))
    File.write!(path, Kelvastrom.Tensor.to_binary!(tensor))

    [
      input: path,
      dtype: to_string(tensor.dtype),
      shape: tensor.shape |> Tuple.to_list() |> Enum.join(",")
    ]
  end

  # "key value" or "key=value" words, values as floats.
  def parse_kv(text) do
    for word <- Regex.scan(~r/(\w+)[ =](-?[\d.e+-]+)/, text), into: %{} do
      [_, k, v] = word
      {k, elem(Float.parse(v), 0)}
    end
  end

  def floats(text), do: text |> String.split() |> Enum.map(&(Float.parse(&1) |> elem(0)))

  def uptime, do: :os.cmd(~c"uptime") |> to_string() |> String.trim()

  def machine do
    cpu =
      with {:ok, s} <- File.read("/proc/cpuinfo"),
           [name] <- Regex.run(~r/model name\s*:\s*(.*)/, s, capture: :all_but_first),
           do: name,
           else: (_ -> "unknown CPU")

    "#{cpu}, **#{:erlang.system_info(:logical_processors_available)} cores** available, " <>
      "#{System.schedulers_online()} schedulers online, OTP #{System.otp_release()}"
  end

  # ---- statistics ----------------------------------------------------------------

  def median([]), do: nil
  def median(xs), do: quantile(xs, 0.5)

  def quantile(xs, q) do
    s = Enum.sort(xs)
    pos = q * (length(s) - 1)
    {lo, hi} = {Enum.at(s, floor(pos)), Enum.at(s, ceil(pos))}
    lo + (hi - lo) * (pos - floor(pos))
  end

  # Half the interquartile range, relative to the median.
  def spread(xs) when length(xs) < 2, do: 0.0
  def spread(xs), do: (quantile(xs, 0.75) - quantile(xs, 0.25)) / 2 / median(xs)

  # ---- turns and timing ----------------------------------------------------------

  # Each side once a round, for `rounds` rounds; who goes first turns with
  # the round. On this machine a run right after busy cores is faster (up to
  # twice), so a fixed order favours whoever follows a heavy side. A side is
  # {name, fun}; fun takes the round number or nothing. One map per round:
  # name => what the side returned.
  def turns(rounds, sides) do
    for r <- 1..rounds do
      {later, first} = Enum.split(sides, rem(r - 1, length(sides)))

      Map.new(first ++ later, fn {name, f} ->
        {name, if(is_function(f, 1), do: f.(r), else: f.())}
      end)
    end
  end

  # One warm-up call (if warm), then at least min_reps calls and until
  # budget_us is spent (2000 at most); µs each. Garbage is collected between
  # calls, outside the timing.
  def time_calls(fun, min_reps, budget_us, warm \\ true) do
    if warm, do: fun.()
    deadline = System.monotonic_time(:microsecond) + budget_us

    Stream.repeatedly(fn ->
      :erlang.garbage_collect()
      call_us(fun)
    end)
    |> Enum.reduce_while([], fn t, acc ->
      acc = [t | acc]
      n = length(acc)
      done = n >= 2000 or (n >= min_reps and System.monotonic_time(:microsecond) >= deadline)
      if done, do: {:halt, Enum.reverse(acc)}, else: {:cont, acc}
    end)
  end

  # The median of reps calls back to back, after a tenth as many uncounted.
  def median_us(fun, reps) do
    for _ <- 0..div(reps, 10), do: fun.()
    median(for _ <- 1..reps, do: call_us(fun))
  end

  defp call_us(fun) do
    t0 = System.monotonic_time(:nanosecond)
    fun.()
    (System.monotonic_time(:nanosecond) - t0) / 1000
  end

  # ---- peers ----------------------------------------------------------------------
  # A peer is how to time the other side of a task, with a label and an aim:
  # :ahead (ratio below 1), {:within, x} (at most x), :none (reported only).

  # A peer of bench/peers.py (KIND is its peer_KIND), in a Python process
  # started for its task alone and timed once more in a process of its own.
  def python(kind, args, label, aim \\ :none),
    do: %{how: {:python, kind, args}, label: label, aim: aim}

  # A native program that takes REPS as its last argument and prints the
  # time of each call (bench/native/common.h, print_times).
  def native(prog, args, label, aim \\ :none, env \\ []),
    do: %{how: {:native, tool!(prog), args, env}, label: label, aim: aim}

  # Our task KEY timed in another VM (Bench.Vm), e.g. one started with other flags.
  def vm(port, key, label, aim \\ :none), do: %{how: {:server, port, key}, label: label, aim: aim}

  # The times of a turn: at least min_reps calls and about budget_us.
  defp time_side(fun, min_reps, budget_us, warm) when is_function(fun, 0),
    do: time_calls(fun, min_reps, budget_us, warm)

  defp time_side({:native, prog, args, env}, min_reps, budget_us, warm) do
    run = fn reps -> floats(cmd!(prog, args ++ [reps], env)) end
    [first | _] = run.(1)
    reps = max(min_reps, min(50, trunc(budget_us / max(first, 1.0))))
    times = run.(reps + if(warm, do: 1, else: 0))
    if warm, do: tl(times), else: times
  end

  # A peer that a Bench.Server has prepared as ID.
  defp time_side({:server, port, id}, min_reps, budget_us, warm) do
    request = ["run", id, min_reps, div(budget_us, 1000), if(warm, do: 1, else: 0)]
    floats(Bench.Server.ask!(port, request))
  end

  # ---- comparisons ----------------------------------------------------------------
  # A task: %{key:, title:, setup: fn -> ours end, peers: [peer]} and, if
  # wanted, heavy: true (one call a turn is enough), env: [...] for its Python
  # process. `ours` is a function timed here, or {:native, prog, args} for a
  # native program standing in for us. Returns one row per peer, and the
  # tasks whose setup failed.

  def compare(tasks, opts \\ []) do
    only = System.get_env("BENCH_ONLY")
    tasks = if only, do: Enum.filter(tasks, &(&1.key in String.split(only, ","))), else: tasks

    {rounds, budget_ms} = {opts[:rounds] || rounds(), opts[:budget_ms] || budget_ms()}
    results = Enum.map(tasks, &run_task(&1, rounds, budget_ms))
    {for({:ok, rows} <- results, r <- rows, do: r), for({:skipped, s} <- results, do: s)}
  end

  defp run_task(task, rounds, budget_ms) do
    IO.puts("-- #{task.title}")

    case attempt(fn ->
           ours = task.setup.()
           if is_function(ours, 0), do: ours.()
           ours
         end) do
      {:ok, ours} ->
        {:ok, time_task(task, ours, rounds, budget_ms)}

      {:error, reason} ->
        IO.puts("   not run: #{reason}") && {:skipped, %{task: task.title, reason: reason}}
    end
  end

  defp time_task(task, ours, rounds, budget_ms) do
    ours = with {:native, prog, args} <- ours, do: {:native, tool!(prog), args, []}
    env = task[:env] || []
    py = if Enum.any?(task.peers, &match?({:python, _, _}, &1.how)), do: Bench.Server.python(env)

    peers =
      for {p, i} <- Enum.with_index(task.peers) do
        id = "#{task.key}_#{i}"

        timed =
          case p.how do
            {:python, kind, args} ->
              Bench.Server.ask!(py, ["prepare", id, kind | words(args)])
              {:server, py, id}

            how ->
              how
          end

        Map.merge(p, %{id: id, timed: timed})
      end

    min_reps = if task[:heavy], do: 1, else: 3
    timer = fn how -> fn r -> time_side(how, min_reps, budget_ms * 1000, r == 1) end end
    turns = turns(rounds, [{:ours, timer.(ours)} | for(p <- peers, do: {p.id, timer.(p.timed)})])
    if py, do: Bench.Server.stop(py)
    ours_rounds = Enum.map(turns, & &1.ours)
    ours_all = List.flatten(ours_rounds)

    for p <- peers do
      peer_rounds = Enum.map(turns, & &1[p.id])
      peer_all = List.flatten(peer_rounds)
      per_round = Enum.zip_with(ours_rounds, peer_rounds, &(median(&1) / median(&2)))
      own = own_process(p.how, env, min_reps * rounds, budget_ms * rounds)
      peer_med = median(peer_all)
      reliable = own == nil or abs(own - peer_med) <= 0.2 * min(own, peer_med)
      ratio = median(per_round)

      row = %{
        task: task.title,
        key: task.key,
        peer: p.label,
        peer_id: p.id,
        aim: p.aim,
        ours: median(ours_all),
        theirs: peer_med,
        own: own,
        ratio: ratio,
        own_ratio: own && median(ours_all) / own,
        spread: {spread(ours_all), spread(peer_all)},
        range: Enum.min_max(per_round),
        met: if(reliable, do: met(p.aim, ratio), else: "unreliable")
      }

      IO.puts(
        "   #{p.label}: ours #{us(row.ours)}, peer #{us(peer_med)}, ratio #{num(ratio)}#{if reliable, do: "", else: ", unreliable"}"
      )

      row
    end
  end

  # A Python peer once more in a process that does nothing else: how fast an
  # allocation-heavy call runs depends on what its process did before.
  defp own_process({:python, kind, args}, env, min_reps, budget_ms) do
    argv = [peers_py(), "once", kind, min_reps, budget_ms | words(args)]

    cmd!(python!(), argv, env)
    |> String.split("\n", trim: true)
    |> List.last()
    |> floats()
    |> median()
  end

  defp own_process(_, _, _, _), do: nil

  defp words(args), do: Enum.map(args, fn {k, v} -> "#{k}=#{v}" end)

  defp attempt(fun) do
    {:ok, fun.()}
  rescue
    e -> {:error, Exception.format_banner(:error, e, __STACKTRACE__) |> String.slice(0, 200)}
  end

  defp met(:none, _), do: "none"
  defp met(:ahead, r), do: if(r < 1.0, do: "met", else: "missed")
  defp met({:within, x}, r), do: if(r <= x, do: "met", else: "missed")

  def aim_text(:none), do: "reported"
  def aim_text(:ahead), do: "ahead (< 1)"
  def aim_text({:within, x}), do: "within #{x}x"

  # The rows of compare/2 as a markdown table, and what its columns mean.
  def compare_table(rows) do
    legend = """
    Ratio = the median over the rounds of our median / the peer's median in that round: **below 1
    means Kelvastrom is faster**. "Own process" is a Python peer timed once more in a process that
    does nothing else, and "own" our median against it; a row whose two peer figures differ by more
    than 20% is marked **unreliable**. Spread: half the interquartile range of the single timings,
    relative to the median (ours / peer). Round range: the lowest and highest of the rounds' ratios.
    """

    legend <>
      "\n" <>
      table(
        ~w(task peer ours peer) ++
          ["peer, own process", "ratio", "own", "spread", "round range", "aim", ""],
        for r <- rows do
          {so, sp} = r.spread
          {lo, hi} = r.range

          [
            r.task,
            r.peer,
            us(r.ours),
            us(r.theirs),
            us(r.own),
            "**#{num(r.ratio)}**",
            num(r.own_ratio),
            "±#{round(so * 100)}% / ±#{round(sp * 100)}%",
            "#{num(lo)}–#{num(hi)}",
            aim_text(r.aim),
            r.met
          ]
        end
      )
  end

  # ---- output ---------------------------------------------------------------------

  def table(header, rows) do
    line = fn cells -> "| " <> Enum.map_join(cells, " | ", &to_string/1) <> " |\n" end
    line.(header) <> line.(Enum.map(header, fn _ -> "---" end)) <> Enum.map_join(rows, line)
  end

  def us(nil), do: "-"
  def us(x) when abs(x) >= 1.0e6, do: "#{num(x / 1.0e6)} s"
  def us(x) when abs(x) >= 1.0e3, do: "#{num(x / 1.0e3)} ms"
  def us(x) when abs(x) >= 10, do: "#{num(x, 1)} µs"
  def us(x), do: "#{num(x)} µs"

  def num(x, decimals \\ 2)
  def num(nil, _), do: "-"
  def num(x, decimals), do: :erlang.float_to_binary(x * 1.0, decimals: decimals)

  # Prints a report and keeps it in bench/out/NAME.
  def report!(name, text) do
    IO.write(text)
    File.mkdir_p!(out())
    File.write!(out(name), text)
  end
end

defmodule Bench.Server do
  @moduledoc false
  # A process answering one request a line with one line, "ok ..." or
  # "err MESSAGE": bench/peers.py serve, or another VM (Bench.Vm).

  def start(exe, args, env \\ []) do
    env =
      for {k, v} <- env,
          do: {String.to_charlist(k), if(v, do: String.to_charlist(v), else: false)}

    Port.open({:spawn_executable, exe}, [
      :binary,
      :exit_status,
      {:line, 4_000_000},
      args: args,
      env: env
    ])
  end

  def python(env \\ []), do: start(Bench.python!(), [Bench.peers_py(), "serve"], env)

  def ask!(port, words) do
    Port.command(port, Enum.map_join(words, " ", &quote_word/1) <> "\n")
    answer(port, "")
  end

  def stop(port) do
    Port.command(port, "quit\n")

    receive do
      {^port, {:exit_status, _}} -> :ok
    after
      10_000 -> Port.close(port)
    end
  end

  defp answer(port, acc) do
    receive do
      {^port, {:data, {:noeol, chunk}}} -> answer(port, acc <> chunk)
      {^port, {:data, {:eol, chunk}}} -> reply(port, acc <> chunk)
      {^port, {:exit_status, s}} -> raise "the peer exited (#{s})"
    end
  end

  defp reply(_port, "ok" <> rest), do: String.trim(rest)
  defp reply(_port, "err " <> msg), do: raise("peer: #{msg}")
  # Anything else is the peer's log.
  defp reply(port, line), do: IO.puts(:stderr, line) && answer(port, "")

  defp quote_word(w) do
    w = to_string(w)
    if w =~ ~r/^[\w.,\/=:+-]+$/, do: w, else: "'" <> String.replace(w, "'", "'\"'\"'") <> "'"
  end
end

defmodule Bench.Vm do
  @moduledoc false
  # Our side in another VM: the benchmark's own file run with `serve` and
  # other VM flags, answering as bench/peers.py serve does.

  def start(script, erl_flags) do
    Bench.Server.start(System.find_executable("mix"), ["run", "--no-compile", script, "serve"], [
      {"MIX_ENV", "test"},
      {"ELIXIR_ERL_OPTIONS", erl_flags}
    ])
  end

  # Answers "run KEY MIN_REPS BUDGET_MS WARM" with the times of the function
  # make.(key) returns (made once per key) and "quit".
  def serve(make) do
    Enum.reduce_while(IO.stream(:stdio, :line), %{}, fn line, funs ->
      case String.split(line) do
        ["run", key, min_reps, budget_ms, warm] ->
          funs = Map.put_new_lazy(funs, key, fn -> make.(key) end)

          times =
            Bench.time_calls(
              funs[key],
              String.to_integer(min_reps),
              String.to_integer(budget_ms) * 1000,
              warm == "1"
            )

          IO.puts("ok " <> Enum.map_join(times, " ", &Bench.num(&1, 3)))
          {:cont, funs}

        ["quit"] ->
          {:halt, funs}
      end
    end)
  end
end
