# Real hub models: Kelvastrom.SavedModel.run under each session option and
# under the configuration Kelvastrom.Tuner chose, against Python
# TensorFlow's signature call with its defaults and the plain C floor,
# side by side in one run.
#
#   BENCH_VENV=... MIX_ENV=test mix run bench/real_models_bench.exs
#
# Models: ResNet-50 (timm/resnet50.a1_in1k) and ViT-B/16
# (google/vit-base-patch16-224) as image classifiers, BERT-base
# (google-bert/bert-base-uncased) and MiniLM
# (sentence-transformers/all-MiniLM-L6-v2) as backbones fed token ids of
# sequence 128, and DistilBERT SST-2
# (distilbert/distilbert-base-uncased-finetuned-sst-2-english) with its
# tokenizer in the graph, fed strings (padded to 512 tokens in the graph);
# each at batch 1 and 8. They are converted by keras-hub and
# exported as SavedModels into REAL_MODELS_DIR (default
# bench/out/real_models) once: the first four by bench/real_models_peer.py,
# which needs keras-hub 0.32.0, keras 3.15.1, safetensors and Pillow in the
# Python environment BENCH_VENV (default bench/out/venv) and the hub (HF_HUB_*
# variables are passed on), DistilBERT by `mix kelvastrom.export`. DistilBERT
# needs tensorflow-text's op libraries (`scripts/setup.sh text`, or
# TFTEXT_DIR), loaded into our VM and the C floor just before its rows, and
# tensorflow-text in BENCH_VENV. Images are the committed photos of
# examples/photos or PHOTOS_DIR (centre crop, bicubic 224, the model's normalisation),
# noise of a fixed seed where there are none; token ids are random, fixed.
#
# Sides, each a median of REPS calls, the sides taking turns over ROUNDS
# rounds (times are medians of the rounds; ratios are medians of the
# rounds' ratios, each side against Python's and the floor's in the same
# round); SIDES=ours,floor runs some of them (Python's always runs):
#   python     - tf.saved_model.load(dir).signatures["serving_default"](**feeds)
#   ours       - SavedModel.run with the defaults
#   jit        - SavedModel.load(dir, jit: true)
#   bf16       - SavedModel.load(dir, precision: :bfloat16)
#   jit+bf16   - both
#   tuned      - the options Kelvastrom.Tuner.tune chose at this batch
#                (float32 only, tolerance 1e-4, top-1 for the classifiers),
#                tuned in a peer node (DistilBERT, which needs its op
#                libraries, in this VM)
#   floor      - bench/native/saved_model_live.cc, the same TF_SessionRun in
#                a plain C process (its defaults), kept loaded for the row
#                as the other sides are; floor+jit with the JIT's ConfigProto
# Then Kelvastrom.Serving on ResNet-50 (its defaults, warmed up with one
# image) against the same callers each calling SavedModel.run on one shared
# session: CALLERS (64) callers, one image a call, SECONDS (5) a side, the
# sides taking turns over ROUNDS rounds; items/s.
# Precision: each side's outputs against ours with the defaults (largest
# absolute difference over every output, top-1 agreement for the
# classifiers), and ours against Python's.

