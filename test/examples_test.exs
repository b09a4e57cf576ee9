defmodule Kelvastrom.ExamplesTest do
  # Runs the two examples as `make demo` does, each in a VM of its own, and
  # checks what they print against the labels that ship with the samples.
  use ExUnit.Case, async: false

  @moduletag :tmp_dir

  defp mix_run(args) do
    System.cmd(System.find_executable("mix"), ["run", "--no-compile" | args],
      env: [{"MIX_ENV", "test"}],
      stderr_to_stdout: true
    )
  end

  defp lines(path), do: path |> File.read!() |> String.split("\n", trim: true)

  @prediction ~r/^(\S+)\s+predicted (\d)\s+probability (\d\.\d{3})\s+[\d.]+ ms/m

  describe "examples/demo.exs" do
    test "classifies every sample image as labelled" do
      {output, status} = mix_run(["examples/demo.exs"])
      assert status == 0, output

      labels =
        Map.new(lines("examples/images/labels.txt"), fn line ->
          [file, label] = String.split(line)
          {file, label}
        end)

      predictions =
        for [_, file, digit, probability] <- Regex.scan(@prediction, output), into: %{} do
          p = String.to_float(probability)
          assert p > 0.0 and p <= 1.0, "#{file}: #{probability}"
          {file, digit}
        end

      assert predictions == labels, output
      assert output =~ "#{map_size(labels)} of #{map_size(labels)} predictions match"
    end

    test "classifies the images it is given, and names the ones it cannot read", %{tmp_dir: dir} do
      sample = "examples/images/digit_3_idx1086.jpg"
      copy = Path.join(dir, "mine.jpeg")
      File.cp!(sample, copy)
      missing = Path.join(dir, "absent.jpg")

      {output, status} = mix_run(["examples/demo.exs", copy])
      assert status == 0, output
      assert [[_, "mine.jpeg", "3", _]] = Regex.scan(@prediction, output)
      refute output =~ "labels.txt"

      {output, status} = mix_run(["examples/demo.exs", copy, missing])
      assert status == 1
      assert output =~ "cannot read #{missing}: no such file or directory"
      assert [[_, "mine.jpeg", "3", _]] = Regex.scan(@prediction, output)
    end
  end

  describe "examples/iris.exs" do
    test "predicts the label of every held-out row" do
      {output, status} = mix_run(["examples/iris.exs"])
      assert status == 0, output

      classes = lines("examples/iris_classes.txt")

      labels =
        lines("examples/iris_labels.txt") |> Enum.map(&Enum.at(classes, String.to_integer(&1)))

      rows =
        for [_, n, predicted, label] <-
              Regex.scan(
                ~r/^row\s+(\d+)\s+predicted (\S+)\s+probability \d\.\d{3}\s+label (\S+)/m,
                output
              ) do
          {String.to_integer(n), predicted, label}
        end

      assert Enum.map(rows, &elem(&1, 0)) == Enum.to_list(1..length(labels))
      assert Enum.map(rows, &elem(&1, 2)) == labels
      # The bundled model gets every held-out row right.
      assert Enum.map(rows, &elem(&1, 1)) == labels, output
      assert output =~ "#{length(labels)} of #{length(labels)} rows predicted as labelled"
    end
  end

  describe "examples/serving.exs" do
    test "each process gets the prediction of its own iris row and digit image" do
      {output, status} = mix_run(["examples/serving.exs"])
      assert status == 0, output

      classes = lines("examples/iris_classes.txt")
      labels = Enum.map(lines("examples/iris_labels.txt"), &Enum.at(classes, String.to_integer(&1)))

      predicted =
        for [_, predicted, label] <-
              Regex.scan(~r/^row\s+\d+\s+predicted (\S+)\s+probability \d\.\d{3}\s+label (\S+)/m, output) do
          assert predicted == label, output
          label
        end

      assert predicted == labels
      assert output =~ "#{length(labels)} of #{length(labels)} rows predicted as labelled"

      images = lines("examples/images/labels.txt")

      for line <- images do
        [file, label] = String.split(line)
        assert output =~ ~r/^#{Regex.escape(file)}\s+predicted #{label}\s/m, output
      end

      assert output =~ "#{length(images)} of #{length(images)} images predicted as labelled"
    end
  end

  describe "examples/hub.exs" do
    # Exports the two hub models on its first run (or reuses the tests'
    # exports in _build/hub_models).
    @tag :hub
    @tag timeout: 900_000
    test "names what the photos show and the sentiment of each sentence" do
      {output, status} = mix_run(["examples/hub.exs"])
      assert status == 0, output

      top3 =
        for [_, photo, classes] <- Regex.scan(~r/^(\S+\.(?:png|jpg))\s+(.+)$/m, output), into: %{} do
          {photo, Regex.scan(~r/(\S+) (\d\.\d{3})/, classes, capture: :all_but_first)}
        end

      assert Map.keys(top3) == ~w(astronaut.png chelsea.png coffee.png rocket.jpg), output
      assert Enum.all?(Map.values(top3), &(length(&1) == 3)), output
      assert [["Egyptian_cat", _] | _] = top3["chelsea.png"]
      assert [["espresso", _] | _] = top3["coffee.png"]

      sentiments = Regex.scan(~r/^(POSITIVE|NEGATIVE) (\d\.\d{3})  (.+)$/m, output, capture: :all_but_first)
      assert Enum.map(sentiments, &hd/1) == ~w(POSITIVE NEGATIVE POSITIVE NEGATIVE), output
    end
  end
end
