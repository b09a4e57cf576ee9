# Real models from the Hugging Face hub: classifies the photos in
# examples/photos with ResNet-18 (hf://timm/resnet18.a1_in1k), printing the
# three most probable ImageNet classes of each, then tells the sentiment of
# a few sentences with DistilBERT fine-tuned on SST-2, from the strings
# (its tokenizer runs in the graph, on tensorflow-text's op libraries).
#
#   mix run examples/hub.exs
#
# The models are exported once by `mix kelvastrom.export` into
# _build/hub_models (Python is needed for that step only); later runs load
# them from there. When the hub or the package index cannot be reached,
# this says so in one line and exits 0. `make demo` runs it after the
# bundled examples.
defmodule Demo.Hub do
  alias Kelvastrom.HubModel

  @image_model "hf://timm/resnet18.a1_in1k"
  @text_model "hf://distilbert/distilbert-base-uncased-finetuned-sst-2-english"
  @photos "examples/photos"
  @sentences [
    "A gorgeous, witty, seductive movie.",
    "The plot is tedious and the acting is wooden.",
    "I would happily watch it again tomorrow.",
    "Two hours of my life I will not get back."
  ]

  def main do
    IO.puts("Real models from the hub: #{@image_model} and #{@text_model}")

    with {:ok, image_dir} <- exported(@image_model),
         {:ok, text_dir} <- exported(@text_model) do
      classify_photos(HubModel.load!(image_dir))
      IO.puts("")
      load_text_ops()
      tell_sentiment(HubModel.load!(text_dir))
    else
      {:skip, line} -> IO.puts(line)
    end
  end

  defp exported(name) do
    dir =
      Path.join([
        "_build",
        "hub_models",
        name |> String.replace_prefix("hf://", "") |> String.replace("/", "--")
      ])

    if File.exists?(Path.join(dir, "kelvastrom_model.term")) do
      {:ok, dir}
    else
      IO.puts("exporting #{name} (once; the first export also sets up Python's packages)...")
      export(name, dir)
    end
  end

  # The task's own lines go to this process (Mix.Shell.Process), so that a
  # failure is one line here.
  defp export(name, dir) do
    Mix.shell(Mix.Shell.Process)
    Mix.Task.rerun("kelvastrom.export", [name, dir, "--force"])
    {:ok, dir}
  rescue
    e in Mix.Error ->
      offline? =
        e.message =~ "cannot reach the hub" or e.message =~ "pip install" or
          e.message =~ "needs Python 3"

      if offline?,
        do:
          {:skip,
           "skipped the hub models: #{String.replace_prefix(e.message, "kelvastrom.export: ", "")}"},
        else: reraise(e, __STACKTRACE__)
  after
    Mix.shell(Mix.Shell.IO)
  end

  defp classify_photos(model) do
    paths = @photos |> Path.join("*.{png,jpg}") |> Path.wildcard() |> Enum.sort()
    {usec, results} = :timer.tc(fn -> HubModel.classify!(model, paths, 3) end)

    for {path, top3} <- Enum.zip(paths, results) do
      names =
        Enum.map_join(top3, "  ", fn {label, p} ->
          "#{label} #{:erlang.float_to_binary(p, decimals: 3)}"
        end)

      IO.puts("#{String.pad_trailing(Path.basename(path), 15)} #{names}")
    end

    IO.puts(
      "(#{length(paths)} photos in one batch, #{div(usec, 1000)} ms; licences in #{@photos}/LICENSE.md)"
    )
  end

  defp tell_sentiment(model) do
    for {sentence, [{label, p}]} <- Enum.zip(@sentences, HubModel.classify!(model, @sentences, 1)) do
      IO.puts(
        "#{String.pad_trailing(label, 8)} #{:erlang.float_to_binary(p, decimals: 3)}  #{sentence}"
      )
    end
  end

  # The tokenizer's ops (`scripts/setup.sh text` puts them there).
  defp load_text_ops do
    for library <- Path.wildcard("vendor/tensorflow-text/*.so"),
        do: Kelvastrom.load_op_library!(library)
  end
end

Demo.Hub.main()
