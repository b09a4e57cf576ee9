# Classifies the held-out iris flowers of examples/iris.csv with the bundled
# model models/iris.pb, and compares each prediction with its label.
#
#   mix run examples/iris.exs
#
# The road through the library: the CSV file becomes a native matrix
# (load_csv_as_matrix), the matrix a float32 tensor of shape {rows, 4}
# (float32_tensor), and one run of a session on the graph gives a
# {rows, 3} tensor: three class probabilities per flower.
defmodule Demo.Iris do
  alias Kelvastrom.{Graph, Matrix, Session, Tensor}

  def main do
    classes = lines("examples/iris_classes.txt")
    labels = "examples/iris_labels.txt" |> lines() |> Enum.map(&String.to_integer/1)

    measurements = Matrix.load_csv!("examples/iris.csv", header: true)
    input = Tensor.new!(measurements)
    session = "models/iris.pb" |> Graph.load!() |> Session.new!()

    IO.puts(
      "Classifying #{measurements.rows} iris flowers from examples/iris.csv with models/iris.pb (input #{inspect(input)})\n"
    )

    {usec, [output]} = :timer.tc(fn -> Session.run!(session, %{"input" => input}, ["output"]) end)
    rows = Tensor.to_list!(output)

    right =
      rows
      |> Enum.zip(labels)
      |> Enum.with_index(1)
      |> Enum.count(fn {{probabilities, label}, n} ->
        {probability, class} = probabilities |> Enum.with_index() |> Enum.max()
        mark = if class == label, do: "", else: "  WRONG"

        IO.puts(
          "row #{String.pad_leading(Integer.to_string(n), 2)}  predicted " <>
            "#{String.pad_trailing(Enum.at(classes, class), 10)} " <>
            "probability #{:erlang.float_to_binary(probability, decimals: 3)}  " <>
            "label #{Enum.at(classes, label)}#{mark}"
        )

        class == label
      end)

    IO.puts(
      "\n#{right} of #{length(labels)} rows predicted as labelled, in one run of #{:erlang.float_to_binary(usec / 1000, decimals: 1)} ms"
    )
  end

  defp lines(path), do: path |> File.read!() |> String.split("\n", trim: true)
end

Demo.Iris.main()
