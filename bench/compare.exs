# Kelvastrom side by side with the Python tools a user would pick instead.
#
#   make bench        (sets up bench/out/venv, then runs this file)
#   MIX_ENV=test mix run bench/compare.exs
#
# Generates its inputs into bench/out/, then for every task alternates, round
# after round, between timing our call in this VM (:timer.tc around the call)
# and asking a Python process (bench/peers.py, started for that task alone) to
# time its peer with time.perf_counter on the same input. Each peer is then
# timed once more in a process of its own (`peers.py once`); a row whose two
# peer figures differ by more than 20% is marked unreliable. Writes
# bench/results.md (table), bench/out/results.tsv and bench/results.png (chart
# of the ratios).
#
# Settings (environment): BENCH_ROUNDS (default 5), BENCH_BUDGET_MS (time per
# side and round, default 300), BENCH_ONLY (comma-separated task keys),
# BENCH_PYTHON (the peers' interpreter, default $BENCH_VENV/bin/python, else
# bench/out/venv/bin/python).

defmodule Bench.Python do
  @moduledoc false

  def start(python, env) do
    Port.open({:spawn_executable, python}, [
      :binary,
      :exit_status,
      :use_stdio,
      {:line, 4_000_000},
      args: [Path.expand("bench/peers.py"), "serve"],
      env: Enum.map(env, fn {k, v} -> {String.to_charlist(k), if(v, do: String.to_charlist(v), else: false)} end)
    ])
  end

  # A peer timed in a Python process that does nothing else.
  def once(python, env, kind, args, min_reps, budget_ms) do
    words = Enum.map(args, fn {k, v} -> "#{k}=#{v}" end)
    argv = [Path.expand("bench/peers.py"), "once", kind, to_string(min_reps), to_string(budget_ms) | words]

    case System.cmd(python, argv, env: env, stderr_to_stdout: false) do
      {out, 0} -> out |> String.split("\n", trim: true) |> List.last() |> String.split() |> Enum.map(&String.to_float/1)
      {out, s} -> raise "peers.py once #{kind} exited #{s}: #{out}"
    end
  end

  def call(port, words) do
    line = Enum.map_join(words, " ", &shell_quote/1)
    Port.command(port, line <> "\n")
    receive_line(port, "")
  end

  def stop(port) do
    Port.command(port, "quit\n")

    receive do
      {^port, {:exit_status, _}} -> :ok
    after
      10_000 -> Port.close(port)
    end
  end

  defp receive_line(port, acc) do
    receive do
      {^port, {:data, {:eol, chunk}}} -> parse(acc <> chunk)
      {^port, {:data, {:noeol, chunk}}} -> receive_line(port, acc <> chunk)
      {^port, {:exit_status, s}} -> raise "the Python peers exited (#{s})"
    end
  end

  defp parse("ok" <> rest), do: {:ok, String.trim(rest)}
  defp parse("err " <> msg), do: {:error, msg}

  defp shell_quote(w) do
    w = to_string(w)
    if w =~ ~r/^[\w.,\/=:+-]+$/, do: w, else: "'" <> String.replace(w, "'", "'\"'\"'") <> "'"
  end
end

defmodule Bench.Stats do
  @moduledoc false

  def median([]), do: nil

  def median(xs) do
    s = Enum.sort(xs)
    n = length(s)
    if rem(n, 2) == 1, do: Enum.at(s, div(n, 2)), else: (Enum.at(s, div(n, 2) - 1) + Enum.at(s, div(n, 2))) / 2
  end

  def quantile(xs, q) do
    s = Enum.sort(xs)
    pos = q * (length(s) - 1)
    lo = Enum.at(s, floor(pos))
    hi = Enum.at(s, ceil(pos))
    lo + (hi - lo) * (pos - floor(pos))
  end

  # Half the interquartile range, relative to the median.
  def spread(xs) when length(xs) < 2, do: 0.0
  def spread(xs), do: (quantile(xs, 0.75) - quantile(xs, 0.25)) / 2 / median(xs)
end

