defmodule Kelvastrom.HubExports do
  @moduledoc """
  Hub models exported by `mix kelvastrom.export` for the tests, kept in
  `_build/hub_models` between runs: an export is made again only when it
  is missing or was made with other arguments. Python TensorFlow's own
  outputs for the reference inputs come with it (`reference/outputs.term`).
  """

  alias Kelvastrom.Tensor

  @doc "The directory of the export of `name` with these `--reference` inputs, exported if needed."
  def export!(name, references) do
    dir = Path.join([Path.dirname(Mix.Project.build_path()), "hub_models", slug(name)])
    args = [name, dir | Enum.flat_map(references, &["--reference", &1])]
    stamp = Path.join(dir, "reference/arguments.term")

    unless File.read(stamp) == {:ok, inspect(args)} do
      Mix.Task.rerun("kelvastrom.export", args ++ ["--force"])
      File.write!(stamp, inspect(args))
    end

    dir
  end

  @doc """
  Python's results per reference input, by the input's name: `outputs`
  (name => flat list of floats) and, for images, `prepared` (keras-hub's
  batch as a tensor).
  """
  def references(dir) do
    {:ok, terms} = :file.consult(String.to_charlist(Path.join(dir, "reference/outputs.term")))

    Map.new(terms, fn {:reference, entry} ->
      entry = Map.new(entry)

      prepared =
        if entry[:prepared] do
          data = File.read!(Path.join([dir, "reference", entry.prepared]))
          Tensor.from_binary!(data, :float32, entry.prepared_shape)
        end

      {entry.input, %{outputs: Map.new(entry.outputs), prepared: prepared}}
    end)
  end

  @doc "A tensor's values as one flat list of floats."
  def floats(%Tensor{dtype: :float32} = t),
    do: for(<<x::float-32-native <- Tensor.to_binary!(t)>>, do: x)

  @doc "The largest absolute difference of two lists of floats of one length."
  def max_difference(a, b) when length(a) == length(b),
    do: a |> Enum.zip(b) |> Enum.map(fn {x, y} -> abs(x - y) end) |> Enum.max()

  @doc "Softmax of one row of logits, in float64."
  def softmax(logits) do
    top = Enum.max(logits)
    e = Enum.map(logits, &:math.exp(&1 - top))
    sum = Enum.sum(e)
    Enum.map(e, &(&1 / sum))
  end

  defp slug(name),
    do: name |> String.replace_prefix("hf://", "") |> String.replace(~r/[^A-Za-z0-9._-]/, "--")
end
