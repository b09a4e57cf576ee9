defmodule Mix.Tasks.Compile.KelvastromNative do
  @moduledoc """
  Builds the native libraries with CMake into the application's `priv/`,
  next to TensorFlow's two libraries (`priv/lib`, hard links, or symbolic
  links across file systems) and the bundled models (`priv/models`), so
  that a release carries everything it loads.

  Build settings, each with its application key and environment variable:

    * `:tensorflow_root`, `TENSORFLOW_ROOT` - a TensorFlow C library
      installation (`include/` and `lib/`); by default the one
      `scripts/setup.sh` unpacks into `vendor/libtensorflow`.
    * `:sanitize`, `KELVASTROM_SANITIZE=1` - AddressSanitizer and
      UndefinedBehaviorSanitizer.
    * `:warnings_as_errors`, `CI` - compiler warnings become errors.
    * `:strip_tensorflow`, `KELVASTROM_STRIP_TENSORFLOW` - on by default:
      `priv/lib` holds TensorFlow's libraries stripped of their symbol
      tables, which running them does not need (releases are about 200 MB
      smaller); `false` (or `0`) keeps them as they are, for debugging
      TensorFlow itself.

  A setting comes from the application config when set there
  (`config :kelvastrom, tensorflow_root: "/opt/libtensorflow"`), otherwise
  from its environment variable when a compile sets it. The build remembers
  either (`native/kelvastrom-settings` in the build path), so a later
  compile without the variable builds the same library; a compile that
  changes a setting says so. `mix clean` keeps the settings; removing the
  build path forgets them.
  """
  use Mix.Task.Compiler

  @settings [
    tensorflow_root: {"TENSORFLOW_ROOT", :path},
    sanitize: {"KELVASTROM_SANITIZE", :flag},
    warnings_as_errors: {"CI", :flag},
    strip_tensorflow: {"KELVASTROM_STRIP_TENSORFLOW", :flag}
  ]

  @impl true
  def run(_args) do
    build_dir = build_dir()
    priv_dir = Path.expand(Path.join(Mix.Project.app_path(), "priv"))
    forget_moved_build(build_dir)
    File.mkdir_p!(build_dir)
    # `mix clean` removes priv but not the CMake build, which then would
    # link into a folder that is gone.
    File.mkdir_p!(priv_dir)

    settings = settings(build_dir)
    flag = fn name, on -> "-D#{name}=#{if on, do: "ON", else: "OFF"}" end

    options = [
      "-DCMAKE_BUILD_TYPE=Release",
      "-DTENSORFLOW_ROOT=" <> (settings[:tensorflow_root] || Path.expand("vendor/libtensorflow")),
      "-DERTS_INCLUDE_DIR=" <>
        Path.join([:code.root_dir(), "erts-#{:erlang.system_info(:version)}", "include"]),
      "-DKELVASTROM_PRIV_DIR=" <> priv_dir,
      flag.("KELVASTROM_TESTS", Mix.env() == :test),
      flag.("KELVASTROM_SANITIZE", settings[:sanitize]),
      flag.("KELVASTROM_WERROR", settings[:warnings_as_errors]),
      flag.("KELVASTROM_STRIP_TENSORFLOW", settings[:strip_tensorflow] != false)
    ]

    # Configure again only when a setting changed; CMake itself knows when
    # a source did.
    stamp = Path.join(build_dir, "kelvastrom-options")
    configured = File.read(stamp) == {:ok, Enum.join(options, "\n")}

    unless configured, do: Mix.shell().info("Building the native library with CMake")

    with :ok <- if(configured, do: :ok, else: cmake(["-S", File.cwd!(), "-B", build_dir | options])),
         _ = File.write!(stamp, Enum.join(options, "\n")),
         :ok <- cmake(["--build", build_dir, "--parallel", "#{System.schedulers_online()}"]) do
      copy_models(Path.join(priv_dir, "models"))
      {:ok, []}
    else
      {:error, status} ->
        File.rm(stamp)
        Mix.shell().error("the native build failed (cmake exited with #{status})")
        {:error, []}
    end
  end

  # `mix clean` cleans the native build too, keeping its settings.
  @impl true
  def clean do
    build_dir = build_dir()
    if File.exists?(Path.join(build_dir, "CMakeCache.txt")), do: cmake(["--build", build_dir, "--target", "clean"])
    :ok
  end

  defp build_dir, do: Path.expand(Path.join(Mix.Project.build_path(), "native"))

  # CMake refuses a build folder that was made for another path, as after
  # the project was moved: start that build afresh, keeping its settings.
  defp forget_moved_build(build_dir) do
    with {:ok, cache} <- File.read(Path.join(build_dir, "CMakeCache.txt")),
         [_, made_in] <- Regex.run(~r/^CMAKE_CACHEFILE_DIR:INTERNAL=(.*)$/m, cache),
         true <- made_in != build_dir do
      [_, source] = Regex.run(~r/^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$/m, cache)
      Mix.shell().info("The project moved from #{source}: rebuilding the native library")

      for entry <- File.ls!(build_dir), entry != "kelvastrom-settings" do
        File.rm_rf!(Path.join(build_dir, entry))
      end
    end
  end

  # Config, else the environment of this compile, else what the build
  # remembered; only what was given is remembered, so defaults such as
  # vendor/ follow the project when it moves.
  defp settings(build_dir) do
    file = Path.join(build_dir, "kelvastrom-settings")
    remembered = read_settings(file)

    settings =
      for {key, {var, kind}} <- @settings, into: %{} do
        given =
          case {Application.get_env(:kelvastrom, key), System.get_env(var)} do
            {nil, nil} -> nil
            {nil, value} -> parse(kind, value)
            {value, _} when kind == :path -> Path.expand(value)
            {value, _} -> value == true
          end

        value = if given == nil, do: remembered[key], else: given

        if Map.has_key?(remembered, key) and value != remembered[key] do
          Mix.shell().info("kelvastrom: #{key} changed from #{inspect(remembered[key])} to #{inspect(value)}")
        end

        {key, value}
      end

    given = for {key, value} <- settings, value != nil, into: %{}, do: {key, value}
    if given != remembered, do: File.write!(file, write_settings(given))
    settings
  end

  defp parse(:path, value), do: Path.expand(value)
  defp parse(:flag, value), do: value not in ["", "0", "false"]

  # One `key=value` line per setting, the values as Elixir terms.
  defp read_settings(file) do
    case File.read(file) do
      {:ok, text} ->
        known = Map.new(@settings, fn {key, _} -> {Atom.to_string(key), key} end)

        for line <- String.split(text, "\n", trim: true),
            [name, value] <- [String.split(line, "=", parts: 2)],
            Map.has_key?(known, name),
            into: %{},
            do: {known[name], Code.string_to_quoted!(value)}

      {:error, _} ->
        %{}
    end
  end

  defp write_settings(settings) do
    for {key, value} <- Enum.sort(settings), into: "", do: "#{key}=#{inspect(value)}\n"
  end

  # The bundled models (not the scripts that made them) go to priv/models,
  # where `Kelvastrom.model_path/1` finds them, in a release too. They are
  # small: copied at every compile.
  defp copy_models(target) do
    for source <- Path.wildcard("models/**/*"),
        File.regular?(source),
        Path.extname(source) not in [".py", ".md"] do
      dest = Path.join(target, Path.relative_to(source, "models"))
      File.mkdir_p!(Path.dirname(dest))
      File.cp!(source, dest)
    end
  end

  # CMake's output is shown only when it fails.
  defp cmake(args) do
    case System.cmd("cmake", args, stderr_to_stdout: true) do
      {_, 0} ->
        :ok

      {output, status} ->
        IO.write(output)
        {:error, status}
    end
  end
