defmodule Kelvastrom.BuildTest do
  # The library as users build and ship it: TensorFlow's log kept quiet,
  # the package's files built, and rebuilt (after `mix clean`, after a move), and
  # a release of a small dependent application started with the build
  # trees out of sight. Each child VM gets an environment without the
  # settings of this test run (sanitizer, build path, TensorFlow location).
  use ExUnit.Case, async: false

  @child_env for var <- ~w(TENSORFLOW_ROOT TF_CPP_MIN_LOG_LEVEL MIX_ENV MIX_BUILD_PATH
                           KELVASTROM_SANITIZE KELVASTROM_STRIP_TENSORFLOW LD_PRELOAD
                           ELIXIR_ERL_OPTIONS TF_ENABLE_ONEDNN_OPTS),
                 do: {var, nil}

  # A line of TensorFlow's log, or the line its logging library prints
  # before the first one.
  @log_line ~r/^([IWEF]\d{4} [\d:. ]+\d+ [\w.]+:\d+\]|WARNING: All log messages before absl)/m

  # Runs both bundled models (on the image CHECK_IMAGE names) and names the TensorFlow libraries the VM
  # mapped, one per line.
  @check_script """
  digits = Kelvastrom.Graph.load!(Kelvastrom.model_path("digits.pb"))
  image = Kelvastrom.Image.load!(System.fetch_env!("CHECK_IMAGE"))
  [probabilities] = Kelvastrom.run!(digits, image, "input", "output")
  digit = Enum.find_index(probabilities, &(&1 == Enum.max(probabilities)))
  iris = Kelvastrom.Graph.load!(Kelvastrom.model_path("iris.pb"))
  [[setosa | _]] = Kelvastrom.run!(iris, [[5.1, 3.5, 1.4, 0.2]], "input", "output")
  IO.puts("result: digit \#{digit}, setosa \#{Float.round(setosa, 2)}")

  for line <- String.split(File.read!("/proc/self/maps"), "\\n"),
      [path] <- [Regex.run(~r{/\\S*libtensorflow\\S*$}, line)],
      uniq: true do
    path
  end
  |> Enum.each(&IO.puts("loaded: " <> &1))
  """

  @image Path.expand("examples/images/digit_3_idx1086.jpg")

  defp mix(dir, args, env \\ []) do
    env = @child_env ++ [{"MIX_ENV", "prod"}, {"CHECK_IMAGE", @image} | env]
    System.cmd("mix", args, cd: dir, env: env, stderr_to_stdout: true)
  end

  defp assert_ok({output, status}) do
    assert status == 0, output
    output
  end

  # A build that only builds: no error, warning or on_load report (such as
  # an on_load function calling a module not compiled yet), no TensorFlow
  # line from the native modules loading in the compiler.
  defp assert_quiet(output) do
    refute output =~ ~r/\[(error|warning)\]|warning:|on_load|UndefinedFunctionError/, output
    refute Regex.match?(@log_line, output), output
    output
  end

  # The checks of @check_script's output: both models ran, and TensorFlow
  # was loaded from under `tf_dir` only.
  defp assert_checked(output, tf_dir) do
    assert output =~ "result: digit 3, setosa 1.0", output
    loaded = for [_, path] <- Regex.scan(~r/^loaded: (.*)$/m, output), do: path
    assert Enum.map(loaded, &Path.basename/1) |> Enum.sort() ==
             ["libtensorflow_cc.so.2", "libtensorflow_framework.so.2"],
           output

    for path <- loaded, do: assert(String.starts_with?(path, tf_dir <> "/"), output)
  end

  # The TensorFlow installation this build links against.
  defp tensorflow_root do
    cache = File.read!(Path.join([Mix.Project.build_path(), "native", "CMakeCache.txt"]))
    [_, root] = Regex.run(~r/^TENSORFLOW_ROOT:PATH=(.*)$/m, cache)
    root
  end

  # TensorFlow's libraries in a priv/lib, each with the installation's file
  # it was made from.
  defp tensorflow_libraries(lib_dir) do
    for name <- ["libtensorflow_cc.so.2", "libtensorflow_framework.so.2"] do
      {Path.join(lib_dir, name), Path.join([tensorflow_root(), "lib", name])}
    end
  end

  # Whether an ELF file has a symbol table (.symtab), which running it does
  # not need.
  defp symbol_table?(path) do
    {sections, 0} = System.cmd("readelf", ["-S", "-W", path])
    sections =~ ~r/\.symtab\s/
  end

  defp same_file?(a, b) do
    {a, b} = {File.stat!(a), File.stat!(b)}
    {a.major_device, a.minor_device, a.inode} == {b.major_device, b.minor_device, b.inode}
  end

  defp real_path(path) do
    {real, 0} = System.cmd("readlink", ["-f", path])
    String.trim(real)
  end

  # The package's files (exactly what its `files:` name, as Hex expands
  # them: folders whole, dotfiles too) copied into a clean folder, built
  # once per test run with TensorFlow named and oneDNN's kernels on (then
  # TensorFlow logs the most while it loads), and run. The package case
  # checks what the build and the run printed; the copy case carries on
  # with the same tree (mix clean, a move), so that one build serves both.
  defp package_build do
    with nil <- :persistent_term.get({__MODULE__, :package}, nil) do
      dir = Path.expand("tmp/#{inspect(__MODULE__)}/package")
      File.rm_rf!(dir)

      files =
        for entry <- Mix.Project.config()[:package][:files],
            path <- Path.wildcard(entry, match_dot: true),
            file <- if(File.dir?(path), do: Path.wildcard(Path.join(path, "**"), match_dot: true), else: [path]),
            File.regular?(file),
            do: file

      for file <- files do
        File.mkdir_p!(Path.join(dir, Path.dirname(file)))
        File.cp!(file, Path.join(dir, file))
      end

      compile = mix(dir, ["compile"], [{"TENSORFLOW_ROOT", tensorflow_root()}, {"TF_ENABLE_ONEDNN_OPTS", "1"}])
      run = if elem(compile, 1) == 0, do: mix(dir, ["run", "-e", @check_script]), else: compile
      build = %{dir: dir, files: files, compile: compile, run: run}
      :persistent_term.put({__MODULE__, :package}, build)
      build
    end
  end

  describe "TensorFlow's log" do
    # In the test build of this project, one VM per case, with oneDNN's
    # kernels off and on (with them on, TensorFlow logs a line while its
    # library loads, before it has read its level).
    @cases [
      {"is quiet when no level is set", [], "", false},
      {"is quiet at the level that hides warnings", [{"TF_CPP_MIN_LOG_LEVEL", "1"}], "", false},
      {"is quiet at the level that hides errors", [{"TF_CPP_MIN_LOG_LEVEL", "3"}], "", false},
      {"shows the level set in the shell", [{"TF_CPP_MIN_LOG_LEVEL", "0"}], "", true},
      {"shows the level set in the VM before the first call", [],
       ~s|System.put_env("TF_CPP_MIN_LOG_LEVEL", "0")\n|, true}
    ]

    for {name, env, prelude, logs?} <- @cases, onednn <- ["0", "1"] do
      test "#{name}, oneDNN #{onednn}" do
        {output, status} =
          System.cmd("mix", ["run", "--no-compile", "-e", unquote(prelude) <> @check_script],
            env:
              @child_env ++
                [{"MIX_ENV", "test"}, {"CHECK_IMAGE", @image}, {"TF_ENABLE_ONEDNN_OPTS", unquote(onednn)} | unquote(env)],
            stderr_to_stdout: true
          )

        assert status == 0, output
        assert output =~ "result: digit 3", output
        assert Regex.match?(@log_line, output) == unquote(logs?), output
      end
    end
  end

  describe "a copy of the project" do
    @describetag :build
    @describetag :tmp_dir
    @describetag timeout: 600_000

    test "builds with a remembered TensorFlow, after mix clean and after a move", %{tmp_dir: tmp} do
      # The first compile names TensorFlow; no later one needs to.
      %{dir: first, compile: compile, run: run} = package_build()
      tf = tensorflow_root()
      assert_quiet(assert_ok(compile))
      priv = Path.join(first, "_build/prod/lib/kelvastrom/priv")
      assert_checked(assert_ok(run), priv)
      assert File.read!(Path.join(first, "_build/prod/native/kelvastrom-settings")) =~ tf

      assert_ok(mix(first, ["clean"]))
      refute File.exists?(priv)
      assert_quiet(assert_ok(mix(first, ["compile"])))
      assert_checked(assert_ok(mix(first, ["run", "-e", @check_script])), priv)

      moved = Path.join(tmp, "moved")
      File.rename!(first, moved)
      output = assert_quiet(assert_ok(mix(moved, ["compile"])))
      assert output =~ "The project moved from #{first}"
      output = assert_ok(mix(moved, ["run", "-e", @check_script]))
      refute Regex.match?(@log_line, output), output
      priv = Path.join(moved, "_build/prod/lib/kelvastrom/priv")
      assert_checked(output, priv)

      # TensorFlow's libraries stripped; kept as they are on request, which
      # the build then remembers.
      for {copy, _} <- tensorflow_libraries(Path.join(priv, "lib")), do: refute(symbol_table?(copy), copy)

      assert_ok(mix(moved, ["compile"], [{"KELVASTROM_STRIP_TENSORFLOW", "0"}]))
      assert File.read!(Path.join(moved, "_build/prod/native/kelvastrom-settings")) =~ "strip_tensorflow=false"
      assert_ok(mix(moved, ["compile"]))
      for {copy, source} <- tensorflow_libraries(Path.join(priv, "lib")), do: assert(same_file?(copy, source), copy)
      assert_checked(assert_ok(mix(moved, ["run", "-e", @check_script])), priv)
    end
  end

  describe "scripts/setup.sh" do
    @describetag :build
    @describetag :tmp_dir

    # The script alone, in a folder whose build remembers `remembered` as
    # TensorFlow's location (as a compile given TENSORFLOW_ROOT writes it):
    # it must not fetch the wheel for a build that does not use it.
    test "honours the TensorFlow installation the build remembers", %{tmp_dir: tmp} do
      tf = tensorflow_root()

      for {remembered, env, status, said} <- [
            {tf, [], 0, "using the TensorFlow installation at #{tf}"},
            {tf, [{"MIX_BUILD_PATH", "_build/elsewhere"}], 0, "using the TensorFlow installation at #{tf}"},
            {"/nonexistent/tf", [], 1, "the build remembers"},
            {"/nonexistent/tf", [{"TENSORFLOW_ROOT", tf}], 0, "using the TensorFlow installation at #{tf}"}
          ] do
        dir = Path.join(tmp, "project-#{System.unique_integer([:positive])}")
        File.mkdir_p!(dir)
        File.cp_r!("scripts", Path.join(dir, "scripts"))
        build = List.keyfind(env, "MIX_BUILD_PATH", 0, {nil, "_build/test"}) |> elem(1)
        File.mkdir_p!(Path.join([dir, build, "native"]))
        File.write!(Path.join([dir, build, "native", "kelvastrom-settings"]), "tensorflow_root=#{inspect(remembered)}\n")

        env = @child_env ++ [{"MIX_ENV", "test"} | env]
        {output, code} = System.cmd(Path.join(dir, "scripts/setup.sh"), [], cd: dir, env: env, stderr_to_stdout: true)
        assert {code, output =~ said} == {status, true}, output
        refute File.exists?(Path.join(dir, "vendor")), output
      end
    end
  end

  describe "the package" do
    @describetag :build
    @describetag timeout: 600_000

    test "its files build the library, which runs both models" do
      %{dir: dir, files: files, compile: compile, run: run} = package_build()
      assert "CMakeLists.txt" in files and "LICENSE" in files and "CHANGELOG.md" in files
      assert_quiet(assert_ok(compile))
      assert_checked(assert_ok(run), Path.join(dir, "_build/prod/lib/kelvastrom/priv"))
    end
  end

  describe "a release of a dependent application" do
    @describetag :build
    @describetag :tmp_dir
    @describetag timeout: 600_000

    test "carries TensorFlow and the models, and starts elsewhere", %{tmp_dir: tmp} do
      app = Path.join(tmp, "app")
      File.mkdir_p!(Path.join(app, "lib"))
      File.mkdir_p!(Path.join(app, "config"))

      File.write!(Path.join(app, "mix.exs"), """
      defmodule Tiny.MixProject do
        use Mix.Project

        def project,
          do: [app: :tiny, version: "0.1.0", deps: [{:kelvastrom, path: #{inspect(File.cwd!())}}]]

        def application, do: [mod: {Tiny, []}]
      end
      """)

      File.write!(Path.join(app, "config/config.exs"), """
      import Config
      config :kelvastrom, tensorflow_root: #{inspect(tensorflow_root())}
      """)

      # Checks as it starts (the release boots in embedded mode), then stops.
      File.write!(Path.join(app, "lib/tiny.ex"), """
      defmodule Tiny do
        use Application

        def start(_type, _args) do
          Task.start(fn ->
            Code.eval_string(#{inspect(@check_script)})
            System.stop(0)
          end)

          Supervisor.start_link([], strategy: :one_for_one)
        end
      end
      """)

      onednn = [{"TF_ENABLE_ONEDNN_OPTS", "1"}]
      assert_quiet(assert_ok(mix(app, ["release"], onednn)))
      # What Mix itself suggests after a failed build of a dependency.
      assert_ok(mix(app, ["deps.clean", "kelvastrom"]))
      assert_quiet(assert_ok(mix(app, ["compile"], onednn)))

      # Elsewhere: outside the project and the application.
      away = Path.join(System.tmp_dir!(), "kelvastrom-release-#{System.pid()}-#{System.unique_integer([:positive])}")
      on_exit(fn -> File.rm_rf!(away) end)
      File.mkdir_p!(away)
      release = Path.join(away, "tiny")

      case File.rename(Path.join(app, "_build/prod/rel/tiny"), release) do
        :ok -> :ok
        {:error, :exdev} -> File.cp_r!(Path.join(app, "_build/prod/rel/tiny"), release)
      end

      refute File.exists?(Path.join(app, "_build/prod/rel/tiny"))
      image = Path.join(away, "digit.jpg")
      File.cp!(@image, image)
      assert File.regular?(Path.join(release, "lib/kelvastrom-0.1.0/priv/models/iris.pb"))

      for {copy, _} <- tensorflow_libraries(Path.join(release, "lib/kelvastrom-0.1.0/priv/lib")) do
        assert File.regular?(copy) and not symbol_table?(copy), copy
      end

      # As root, the build trees and TensorFlow's installation are also
      # hidden, in a mount namespace of the release's own.
      # Deepest first: a folder hidden earlier is gone inside a later one.
      hidden =
        [File.cwd!(), real_path(File.cwd!()), real_path(tensorflow_root()), app]
        |> Enum.uniq()
        |> Enum.sort_by(&(-String.length(&1)))

      start = ["120", Path.join(release, "bin/tiny"), "start"]

      command =
        case System.cmd("unshare", ~w(--mount --propagation private true), stderr_to_stdout: true) do
          {_, 0} ->
            mounts = Enum.map_join(hidden, " && ", &"mount -t tmpfs none '#{&1}'")
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", mounts <> ~s( && exec timeout "$@"), "sh" | start]

          _ ->
            ["timeout" | start]
        end

      # The embedded boot runs the two native modules' on_load functions in
      # no fixed order: a few starts see both, with oneDNN's kernels on and off.
      for onednn <- ["1", "0", "1"] do
        env = [{"CHECK_IMAGE", image}, {"TF_ENABLE_ONEDNN_OPTS", onednn} | @child_env]
        {output, status} = System.cmd(hd(command), tl(command), env: env, stderr_to_stdout: true)

        assert status == 0, output
        refute Regex.match?(@log_line, output), output
        assert_checked(output, Path.join(release, "lib/kelvastrom-0.1.0/priv/lib"))
      end
    end
  end
end
