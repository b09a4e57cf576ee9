defmodule Mix.Tasks.Kelvastrom.Export do
  @shortdoc "Exports a model of a model hub as a SavedModel with its metadata"

  @moduledoc """
  Converts a model of the Hugging Face hub with keras-hub and exports it as
  a TensorFlow SavedModel that `Kelvastrom.HubModel.load/1` loads:

      mix kelvastrom.export hf://timm/resnet18.a1_in1k models/resnet18

  `DIR` then holds the SavedModel and `kelvastrom_model.term`, its metadata
  (the task, the class names, how images are prepared or the tokenizer's
  sequence length, the signature's inputs and outputs; see
  `Kelvastrom.HubModel`). Image models take float32 images prepared as the
  metadata says (`Kelvastrom.HubModel.prepare/2`); text models take
  strings, their tokenizer in the graph (which needs tensorflow-text's op
  libraries in the VM: `scripts/setup.sh text`).

  What is exported, by the hub's `config.json`:

    * image classifiers (timm checkpoints, `*ForImageClassification`): the
      logits, with the ImageNet class names for 1000 classes, otherwise the
      hub's `id2label`
    * image embeddings (DINOv2): `sequence_output` and `pooled_output` (the
      class token), at 224x224
    * text classifiers (`*ForSequenceClassification`): `logits`, the hub's
      `id2label` as class names; the trained head is copied from the hub's
      weights, which keras-hub leaves out
    * sentence embeddings (sentence-transformers): `embedding`, mean-pooled
      over the tokens and of unit length
    * other text encoders (BERT): the backbone's outputs (`sequence_output`,
      `pooled_output`)

  Python is needed for this step only. The task makes a virtual environment
  once, `_build/export-venv` (or `KELVASTROM_EXPORT_VENV`), with
  `python3` (or `KELVASTROM_PYTHON`) and the pinned packages: TensorFlow of
  `scripts/tensorflow.pin`, keras-hub 0.32.0, Keras 3.15.1,
  tensorflow-text and safetensors. The weights come through
  `huggingface_hub` into its usual cache (`~/.cache/huggingface`); the
  environment, `HF_HUB_*` and `HF_TOKEN` included, is passed on.

  Options:

    * `--reference INPUT` (repeatable) - an image file or a text: Python
      TensorFlow's outputs for it go to `DIR/reference/outputs.term`
      (and for images the batch keras-hub prepared, as raw float32), to
      check a pipeline against
    * `--sequence-length N` - the tokenizer's padded length (by default the
      model's own: 512 for BERT and DistilBERT, 256 for MiniLM)
    * `--force` - replace what `DIR` holds

  A model the hub does not serve (HTTP 401, 403, 404), an architecture
  keras-hub cannot convert and a hub that cannot be reached are refused
  with one line saying so (a `Mix.Error`).
  """
  use Mix.Task

  @keras_hub "0.32.0"
  # Keras 3.16 breaks keras-hub 0.32's import.
  @keras "3.15.1"
  @metadata "kelvastrom_model.term"

  @switches [reference: :keep, sequence_length: :integer, force: :boolean]

  @impl true
  def run(argv) do
    case OptionParser.parse(argv, strict: @switches) do
      {opts, [name, dir], []} ->
        export(name, dir, opts)

      {_, _, [{bad, _} | _]} ->
        Mix.raise("kelvastrom.export: unknown or invalid option #{bad}")

      _ ->
        Mix.raise(
          "usage: mix kelvastrom.export hf://ORG/NAME DIR [--reference INPUT]... [--force]"
        )
    end
  end

  defp export(name, dir, opts) do
    unless name =~ ~r{^hf://[^/\s]+/[^/\s]+$},
      do:
        Mix.raise("kelvastrom.export: expected a hub name as hf://ORG/NAME, got #{inspect(name)}")

    prepare_dir!(dir, opts[:force])
    python = environment!()
    Mix.shell().info("[export] converting #{name} with keras-hub")

    args =
      [Path.join(root(), "scripts/hub_export.py"), name, dir] ++
        Enum.flat_map(Keyword.get_values(opts, :reference), &["--reference", &1]) ++
        if(opts[:sequence_length],
          do: ["--sequence-length", "#{opts[:sequence_length]}"],
          else: []
        )

    {usec, {output, status}} =
      :timer.tc(fn ->
        System.cmd(python, args, stderr_to_stdout: true, env: [{"PYTHONUNBUFFERED", "1"}])
      end)

    case status do
      0 ->
        Mix.shell().info("[export] #{name} -> #{dir} in #{Float.round(usec / 1.0e6, 1)} s")

      refused when refused in [2, 3] ->
        File.rm_rf!(dir)

        line =
          output
          |> String.split("\n")
          |> Enum.find(&String.starts_with?(&1, "kelvastrom.export:"))

        Mix.raise(line || output)

      _ ->
        Mix.shell().error(output)

        Mix.raise(
          "kelvastrom.export: the export of #{name} failed (Python exited with #{status})"
        )
    end
  end

  # An existing export is replaced only when asked; anything else is kept.
  defp prepare_dir!(dir, force) do
    case File.ls(dir) do
      {:ok, []} ->
        :ok

      {:ok, _} when force == true ->
        File.rm_rf!(dir)

      {:ok, _} ->
        what =
          if File.exists?(Path.join(dir, @metadata)), do: "holds an export", else: "is not empty"

        Mix.raise("kelvastrom.export: #{dir} #{what}; give --force to replace it")

      {:error, _} ->
        :ok
    end
  end

  @doc false
  # The packages of the environment, in the order they are installed: what
  # keras-hub and tensorflow-text need is installed first and the two
  # themselves without their dependencies, since tensorflow-text asks for
  # the `tensorflow` package, a second TensorFlow of a newer patch release
  # beside `tensorflow-cpu`.
  def packages do
    tf = pinned_tensorflow()

    [
      ~w(tensorflow-cpu==#{tf} keras==#{@keras} safetensors huggingface_hub numpy absl-py
         packaging regex rich kagglehub!=1.0.1 kagglesdk==0.1.28 sentencepiece tokenizers),
      ~w(--no-deps keras-hub==#{@keras_hub} tensorflow-text==#{tf})
    ]
  end

  @doc false
  def venv do
    System.get_env("KELVASTROM_EXPORT_VENV") ||
      Path.join(Path.dirname(Mix.Project.build_path()), "export-venv")
  end

  defp pinned_tensorflow do
    pin = Path.join(root(), "scripts/tensorflow.pin")

    case Regex.run(~r/^TF_VERSION=(\S+)$/m, File.read!(pin)) do
      [_, version] -> version
      nil -> Mix.raise("kelvastrom.export: #{pin} names no TF_VERSION")
    end
  end

  # Kelvastrom's own folder, the project itself or the dependency, looked
  # up when the task runs so that a moved project still finds its scripts.
  defp root do
    if Mix.Project.config()[:app] == :kelvastrom,
      do: Path.dirname(Mix.Project.project_file()),
      else: Mix.Project.deps_paths()[:kelvastrom] || Path.expand("../../..", __DIR__)
  end

  # Makes the virtual environment, or reuses it when it holds these pins.
  defp environment! do
    venv = venv()
    python = Path.join([venv, "bin", "python"])
    stamp = Path.join(venv, ".kelvastrom-packages")
    want = packages() |> Enum.map(&Enum.join(&1, " ")) |> Enum.join("\n")

    if File.read(stamp) != {:ok, want} do
      base =
        System.get_env("KELVASTROM_PYTHON") || System.find_executable("python3") ||
          Mix.raise(
            "kelvastrom.export needs Python 3 (python3, or KELVASTROM_PYTHON) for the export step"
          )

      unless File.exists?(python) do
        Mix.shell().info("[export] making the Python environment #{venv}")
        cmd!(base, ["-m", "venv", venv])
      end

      Mix.shell().info(
        "[export] installing TensorFlow, keras-hub and tensorflow-text (about 360 MB of downloads, once)"
      )

      for group <- packages() do
        cmd!(python, ~w(-m pip install --disable-pip-version-check -q) ++ group)
      end

      File.write!(stamp, want)
    end

    python
  end

  defp cmd!(command, args) do
    case System.cmd(command, args, stderr_to_stdout: true) do
      {_, 0} ->
        :ok

      {output, status} ->
        Mix.shell().error(output)

        Mix.raise(
          "kelvastrom.export: #{Path.basename(command)} #{Enum.join(args, " ")} exited with #{status}"
        )
    end
  end
end
