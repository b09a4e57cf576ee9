# Kelvastrom side by side with the Python tools a user would pick instead.
#
#   make bench        (sets up bench/out/venv, then runs this file)
#   MIX_ENV=test mix run bench/compare.exs
#
# Generates its inputs into bench/out/, times every task with its peers in
# turns (bench/harness.exs), then where a new-session run's time goes against
# the same C calls (bench/native/session.cc costs). Writes bench/results.md,
# bench/out/results.tsv and bench/results.png (the ratios as a chart).
# Settings: the harness's (BENCH_ROUNDS, BENCH_BUDGET_MS, BENCH_ONLY, BENCH_VENV).

Code.require_file("harness.exs", __DIR__)

defmodule Compare do
  alias Kelvastrom.{Image, NIFs, Tensor}

  @csv_rows 550_000
  @csv_cols 16
  @n 1000

  def values(nrows, ncols, scale \\ 1.0) do
    for i <- 0..(nrows - 1),
        do: for(j <- 0..(ncols - 1), do: rem(i * ncols + j, 997) / 8.0 * scale)
  end

  defp ensure(path, what, fun) do
    unless File.exists?(path), do: IO.puts("generating #{what} -> #{path}") && fun.()
    path
  end

  def inputs do
    py = Bench.python!()
    csv = Bench.out("numbers_#{@csv_rows}x#{@csv_cols}.csv")

    ensure(csv, "a numeric CSV", fn ->
      Bench.cmd!(py, [Bench.peers_py(), "gen-csv", csv, @csv_rows, @csv_cols, 42])
    end)

    photo = Bench.out("photo_1920x1080.jpg")

    ensure(photo, "a 1920 x 1080 colour JPEG", fn ->
      Bench.cmd!(py, [Bench.peers_py(), "gen-jpeg", photo, 1920, 1080, 7])
    end)

    %{
      dense: Path.join(Bench.graphs!(), "dense_784_1024_1024_10.pb"),
      csv: csv,
      photo: photo,
      samples: Path.wildcard("examples/images/*.jpg") |> Enum.sort()
    }
  end

  # ---- tasks ---------------------------------------------------------------------

  # run_session with a new session per call, against Python's; `feed` is the
  # input as the peers and the native program read it (Bench.input_file!),
  # `input` makes it for run_session, whose output has `batch` rows of 10.
  defp session_task(key, title, graph, feed, batch, input) do
    %{
      key: key,
      title: "run_session, #{title}",
      session: %{graph: graph, feed: feed},
      setup: fn ->
        {:ok, g} = NIFs.read_graph(graph)
        {:ok, out} = NIFs.float32_tensor_alloc(NIFs.create_matrix(1, 2, [[batch, 10]]))
        x = input.()
        fn -> NIFs.run_session(g, x, out, "input", "output") end
      end,
      peers:
        for {kind, label, aim} <- [
              {"tf_new_session", "new Session per call", :ahead},
              {"tf_persistent", "one persistent Session", :none}
            ] do
          Bench.python(
            kind,
            [graph: graph, input_op: "input", output: "output"] ++ feed,
            "TF Session.run, #{label}",
            aim
          )
        end
    }
  end

  # Values that float32 holds exactly, so both sides feed the same bits.
  # Made anew where needed: held in the task list through the run, they made
  # the scalar multiply task twice as slow (bench/README.md).
  defp dense_rows(batch),
    do: for(b <- 0..(batch - 1), do: for(k <- 0..783, do: rem(b * 784 + k * 7, 256) / 256.0))

  defp dense(inp, batch) do
    feed = Bench.input_file!(Tensor.new!(dense_rows(batch), type: :float32), "dense_#{batch}x784")

    session_task(
      "dense_b#{batch}",
      "dense 784-1024-1024-10, batch #{batch}",
      inp.dense,
      feed,
      batch,
      fn ->
        dims = NIFs.create_matrix(1, 2, [[batch, 784]])
        {:ok, x} = NIFs.float32_tensor(NIFs.create_matrix(batch, 784, dense_rows(batch)), dims)
        x
      end
    )
  end

  defp digits(%{samples: [image | _]}) do
    # load_image_as_tensor's tensor is (width, height, components) over the
    # scanline-ordered bytes, the bytes of Image.load's (height, width, components).
    {h, w, c} = Image.load!(image).shape
    feed = Bench.input_file!(Image.load!(image), "digit") |> Keyword.put(:shape, "#{w},#{h},#{c}")

    title = "bundled digits model, one #{Path.basename(image)}"

    [
      session_task("digits", title, "models/digits.pb", feed, 1, fn ->
        {:ok, x} = NIFs.load_image_as_tensor(image)
        x
      end)
    ]
  end

  defp digits(_), do: []

  defp matrix(key, title, peer, setup),
    do: %{
      key: key,
      title: title,
      setup: setup,
      peers: [peer],
      env: [{"OPENBLAS_CORETYPE", nil}, {"OPENBLAS_L2_SIZE", nil}]
    }

  def tasks(inp) do
    py = &Bench.python/4
    photo = inp.photo
    samples = Enum.join(inp.samples, ",")
    a = fn -> NIFs.create_matrix(@n, @n, values(@n, @n)) end
    b = fn -> NIFs.create_matrix(@n, @n, values(@n, @n, 0.5)) end

    digits(inp) ++
      [
        dense(inp, 1),
        dense(inp, 64),
        %{
          key: "csv",
          title: "load_csv_as_matrix, #{mb(inp.csv)} numeric CSV (#{@csv_rows} x #{@csv_cols})",
          heavy: true,
          setup: fn ->
            cache_file!(inp.csv)
            fn -> NIFs.load_csv_as_matrix(inp.csv, false, ",") end
          end,
          peers: [
            py.(
              "pl_read_csv",
              [path: inp.csv],
              "Polars read_csv + to_numpy (default threads)",
              {:within, 0.5}
            ),
            py.("pd_read_csv", [path: inp.csv], "pandas.read_csv (C engine)", {:within, 0.33}),
            py.("np_loadtxt", [path: inp.csv], "numpy.loadtxt", :ahead)
          ]
        },
        # The peer pins its whole process to one core.
        %{
          key: "csv_one_thread",
          title: "CSV reader on one thread (bench/native/csv.cc, outside the VM), #{mb(inp.csv)}",
          heavy: true,
          setup: fn -> {:native, "bench_csv", [inp.csv, 1]} end,
          peers: [
            py.(
              "pd_read_csv_one_core",
              [path: inp.csv],
              "pandas.read_csv (C engine), its process pinned to one core",
              :ahead
            )
          ]
        },
        # Each image call holds its result until the next one has made its
        # own, as a loop over images does (and as the Pillow peer does).
        %{
          key: "jpeg_photo",
          title: "load_image_as_tensor, 1920 x 1080 colour JPEG",
          setup: fn -> fn -> hold({:ok, _} = NIFs.load_image_as_tensor(photo)) end end,
          peers: [
            py.(
              "pil_decode",
              [paths: photo],
              "Pillow Image.open + numpy.asarray",
              {:within, 0.8}
            ),
            py.("djpeg", [paths: photo], "djpeg (a process per image)", :ahead)
          ]
        },
        %{
          key: "jpeg_fit",
          title: "Image.decode fit: {224, 224} of the 1920 x 1080 JPEG (DCT scale, bilinear)",
          setup: fn ->
            data = File.read!(photo)
            fn -> hold({:ok, _} = Image.decode(data, fit: {224, 224})) end
          end,
          peers: [
            py.(
              "pil_draft_resize",
              [path: photo, width: 224, height: 224],
              "Pillow draft + resize (bilinear) + numpy.asarray",
              :ahead
            )
          ]
        }
      ] ++
      if(inp.samples == [],
        do: [],
        else: [
          %{
            key: "jpeg_samples",
            title:
              "load_image_as_tensor, the #{length(inp.samples)} sample images (64 x 64 grey), all",
            setup: fn ->
              fn ->
                hold(Enum.map(inp.samples, fn p -> {:ok, _} = NIFs.load_image_as_tensor(p) end))
              end
            end,
            peers: [
              py.(
                "pil_decode",
                [paths: samples],
                "Pillow Image.open + numpy.asarray",
                {:within, 0.9}
              ),
              py.("djpeg", [paths: samples], "djpeg (a process per image)", :ahead)
            ]
          }
        ]
      ) ++
      [
        matrix(
          "add",
          "add_matrices, #{@n} x #{@n}",
          py.("np_add", [n: @n], "NumPy a + b", {:within, 1.5}),
          fn ->
            {a, b} = {a.(), b.()}
            fn -> NIFs.add_matrices(a, b) end
          end
        ),
        matrix(
          "scale",
          "multiply_matrix_with_scalar, #{@n} x #{@n}",
          py.("np_scale", [n: @n, scalar: 2.5], "NumPy a * 2.5", {:within, 1.5}),
          fn ->
            a = a.()
            fn -> NIFs.multiply_matrix_with_scalar(a, 2.5) end
          end
        ),
        matrix(
          "chain",
          "100 add_matrices in a row, #{@n} x #{@n}, each on the last result",
          py.("np_chain", [n: @n, steps: 100], "NumPy m = m + b, 100 times", {:within, 1.5}),
          fn ->
            {a, b} = {a.(), b.()}
            fn -> Enum.reduce(1..100, a, fn _, m -> NIFs.add_matrices(m, b) end) end
          end
        )
        |> Map.put(:heavy, true),
        matrix(
          "from_lists",
          "create_matrix from #{@n} x #{@n} nested lists",
          py.("np_array", [n: @n], "numpy.array(list of lists)", :ahead),
          fn ->
            lists = values(@n, @n)
            fn -> NIFs.create_matrix(@n, @n, lists) end
          end
        ),
        matrix(
          "to_lists",
          "matrix_to_lists, #{@n} x #{@n}",
          py.("np_tolist", [n: @n], "ndarray.tolist()", :ahead),
          fn ->
            a = a.()
            fn -> NIFs.matrix_to_lists(a) end
          end
        )
      ]
  end

  defp mb(path), do: "#{Float.round(File.stat!(path).size / 1.0e6, 1)} MB"

  # Keeps a call's result alive until the next call's is made.
  defp hold(result), do: Process.put(:bench_held, result)

  # ---- where a session run's time goes --------------------------------------------

  # Our call (5 a turn) and the same C calls (bench_session costs, 5 a turn)
  # take turns; then Python's session parts in a process of their own.
  def breakdown(tasks, rows) do
    for t <- tasks, t[:session], Enum.any?(rows, &(&1.key == t.key)) do
      ours = t.setup.()
      %{graph: graph, feed: feed} = t.session
      args = ["costs", graph, "input", "output", feed[:dtype], feed[:shape], feed[:input], 5]

      turns =
        Bench.turns(Bench.rounds(),
          ours: fn -> Bench.median_us(ours, 5) end,
          c: fn -> Bench.parse_kv(Bench.cmd!(Bench.tool!("bench_session"), args)) end
        )

      c_total = fn c -> c["create"] + c["first_run"] + c["close"] end

      c =
        for k <- ~w(create first_run next_run close),
            into: %{},
            do: {k, Bench.median(Enum.map(turns, & &1.c[k]))}

      py = Bench.Server.python()

      Bench.Server.ask!(py, [
        "prepare",
        "b",
        "tf_new_session"
        | for(
            {k, v} <- [graph: graph, input_op: "input", output: "output"] ++ feed,
            do: "#{k}=#{v}"
          )
      ])

      python = Bench.parse_kv(Bench.Server.ask!(py, ["breakdown", "b", 20]))
      Bench.Server.stop(py)
      ours_med = Bench.median(Enum.map(turns, & &1.ours))

      [t.title, Bench.us(ours_med)] ++
        Enum.map(~w(create first_run next_run close), &Bench.us(c[&1])) ++
        [
          Bench.us(ours_med - c_total.(c)),
          "**#{Bench.num(Bench.median(Enum.map(turns, &(&1.ours / c_total.(&1.c)))))}**"
        ] ++
        Enum.map(~w(create first_run next_run close), &Bench.us(python[&1]))
    end
  end

  # ---- the CSV file in the page cache ---------------------------------------------
  # A CSV file that is not in the page cache is read from the disk by both
  # sides, and the ratio goes to about 1 whoever parses faster: with the file
  # dropped from the cache during a run (posix_fadvise DONTNEED every 30 ms),
  # 0.92 and 0.99 against Polars where the cached file gave 0.57 and 0.65
  # (2027-01-05). So the file is read once before its tasks, and the results
  # say how much of it was cached then and at the end of the run.

  defp cache_file!(path) do
    Process.put({:cached, path}, {resident(path), nil})
    File.stream!(path, [], 1_048_576) |> Stream.run()
    Process.put({:cached, path}, {elem(Process.get({:cached, path}), 0), resident(path)})
  end

  # The share of the file's bytes in the page cache (util-linux's fincore), or nil.
  defp resident(path) do
    with exe when exe != nil <- System.find_executable("fincore"),
         {out, 0} <- System.cmd(exe, ~w(--bytes --noheadings --output RES) ++ [path]),
         {res, _} <- Integer.parse(String.trim(out)),
         size when size > 0 <- File.stat!(path).size do
      res / size
    else
      _ -> nil
    end
  end

  defp cache_note(path) do
    pct = fn x -> if x, do: "#{round(x * 100)}%", else: "unknown" end

    case Process.get({:cached, path}) do
      nil ->
        ""

      {found, read} ->
        "The CSV file in the page cache: #{pct.(found)} before its tasks, #{pct.(read)} once read, " <>
          "#{pct.(resident(path))} at the end of the run (a file read from the disk takes both sides " <>
          "to the disk's speed)."
    end
  end

  # ---- main -----------------------------------------------------------------------

  def main do
    uptime_before = Bench.uptime()
    inp = inputs()
    tasks = tasks(inp)
    {rows, skipped} = Bench.compare(tasks)
    parts = breakdown(tasks, rows)

    py = Bench.Server.python([{"OPENBLAS_CORETYPE", nil}, {"OPENBLAS_L2_SIZE", nil}])
    versions = Bench.Server.ask!(py, ["versions"])
    Bench.Server.ask!(py, ["prepare", "spawn", "spawn"])
    spawn_us = Bench.median(Bench.floats(Bench.Server.ask!(py, ["run", "spawn", 20, 300, 1])))
    Bench.Server.stop(py)

    tsv = Bench.out("results.tsv")

    File.write!(tsv, [
      "task\tpeer\tratio\tratio_lo\tratio_hi\taim_met\n"
      | for(
          r <- rows,
          do:
            Enum.join([r.task, r.peer, r.ratio, elem(r.range, 0), elem(r.range, 1), r.met], "\t") <>
              "\n"
        )
    ])

    File.write!("bench/results.md", """
    # Kelvastrom against Python peers

    Generated by `make bench` (bench/compare.exs with bench/peers.py) on #{Date.utc_today()}. Machine: #{Bench.machine()}.
    `uptime` before: #{uptime_before}; after: #{Bench.uptime()}. #{cache_note(inp.csv)}
    Kelvastrom with TensorFlow C #{NIFs.version()}; peers: #{versions}. #{Bench.rounds()} rounds per task,
    who goes first turning with the round, about #{Bench.budget_ms()} ms per side and round after one warm-up call.
    Both sides time in process: the VM's monotonic clock around our call, `time.perf_counter` around the Python call;
    each task's peers run in a Python process started for that task. Absolute times on a shared machine
    are noisy; the ratios are the point.

    #{Bench.compare_table(rows)}#{Enum.map(skipped, &"\n- not run (our side not available in this build): #{&1.task}: #{&1.reason}")}

    ## Where a session run's time goes

    "C API" columns: the same TensorFlow C calls that `run_session` makes, timed one by one in a
    separate program (`bench/native/session.cc costs`, with the malloc settings the library makes at
    load, and the session made as `run_session` makes it, without TensorFlow's graph optimizer;
    Python's session has it, as TensorFlow's default), 5 calls a turn, taking turns with 5 of our calls;
    "run_session" is our median over those turns, and "ours / C API" the median of the rounds' ratios
    of our median to creation + first run + close. "rest" is our median less the C API's creation,
    first run and close: argument reading, the term conversion of the result, the call itself, and
    whatever the same TensorFlow work costs more inside the VM (a difference of medians from two
    processes, so negative when it is small). Python columns: `tf.compat.v1.Session(graph=...)`,
    its first `run`, a second `run` on the same session, `close`.

    #{Bench.table(["task", "run_session", "C API: create", "C API: first run", "C API: next run", "C API: close", "rest", "ours / C API (aim: at most 1.1)", "Python: create", "Python: first run", "Python: next run", "Python: close"],
    parts)}
    djpeg runs as a process per image, so its time includes starting a process: `true` takes #{Bench.us(spawn_us)} here.
    """)

    if rows != [],
      do: Bench.cmd!(Bench.python!(), [Bench.peers_py(), "chart", tsv, "bench/results.png"])

    IO.puts("wrote bench/results.md and bench/results.png")
  end
end

Compare.main()