end

defmodule Kelvastrom.MixProject do
  use Mix.Project

  def project do
    [
      app: :kelvastrom,
      version: "0.1.0",
      elixir: "~> 1.14",
      description:
        "Runs pre-trained TensorFlow models in the BEAM: graphs and SavedModels in " <>
          "persistent sessions, tensors of every type, images, TensorFlow's ops and a " <>
          "batching serving layer, through a C++ NIF library on TensorFlow's C API.",
      package: package(),
      compilers: [:kelvastrom_native | Mix.compilers()],
      elixirc_paths: elixirc_paths(Mix.env()),
      start_permanent: Mix.env() == :prod,
      deps: []
    ]
  end

  def application, do: [mod: {Kelvastrom.Application, []}, extra_applications: []]

  # What a build from the package needs: the Mix project with its native
  # compiler step, the C++ sources, CMake's files, the set-up script that
  # installs TensorFlow and the bundled models; and the documentation. The
  # tests, benchmarks, fuzz targets and examples stay in the repository.
  defp package do
    [
      licenses: ["Apache-2.0"],
      links: %{"TensorFlow C API" => "https://www.tensorflow.org/install/lang_c"},
      files:
        ~w(mix.exs lib c_src CMakeLists.txt cmake scripts models README.md LICENSE CHANGELOG.md docs)
    ]
  end

  defp elixirc_paths(:test), do: ["lib", "test/support"]
  defp elixirc_paths(_), do: ["lib"]
end
