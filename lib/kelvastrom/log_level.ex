defmodule Kelvastrom.LogLevel do
  @moduledoc """
  TensorFlow's log level, put in place before TensorFlow is loaded.

  TensorFlow reads `TF_CPP_MIN_LOG_LEVEL` once, from the C environment of
  the VM, while its library is being loaded; `System.put_env/2` changes
  only the VM's own copy of the environment. When this module is loaded,
  its small native library (which does not load TensorFlow) writes the
  value of `System.get_env("TF_CPP_MIN_LOG_LEVEL")` into the C environment,
  or `"2"` when it is unset: errors only, no informational lines or
  warnings. `Kelvastrom.NIFs` loads this module before its own library, so
  set the variable (in the shell, or with `System.put_env/2` before the
  first Kelvastrom call) to see TensorFlow's log: `"0"` shows everything.
  """

  @on_load :load_nif

  @doc false
  def load_nif do
    level = System.get_env("TF_CPP_MIN_LOG_LEVEL") || "2"

    :kelvastrom
    |> :code.priv_dir()
    |> :filename.join(~c"libkelvastrom_log_level")
    |> :erlang.load_nif(level)
  end

  @doc "The `TF_CPP_MIN_LOG_LEVEL` of the C environment, which TensorFlow reads, or nil."
  @spec get() :: String.t() | nil
  def get, do: :erlang.nif_error(:nif_not_loaded)
end
