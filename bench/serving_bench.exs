# Serving: 64 concurrent callers, one item each, for 5 s per configuration.
#
#   MIX_ENV=test mix run bench/serving_bench.exs
#
# For each model: the callers through Kelvastrom.Serving, the same callers
# each calling Session.run on one shared session with its own item, and
# Python TensorFlow running the 64 items one by one from one persistent
# session (bench/serving_peer.py, in its own process, BENCH_VENV or
# bench/out/venv). Latency is each call's time as its caller sees it.
# Then two peer nodes on this machine against one, each node's sessions
# with their share of the cores as TensorFlow threads, called from this
# node; and one caller's call to a serving here against one on a peer.
# Results also go to bench/out/serving_bench.txt.

defmodule ServingBench do
  alias Kelvastrom.{Graph, Serving, Session, Tensor}

  @callers 64
  @seconds 5
  @rounds 3
  @out "bench/out"
  @tool Path.expand("_build/test/native/make_test_graphs")

  def run do
    File.mkdir_p!(Path.join(@out, "graphs"))
    {_, 0} = System.cmd(@tool, [Path.join(@out, "graphs")])
    dense = Path.expand(Path.join(@out, "graphs/dense_784_1024_1024_10.pb"))

    models = [
      %{
        label: "dense 784-1024-1024-10",
        path: dense,
        items: items(:float32, {1, 784}, fn i, j -> rem(i * 31 + j * 17, 255) / 255 end),
        servings: [
          [batch_size: 64, batch_timeout: 5, partitions: 1],
          [batch_size: 16, batch_timeout: 5, partitions: 4],
          [batch_size: 8, batch_timeout: 5, partitions: 8]
        ]
      },
      %{
        label: "iris (models/iris.pb)",
        path: Path.expand("models/iris.pb"),
        items: items(:float32, {1, 4}, fn i, j -> 1.0 + rem(i * 7 + j * 3, 60) / 10 end),
        servings: [[batch_size: 64, batch_timeout: 5, partitions: 1], [batch_size: 16, batch_timeout: 5, partitions: 4]]
      },
      %{
        # No batch dimension: one image per run, so partitions instead.
        label: "digits (models/digits.pb, 28x28 grey)",
        path: Path.expand("models/digits.pb"),
        items: items(:uint8, {28, 28, 1}, fn i, j -> rem(i * 13 + j * 7, 256) end),
        servings: [[batch_size: 1, partitions: 8], [batch_size: 1, partitions: 16]]
      }
    ]

    lines =
      Enum.flat_map(models, &model_lines/1) ++ [""] ++ two_nodes(dense, hd(models).items)

    text = Enum.join(lines, "\n") <> "\n"
    IO.write(text)
    File.write!(Path.join(@out, "serving_bench.txt"), text)
  end

  # 64 items of `shape` whose values come from fun.(item, index).
  defp items(dtype, shape, fun) do
    n = Tuple.product(shape)

    for i <- 1..@callers do
      bin =
        case dtype do
          :float32 -> for j <- 1..n, into: <<>>, do: <<fun.(i, j)::float-32-native>>
          :uint8 -> for j <- 1..n, into: <<>>, do: <<fun.(i, j)::8>>
        end

      {:ok, t} = Tensor.from_binary(bin, dtype, shape)
      t
    end
  end

  defp model_lines(model) do
    IO.puts("== #{model.label}")
    {:ok, session} = Session.new(Graph.load!(model.path), [])
    servings = for opts <- model.servings, do: {opts, start_serving(model.path, opts)}

    # Every side once per round, in turn, so that the machine's load falls
    # on all of them alike; ratios are taken within a round.
    rounds =
      for round <- 1..@rounds do
        IO.puts("round #{round}/#{@rounds}")
        direct = callers(model.items, &Session.run(session, %{"input" => &1}, ["output"]))
        served = for {_, {name, _}} <- servings, do: callers(model.items, &Serving.run(name, %{"input" => &1}, 30_000))
        [direct | served] ++ [python(model)]
      end

    stats = for {_, {name, sup}} <- servings, do: stop_serving(name, sup)

    labels =
      ["Session.run, 64 callers, one session"] ++
        for(opts <- model.servings, do: "Serving, batch_size #{opts[:batch_size]}, partitions #{opts[:partitions]}") ++
        ["Python, one session, items one by one"]

    notes =
      [""] ++
        for {{opts, _}, st} <- Enum.zip(servings, stats) do
          bound = Keyword.get(opts, :batch_timeout, 5) + 2 * batch_run_ms(session, model.items, opts[:batch_size])
          p99 = p99_of(rounds, 1 + Enum.find_index(servings, &(elem(&1, 0) == opts)))

          "mean batch #{fmt(st.mean_batch_size)}; p99 bound (timeout + 2 runs of its batch) #{fmt(bound)} ms, " <>
            if(p99 <= bound, do: "within", else: "over")
        end ++ ["per-run latency"]

    columns = length(labels)

    [
      "",
      "#{model.label}: #{@callers} callers, one item each, #{@seconds} s a side, #{@rounds} rounds " <>
        "(medians; ratios within each round)",
      "| | items/s | vs Session.run | vs Python | p50 ms | p99 ms | |",
      "|---|---|---|---|---|---|---|"
    ] ++
      for {label, note, k} <- Enum.zip([labels, notes, 0..(columns - 1)]) do
        rate = median(for r <- rounds, do: Enum.at(r, k).rate)
        vs_direct = median(for r <- rounds, do: Enum.at(r, k).rate / hd(r).rate)
        vs_python = median(for r <- rounds, do: Enum.at(r, k).rate / List.last(r).rate)
        {p50, p99} = percentiles(rounds, k)

        "| #{label} | #{round(rate)} | #{fmt(vs_direct)}x | #{fmt(vs_python)}x | " <>
          "#{fmt(p50)} | #{fmt(p99)} | #{note} |"
      end
  end

  defp median(list), do: list |> Enum.sort() |> Enum.at(div(length(list), 2))

  # Latencies of side k over all rounds (Python reports its own).
  defp percentiles(rounds, k) do
    case hd(rounds) |> Enum.at(k) do
      %{latencies: _} ->
        sorted = rounds |> Enum.flat_map(&Enum.at(&1, k).latencies) |> Enum.sort()
        n = length(sorted)
        at = fn q -> Enum.at(sorted, min(n - 1, round(q * (n - 1)))) / 1000 end
        {at.(0.5), at.(0.99)}

      _ ->
        {median(for r <- rounds, do: Enum.at(r, k).p50_ms), median(for r <- rounds, do: Enum.at(r, k).p99_ms)}
    end
  end

  defp p99_of(rounds, k), do: elem(percentiles(rounds, k), 1)

  # Every caller calls fun.(its item) back to back for @seconds.
  defp callers(items, fun) do
    parent = self()
    for item <- items, do: {:ok, _} = fun.(item)
    start = System.monotonic_time()
    deadline = start + System.convert_time_unit(@seconds, :second, :native)

    pids =
      for item <- items do
        spawn_link(fn -> send(parent, {self(), call_loop(fun, item, deadline, [])}) end)
      end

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

  defp start_serving(path, opts) do
    name = :"bench_serving_#{System.unique_integer([:positive])}"
    model = {:graph, path, feeds: ["input"], fetches: ["output"]}
    {:ok, sup} = Supervisor.start_link([{Serving, [name: name, model: model] ++ opts}], strategy: :one_for_one)
    {name, sup}
  end

  defp stop_serving(name, sup) do
    {:ok, stats} = Serving.stats(name)
    Supervisor.stop(sup)
    stats
  end

  # One run of `batch` of the items stacked (one item as it is for 1).
  defp batch_run_ms(session, [first | _] = items, batch) do
    x =
      if batch == 1 do
        first
      else
        bin = items |> Enum.take(batch) |> Enum.map_join(&Tensor.to_binary!/1)
        Tensor.from_binary!(bin, Tensor.dtype(first), put_elem(Tensor.shape(first), 0, batch))
      end

    for _ <- 1..3, do: {:ok, _} = Session.run(session, %{"input" => x}, ["output"])

    times =
      for _ <- 1..20 do
        {us, {:ok, _}} = :timer.tc(fn -> Session.run(session, %{"input" => x}, ["output"]) end)
        us
      end

    median(times) / 1000
  end

  defp python(model) do
    venv = System.get_env("BENCH_VENV") || Path.expand(Path.join(@out, "venv"))
    file = Path.join(@out, "serving_items.bin")
    [first | _] = model.items
    File.write!(file, Enum.map(model.items, &Tensor.to_binary!/1))
    dtype = %{float32: "float32", uint8: "uint8"}[Tensor.dtype(first)]
    shape = first |> Tensor.shape() |> Tuple.to_list() |> Enum.join(",")

    args = ["bench/serving_peer.py", model.path, "input", "output", file, dtype, shape, "#{@seconds}"]
    {out, 0} = System.cmd(Path.join(venv, "bin/python"), args, env: [{"TF_CPP_MIN_LOG_LEVEL", "2"}])
    ["ok", rate, p50, p99] = out |> String.split("\n", trim: true) |> List.last() |> String.split()
    to_f = fn s -> elem(Float.parse(s), 0) end
    %{rate: to_f.(rate), p50_ms: to_f.(p50) / 1000, p99_ms: to_f.(p99) / 1000}
  end

  # -- two nodes --------------------------------------------------------------

  defp two_nodes(dense, items) do
    IO.puts("== two nodes")
    {_, 0} = System.cmd(System.find_executable("epmd") || "epmd", ["-daemon"])
    {:ok, _} = Node.start(:"serving_bench_#{System.pid()}@127.0.0.1", :longnames)
    cores = System.schedulers_online()
    # A node's TensorFlow thread pools are made with its first session, so
    # the one-node serving runs on a node of its own.
    peers = for i <- 1..3, do: peer(i)
    [{_, a}, {_, b}, {_, c}] = peers
    opts = [batch_size: 8, batch_timeout: 5, partitions: 8]

    one = remote_serving([c], :one_node, dense, opts ++ [session: [intra_op_threads: cores]])
    two = remote_serving([a, b], :two_nodes, dense, opts ++ [session: [intra_op_threads: div(cores, 2)]])

    rounds =
      for _ <- 1..@rounds do
        [one, two] |> Enum.map(fn name -> callers(items, &Serving.run(name, %{"input" => &1}, 30_000)) end)
      end

    [r1, r2] = for k <- [0, 1], do: median(for r <- rounds, do: Enum.at(r, k).rate)
    ratio = median(for [x, y] <- rounds, do: y.rate / x.rate)
    [{p50_1, p99_1}, {p50_2, p99_2}] = for k <- [0, 1], do: percentiles(rounds, k)

    # One caller, one item at a time, on the small model: here and on a peer.
    iris = Path.expand("models/iris.pb")
    [x | _] = items(:float32, {1, 4}, fn _, j -> j * 1.0 end)
    {:ok, sup} = Supervisor.start_link([{Serving, name: :here, model: {:graph, iris, feeds: ["input"], fetches: ["output"]}, batch_size: 1}], strategy: :one_for_one)
    there = remote_serving([c], :there, iris, batch_size: 1)
    local_us = sequential_us(:here, x)
    remote_us = sequential_us(there, x)
    Supervisor.stop(sup)
    for {peer, _} <- peers, do: :peer.stop(peer)

    [
      "Two nodes against one (dense 784-1024-1024-10; #{@callers} callers on this node, " <>
        "servings on peer nodes, batch_size 8, partitions 8 each; #{@seconds} s)",
      "| | items/s | p50 ms | p99 ms |",
      "|---|---|---|---|",
      "| one peer node, #{cores} TensorFlow threads | #{round(r1)} | #{fmt(p50_1)} | #{fmt(p99_1)} |",
      "| two peer nodes, #{div(cores, 2)} threads each | #{round(r2)} | #{fmt(p50_2)} | #{fmt(p99_2)} |",
      "two nodes / one: #{fmt(ratio)}x (median of #{@rounds} rounds)",
      "",
      "One caller, one iris item at a time (batch_size 1), median of 2000 calls: " <>
        "serving on this node #{fmt(local_us)} µs, on a peer node #{fmt(remote_us)} µs; " <>
        "a remote call costs #{fmt(remote_us - local_us)} µs more"
    ]
  end

  defp peer(i) do
    paths = Enum.flat_map(:code.get_path(), &[~c"-pa", &1])

    {:ok, peer, node} =
      :peer.start(%{
        name: :"serving_bench_peer#{i}_#{System.pid()}",
        host: ~c"127.0.0.1",
        longnames: true,
        env: [{~c"TF_CPP_MIN_LOG_LEVEL", ~c"2"}],
        args: [~c"-setcookie", Atom.to_charlist(Node.get_cookie()) | paths]
      })

    {:ok, _} = :erpc.call(node, Application, :ensure_all_started, [:kelvastrom])
    {peer, node}
  end

  # The same serving on each of `nodes`, under the application's supervisor there.
  defp remote_serving(nodes, name, path, opts) do
    model = {:graph, path, feeds: ["input"], fetches: ["output"]}

    for node <- nodes do
      {:ok, _} =
        :erpc.call(node, Supervisor, :start_child, [
          Kelvastrom.Supervisor,
          {Serving, [name: name, model: model] ++ opts}
        ])
    end

    wait_members(name, length(nodes))
  end

  defp wait_members(name, n) do
    if length(:pg.get_members(Serving.scope(), name)) >= n do
      name
    else
      Process.sleep(10)
      wait_members(name, n)
    end
  end

  defp sequential_us(serving, x) do
    for _ <- 1..200, do: {:ok, _} = Serving.run(serving, %{"input" => x})

    times =
      for _ <- 1..2000 do
        {us, {:ok, _}} = :timer.tc(fn -> Serving.run(serving, %{"input" => x}) end)
        us
      end

    Enum.at(Enum.sort(times), 1000) * 1.0
  end

  defp fmt(x) when is_float(x) and x >= 100, do: :erlang.float_to_binary(x, decimals: 0)
  defp fmt(x) when is_float(x) and x >= 10, do: :erlang.float_to_binary(x, decimals: 1)
  defp fmt(x) when is_float(x), do: :erlang.float_to_binary(x, decimals: 2)
  defp fmt(x), do: to_string(x)
end

ServingBench.run()
