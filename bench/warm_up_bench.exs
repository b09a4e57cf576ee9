# Serving's warm-up for a model whose image dimensions are open, as Keras
# exports image models ({nil, nil, nil, 3}): the first callers' latency
# against the steady one, with the library's defaults otherwise:
#
#   MIX_ENV=test mix run bench/warm_up_bench.exs     (make bench runs it)
#
# The test graph conv_open_image (three 3x3 convolutions and a dense layer,
# fixed-seed weights), 224x224 images, batch_size 8, batch_timeout 2. For
# each warm_up: a new serving, then 8 callers at once with an image each
# (the first callers), then 20 more such rounds (the steady ones, median).
# BENCH_ROUNDS (default 3) servings of each. Results also go to
# bench/out/warm_up_bench.txt.

defmodule WarmUpBench do
  alias Kelvastrom.{Serving, Tensor}

  @out "bench/out"
  @tool Path.expand("_build/test/native/make_test_graphs")
  @rounds String.to_integer(System.get_env("BENCH_ROUNDS", "3"))
  @callers 8

  def run do
    graphs = Path.join(@out, "graphs")
    File.mkdir_p!(graphs)
    {_, 0} = System.cmd(@tool, [graphs], env: [{"TF_CPP_MIN_LOG_LEVEL", "2"}])
    model = {:graph, Path.expand(Path.join(graphs, "conv_open_image.pb")), feeds: ["input"], fetches: ["output"]}
    image = image(224, 224)

    sides = [
      {"true (the default: nothing runs, the dimensions are open)", true},
      {"[image_size: {224, 224}]", [image_size: {224, 224}]},
      {"an example request (one image)", %{"input" => image}}
    ]

    results =
      for _ <- 1..@rounds, {label, warm_up} <- sides do
        name = :"bench_warm_#{System.unique_integer([:positive])}"
        {start_us, {:ok, sup}} =
          :timer.tc(fn ->
            Supervisor.start_link([{Serving, name: name, model: model, batch_size: 8, batch_timeout: 2, warm_up: warm_up}],
              strategy: :one_for_one)
          end)

        first = round_ms(name, image)
        steady = median(for _ <- 1..20, do: round_ms(name, image))
        Supervisor.stop(sup)
        {label, start_us / 1000, first, steady}
      end

    rows =
      for {label, _} <- sides do
        mine = for {^label, s, f, st} <- results, do: {s, f, st}
        start = median(for {s, _, _} <- mine, do: s)
        first = median(for {_, f, _} <- mine, do: f)
        steady = median(for {_, _, st} <- mine, do: st)
        "| #{label} | #{fmt(start)} | #{fmt(first)} | #{fmt(steady)} | #{fmt(first / steady)}x |"
      end

    lines =
      ["Serving warm-up with open image dimensions: conv_open_image, 224x224 images, batch_size 8, " <>
         "batch_timeout 2; the slowest of 8 callers at once, medians of #{@rounds} servings:",
       "| warm_up | start_link ms | first 8 callers ms | steady 8 callers ms | first / steady |",
       "|---|---|---|---|---|"] ++ rows

    text = Enum.join(lines, "\n") <> "\n"
    IO.write(text)
    File.write!(Path.join(@out, "warm_up_bench.txt"), text)
  end

  defp image(h, w) do
    bin = for i <- 1..(h * w * 3), into: <<>>, do: <<rem(i * 7, 255) / 255::float-32-native>>
    Tensor.from_binary!(bin, :float32, {1, h, w, 3})
  end

  # The slowest of @callers callers sending an image each at once, in ms.
  defp round_ms(name, image) do
    parent = self()

    pids =
      for _ <- 1..@callers do
        spawn_link(fn ->
          {us, {:ok, _}} = :timer.tc(fn -> Serving.run(name, %{"input" => image}, 30_000) end)
          send(parent, {self(), us})
        end)
      end

    Enum.max(for pid <- pids, do: receive(do: ({^pid, us} -> us))) / 1000
  end

  defp median(list), do: list |> Enum.sort() |> Enum.at(div(length(list), 2))

  defp fmt(x) when is_float(x) and x >= 100, do: :erlang.float_to_binary(x, decimals: 0)
  defp fmt(x) when is_float(x) and x >= 10, do: :erlang.float_to_binary(x, decimals: 1)
  defp fmt(x) when is_float(x), do: :erlang.float_to_binary(x, decimals: 2)
end

WarmUpBench.run()