defmodule RealModelsBench do
  alias Kelvastrom.{SavedModel, Tensor, Tuner}

  @out "bench/out"
  @native Path.join([Mix.Project.build_path(), "native", "bench_saved_model_live"])
  @rounds String.to_integer(System.get_env("ROUNDS", "3"))
  @batches [1, 8]

  # name => {kind, signature inputs {name, dtype, dims after the batch}}
  @models [
    resnet50: {:classifier, [{"keras_tensor", :float32, [224, 224, 3]}]},
    vit: {:classifier, [{"images", :float32, [224, 224, 3]}]},
    bert: {:backbone, [{"token_ids", :int32, [128]}, {"padding_mask", :int32, [128]}, {"segment_ids", :int32, [128]}]},
    minilm: {:backbone, [{"token_ids", :int32, [128]}, {"padding_mask", :int32, [128]}, {"segment_ids", :int32, [128]}]},
    distilbert: {:text_classifier, [{"text", :string, []}]}
  ]
  @hub %{distilbert: "hf://distilbert/distilbert-base-uncased-finetuned-sst-2-english"}
  @callers String.to_integer(System.get_env("CALLERS", "64"))
  @seconds String.to_integer(System.get_env("SECONDS", "5"))

  @options [ours: [], jit: [jit: true], bf16: [precision: :bfloat16], "jit+bf16": [jit: true, precision: :bfloat16]]
  @all_sides ~w(ours jit bf16 jit+bf16 tuned floor floor+jit)a
  @sides System.get_env("SIDES", Enum.join(@all_sides, ",")) |> String.split(",") |> Enum.map(&String.to_atom/1)
  @jit_config "52061a0428023801"

  def run do
    File.exists?(@native) || raise "#{@native} is missing: run MIX_ENV=test mix compile"
    models_dir = System.get_env("REAL_MODELS_DIR", Path.join(@out, "real_models"))
    inputs_dir = Path.join(models_dir, "inputs")
    File.mkdir_p!(inputs_dir)
    File.mkdir_p!(@out)
    python = Path.expand(Path.join(System.get_env("BENCH_VENV") || "bench/out/venv", "bin/python"))
    only = System.get_env("MODELS", "resnet50,vit,bert,minilm,distilbert") |> String.split(",") |> Enum.map(&String.to_atom/1)

    for {name, _} <- @models, name in only, not File.exists?(Path.join([models_dir, "#{name}", "saved_model.pb"])) do
      IO.puts("exporting #{name} (once)")
      dir = Path.join(models_dir, "#{name}")

      {out, 0} =
        if @hub[name],
          do: System.cmd("mix", ["kelvastrom.export", @hub[name], dir], stderr_to_stdout: true, env: hub_env()),
          else: System.cmd(python, ["bench/real_models_peer.py", "export", "#{name}", dir], stderr_to_stdout: true, env: hub_env())

      IO.write(out |> String.split("\n") |> Enum.take(-3) |> Enum.join("\n"))
    end

    {photos, 0} = System.cmd(python, ["bench/real_models_peer.py", "inputs", inputs_dir, System.get_env("PHOTOS_DIR", "examples/photos")])
    uptime0 = uptime()
    port = Port.open({:spawn_executable, python}, [:binary, {:line, 65_536}, args: ["bench/real_models_peer.py", "serve"]])

    results =
      for {name, {kind, specs}} <- @models, name in only, batch <- @batches do
        IO.puts("== #{name} batch #{batch}")
        bench(port, Path.join(models_dir, "#{name}"), name, kind, specs, batch, inputs_dir)
      end

    send(port, {self(), {:command, "quit\n"}})
    serving = if :resnet50 in only and System.get_env("SERVING") != "0", do: serving(Path.join(models_dir, "resnet50"), inputs_dir)
    report(results, serving, String.trim(photos), uptime0)
  end

  defp hub_env, do: for({k, v} <- System.get_env(), String.starts_with?(k, "HF_"), do: {k, v})

  defp bench(port, dir, name, kind, specs, batch, inputs_dir) do
    files = for {input, dtype, dims} <- specs, do: {input, dtype, [batch | dims], input_file(inputs_dir, name, input, batch)}
    feeds = Map.new(files, fn {input, dtype, dims, path} -> {input, feed(dtype, dims, path)} end)
    classifier? = kind in [:classifier, :text_classifier]
    op_libraries = if kind == :text_classifier, do: op_libraries(), else: []
    reps = if batch == 1, do: 20, else: 8

    # Tuned on the same inputs, float32 only, as a user would, in a peer
    # node: the candidates' small intra-op pools can slow later sessions of
    # the model in the VM they ran in (docs/operations.md). A text model's
    # op libraries are loaded here only, so it is tuned here.
    tuned = if :tuned in @sides, do: tune(dir, feeds, classifier?, op_libraries != [])
    tuned && IO.puts("tuned: #{inspect(tuned.options)}")
    options = for {side, opts} <- @options, side in @sides, do: {side, opts}
    options = if tuned, do: options ++ [tuned: tuned.options], else: options
    sessions = Enum.map(options, fn {side, opts} -> {side, SavedModel.load!(dir, opts)} end)

    peer_feeds = Enum.map_join(files, " ", fn {input, dtype, dims, path} -> "#{input}=#{dtype}=#{Enum.join(dims, ",")}=#{Path.expand(path)}" end)
    "ok" = ask(port, "load #{name}#{batch} #{Path.expand(dir)} #{peer_feeds}")

    signature = SavedModel.signatures(hd(sessions) |> elem(1))["serving_default"]
    output_names = signature.outputs |> Enum.sort() |> Enum.map(&elem(&1, 0))
    floor_args = floor_args(signature, files, output_names)

    floors = for {side, config} <- [floor: "-", "floor+jit": @jit_config], side in @sides, do: {side, floor_start(dir, config, floor_args, op_libraries)}

    sides =
      Enum.map(sessions, fn {side, model} -> {side, fn -> ours_us(model, feeds, reps) end} end) ++
        [python: fn -> ask_us(port, "time #{name}#{batch} #{reps}") end] ++
        Enum.map(floors, fn {side, floor} -> {side, fn -> floor_us(floor, reps) end} end)

    rounds =
      for round <- 1..@rounds do
        {later, earlier} = Enum.split(sides, rem(round - 1, length(sides)))
        Map.new(earlier ++ later, fn {side, time} -> {side, time.()} end)
      end

    for {_, floor} <- floors, do: Port.close(floor)
    times = Map.new(Keyword.keys(sides), fn side -> {side, median(Enum.map(rounds, & &1[side]))} end)
    # Each side against Python and the floor within a round, where the
    # machine was the same for both; the figure is the median of those.
    ratios =
      for side <- Keyword.keys(sides), base <- [:python, :floor], Map.has_key?(hd(rounds), base), into: %{} do
        {{side, base}, median(Enum.map(rounds, &(&1[side] / &1[base])))}
      end
    reference = outputs(elem(hd(sessions), 1), feeds, output_names)

    precision =
      for {side, model} <- sessions, into: %{} do
        got = outputs(model, feeds, output_names)
        {side, {Tuner.max_abs_diff(reference, got), if(classifier?, do: Tuner.top1_agreement(reference, got))}}
      end

    python_out = Path.join(@out, "real_models_python_#{name}_#{batch}.bin")
    first = hd(output_names)
    "ok" = ask(port, "save #{name}#{batch} #{first} #{Path.expand(python_out)}")
    ours_first = Enum.at(reference, 0)
    python_tensor = Tensor.from_binary!(File.read!(python_out), :float32, ours_first.shape)
    vs_python = Tuner.max_abs_diff([ours_first], [python_tensor])

    "ok" = ask(port, "drop #{name}#{batch}")
    for {_, model} <- sessions, do: SavedModel.close(model)
    :erlang.garbage_collect()

    %{model: name, batch: batch, times: times, ratios: ratios, rounds: rounds, precision: precision, vs_python: vs_python, tuned: tuned}
  end

  defp tune(dir, feeds, classifier?, here?) do
    args = [Path.expand(dir), feeds, [tolerance: 1.0e-4, top1: classifier?, runs: 3]]

    if here? do
      apply(Tuner, :tune!, args)
    else
      {:ok, {:ok, tuned}} = Kelvastrom.Isolated.apply(Tuner, :tune, args)
      tuned
    end
  end

  defp feed(:string, dims, path),
    do: Tensor.new!(File.read!(path) |> String.split("\n") |> Enum.take(Enum.product(dims)), type: :string)

  defp feed(dtype, dims, path), do: Tensor.from_binary!(File.read!(path), dtype, List.to_tuple(dims))

  # tensorflow-text's op libraries, loaded into this VM once (loading again
  # is a no-op) and named to the C floor.
  defp op_libraries do
    libs = Path.wildcard(Path.join(System.get_env("TFTEXT_DIR", "vendor/tensorflow-text"), "*.so"))
    libs != [] || raise "no tensorflow-text op libraries: run scripts/setup.sh text"
    for lib <- libs, do: {:ok, _} = Kelvastrom.load_op_library(lib)
    Enum.map(libs, &Path.expand/1)
  end

  defp input_file(dir, name, input, batch) do
    case input do
      i when i in ["keras_tensor", "images"] -> Path.join(dir, "#{name}_b#{batch}.bin")
      "text" -> Path.join(dir, "sentences_b#{batch}.txt")
      text -> Path.join(dir, "#{text}_b#{batch}.bin")
    end
  end

  defp outputs(model, feeds, names) do
    out = SavedModel.run!(model, "serving_default", feeds)
    Enum.map(names, &out[&1])
  end

  defp ours_us(model, feeds, reps) do
    {:ok, _} = SavedModel.run(model, "serving_default", feeds)
    times = for _ <- 1..reps, do: elem(:timer.tc(fn -> {:ok, _} = SavedModel.run(model, "serving_default", feeds) end), 0)
    median(times)
  end

  @dtype_numbers %{float32: 1, int32: 3, string: 7}

  defp floor_args(signature, files, output_names) do
    feeds =
      for {input, dtype, dims, path} <- files,
          do: "#{signature.inputs[input].name}=#{@dtype_numbers[dtype]}=#{Enum.join(dims, ",")}=#{path}"

    feeds ++ ["--"] ++ Enum.map(output_names, &signature.outputs[&1].name)
  end

  # The floor stays loaded for the row, as Python's peer and our sessions
  # do, and times REPS runs on each request.
  defp floor_start(dir, config, args, op_libraries) do
    out = Path.join(@out, "real_models_floor.bin")
    env = [{~c"TF_CPP_MIN_LOG_LEVEL", ~c"2"}, {~c"OP_LIBRARIES", String.to_charlist(Enum.join(op_libraries, ":"))}]
    floor = Port.open({:spawn_executable, @native}, [:binary, {:line, 256}, args: [dir, config, "0", out | args], env: env])

    # Loaded before any side is timed: its load would take cores from them.
    floor_ready(floor)
  end

  defp floor_ready(floor) do
    receive do
      {^floor, {:data, {:eol, "ready"}}} -> floor
      {^floor, {:data, {:eol, "first_ns" <> _}}} -> floor_ready(floor)
    after
      600_000 -> raise "the C floor did not load"
    end
  end

  defp floor_us(floor, reps) do
    send(floor, {self(), {:command, "#{reps}\n"}})
    floor_answer(floor)
  end

  defp floor_answer(floor) do
    receive do
      {^floor, {:data, {:eol, "run_ns " <> ns}}} -> String.to_integer(ns) / 1000
    after
      600_000 -> raise "the C floor did not answer"
    end
  end

  # The serving with its defaults against per-call runs on one session, the
  # same callers, one image each; items/s.
  defp serving(dir, inputs_dir) do
    IO.puts("== serving, resnet50, #{@callers} callers")
    one = feed(:float32, [1, 224, 224, 3], Path.join(inputs_dir, "resnet50_b1.bin"))
    feeds = %{"keras_tensor" => one}
    model = SavedModel.load!(dir)
    {:ok, sup} = Supervisor.start_link([{Kelvastrom.Serving, name: RealModelsServing, model: {:saved_model, dir, signature: "serving_default"}, warm_up: feeds}], strategy: :one_for_one)
    sides = [per_call: fn -> SavedModel.run(model, "serving_default", feeds) end, serving: fn -> Kelvastrom.Serving.run(RealModelsServing, feeds, 60_000) end]

    rounds =
      for round <- 1..@rounds do
        {later, earlier} = Enum.split(sides, rem(round - 1, length(sides)))
        Map.new(earlier ++ later, fn {side, call} -> {side, callers_rate(call)} end)
      end

    {:ok, stats} = Kelvastrom.Serving.stats(RealModelsServing)
    Supervisor.stop(sup)
    SavedModel.close(model)
    ratios = Enum.map(rounds, &(&1.serving / &1.per_call))
    %{per_call: median(Enum.map(rounds, & &1.per_call)), serving: median(Enum.map(rounds, & &1.serving)), ratio: median(ratios), rounds: rounds, mean_batch: stats.mean_batch_size}
  end

  defp callers_rate(call) do
    {:ok, _} = call.()
    deadline = System.monotonic_time(:millisecond) + @seconds * 1000
    start = System.monotonic_time(:microsecond)
    loop = fn loop, n -> if System.monotonic_time(:millisecond) >= deadline, do: n, else: ({:ok, _} = call.(); loop.(loop, n + 1)) end
    tasks = for _ <- 1..@callers, do: Task.async(fn -> loop.(loop, 0) end)
    items = tasks |> Task.await_many(:infinity) |> Enum.sum()
    items / ((System.monotonic_time(:microsecond) - start) / 1.0e6)
  end

  defp ask(port, line) do
    send(port, {self(), {:command, line <> "\n"}})

    receive do
      {^port, {:data, {:eol, "ok" <> rest}}} -> String.trim("ok" <> rest)
      {^port, {:data, {:eol, other}}} -> raise "peer: #{other}"
    after
      600_000 -> raise "peer: no answer to #{line}"
    end
  end

  defp ask_us(port, line) do
    "ok " <> us = ask(port, line)
    String.to_float(us)
  end

  defp median(values) do
    sorted = Enum.sort(values)
    Enum.at(sorted, div(length(sorted), 2)) * 1.0
  end

  defp uptime, do: String.trim(to_string(:os.cmd(~c"uptime")))

  defp report(results, serving, photos, uptime0) do

    lines =
      [
        "# Real models: ours per option and tuned, Python's signature call, the C floor",
        "",
        "`MIX_ENV=test mix run bench/real_models_bench.exs`; #{@rounds} rounds, medians; images: #{photos}.",
        "Times in ms per call (medians of the rounds); `/py` is a side over Python's (below 1: faster), `/floor` over the C floor's: medians of the rounds' ratios.",
        "Precision: largest absolute difference from ours with the defaults (top-1 agreement for classifiers).",
        "(`uptime` before: #{uptime0}; after: #{uptime()})",
        ""
      ] ++
        Enum.flat_map(results, fn r ->
          tuned = if r.tuned, do: "tuned: #{inspect(r.tuned.options)}; ", else: ""

          [
            "## #{r.model}, batch #{r.batch} (#{tuned}ours vs Python's outputs: #{fmt_diff(r.vs_python)})",
            "",
            "| side | ms | /py | /floor | max abs diff | top-1 |",
            "|---|---|---|---|---|---|"
          ] ++
            for side <- [:python | Enum.filter(@all_sides, &Map.has_key?(r.times, &1))] do
              {diff, top1} = r.precision[side] || {nil, nil}
              top1 = if top1, do: :erlang.float_to_binary(top1, decimals: 2), else: ""
              "| #{side} | #{ms(r.times[side])} | #{ratio(r.ratios[{side, :python}])} | #{ratio(r.ratios[{side, :floor}])} | #{fmt_diff(diff)} | #{top1} |"
            end ++
            ["", "rounds: " <> Enum.map_join(r.rounds, "; ", fn round -> Enum.map_join(round, " ", fn {side, us} -> "#{side} #{ms(us)}" end) end)] ++
            if(r.tuned, do: ["", "tuner's table: " <> Enum.map_join(r.tuned.table, "; ", &tuner_row/1)], else: []) ++ [""]
        end)

    lines =
      lines ++
        if serving do
          [
            "## Serving, ResNet-50, #{@callers} callers, one image a call, #{@seconds} s a side",
            "",
            "| side | items/s |",
            "|---|---|",
            "| per-call SavedModel.run, one shared session | #{round1(serving.per_call)} |",
            "| Kelvastrom.Serving, defaults (mean batch #{round1(serving.mean_batch)}) | #{round1(serving.serving)} |",
            "",
            "serving / per-call: #{:erlang.float_to_binary(serving.ratio, decimals: 2)} (median of the rounds' ratios; rounds: " <>
              Enum.map_join(serving.rounds, ", ", &"#{round1(&1.serving)} / #{round1(&1.per_call)}") <> ")",
            ""
          ]
        else
          []
        end

    text = Enum.join(lines, "\n")
    File.write!(Path.join(@out, "real_models_bench.md"), text)
    IO.puts(text)
  end

  defp tuner_row(row) do
    us = if row.us_per_call, do: ms(row.us_per_call), else: "-"
    "#{inspect(row.options)} #{us} ms#{if row.error, do: " (#{inspect(row.error)})", else: ""}#{if row.accepted, do: "", else: " (refused)"}"
  end

  defp round1(x), do: :erlang.float_to_binary(x * 1.0, decimals: 1)
  defp ms(us), do: :erlang.float_to_binary(us / 1000, decimals: 2)
  defp ratio(nil), do: ""
  defp ratio(r), do: :erlang.float_to_binary(r, decimals: 2)
  defp fmt_diff(nil), do: ""
  defp fmt_diff(:infinity), do: "inf"
  defp fmt_diff(d) when d == 0, do: "0"
  defp fmt_diff(d), do: :erlang.float_to_binary(d * 1.0, [{:scientific, 1}])
end

RealModelsBench.run()
