# What a call costs where it runs. Session runs, and ops that may wait
# inside TensorFlow for good (or are given a timeout), go to the library's
# own threads and reply with a message, so that no scheduler is held
# meanwhile; an op that computes from its inputs alone runs on a dirty
# scheduler. This times the calls that pay for the hand-over most: a tiny
# op both ways, a tiny graph, the dense network of the session benchmarks,
# and 32 processes running one session at once.
#
#   MIX_ENV=test mix run bench/calls_bench.exs
#
# Prints one line per task: the median over BENCH_ROUNDS (default 7) rounds
# of the median call time in microseconds (calls per second for the
# concurrent task), and the same calls done by a plain C program
# (bench/native/calls.cc) as the floor. To compare two builds (the library
# before and after a change), run this file in each checkout in turn, on the
# same machine, and compare the lines; note the load (`uptime`).

defmodule CallsBench do
  alias Kelvastrom.{Graph, Ops, Session, Tensor}

  @rounds String.to_integer(System.get_env("BENCH_ROUNDS") || "7")
  @tool Path.expand("_build/test/native/make_test_graphs")
  @native Path.expand("_build/test/native/bench_calls")
  @graphs "bench/out/graphs"

  def run do
    File.mkdir_p!(@graphs)
    {_, 0} = System.cmd(@tool, [@graphs])
    dense = Path.join(@graphs, "dense_784_1024_1024_10.pb")
    a = Tensor.new!(1.5)
    iris = Session.new!(Graph.load!("models/iris.pb"))
    iris_in = Tensor.new!([[5.1, 3.5, 1.4, 0.2]])
    dense_s = Session.new!(Graph.load!(dense))
    dense_in = Tensor.from_binary!(:binary.copy(<<0.5::float-32-native>>, 784), :float32, {1, 784})

    tasks = [
      {"op AddV2 scalar (us)", 4000, fn -> {:ok, [_]} = Ops.call("AddV2", [a, a]) end, "op"},
      {"op AddV2, timeout (us)", 4000, fn -> {:ok, [_]} = apply(Ops, :call, ["AddV2", [a, a], [], [timeout: 60_000]]) end, "op"},
      {"run iris b1 (us)", 2000, fn -> {:ok, [_]} = Session.run(iris, %{"input" => iris_in}, ["output"]) end,
       "iris models/iris.pb"},
      {"run dense b1 (us)", 300, fn -> {:ok, [_]} = Session.run(dense_s, %{"input" => dense_in}, ["output"]) end,
       "dense #{dense}"}
    ]

    # A build from before the :timeout option has no thread path for ops.
    # (function_exported? sees only loaded modules.)
    Code.ensure_loaded!(Ops)
    tasks = Enum.reject(tasks, fn {label, _, _, _} -> label =~ "timeout" and not function_exported?(Ops, :call, 4) end)
    for {_, reps, call, _} <- tasks, do: Enum.each(1..div(reps, 4), fn _ -> call.() end)
    IO.puts("load: #{String.trim(elem(System.cmd("uptime", []), 0))}")

    for {label, reps, call, native_args} <- tasks do
      ours = median(for _ <- 1..@rounds, do: median_us(reps, call))
      floor = native(native_args, reps)
      IO.puts("#{String.pad_trailing(label, 24)} ours #{fmt(ours)}  C floor #{fmt(floor)}  ratio #{fmt(ours / floor)}")
    end

    per_s = median(for _ <- 1..@rounds, do: throughput(dense_s, dense_in, 32, 40))
    IO.puts("#{String.pad_trailing("run dense b1, 32 procs", 24)} ours #{fmt(per_s)} calls/s")
  end

  defp median_us(reps, call) do
    times = for _ <- 1..reps, do: elem(:timer.tc(call), 0)
    median(times)
  end

  defp throughput(session, input, procs, per_proc) do
    {us, _} =
      :timer.tc(fn ->
        1..procs
        |> Enum.map(fn _ ->
          Task.async(fn ->
            for _ <- 1..per_proc, do: {:ok, [_]} = Session.run(session, %{"input" => input}, ["output"])
          end)
        end)
        |> Enum.each(&Task.await(&1, :infinity))
      end)

    procs * per_proc / (us / 1_000_000)
  end

  # The plain C program's median call time in microseconds.
  defp native(args, reps) do
    {out, 0} = System.cmd(@native, String.split(args) ++ ["#{reps}", "#{@rounds}"])
    out |> String.trim() |> String.to_float()
  end

  defp median(xs) do
    sorted = Enum.sort(xs)
    Enum.at(sorted, div(length(sorted), 2))
  end

  defp fmt(x) when is_float(x), do: :erlang.float_to_binary(x, decimals: 1)
  defp fmt(x), do: to_string(x)
end

CallsBench.run()
