defmodule Kelvastrom.PreloadTest do
  # Not async: environment/0's cases set variables of this VM.
  use ExUnit.Case, async: false

  alias Kelvastrom.Preload

  describe "environment/0" do
    test "TensorFlow's level: the VM's value when set, else errors only" do
      var = "TF_CPP_MIN_LOG_LEVEL"
      put = fn
        nil -> System.delete_env(var)
        value -> System.put_env(var, value)
      end

      previous = System.get_env(var)
      on_exit(fn -> put.(previous) end)

      for {set, expected} <- [{nil, "2"}, {"0", "0"}, {"3", "3"}, {"", ""}] do
        put.(set)
        assert List.keyfind(Preload.environment(), var, 0) == {var, expected}, inspect(set)
      end
    end

    test "oneDNN: the configuration's choice, else the VM's value, else TensorFlow's own" do
      var = "TF_ENABLE_ONEDNN_OPTS"
      put_env = fn
        nil -> System.delete_env(var)
        value -> System.put_env(var, value)
      end

      put_config = fn
        nil -> Application.delete_env(:kelvastrom, :onednn)
        value -> Application.put_env(:kelvastrom, :onednn, value)
      end

      {env, config} = {System.get_env(var), Application.get_env(:kelvastrom, :onednn)}
      on_exit(fn ->
        put_env.(env)
        put_config.(config)
      end)

      for {config, env, expected} <- [
            # nil: left unset, so TensorFlow chooses by the CPU.
            {nil, nil, nil},
            {nil, "0", "0"},
            {nil, "1", "1"},
            {true, nil, "1"},
            {true, "0", "1"},
            {false, nil, "0"},
            {false, "1", "0"}
          ] do
        put_config.(config)
        put_env.(env)
        assert List.keyfind(Preload.environment(), var, 0) == (expected && {var, expected}), inspect({config, env})
      end
    end
  end

  # The driver in a VM of its own, loading a library that logs as it loads
  # (test/native/fixtures/loud_library.cc): what reaches that VM's stderr.
  # `requests` are the driver's commands before the load; the VM writes
  # "after" to stderr once the load returned.
  defp load_in_child(requests) do
    library = Path.join([Mix.Project.build_path(), "native", "libloud_library.so"])
    assert File.regular?(library)

    script = """
    ok = erl_ddll:load_driver("#{:code.priv_dir(:kelvastrom)}", "kelvastrom_preload"),
    P = open_port({spawn_driver, "kelvastrom_preload"}, [binary]),
    [port_control(P, 1, R) || R <- #{inspect(requests)}],
    port_control(P, 2, [<<"#{library}">>, 0]),
    io:format(standard_error, "after~n", []),
    halt().
    """

    # stdout stays empty: everything read comes from stderr.
    System.cmd("sh", ["-c", ~s(exec erl -noshell -eval "$0" 2>&1 >/dev/null), script],
      env: [{"TF_CPP_MIN_LOG_LEVEL", nil}, {"LOUD_LIBRARY", nil}]
    )
  end

  @notice "WARNING: All log messages before absl::InitializeLog() is called are written to STDERR\n"
  @info "I0000 00:00:1797833391.554620    9804 loud.cc:1] info\nits second line\n"
  @warning "W0000 00:00:1797833391.554621    9804 loud.cc:2] warning\n"
  @error "E0000 00:00:1797833391.554622    9804 loud.cc:3] error\n"

  describe "the driver's load" do
    test "keeps from stderr what the level does not show, and gives stderr back" do
      for {level, kept} <- [
            {"0", @notice <> "LOUD_LIBRARY=set\n" <> @info <> @warning <> @error},
            {"1", "LOUD_LIBRARY=set\n" <> @warning <> @error},
            {"2", "LOUD_LIBRARY=set\n" <> @error},
            {"3", "LOUD_LIBRARY=set\n"}
          ] do
        assert load_in_child(["TF_CPP_MIN_LOG_LEVEL=" <> level, "LOUD_LIBRARY=set"]) == {kept <> "after\n", 0},
               "level #{level}"
      end
    end

    test "lets an abort at load show everything it wrote" do
      {output, status} = load_in_child(["TF_CPP_MIN_LOG_LEVEL=2", "LOUD_LIBRARY=abort"])
      assert status != 0
      assert output =~ @notice <> "LOUD_LIBRARY=abort\n" <> @info <> @warning <> @error, output
      assert output =~ "F0000 00:00:1797833391.554623    9804 loud.cc:4] fatal\n", output
      refute output =~ "after"
    end

    test "refuses malformed requests" do
      for request <- ["", "=value", "NAME", "NAME=va\0lue"] do
        {output, status} = load_in_child([request])
        assert status != 0 and output =~ "badarg", "#{inspect(request)}: #{output}"
      end
    end
  end
end
