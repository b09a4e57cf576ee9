defmodule Kelvastrom.LogLevel do
  @moduledoc false

  # TensorFlow is quiet (errors only) unless the user chose a level. It
  # reads TF_CPP_MIN_LOG_LEVEL from the C environment while its library
  # loads, which System.put_env/2 does not reach: a small port driver
  # writes it there. Called by the on_load functions of both native
  # modules, before each loads its library; this module has no on_load of
  # its own, so in a release's embedded boot it is there whichever of them
  # comes first.
  @doc false
  def put do
    level = System.get_env("TF_CPP_MIN_LOG_LEVEL") || "2"
    priv = :code.priv_dir(:kelvastrom)

    with :ok <- :erl_ddll.load_driver(priv, ~c"kelvastrom_log_level") do
      port = :erlang.open_port({:spawn_driver, ~c"kelvastrom_log_level " ++ String.to_charlist(level)}, [])
      :erlang.port_close(port)
    end
  rescue
    # A level the driver refuses: TensorFlow's own default then.
    ArgumentError -> :error
  end
end
