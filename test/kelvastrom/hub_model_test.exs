defmodule Kelvastrom.HubModelTest do
  # Real models from the hub, exported by mix kelvastrom.export within the
  # run (cached in _build/hub_models); checked against Python TensorFlow's
  # own outputs on the same inputs, which the export writes.
  use ExUnit.Case, async: false

  import Kelvastrom.HubExports
  import Kelvastrom.TestHelpers, only: [assert_invalid: 3]

  alias Kelvastrom.{HubModel, Image, Tensor}

  doctest Kelvastrom.HubModel

  @moduletag :hub
  # The first run makes the Python environment and downloads the weights.
  @moduletag timeout: 900_000

  @photos ~w(chelsea.png coffee.png astronaut.png rocket.jpg)
  @sentences [
    {"a gorgeous, witty, seductive movie.", "POSITIVE"},
    {"the plot is tedious and the acting is wooden.", "NEGATIVE"},
    {"I loved every minute of it.", "POSITIVE"},
    {"a waste of two hours.", "NEGATIVE"},
    {"the best film I have seen this year", "POSITIVE"},
    {"boring, predictable and far too long", "NEGATIVE"}
  ]

  setup_all do
    image_dir = export!("hf://timm/resnet18.a1_in1k", Enum.map(@photos, &"examples/photos/#{&1}"))

    text_dir =
      export!(
        "hf://distilbert/distilbert-base-uncased-finetuned-sst-2-english",
        Enum.map(@sentences, &elem(&1, 0))
      )

    # The tokenizer's ops (make test runs scripts/setup.sh text first).
    libraries = Path.wildcard("vendor/tensorflow-text/*.so")

    if libraries == [],
      do: raise("no tensorflow-text op libraries in vendor/: run scripts/setup.sh text")

    for library <- libraries, do: {:ok, _} = Kelvastrom.load_op_library(library)

    {:ok,
     image: HubModel.load!(image_dir),
     text: HubModel.load!(text_dir),
     image_refs: references(image_dir),
     text_dir: text_dir,
     text_refs: references(text_dir)}
  end

  defp photo(name), do: "examples/photos/#{name}"

  describe "metadata/1" do
    test "reads what the export wrote", %{image: model, text_dir: text_dir} do
      {:ok, meta} = HubModel.metadata(model.dir)
      assert meta.model == nil
      assert {meta.task, meta.source} == {:image_classifier, "hf://timm/resnet18.a1_in1k"}

      assert {meta.image_size, meta.resize, meta.crop, meta.output} ==
               {{224, 224}, :bicubic, :center, :logits}

      assert tuple_size(meta.labels) == 1000 and elem(meta.labels, 285) == "Egyptian_cat"
      assert [_, _, _] = meta.scale

      for {m, s, scale, offset} <- Enum.zip([meta.mean, meta.std, meta.scale, meta.offset]) do
        assert_in_delta m * scale + offset, 0.0, 1.0e-6
        assert_in_delta s * scale, 1.0, 1.0e-6
      end

      assert {:ok,
              %{task: :text_classifier, labels: {"NEGATIVE", "POSITIVE"}, sequence_length: 512}} =
               HubModel.metadata(text_dir)
    end

    @tag :tmp_dir
    test "refuses a file that lacks what its task needs", %{tmp_dir: dir} do
      path = Path.join(dir, "kelvastrom_model.term")

      base =
        ~s({format, 1}.\n{signature, <<"serving_default">>}.\n{inputs, [<<"x">>]}.\n{outputs, [<<"y">>]}.\n)

      cases = [
        {"", "format nil"},
        {~s({format, 2}.\n), "format 2"},
        {base <> "{task, speech}.\n", "unknown task :speech"},
        {base <> "{task, image_embedding}.\n", "no image_size, resize, crop, scale, offset"},
        {base <> "{task, text_classifier}.\n", "no labels, output"},
        {String.replace(base, "<<\"x\">>", "") <> "{task, text_embedding}.\n", "no inputs"},
        {base <> "{task, text_embedding}.\n{task, text_embedding}.\n", ":task given twice"},
        {base <> "not_a_pair.\n{task, text_embedding}.\n", "atom key"},
        {"{format, 1", "line"},
        {base <> "{task, text_classifier}.\n{labels, [a, b]}.\n{output, logits}.\n",
         "labels is [:a, :b]"},
        {base <>
           ~s({task, image_embedding}.\n{image_size, {224, 0}}.\n{resize, bicubic}.\n) <>
           ~s({crop, center}.\n{scale, [1, 1, 1]}.\n{offset, [0, 0, 0]}.\n),
         "image_size is {224, 0}"},
        {base <>
           ~s({task, image_embedding}.\n{image_size, {2, 2}}.\n{resize, lanczos}.\n) <>
           ~s({crop, center}.\n{scale, [1, 1, 1]}.\n{offset, [0, 0, 0]}.\n),
         "resize is :lanczos"},
        {base <>
           ~s({task, image_embedding}.\n{image_size, {2, 2}}.\n{resize, bicubic}.\n) <>
           ~s({crop, center}.\n{scale, [1, 1]}.\n{offset, [0, 0, 0]}.\n), "scale is [1, 1]"}
      ]

      for {text, fragment} <- cases do
        File.write!(path, text)

        assert {:error, {:invalid_metadata, ^path, detail}} = HubModel.metadata(dir),
               inspect(text)

        assert detail =~ fragment, "#{inspect(text)}: #{detail}"
      end

      File.write!(path, base <> "{task, text_embedding}.\n{sequence_length, 8}.\n")

      assert {:ok, %{task: :text_embedding, sequence_length: 8, labels: nil}} =
               HubModel.metadata(dir)
    end

    test "a directory without metadata, and none at all" do
      assert HubModel.metadata("models") == {:error, {:no_metadata, "models"}}
      assert HubModel.metadata("no/such/dir") == {:error, {:file_error, "no/such/dir", :enoent}}
    end
  end

  describe "prepare/2" do
    test "PNG photos: keras-hub's own batch", %{image: model, image_refs: refs} do
      for name <- @photos, Path.extname(name) == ".png" do
        batch = HubModel.prepare!(model, photo(name))
        assert {batch.dtype, batch.shape} == {:float32, {1, 224, 224, 3}}
        assert max_difference(floats(batch), floats(refs[name].prepared)) <= 1.0e-5, name
      end
    end

    test "a path, the file's contents and the decoded image give one batch", %{image: model} do
      path = photo("chelsea.png")
      want = floats(HubModel.prepare!(model, path))

      for example <- [File.read!(path), Image.load!(path), [path]] do
        assert floats(HubModel.prepare!(model, example)) == want
      end

      batch = HubModel.prepare!(model, [path, photo("rocket.jpg"), File.read!(path)])
      assert batch.shape == {3, 224, 224, 3}
      assert Enum.take(floats(batch), length(want)) == want
      assert Enum.take(floats(batch), -length(want)) == want
    end

    test "refusals", %{image: model, text_dir: text_dir} do
      assert_invalid(HubModel.prepare(model, []), :examples, "at least one")
      assert_invalid(HubModel.prepare(model, [123]), :examples, "image paths")

      assert HubModel.prepare(model, "no/such.png") ==
               {:error, {:file_error, "no/such.png", :enoent}}

      assert {:error, {:unknown_image_format, _}} = HubModel.prepare(model, <<0, 1, 2, 3>>)
      {:ok, text} = HubModel.metadata(text_dir)
      assert_invalid(HubModel.prepare(text, [~c"chars"]), :examples, "strings")
      assert {:ok, %Tensor{dtype: :string, shape: {2}}} = HubModel.prepare(text, ["a", "b"])
    end
  end

  describe "top_k/3" do
    @meta %HubModel{
      dir: ".",
      task: :image_classifier,
      signature: "serving_default",
      inputs: ["x"],
      outputs: ["y"],
      labels: {"a", "b", "c"},
      output: :probabilities
    }

    test "names the best classes of each row, most probable first" do
      probs = Tensor.new!([[0.2, 0.5, 0.3], [0.7, 0.1, 0.2]])

      cases = [
        {probs, 2, [[{"b", 0.5}, {"c", 0.3}], [{"a", 0.7}, {"c", 0.2}]]},
        {Tensor.new!([0.2, 0.5, 0.3]), 1, [{"b", 0.5}]},
        # k past the number of classes gives them all
        {Tensor.new!([0.2, 0.5, 0.3]), 9, [{"b", 0.5}, {"c", 0.3}, {"a", 0.2}]}
      ]

      for {output, k, want} <- cases do
        got = HubModel.top_k!(@meta, output, k)
        assert labels(got) == labels(want)
        assert_close(got, want)
      end
    end

    test "logits become probabilities" do
      logits = Tensor.new!([[1.0, 3.0, 2.0]])
      [[{"b", pb}, {"c", pc}, {"a", pa}]] = HubModel.top_k!(%{@meta | output: :logits}, logits, 3)
      [sa, sb, sc] = softmax([1.0, 3.0, 2.0])
      for {got, want} <- [{pa, sa}, {pb, sb}, {pc, sc}], do: assert_in_delta(got, want, 1.0e-6)
    end

    test "refusals" do
      assert_invalid(HubModel.top_k(@meta, Tensor.new!([[0.5, 0.5]]), 1), :output, "3 classes")

      assert_invalid(
        HubModel.top_k(@meta, Tensor.new!([[[0.2, 0.5, 0.3]]]), 1),
        :output,
        "{n, classes}"
      )

      assert_invalid(
        HubModel.top_k(@meta, Tensor.new!([0.2, 0.5, 0.3]), 0),
        :output,
        "positive k"
      )

      assert_invalid(
        HubModel.top_k(%{@meta | labels: nil, task: :image_embedding}, Tensor.new!([1.0]), 1),
        :meta,
        "classifier"
      )
    end

    defp labels(rows) when is_list(hd(rows)), do: Enum.map(rows, &labels/1)
    defp labels(row), do: Enum.map(row, &elem(&1, 0))

    defp assert_close(got, want) do
      for {g, w} <- Enum.zip(List.flatten(got), List.flatten(want)),
          do: assert_in_delta(elem(g, 1), elem(w, 1), 1.0e-6)
    end
  end

  describe "run/3 and classify/3 on an image classifier" do
    test "on keras-hub's batch the outputs are Python TensorFlow's", %{
      image: model,
      image_refs: refs
    } do
      for name <- @photos do
        %{"output_0" => logits} =
          Kelvastrom.SavedModel.run!(model.model, model.signature, %{
            hd(model.inputs) => refs[name].prepared
          })

        assert max_difference(floats(logits), refs[name].outputs["output_0"]) <= 1.0e-5, name
      end
    end

    test "the photos from their files: PNG probabilities as keras-hub's, the same top class for JPEG",
         %{image: model, image_refs: refs} do
      paths = Enum.map(@photos, &photo/1)
      %{"output_0" => logits} = HubModel.run!(model, paths)
      assert logits.shape == {4, 1000}
      rows = Enum.chunk_every(floats(logits), 1000)

      for {name, row, [{label, p} | _]} <-
            Enum.zip([@photos, rows, HubModel.classify!(model, paths, 3)]) do
        python = softmax(refs[name].outputs["output_0"])
        ours = softmax(row)
        best = python |> Enum.with_index() |> Enum.max() |> elem(1)
        assert label == elem(model.labels, best), name

        assert_in_delta p,
                        Enum.at(python, best),
                        if(Path.extname(name) == ".png", do: 1.0e-5, else: 0.1)

        if Path.extname(name) == ".png", do: assert(max_difference(ours, python) <= 1.0e-5, name)
      end
    end

    test "names what the photos show", %{image: model} do
      cases = [
        {"chelsea.png", ~w(tabby tiger_cat Egyptian_cat)},
        {"coffee.png", ~w(espresso cup coffee_mug)}
      ]

      for {name, any_of} <- cases do
        [top3] = HubModel.classify!(model, photo(name), 3)
        assert Enum.any?(top3, fn {label, _} -> label in any_of end), "#{name}: #{inspect(top3)}"
      end
    end
  end

  describe "run/3 and classify/3 on a text classifier, strings in" do
    test "the logits are Python TensorFlow's", %{text: model, text_refs: refs} do
      sentences = Enum.map(@sentences, &elem(&1, 0))
      %{"logits" => logits} = HubModel.run!(model, sentences)
      assert logits.shape == {length(sentences), 2}

      for {sentence, row} <- Enum.zip(sentences, Enum.chunk_every(floats(logits), 2)) do
        assert max_difference(row, refs[sentence].outputs["logits"]) <= 1.0e-4, sentence
      end
    end

    test "tells the sentiment of each sentence", %{text: model} do
      sentences = Enum.map(@sentences, &elem(&1, 0))

      for {{sentence, want}, [{label, p}]} <-
            Enum.zip(@sentences, HubModel.classify!(model, sentences, 1)) do
        assert label == want, "#{sentence}: #{label} #{p}"
        assert p > 0.5
      end

      # One sentence alone gives what it gives in a batch.
      [[{_, alone}]] = HubModel.classify!(model, hd(sentences), 1)
      [[{_, batched}] | _] = HubModel.classify!(model, sentences, 1)
      assert_in_delta alone, batched, 1.0e-5
    end
  end
end