defmodule Bench do
  @moduledoc false
  alias Kelvastrom.NIFs
  alias Bench.{Python, Stats}

  @out "bench/out"
  @csv_rows 550_000
  @csv_cols 16
  @n 1000

  # ---- inputs -----------------------------------------------------------------

  def values(nrows, ncols, scale \\ 1.0) do
    for i <- 0..(nrows - 1), do: for(j <- 0..(ncols - 1), do: rem(i * ncols + j, 997) / 8.0 * scale)
  end

  # Feed values that float32 holds exactly, so both sides feed the same bits.
  def dense_input(batch) do
    rows = for b <- 0..(batch - 1), do: for(k <- 0..783, do: rem(b * 784 + k * 7, 256) / 256.0)
    path = Path.join(@out, "dense_input_#{batch}x784.f32")
    File.write!(path, for(r <- rows, v <- r, into: <<>>, do: <<v::float-little-32>>))
    {rows, path}
  end

  def ensure(path, what, fun) do
    unless File.exists?(path) do
      IO.puts("generating #{what} -> #{path}")
      fun.()
    end

    path
  end

  def inputs(py) do
    File.mkdir_p!(Path.join(@out, "graphs"))
    tool = Path.join([Mix.Project.build_path(), "native", "make_test_graphs"])
    {_, 0} = System.cmd(tool, [Path.join(@out, "graphs")], stderr_to_stdout: true)

    csv = Path.join(@out, "numbers_#{@csv_rows}x#{@csv_cols}.csv")

    ensure(csv, "a #{@csv_rows} x #{@csv_cols} numeric CSV", fn ->
      py_tool(py, ["gen-csv", csv, @csv_rows, @csv_cols, 42])
    end)

    photo = Path.join(@out, "photo_1920x1080.jpg")
    ensure(photo, "a 1920 x 1080 colour JPEG", fn -> py_tool(py, ["gen-jpeg", photo, 1920, 1080, 7]) end)

    samples = Path.wildcard("examples/images/*.jpg") |> Enum.sort()

    %{
      dense: Path.join([@out, "graphs", "dense_784_1024_1024_10.pb"]),
      digits: if(File.exists?("models/digits.pb"), do: "models/digits.pb"),
      csv: csv,
      photo: photo,
      samples: samples
    }
  end

  defp py_tool(python, args) do
    {out, status} = System.cmd(python, ["bench/peers.py" | Enum.map(args, &to_string/1)], stderr_to_stdout: true)
    if status != 0, do: raise("peers.py #{hd(args)} failed: #{out}")
  end

  # ---- tasks ------------------------------------------------------------------
  # Each task: key, title, a setup that returns our timed call (not timed
  # itself), and its peers: {kind, args, label, aim}. Aims: :ahead (ratio
  # below 1), {:within, x} (ratio at most x), :none (reported only).

  def tasks(inp) do
    tf_peers = fn graph, input, extra ->
      args = [graph: graph, input: input, input_op: "input", output: "output"] ++ extra

      [
        {"tf_new_session", args, "TF Session.run, new Session per call", :ahead},
        {"tf_persistent", args, "TF Session.run, one persistent Session", :none}
      ]
    end

    dense = fn batch ->
      %{
        key: "dense_b#{batch}",
        title: "run_session, dense 784-1024-1024-10, batch #{batch}",
        session: true,
        setup: fn ->
          {rows, path} = dense_input(batch)
          {:ok, graph} = NIFs.read_graph(inp.dense)
          vals = NIFs.create_matrix(batch, 784, rows)
          {:ok, input} = NIFs.float32_tensor(vals, NIFs.create_matrix(1, 2, [[batch, 784]]))
          {:ok, output} = NIFs.float32_tensor_alloc(NIFs.create_matrix(1, 2, [[batch, 10]]))
          {fn -> NIFs.run_session(graph, input, output, "input", "output") end,
           %{graph: inp.dense, input: path, shape: "#{batch},784"}}
        end,
        peers: fn %{input: path} -> tf_peers.(inp.dense, path, shape: "#{batch},784") end
      }
    end

    digits =
      if inp.digits && inp.samples != [] do
        image = hd(inp.samples)

        [
          %{
            key: "digits",
            title: "run_session, bundled digits model, one #{Path.basename(image)}",
            session: true,
            setup: fn ->
              {:ok, graph} = NIFs.read_graph(inp.digits)
              {:ok, input} = NIFs.load_image_as_tensor(image)
              {:ok, output} = NIFs.float32_tensor_alloc(NIFs.create_matrix(1, 2, [[1, 10]]))
              {fn -> NIFs.run_session(graph, input, output, "input", "output") end,
               %{graph: inp.digits, input: image, shape: ""}}
            end,
            peers: fn _ -> tf_peers.(inp.digits, image, []) end
          }
        ]
      else
        []
      end

    samples = Enum.join(inp.samples, ",")

    digits ++
      [
        dense.(1),
        dense.(64),
        %{
          key: "csv",
          title: "load_csv_as_matrix, #{mb(inp.csv)} numeric CSV (#{@csv_rows} x #{@csv_cols})",
          heavy: true,
          setup: fn ->
            {fn -> NIFs.load_csv_as_matrix(inp.csv, false, ",") end, nil}
          end,
          peers: fn _ ->
            [
              {"pl_read_csv", [path: inp.csv], "Polars read_csv + to_numpy (default threads)", {:within, 0.5}},
              {"pd_read_csv", [path: inp.csv], "pandas.read_csv (C engine)", {:within, 0.33}},
              {"np_loadtxt", [path: inp.csv], "numpy.loadtxt", :ahead}
            ]
          end
        },
        %{
          key: "csv_one_thread",
          title: "CSV reader on one thread (bench/native/csv.cc, outside the VM), #{mb(inp.csv)}",
          heavy: true,
          # Timed by the tool itself, one load after another.
          setup: fn ->
            tool = Path.join([Mix.Project.build_path(), "native", "bench_csv"])
            File.exists?(tool) || raise "#{tool} is missing"
            {{:native, fn reps -> native_times(tool, [inp.csv, "1", reps]) end}, nil}
          end,
          peers: fn _ ->
            [
              # The peer pins its whole process to one core; pandas and Polars
              # on all cores are the csv task's peers.
              {"pd_read_csv_one_core", [path: inp.csv], "pandas.read_csv (C engine), its process pinned to one core", :ahead}
            ]
          end
        },
        # Each image call holds its result until the next one has made its
        # own, as a loop over images does (and as the Pillow peer does).
        %{
          key: "jpeg_photo",
          title: "load_image_as_tensor, 1920 x 1080 colour JPEG",
          setup: fn -> {fn -> hold({:ok, _} = NIFs.load_image_as_tensor(inp.photo)) end, nil} end,
          peers: fn _ ->
            [
              {"pil_decode", [paths: inp.photo], "Pillow Image.open + numpy.asarray", {:within, 0.8}},
              {"djpeg", [paths: inp.photo], "djpeg (a process per image)", :ahead}
            ]
          end
        },
        %{
          key: "jpeg_fit",
          title: "Image.decode fit: {224, 224} of the 1920 x 1080 JPEG (DCT scale, bilinear)",
          setup: fn ->
            data = File.read!(inp.photo)
            {fn -> hold({:ok, _} = Kelvastrom.Image.decode(data, fit: {224, 224})) end, nil}
          end,
          peers: fn _ ->
            [
              {"pil_draft_resize", [path: inp.photo, width: 224, height: 224],
               "Pillow draft + resize (bilinear) + numpy.asarray", :ahead}
            ]
          end
        }
      ] ++
      if(inp.samples == [],
        do: [],
        else: [
          %{
            key: "jpeg_samples",
            title: "load_image_as_tensor, the #{length(inp.samples)} sample images (64 x 64 grey), all",
            setup: fn ->
              {fn -> hold(Enum.map(inp.samples, fn p -> {:ok, _} = NIFs.load_image_as_tensor(p) end)) end, nil}
            end,
            peers: fn _ ->
              [
                {"pil_decode", [paths: samples], "Pillow Image.open + numpy.asarray", {:within, 0.9}},
                {"djpeg", [paths: samples], "djpeg (a process per image)", :ahead}
              ]
            end
          }
        ]
      ) ++
      [
        %{
          key: "add",
          title: "add_matrices, #{@n} x #{@n}",
          setup: fn ->
            a = NIFs.create_matrix(@n, @n, values(@n, @n))
            b = NIFs.create_matrix(@n, @n, values(@n, @n, 0.5))
            {fn -> NIFs.add_matrices(a, b) end, nil}
          end,
          peers: fn _ -> [{"np_add", [n: @n], "NumPy a + b", {:within, 1.5}}] end
        },
        %{
          key: "scale",
          title: "multiply_matrix_with_scalar, #{@n} x #{@n}",
          setup: fn ->
            a = NIFs.create_matrix(@n, @n, values(@n, @n))
            {fn -> NIFs.multiply_matrix_with_scalar(a, 2.5) end, nil}
          end,
          peers: fn _ -> [{"np_scale", [n: @n, scalar: 2.5], "NumPy a * 2.5", {:within, 1.5}}] end
        },
        %{
          key: "chain",
          title: "100 add_matrices in a row, #{@n} x #{@n}, each on the last result",
          heavy: true,
          setup: fn ->
            a = NIFs.create_matrix(@n, @n, values(@n, @n))
            b = NIFs.create_matrix(@n, @n, values(@n, @n, 0.5))
            {fn -> Enum.reduce(1..100, a, fn _, m -> NIFs.add_matrices(m, b) end) end, nil}
          end,
          peers: fn _ -> [{"np_chain", [n: @n, steps: 100], "NumPy m = m + b, 100 times", {:within, 1.5}}] end
        },
        %{
          key: "from_lists",
          title: "create_matrix from #{@n} x #{@n} nested lists",
          setup: fn ->
            lists = values(@n, @n)
            {fn -> NIFs.create_matrix(@n, @n, lists) end, nil}
          end,
          peers: fn _ -> [{"np_array", [n: @n], "numpy.array(list of lists)", :ahead}] end
        },
        %{
          key: "to_lists",
          title: "matrix_to_lists, #{@n} x #{@n}",
          setup: fn ->
            a = NIFs.create_matrix(@n, @n, values(@n, @n))
            {fn -> NIFs.matrix_to_lists(a) end, nil}
          end,
          peers: fn _ -> [{"np_tolist", [n: @n], "ndarray.tolist()", :ahead}] end
        }
      ]
  end

  defp mb(path), do: "#{Float.round(File.stat!(path).size / 1.0e6, 1)} MB"

  # Keeps a call's result alive until the next call's is made.
  defp hold(result), do: Process.put(:bench_held, result)

  # ---- timing -----------------------------------------------------------------

  # A native tool that times its own calls: about as many as the budget holds.
  def time_ours({:native, run}, min_reps, budget_us, warm?) do
    [first | _] = run.(1)
    reps = max(min_reps, min(50, trunc(budget_us / max(first, 1.0))))
    times = run.(reps + if(warm?, do: 1, else: 0))
    if warm?, do: tl(times), else: times
  end

  def time_ours(fun, min_reps, budget_us, warm?) do
    if warm?, do: fun.()
    start = System.monotonic_time(:microsecond)
    loop(fun, min_reps, start + budget_us, [])
  end

  defp loop(fun, min_reps, deadline, acc) do
    :erlang.garbage_collect()
    {t, _} = :timer.tc(fun)
    acc = [t * 1.0 | acc]

    if length(acc) >= 2000 or (length(acc) >= min_reps and System.monotonic_time(:microsecond) >= deadline),
      do: Enum.reverse(acc),
      else: loop(fun, min_reps, deadline, acc)
  end

  defp native_times(tool, args) do
    {out, 0} = System.cmd(tool, Enum.map(args, &to_string/1))
    out |> String.split() |> Enum.map(&String.to_float/1)
  end

  def time_peer(py, id, min_reps, budget_ms, warm?) do
    case Python.call(py, ["run", id, min_reps, budget_ms, if(warm?, do: 1, else: 0)]) do
      {:ok, times} -> times |> String.split() |> Enum.map(&String.to_float/1)
      {:error, msg} -> raise "peer #{id}: #{msg}"
    end
  end

  # NumPy is timed with OpenBLAS choosing its own kernel: OPENBLAS_CORETYPE
  # and OPENBLAS_L2_SIZE, when the machine sets them, slow a current NumPy.
  defp peer_env(peers) do
    if Enum.all?(peers, fn {kind, _, _, _} -> String.starts_with?(kind, "np_") end),
      do: [{"OPENBLAS_CORETYPE", nil}, {"OPENBLAS_L2_SIZE", nil}],
      else: []
  end

  def run_task(python, inp, task, rounds, budget_ms) do
    IO.puts("-- #{task.title}")

    with {:ok, {ours, shared}} <- attempt(task.setup),
         {:ok, _} <- attempt(fn -> if is_function(ours), do: ours.() end) do
      specs = task.peers.(shared || %{})
      env = peer_env(specs)
      # A Python process for this task alone.
      py = Python.start(python, env)

      peers =
        specs
        |> Enum.with_index()
        |> Enum.map(fn {{kind, args, label, aim}, i} ->
          id = "#{task.key}_#{i}"
          {:ok, _} = Python.call(py, ["prepare", id, kind | Enum.map(args, fn {k, v} -> "#{k}=#{v}" end)])
          %{id: id, kind: kind, args: args, label: label, aim: aim, times: []}
        end)

      min_reps = if task[:heavy], do: 1, else: 3

      {ours_rounds, peers} =
        Enum.reduce(1..rounds, {[], peers}, fn r, {ours_acc, peers} ->
          warm? = r == 1
          time_ours_round = fn -> time_ours(ours, min_reps, budget_ms * 1000, warm?) end

          time_peers_round = fn ->
            Enum.map(peers, fn p -> %{p | times: [time_peer(py, p.id, min_reps, budget_ms, warm?) | p.times]} end)
          end

          # Alternate which side goes first.
          if rem(r, 2) == 1 do
            o = time_ours_round.()
            {[o | ours_acc], time_peers_round.()}
          else
            ps = time_peers_round.()
            {[time_ours_round.() | ours_acc], ps}
          end
        end)

      ours_rounds = Enum.reverse(ours_rounds)
      ours_all = List.flatten(ours_rounds)
      ours_med = Stats.median(ours_all)

      rows =
        for p <- peers do
          peer_rounds = Enum.reverse(p.times)
          peer_all = List.flatten(peer_rounds)
          peer_med = Stats.median(peer_all)
          round_ratios = Enum.zip_with(ours_rounds, peer_rounds, fn o, q -> Stats.median(o) / Stats.median(q) end)
          ratio = ours_med / peer_med
          # The same peer in a process of its own, for as long as all rounds took.
          fresh = Stats.median(Python.once(python, env, p.kind, p.args, min_reps * rounds, budget_ms * rounds))
          reliable = abs(fresh - peer_med) <= 0.2 * min(fresh, peer_med)

          row = %{
            task: task.title,
            key: task.key,
            peer: p.label,
            peer_id: p.id,
            ours: ours_med,
            ours_spread: Stats.spread(ours_all),
            ours_n: length(ours_all),
            theirs: peer_med,
            theirs_spread: Stats.spread(peer_all),
            theirs_n: length(peer_all),
            fresh: fresh,
            fresh_ratio: ours_med / fresh,
            ratio: ratio,
            ratio_lo: Enum.min(round_ratios),
            ratio_hi: Enum.max(round_ratios),
            aim: p.aim,
            met: if(reliable, do: met(p.aim, ratio), else: "unreliable")
          }

          IO.puts(
            "   #{p.label}: ours #{fmt_us(ours_med)}, peer #{fmt_us(peer_med)} " <>
              "(own process #{fmt_us(fresh)}), ratio #{fmt_ratio(ratio)}#{if reliable, do: "", else: ", unreliable"}"
          )

          row
        end

      parts = if task[:session], do: breakdown(py, inp, rows, ours, rounds), else: []
      Python.stop(py)
      {:ok, rows, parts}
    else
      {:error, reason} ->
        IO.puts("   not run: #{reason}")
        {:skipped, %{task: task.title, key: task.key, reason: reason}}
    end
  end

  defp attempt(fun) do
    {:ok, fun.()}
  rescue
    e -> {:error, Exception.format_banner(:error, e, __STACKTRACE__) |> String.slice(0, 200)}
  catch
    kind, value -> {:error, "#{kind}: #{inspect(value) |> String.slice(0, 200)}"}
  end

  defp met(:none, _), do: "none"
  defp met(:ahead, r), do: if(r < 1.0, do: "met", else: "missed")
  defp met({:within, x}, r), do: if(r <= x, do: "met", else: "missed")

  defp aim_text(:none), do: "reported"
  defp aim_text(:ahead), do: "ahead (< 1)"
  defp aim_text({:within, x}), do: "within #{x}x"

  # ---- session cost parts -----------------------------------------------------

  # Where a session run's time goes, for a task's new-session row. The C
  # program and our call take turns, round after round, so that both see
  # the machine as it is at that moment: "ours" here is our median over
  # those turns, and the ratio the median of the rounds' ratios.
  def breakdown(py, inp, rows, ours_fun, rounds) do
    tool = Path.join([Mix.Project.build_path(), "native", "bench_session_costs"])

    for row <- rows, String.starts_with?(row.peer, "TF Session.run, new") do
      shared = session_shared(inp, row.key)
      args = [shared.graph, shared.input, "input", "output", "5"] ++ if(shared.shape != "", do: [shared.shape], else: [])

      run_native = fn ->
        case System.cmd(tool, args, stderr_to_stdout: true) do
          {out, 0} -> parse_parts(out |> String.split("\n") |> Enum.find(&String.starts_with?(&1, "create=")))
          {out, _} -> IO.puts("session_costs failed: #{out}") && nil
        end
      end

      turns =
        if File.exists?(tool) do
          for r <- 1..rounds do
            time_ours_round = fn -> Stats.median(for _ <- 1..5, do: elem(:timer.tc(ours_fun), 0) * 1.0) end

            if rem(r, 2) == 1 do
              o = time_ours_round.()
              {o, run_native.()}
            else
              n = run_native.()
              {time_ours_round.(), n}
            end
          end
        else
          []
        end

      turns = Enum.reject(turns, fn {_, n} -> n == nil end)
      c_total = fn n -> n["create"] + n["first_run"] + n["close"] end

      {ours_paired, native, paired_ratio} =
        if turns == [] do
          {row.ours, nil, nil}
        else
          natives = Enum.map(turns, &elem(&1, 1))
          median_parts = for k <- Map.keys(hd(natives)), into: %{}, do: {k, Stats.median(Enum.map(natives, & &1[k]))}
          ratio = Stats.median(Enum.map(turns, fn {o, n} -> o / c_total.(n) end))
          {Stats.median(Enum.map(turns, &elem(&1, 0))), median_parts, ratio}
        end

      python =
        case Python.call(py, ["breakdown", row.peer_id, 20]) do
          {:ok, parts} -> parse_parts(parts)
          {:error, msg} -> IO.puts("breakdown #{row.peer_id}: #{msg}") && nil
        end

      %{task: row.task, key: row.key, ours: ours_paired, native: native, vs_c: paired_ratio, python: python}
    end
  end

  defp session_shared(inp, "digits"), do: %{graph: inp.digits, input: hd(inp.samples), shape: ""}

  defp session_shared(inp, "dense_b" <> b) do
    %{graph: inp.dense, input: Path.join(@out, "dense_input_#{b}x784.f32"), shape: "#{b},784"}
  end

  defp parse_parts(nil), do: nil

  defp parse_parts(line) do
    for kv <- String.split(line), into: %{} do
      [k, v] = String.split(kv, "=")
      {k, String.to_float(v)}
    end
  end

  # ---- reports ----------------------------------------------------------------

  def fmt_us(nil), do: "-"
  def fmt_us(us) when us >= 1.0e6, do: "#{:erlang.float_to_binary(us / 1.0e6, decimals: 2)} s"
  def fmt_us(us) when us >= 1.0e3, do: "#{:erlang.float_to_binary(us / 1.0e3, decimals: 2)} ms"
  def fmt_us(us), do: "#{:erlang.float_to_binary(us * 1.0, decimals: 1)} µs"

  def fmt_ratio(r), do: :erlang.float_to_binary(r * 1.0, decimals: 2)
  defp pct(x), do: "±#{round(x * 100)}%"

  def write_tsv(rows, path) do
    header = "task\tpeer\tours_us\tpeer_us\tpeer_own_process_us\tratio\tratio_lo\tratio_hi\taim_met\n"

    body =
      Enum.map_join(rows, "", fn r ->
        Enum.join([r.task, r.peer, r.ours, r.theirs, r.fresh, r.ratio, r.ratio_lo, r.ratio_hi, r.met], "\t") <> "\n"
      end)

    File.write!(path, header <> body)
  end

  def write_md(rows, skipped, parts, meta, path) do
    table =
      Enum.map_join(rows, "\n", fn r ->
        "| #{r.task} | #{r.peer} | #{fmt_us(r.ours)} | #{fmt_us(r.theirs)} | #{fmt_us(r.fresh)} | " <>
          "**#{fmt_ratio(r.ratio)}** | #{fmt_ratio(r.fresh_ratio)} | " <>
          "#{pct(r.ours_spread)} / #{pct(r.theirs_spread)} | #{fmt_ratio(r.ratio_lo)}–#{fmt_ratio(r.ratio_hi)} | " <>
          "#{aim_text(r.aim)} | #{r.met} |"
      end)

    skipped_text =
      if skipped == [],
        do: "",
        else:
          "\n\nNot run (our side not available in this build):\n\n" <>
            Enum.map_join(skipped, "\n", fn s -> "- #{s.task}: #{s.reason}" end)

    parts_text =
      if parts == [] do
        ""
      else
        fmt = fn
          nil, _ -> "-"
          m, k -> fmt_us(m[k])
        end

        lines =
          Enum.map_join(parts, "\n", fn p ->
            c_total = p.native && p.native["create"] + p.native["first_run"] + p.native["close"]
            conv = if c_total, do: fmt_us(p.ours - c_total), else: "-"
            vs_c = if p.vs_c, do: "**#{fmt_ratio(p.vs_c)}**", else: "-"

            "| #{p.task} | #{fmt_us(p.ours)} | #{fmt.(p.native, "create")} | #{fmt.(p.native, "first_run")} | " <>
              "#{fmt.(p.native, "next_run")} | #{fmt.(p.native, "close")} | #{conv} | #{vs_c} | " <>
              "#{fmt.(p.python, "create")} | #{fmt.(p.python, "first_run")} | #{fmt.(p.python, "next_run")} | " <>
              "#{fmt.(p.python, "close")} |"
          end)

        """


        ## Where a session run's time goes

        "C API" columns: the same TensorFlow C calls that `run_session` makes, timed one by one in a
        separate program (bench/native/session_costs.cc, with the malloc settings the library makes at
        load, and the session made as `run_session` makes it, without TensorFlow's graph optimizer;
        Python's session has it, as TensorFlow's default), 5 calls a turn, taking turns with 5 of our calls, one turn each per round (who goes first
        alternates); "run_session" is our median over those turns, and "ours / C API" the median of the
        rounds' ratios of our median to creation + first run + close. "rest" is our median less the C
        API's creation, first run and close: argument reading, the term conversion of the result, the
        call itself, and whatever the same TensorFlow work costs more inside the VM. It is a difference
        of medians from two processes, so it comes out negative when it is small. Python columns: `tf.compat.v1.Session(graph=...)`, its first
        `run`, a second `run` on the same session (what a persistent session costs per call), `close`.

        | task | run_session | C API: create | C API: first run | C API: next run | C API: close | rest | ours / C API (aim: at most 1.1) | Python: create | Python: first run | Python: next run | Python: close |
        |---|---|---|---|---|---|---|---|---|---|---|---|
        #{lines}
        """
      end

    md = """
    # Kelvastrom against Python peers

    Generated by `make bench` (bench/compare.exs with bench/peers.py) on #{meta.date}. Machine: #{meta.machine}.
    #{meta.load}.
    Kelvastrom with TensorFlow C #{meta.tf_c}; peers: #{meta.peers}. #{meta.rounds} rounds per task, sides
    alternating (ours first in odd rounds), about #{meta.budget_ms} ms per side and round after one warm-up call.
    Both sides time in process: `:timer.tc` around our call, `time.perf_counter` around the Python call.
    Each task's peers run in a Python process started for that task; "peer, own process" is the same peer
    timed once more in a Python process that does nothing else (`peers.py once`), for as long as all
    rounds took. When the two peer figures differ by more than 20% the row is marked **unreliable**.

    Ratio = our median / peer median: **below 1 means Kelvastrom is faster**; "own" is the ratio against
    the own-process figure. Spread: half the interquartile range of the single timings, relative to the
    median (ours / peer). Round range: the lowest and highest ratio of the per-round medians. Absolute
    times on a shared machine are noisy; the ratios are the point.

    | task | peer | ours | peer | peer, own process | ratio | own | spread | round range | aim | |
    |---|---|---|---|---|---|---|---|---|---|---|
    #{table}#{skipped_text}#{parts_text}
    #{meta.notes}
    """

    File.write!(path, md)
  end

  # ---- main -------------------------------------------------------------------

  def main do
    rounds = String.to_integer(System.get_env("BENCH_ROUNDS", "5"))
    budget_ms = String.to_integer(System.get_env("BENCH_BUDGET_MS", "300"))
    only = System.get_env("BENCH_ONLY")
    venv = System.get_env("BENCH_VENV", "bench/out/venv")
    python = System.get_env("BENCH_PYTHON", Path.expand(Path.join(venv, "bin/python")))
    File.exists?(python) || raise "no Python peers at #{python}: run bench/python_setup.sh (make bench does)"

    File.mkdir_p!(@out)
    uptime_before = uptime()
    inp = inputs(python)

    tasks = tasks(inp)
    tasks = if only, do: Enum.filter(tasks, &(&1.key in String.split(only, ","))), else: tasks
    results = Enum.map(tasks, &run_task(python, inp, &1, rounds, budget_ms))

    rows = for {:ok, rs, _} <- results, r <- rs, do: r
    skipped = for {:skipped, s} <- results, do: s
    parts = for {:ok, _, ps} <- results, p <- ps, do: p

    py = Python.start(python, [{"OPENBLAS_CORETYPE", nil}, {"OPENBLAS_L2_SIZE", nil}])
    {:ok, versions} = Python.call(py, ["versions"])

    spawn_note =
      if Enum.any?(rows, &(&1.peer =~ "djpeg")) do
        {:ok, _} = Python.call(py, ["prepare", "spawn", "spawn"])
        t = Stats.median(time_peer(py, "spawn", 20, 300, true))
        "\ndjpeg runs as a process per image, so its time includes starting a process: `true` takes #{fmt_us(t)} here.\n"
      else
        ""
      end

    Python.stop(py)

    meta = %{
      date: Date.utc_today() |> Date.to_iso8601(),
      machine: machine(),
      load: "`uptime` before: #{uptime_before}; after: #{uptime()}",
      tf_c: NIFs.version(),
      peers: versions,
      rounds: rounds,
      budget_ms: budget_ms,
      notes: spawn_note
    }

    tsv = Path.join(@out, "results.tsv")
    write_tsv(rows, tsv)
    write_md(rows, skipped, parts, meta, "bench/results.md")
    if rows != [], do: py_tool(python, ["chart", tsv, "bench/results.png"])
    IO.puts("wrote bench/results.md and bench/results.png")
  end

  defp uptime, do: :os.cmd(~c"uptime") |> to_string() |> String.trim()

  defp machine do
    cpu =
      case File.read("/proc/cpuinfo") do
        {:ok, s} -> Regex.run(~r/model name\s*:\s*(.*)/, s, capture: :all_but_first) |> List.wrap() |> List.first()
        _ -> nil
      end

    cores = :erlang.system_info(:logical_processors_available)
    cores = if is_integer(cores), do: cores, else: :erlang.system_info(:logical_processors)

    "#{cpu || "unknown CPU"}, **#{cores} cores** available, #{System.schedulers_online()} schedulers online, " <>
      "OTP #{System.otp_release()}"
  end
end

Bench.main()
