defmodule Kelvastrom.HubModel do
  @moduledoc """
  Models exported from a model hub by `mix kelvastrom.export`: the
  SavedModel with the metadata written beside it, so that images are
  prepared as the model's own pipeline prepares them and its outputs come
  back with their class names.

      {:ok, model} = Kelvastrom.HubModel.load("models/resnet18")
      {:ok, [top]} = Kelvastrom.HubModel.classify(model, ["examples/photos/chelsea.png"], 3)
      # top == [{"tabby", 0.43}, {"tiger_cat", 0.25}, {"Egyptian_cat", 0.14}] (say)

  Step by step: `prepare/2` makes the batch (`:float32`
  `{n, height, width, 3}` for image models, `:string` `{n}` for text
  models, whose tokenizer is in the graph), `run/2` runs the signature on
  it, `top_k/3` names the best classes of a classifier's output.

  ## The metadata file

  `kelvastrom_model.term` holds Erlang terms, one `{key, value}.` per line,
  read with `:file.consult/1` (so no JSON parser is needed); strings are
  UTF-8 binaries:

    * `format` (1), `source` (`"hf://..."`), `architecture`
    * `task` - `:image_classifier`, `:image_embedding`, `:text_classifier`,
      `:sentence_embedding` or `:text_embedding`
    * `signature`, `inputs`, `outputs` - the signature's name and its
      input and output names
    * `output` - `:logits` or `:probabilities` (classifiers)
    * `labels` - the class names, in the order of the output (classifiers)
    * image models: `image_size` (`{height, width}`), `resize`
      (`:bicubic`, `:bilinear`, `:nearest`, `:area`; never antialiased),
      `crop` (`:center`: the largest centred region of the size's aspect
      ratio, then resized; `:none`: the whole image resized), `scale` and
      `offset` (per channel: prepared = pixel * scale + offset, pixels
      0..255), and the same as `mean` and `std` in pixel units
    * text models: `sequence_length`, the tokenizer's padded length
  """

  alias Kelvastrom.{Args, Image, Ops, SavedModel, Tensor}

  @metadata "kelvastrom_model.term"
  @image_tasks [:image_classifier, :image_embedding]
  @text_tasks [:text_classifier, :sentence_embedding, :text_embedding]
  @classifiers [:image_classifier, :text_classifier]

  @enforce_keys [:dir, :task, :signature, :inputs, :outputs]
  defstruct [
    :model,
    :dir,
    :source,
    :architecture,
    :task,
    :signature,
    :inputs,
    :outputs,
    :output,
    :labels,
    :image_size,
    :resize,
    :crop,
    :scale,
    :offset,
    :mean,
    :std,
    :sequence_length
  ]

  @type task ::
          :image_classifier
          | :image_embedding
          | :text_classifier
          | :sentence_embedding
          | :text_embedding

  @typedoc """
  A loaded model: `model` is its `Kelvastrom.SavedModel` (`nil` in what
  `metadata/1` returns), the other fields the metadata's.
  """
  @type t :: %__MODULE__{
          model: SavedModel.t() | nil,
          dir: String.t(),
          source: String.t() | nil,
          architecture: String.t() | nil,
          task: task(),
          signature: String.t(),
          inputs: [String.t()],
          outputs: [String.t()],
          output: :logits | :probabilities | nil,
          labels: tuple() | nil,
          image_size: {pos_integer(), pos_integer()} | nil,
          resize: :bicubic | :bilinear | :nearest | :area | nil,
          crop: :center | :none | nil,
          scale: [float()] | nil,
          offset: [float()] | nil,
          mean: [float()] | nil,
          std: [float()] | nil,
          sequence_length: pos_integer() | nil
        }

  @typedoc """
  What `prepare/2` takes for one example: for an image model a path, the
  image file's contents, or a decoded image tensor (`Kelvastrom.Image`);
  for a text model a string. A binary is taken as a path when it could be
  one (valid UTF-8 without NUL bytes), which an image file's contents never
  are.
  """
  @type example :: binary() | Tensor.t()

  @doc """
  Loads the exported model in `dir`: its metadata and its SavedModel.
  `opts` go to `Kelvastrom.SavedModel.load/2`. A text model needs
  tensorflow-text's op libraries loaded first (`scripts/setup.sh text`).

  Errors: `{:no_metadata, dir}`, `{:invalid_metadata, path, detail}`, and
  those of `Kelvastrom.SavedModel.load/2`.

      iex> Kelvastrom.HubModel.load("models/saved_model")
      {:error, {:no_metadata, "models/saved_model"}}
  """
  @spec load(Path.t(), keyword()) :: {:ok, t()} | {:error, Kelvastrom.Error.reason()}
  def load(dir, opts \\ []) do
    with {:ok, meta} <- metadata(dir),
         {:ok, model} <- SavedModel.load(dir, opts) do
      {:ok, %{meta | model: model}}
    end
  end

  @doc "Like `load/2`, but returns the model and raises `Kelvastrom.Error` on failure."
  @spec load!(Path.t(), keyword()) :: t()
  def load!(dir, opts \\ []), do: Args.bang!(load(dir, opts))

  @doc """
  Reads the metadata of the export in `dir` without loading the model
  (`model` is `nil`), checking that it has what its task needs.
  """
  @spec metadata(Path.t()) :: {:ok, t()} | {:error, Kelvastrom.Error.reason()}
  def metadata(dir) do
    path = Path.join(dir, @metadata)

    case :file.consult(String.to_charlist(path)) do
      {:ok, terms} ->
        from_terms(dir, path, terms)

      {:error, :enoent} ->
        if File.dir?(dir),
          do: {:error, {:no_metadata, dir}},
          else: {:error, {:file_error, dir, :enoent}}

      {:error, posix} when is_atom(posix) ->
        {:error, {:file_error, path, posix}}

      {:error, {line, module, term}} ->
        {:error, {:invalid_metadata, path, "line #{line}: #{module.format_error(term)}"}}
    end
  end

  defp from_terms(dir, path, terms) do
    entries = for {key, value} <- terms, is_atom(key), into: %{}, do: {key, value}
    base = [:task, :signature, :inputs, :outputs]

    needed =
      if entries[:task] in @image_tasks,
        do: base ++ [:image_size, :resize, :crop, :scale, :offset],
        else: base

    needed = if entries[:task] in @classifiers, do: needed ++ [:labels, :output], else: needed

    keys = for {key, _} <- terms, do: key

    cond do
      not Enum.all?(terms, &match?({key, _} when is_atom(key), &1)) ->
        {:error, {:invalid_metadata, path, "every term must be {key, value} with an atom key"}}

      map_size(entries) != length(terms) ->
        {:error,
         {:invalid_metadata, path, "#{inspect(hd(keys -- Map.keys(entries)))} given twice"}}

      entries[:format] != 1 ->
        {:error,
         {:invalid_metadata, path,
          "format #{inspect(entries[:format])}; this version reads format 1"}}

      entries[:task] not in (@image_tasks ++ @text_tasks) ->
        {:error, {:invalid_metadata, path, "unknown task #{inspect(entries[:task])}"}}

      (missing = Enum.reject(needed, &Map.has_key?(entries, &1))) != [] ->
        {:error,
         {:invalid_metadata, path, "no #{Enum.join(missing, ", ")} for task #{entries[:task]}"}}

      entries[:inputs] == [] ->
        {:error, {:invalid_metadata, path, "no inputs"}}

      (bad = Enum.find(needed, &(not valid?(&1, entries[&1])))) != nil ->
        {:error, {:invalid_metadata, path, "#{bad} is #{inspect(entries[bad], limit: 5)}"}}

      true ->
        labels = if is_list(entries[:labels]), do: List.to_tuple(entries[:labels]), else: nil
        {:ok, struct(__MODULE__, Map.merge(entries, %{labels: labels, dir: dir, model: nil}))}
    end
  end

  defp valid?(key, names) when key in [:inputs, :outputs, :labels],
    do: is_list(names) and Enum.all?(names, &is_binary/1)

  defp valid?(:signature, name), do: is_binary(name)
  defp valid?(:image_size, {h, w}), do: is_integer(h) and is_integer(w) and h > 0 and w > 0
  defp valid?(:resize, method), do: method in [:bicubic, :bilinear, :nearest, :area]
  defp valid?(:crop, crop), do: crop in [:center, :none]
  defp valid?(:output, output), do: output in [:logits, :probabilities]

  defp valid?(key, [_, _, _] = values) when key in [:scale, :offset],
    do: Enum.all?(values, &is_number/1)

  defp valid?(:task, _task), do: true
  defp valid?(_key, _value), do: false

  @doc """
  The batch for `examples` (a list, or one example) as the model takes it:
  for an image model each image is decoded as RGB, cropped and resized as
  the metadata says, stacked and normalised (`pixel * scale + offset`), a
  `:float32` tensor `{n, height, width, 3}`; for a text model the strings
  as a `:string` tensor `{n}`.

  Errors: those of `Kelvastrom.Image.load/2` and `Kelvastrom.Image.decode/2`,
  and `{:invalid_argument, :examples, expected}` for an empty list or an
  example of the wrong kind.
  """
  @spec prepare(t(), example() | [example()]) ::
          {:ok, Tensor.t()} | {:error, Kelvastrom.Error.reason()}
  def prepare(model, examples)

  def prepare(%__MODULE__{} = model, examples) when not is_list(examples),
    do: prepare(model, [examples])

  def prepare(%__MODULE__{}, []), do: Args.invalid(:examples, "at least one example, got []")

  def prepare(%__MODULE__{task: task}, texts) when task in @text_tasks do
    if Enum.all?(texts, &is_binary/1),
      do: Tensor.new(texts, type: :string),
      else: Args.invalid(:examples, "strings for a text model, got #{Args.short(texts)}")
  end

  def prepare(%__MODULE__{task: task} = model, images) when task in @image_tasks do
    with {:ok, prepared} <- map_ok(images, &prepare_image(model, &1)),
         {:ok, batch} <- Ops.stack(prepared),
         {:ok, scale} <- Tensor.new(model.scale),
         {:ok, offset} <- Tensor.new(model.offset),
         {:ok, [scaled]} <- Ops.call("Mul", [batch, scale]),
         {:ok, [shifted]} <- Ops.call("AddV2", [scaled, offset]) do
      {:ok, shifted}
    end
  end

  @doc "Like `prepare/2`, but returns the batch and raises `Kelvastrom.Error` on failure."
  @spec prepare!(t(), example() | [example()]) :: Tensor.t()
  def prepare!(model, examples), do: Args.bang!(prepare(model, examples))

  # As keras-hub's image converter: the centre crop of the target's aspect
  # ratio, then the resize of float pixels, without antialiasing. Files
  # are decoded straight to that (Kelvastrom.Image); a decoded image is
  # cropped and resized here, with the converter's arithmetic (float32).
  defp prepare_image(model, %Tensor{} = image) do
    with {:ok, rgb} <- rgb(image),
         {:ok, cropped} <- crop(rgb, model.crop, model.image_size),
         {:ok, floats} <- Ops.cast(cropped, :float32) do
      Ops.resize(floats, model.image_size, method: model.resize)
    end
  end

  defp prepare_image(model, data) when is_binary(data) do
    opts = [channels: 3, fit: model.image_size, fit_method: model.resize, crop: model.crop]
    if path?(data), do: Image.load(data, opts), else: Image.decode(data, opts)
  end

  defp prepare_image(_model, other),
    do:
      Args.invalid(
        :examples,
        "image paths, image files' contents or image tensors, got #{Args.short(other)}"
      )

  defp rgb(%Tensor{shape: {_, _, 3}} = image), do: {:ok, image}

  defp rgb(%Tensor{shape: {_, _, c}} = image) when c in [1, 2] do
    with {:ok, grey} <- Ops.slice(image, {0, 0, 0}, put_elem(image.shape, 2, 1)),
         {:ok, [rgb]} <- Ops.call("Tile", [grey, Tensor.new!([1, 1, 3], type: :int32)]),
         do: {:ok, rgb}
  end

  defp rgb(%Tensor{shape: {_, _, 4}} = image),
    do: Ops.slice(image, {0, 0, 0}, put_elem(image.shape, 2, 3))

  defp rgb(other),
    do:
      Args.invalid(:examples, "image tensors {height, width, channels}, got #{Args.short(other)}")

  defp path?(binary), do: String.valid?(binary) and not String.contains?(binary, <<0>>)

  defp crop(image, :none, _size), do: {:ok, image}

  defp crop(%Tensor{shape: {h, w, c}} = image, :center, {th, tw}) do
    ch = image_dim(float32(w * th / tw), h)
    cw = image_dim(float32(h * tw / th), w)
    Ops.slice(image, {trunc(float32((h - ch) / 2)), trunc(float32((w - cw) / 2)), 0}, {ch, cw, c})
  end

  defp image_dim(x, limit), do: x |> trunc() |> min(limit) |> max(1)

  defp float32(x) do
    <<f::float-32>> = <<x::float-32>>
    f
  end

  defp map_ok(items, fun) do
    Enum.reduce_while(items, {:ok, []}, fn item, {:ok, acc} ->
      case fun.(item) do
        {:ok, value} -> {:cont, {:ok, [value | acc]}}
        error -> {:halt, error}
      end
    end)
    |> case do
      {:ok, values} -> {:ok, Enum.reverse(values)}
      error -> error
    end
  end

  @doc """
  Prepares `examples` (`prepare/2`) and runs the model's signature on them:
  every output by its name.
  """
  @spec run(t(), example() | [example()], keyword()) ::
          {:ok, %{String.t() => Tensor.t()}} | {:error, Kelvastrom.Error.reason()}
  def run(
        %__MODULE__{model: %SavedModel{} = saved, inputs: [input | _]} = model,
        examples,
        opts \\ []
      ) do
    with {:ok, batch} <- prepare(model, examples) do
      SavedModel.run(saved, model.signature, %{input => batch}, opts)
    end
  end

  @doc "Like `run/3`, but returns the outputs and raises `Kelvastrom.Error` on failure."
  @spec run!(t(), example() | [example()], keyword()) :: %{String.t() => Tensor.t()}
  def run!(model, examples, opts \\ []), do: Args.bang!(run(model, examples, opts))

  @doc """
  The `k` most probable classes of each example in a classifier's output,
  with the class names of the metadata: `[{label, probability}]`, most
  probable first, for an output `{classes}`, and one such list per row for
  `{n, classes}`. Logits are turned into probabilities (softmax) first.

      iex> meta = %Kelvastrom.HubModel{dir: ".", task: :text_classifier, signature: "serving_default",
      ...>   inputs: ["text"], outputs: ["logits"], output: :logits, labels: {"NEGATIVE", "POSITIVE"}}
      iex> {:ok, [[{"POSITIVE", p}]]} = Kelvastrom.HubModel.top_k(meta, Kelvastrom.Tensor.new!([[0.0, 2.0]]), 1)
      iex> Float.round(p, 4)
      0.8808
  """
  @spec top_k(t(), Tensor.t(), pos_integer()) ::
          {:ok, [{String.t(), float()}] | [[{String.t(), float()}]]}
          | {:error, Kelvastrom.Error.reason()}
  def top_k(%__MODULE__{labels: labels} = meta, %Tensor{shape: shape} = output, k)
      when is_tuple(labels) and is_integer(k) and k > 0 do
    classes = tuple_size(labels)

    cond do
      elem(shape, tuple_size(shape) - 1) != classes or tuple_size(shape) not in [1, 2] ->
        Args.invalid(
          :output,
          "a tensor {classes} or {n, classes} of #{classes} classes, got #{Args.short(output)}"
        )

      true ->
        with {:ok, probabilities} <- probabilities(meta.output, output),
             {:ok, {values, indices}} <- Ops.top_k(probabilities, min(k, classes)),
             {:ok, values} <- Tensor.to_list(values),
             {:ok, indices} <- Tensor.to_list(indices) do
          name = fn vs, is -> Enum.zip_with(is, vs, &{elem(labels, &1), &2}) end

          if tuple_size(shape) == 1,
            do: {:ok, name.(values, indices)},
            else: {:ok, Enum.zip_with(values, indices, name)}
        end
    end
  end

  def top_k(%__MODULE__{labels: nil, task: task}, _output, _k),
    do: Args.invalid(:meta, "a classifier's metadata (with labels), got a #{task} model's")

  def top_k(_meta, output, k),
    do:
      Args.invalid(
        :output,
        "an output tensor and a positive k, got #{Args.short(output)} and #{Args.short(k)}"
      )

  @doc "Like `top_k/3`, but returns the list and raises `Kelvastrom.Error` on failure."
  @spec top_k!(t(), Tensor.t(), pos_integer()) ::
          [{String.t(), float()}] | [[{String.t(), float()}]]
  def top_k!(meta, output, k), do: Args.bang!(top_k(meta, output, k))

  defp probabilities(:probabilities, output), do: {:ok, output}
  defp probabilities(:logits, output), do: Ops.softmax(output)

  @doc """
  Runs a classifier on `examples` and names its `k` best classes for each:
  one `[{label, probability}]` list per example.
  """
  @spec classify(t(), example() | [example()], pos_integer()) ::
          {:ok, [[{String.t(), float()}]]} | {:error, Kelvastrom.Error.reason()}
  def classify(%__MODULE__{outputs: outputs} = model, examples, k \\ 5) do
    output = if "logits" in outputs, do: "logits", else: hd(outputs)

    with {:ok, %{^output => tensor}} <- run(model, examples) do
      top_k(model, tensor, k)
    end
  end

  @doc "Like `classify/3`, but returns the lists and raises `Kelvastrom.Error` on failure."
  @spec classify!(t(), example() | [example()], pos_integer()) :: [[{String.t(), float()}]]
  def classify!(model, examples, k \\ 5), do: Args.bang!(classify(model, examples, k))
end
