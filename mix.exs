defmodule Mix.Tasks.Compile.KelvastromNative do
  @moduledoc """
  Builds the native library into `priv/` with CMake.

  Settings, read from the environment at build time:

    * `TENSORFLOW_ROOT` - a TensorFlow C library installation (`include/`
      and `lib/`); by default the one `scripts/setup.sh` unpacks into
      `vendor/libtensorflow`.
    * `KELVASTROM_SANITIZE=1` - build with AddressSanitizer and
      UndefinedBehaviorSanitizer.
    * `CI` - compiler warnings become errors.
  """
  use Mix.Task.Compiler

  @impl true
  def run(_args) do
    build_dir = Path.expand(Path.join(Mix.Project.build_path(), "native"))
    File.mkdir_p!(build_dir)

    flag = fn name, on -> "-D#{name}=#{if on, do: "ON", else: "OFF"}" end
    env_on = fn name -> System.get_env(name) not in [nil, "", "0", "false"] end

    options =
      [
        "-DCMAKE_BUILD_TYPE=Release",
        "-DTENSORFLOW_ROOT=" <>
          (System.get_env("TENSORFLOW_ROOT") || Path.expand("vendor/libtensorflow")),
        "-DERTS_INCLUDE_DIR=" <>
          Path.join([:code.root_dir(), "erts-#{:erlang.system_info(:version)}", "include"]),
        "-DKELVASTROM_PRIV_DIR=" <> Path.expand(Path.join(Mix.Project.app_path(), "priv")),
        flag.("KELVASTROM_TESTS", Mix.env() == :test),
        flag.("KELVASTROM_SANITIZE", env_on.("KELVASTROM_SANITIZE")),
        flag.("KELVASTROM_WERROR", env_on.("CI"))
      ]

    # Configure again only when a setting changed; CMake itself knows when
    # a source did.
    stamp = Path.join(build_dir, "kelvastrom-options")
    configured = File.read(stamp) == {:ok, Enum.join(options, "\n")}

    unless configured, do: Mix.shell().info("Building the native library with CMake")

    with :ok <- if(configured, do: :ok, else: cmake(["-S", File.cwd!(), "-B", build_dir | options])),
         _ = File.write!(stamp, Enum.join(options, "\n")),
         :ok <- cmake(["--build", build_dir, "--parallel", "#{System.schedulers_online()}"]) do
      {:ok, []}
    else
      {:error, status} ->
        File.rm(stamp)
        Mix.shell().error("the native build failed (cmake exited with #{status})")
        {:error, []}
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
      compilers: [:kelvastrom_native | Mix.compilers()],
      elixirc_paths: elixirc_paths(Mix.env()),
      start_permanent: Mix.env() == :prod,
      deps: []
    ]
  end

  def application, do: [mod: {Kelvastrom.Application, []}, extra_applications: []]

  defp elixirc_paths(:test), do: ["lib", "test/support"]
  defp elixirc_paths(_), do: ["lib"]
end
