# Serves the bundled models to many processes at once with
# Kelvastrom.Serving: every held-out iris flower of examples/iris.csv is
# classified by a process of its own, and the requests that arrive together
# run as one batch; then each sample digit image is classified the same way
# (one image per run: that model has no batch dimension).
#
#   MIX_ENV=prod mix run examples/serving.exs
defmodule Demo.Serving do
  alias Kelvastrom.{Image, Matrix, Serving, Tensor}

  def main do
    children = [
      {Serving,
       name: Iris,
       model: {:graph, "models/iris.pb", feeds: ["input"], fetches: ["output"]},
       batch_size: 16,
       batch_timeout: 5},
      {Serving,
       name: Digits,
       model: {:graph, "models/digits.pb", feeds: ["input"], fetches: ["output"]},
       batch_size: 1,
       partitions: 4}
    ]

    {:ok, _} = Supervisor.start_link(children, strategy: :one_for_one)

    iris()
    IO.puts("")
    digits()
  end

  defp iris do
    classes = lines("examples/iris_classes.txt")
    labels = "examples/iris_labels.txt" |> lines() |> Enum.map(&String.to_integer/1)
    rows = "examples/iris.csv" |> Matrix.load_csv!(header: true) |> Matrix.to_lists!()

    IO.puts("Classifying #{length(rows)} iris flowers, one process each, through one serving")

    # One process per flower, all at once; each gets its own row back.
    predictions =
      rows
      |> Enum.map(fn row -> Task.async(fn -> classify(Iris, Tensor.new!([row])) end) end)
      |> Task.await_many()

    right =
      for {{class, probability}, label, n} <- Enum.zip([predictions, labels, 1..length(rows)]),
          reduce: 0 do
        acc ->
          mark = if class == label, do: "", else: "  WRONG"

          IO.puts(
            "row #{String.pad_leading("#{n}", 2)}  predicted #{String.pad_trailing(Enum.at(classes, class), 10)} " <>
              "probability #{:erlang.float_to_binary(probability, decimals: 3)}  " <>
              "label #{Enum.at(classes, label)}#{mark}"
          )

          acc + if class == label, do: 1, else: 0
      end

    {:ok, stats} = Serving.stats(Iris)

    IO.puts(
      "#{right} of #{length(labels)} rows predicted as labelled, in #{stats.batches} batches " <>
        "(#{:erlang.float_to_binary(stats.mean_batch_size, decimals: 1)} rows each on average, " <>
        "p50 #{:erlang.float_to_binary(stats.p50_ms, decimals: 2)} ms)"
    )
  end

  defp digits do
    images =
      for line <- lines("examples/images/labels.txt") do
        [file, label] = String.split(line)
        {file, String.to_integer(label)}
      end

    IO.puts("Classifying #{length(images)} digit images, one process each")

    results =
      images
      |> Enum.map(fn {file, _} ->
        Task.async(fn -> classify(Digits, Image.load!(Path.join("examples/images", file))) end)
      end)
      |> Task.await_many()

    right =
      Enum.count(Enum.zip(images, results), fn {{file, label}, {digit, probability}} ->
        IO.puts("#{file}  predicted #{digit}  probability #{:erlang.float_to_binary(probability, decimals: 3)}")
        digit == label
      end)

    IO.puts("#{right} of #{length(images)} images predicted as labelled")
  end

  # The most likely class of one item and its probability.
  defp classify(serving, input) do
    [probabilities] = Serving.run!(serving, %{"input" => input})
    [values] = Tensor.to_list!(probabilities)
    {probability, class} = values |> Enum.with_index() |> Enum.max()
    {class, probability}
  end

  defp lines(path), do: path |> File.read!() |> String.split("\n", trim: true)
end

Demo.Serving.main()
