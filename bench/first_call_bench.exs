# What the first calls cost, as an application pays them: each round is a
# fresh VM (`mix run`, the default settings: no environment variable, no VM
# flag) that times loading TensorFlow's libraries (the first Kelvastrom call
# in interactive mode; a release's boot pays it in embedded mode), loading a
# model into a session, that session's first, second and later runs, and
# the first run of a second session on the same graph (what a session made
# per call, as Kelvastrom.run/4 makes, pays every time). For iris.pb and
# Keras' MobileNetV2 (frozen, and as model.export writes it), made by
# bench/first_call_models.py with the Python peers' venv.
#
#   MIX_ENV=test mix run bench/first_call_bench.exs [rounds]
#
# Not a test: timing only. Medians of the rounds, with their range.

rounds = String.to_integer(List.first(System.argv()) || "5")
out = Path.expand("bench/out/first_call")
venv = System.get_env("BENCH_VENV", Path.expand("bench/out/venv"))

unless File.exists?(Path.join(out, "mobilenet_v2.pb")) do
  {_, 0} = System.cmd("bench/python_setup.sh", [], into: IO.stream(:stdio, :line))
  {_, 0} =
    System.cmd(Path.join(venv, "bin/python"), ["bench/first_call_models.py", out], into: IO.stream(:stdio, :line))
end

# One round, in the child VM: prints one line of Erlang terms.
child = fn model ->
  """
  ms = fn t0 -> (System.monotonic_time() - t0) / 1.0e6 end
  t = System.monotonic_time()
  Code.ensure_loaded!(Kelvastrom.NIFs)
  Code.ensure_loaded!(Kelvastrom.Runtime)
  library = ms.(t)
  {kind, path, input, output, x} = #{model}
  t = System.monotonic_time()
  {run, session} =
    case kind do
      :graph ->
        graph = Kelvastrom.Graph.load!(path)
        session = Kelvastrom.Session.new!(graph)
        {fn s -> Kelvastrom.Session.run!(s, %{input => x}, [output]) end, session}
      :saved_model ->
        model = Kelvastrom.SavedModel.load!(path)
        {fn m -> Kelvastrom.SavedModel.run!(m, "serving_default", %{input => x}) end, model}
    end
  load = ms.(t)
  time = fn s -> t = System.monotonic_time(); run.(s); ms.(t) end
  first = time.(session)
  second = time.(session)
  later = Enum.map(1..20, fn _ -> time.(session) end) |> Enum.sort() |> Enum.at(10)
  other =
    case kind do
      :graph -> Kelvastrom.Session.new!(session.graph)
      :saved_model -> Kelvastrom.SavedModel.load!(path)
    end
  other_first = time.(other)
  IO.puts("round: " <> inspect({library, load, first, second, later, other_first}))
  """
end

image =
  "Kelvastrom.Tensor.from_binary!(:binary.copy(<<0.5::float-32-native>>, 224 * 224 * 3), " <>
    ":float32, {1, 224, 224, 3})"
iris = ~s|Kelvastrom.model_path("iris.pb")|
mobilenet = inspect(Path.join(out, "mobilenet_v2.pb"))
export = inspect(Path.join(out, "mobilenet_v2_export"))

models = [
  {"iris.pb (graph)", ~s|{:graph, #{iris}, "input", "output", Kelvastrom.Tensor.new!([[5.1, 3.5, 1.4, 0.2]])}|},
  {"MobileNetV2 (graph)", ~s|{:graph, #{mobilenet}, "input", "output", #{image}}|},
  {"MobileNetV2 (model.export)", ~s|{:saved_model, #{export}, "keras_tensor", nil, #{image}}|}
]

env = for var <- ~w(TF_CPP_MIN_LOG_LEVEL TF_ENABLE_ONEDNN_OPTS ELIXIR_ERL_OPTIONS), do: {var, nil}
{load, _} = System.cmd("uptime", [])
IO.puts("load: " <> String.trim(load))

columns = [
  "TensorFlow's libraries",
  "model into a session",
  "first run",
  "second run",
  "median of 20 later runs",
  "a second session's first run"
]

ms = &:erlang.float_to_binary(&1, decimals: 1)

for {name, model} <- models do
  results =
    for _ <- 1..rounds do
      {output, 0} =
        System.cmd("mix", ["run", "--no-compile", "-e", child.(model)], env: env, stderr_to_stdout: true)

      [_, terms] = Regex.run(~r/^round: (.*)$/m, output)
      {values, _} = Code.eval_string(terms)
      Tuple.to_list(values)
    end

  IO.puts("\n#{name}, #{rounds} fresh VMs (ms: median, range)")

  results
  |> Enum.zip()
  |> Enum.map(&Enum.sort(Tuple.to_list(&1)))
  |> Enum.zip(columns)
  |> Enum.each(fn {sorted, column} ->
    median = Enum.at(sorted, div(length(sorted), 2))
    IO.puts("  #{String.pad_trailing(column, 30)} #{ms.(median)}  (#{ms.(hd(sorted))}-#{ms.(List.last(sorted))})")
  end)
end
