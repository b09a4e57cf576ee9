# Classifies JPEG images of handwritten digits with the bundled model
# models/digits.pb, printing for each image the predicted digit, its
# probability and the time the load and the run took. One session, made
# once, runs every image.
#
#   mix run examples/demo.exs                 the sample images, checked against
#                                             examples/images/labels.txt
#   mix run examples/demo.exs a.jpg b.jpeg    your own images (any size, colour
#                                             or grey; the graph resizes them)
#
# `make demo` runs this, then examples/iris.exs; `make demo IMAGE=a.jpg`
# classifies a.jpg only.
defmodule Demo.Digits do
  alias Kelvastrom.{Graph, Image, Session, Tensor}

  @model "models/digits.pb"
  @images "examples/images"

  def main(argv) do
    {paths, labels} =
      case argv do
        [] -> samples()
        paths -> {paths, %{}}
      end

    session = @model |> Graph.load!() |> Session.new!()

    IO.puts(
      "Kelvastrom on TensorFlow #{Kelvastrom.version()}: classifying " <>
        "#{length(paths)} image(s) with #{@model}\n"
    )

    results = Enum.map(paths, &classify(session, &1, labels))
    IO.puts("")

    failed = Enum.count(results, &(&1 == :error))
    checked = Enum.filter(results, &match?({_, _}, &1))

    if checked != [] do
      right = Enum.count(checked, fn {predicted, label} -> predicted == label end)
      IO.puts("#{right} of #{length(checked)} predictions match #{@images}/labels.txt")
    end

    IO.puts("(the first run also pays for the session's set-up and TensorFlow's start-up)")
    if failed > 0, do: exit({:shutdown, 1})
  end

  defp samples do
    labels =
      Path.join(@images, "labels.txt")
      |> File.read!()
      |> String.split("\n", trim: true)
      |> Map.new(fn line ->
        [file, label] = String.split(line)
        {file, String.to_integer(label)}
      end)

    paths = labels |> Map.keys() |> Enum.sort() |> Enum.map(&Path.join(@images, &1))
    {paths, labels}
  end

  defp classify(session, path, labels) do
    {usec, result} =
      :timer.tc(fn ->
        with {:ok, image} <- Image.load(path),
             {:ok, [output]} <- Session.run(session, %{"input" => image}, ["output"]),
             {:ok, [probabilities]} <- Tensor.to_list(output) do
          {:ok, probabilities}
        end
      end)

    case result do
      {:ok, probabilities} ->
        {probability, digit} = probabilities |> Enum.with_index() |> Enum.max()
        label = Map.get(labels, Path.basename(path))

        expected =
          if label, do: "  label #{label}#{if label == digit, do: "", else: "  WRONG"}", else: ""

        IO.puts(
          "#{String.pad_trailing(Path.basename(path), 24)} predicted #{digit}  " <>
            "probability #{:erlang.float_to_binary(probability, decimals: 3)}  " <>
            "#{String.pad_leading(:erlang.float_to_binary(usec / 1000, decimals: 1), 7)} ms#{expected}"
        )

        if label, do: {digit, label}, else: :ok

      {:error, reason} ->
        message = Kelvastrom.Error.message(reason)
        IO.puts(if String.contains?(message, path), do: message, else: "#{path}: #{message}")
        :error
    end
  end
end

Demo.Digits.main(System.argv())
