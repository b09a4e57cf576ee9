defmodule Kelvastrom.Preload do
  @moduledoc false

  # What happens once per VM before TensorFlow's libraries load. TensorFlow
  # reads its settings from the C environment, once, while its libraries
  # load, which System.put_env/2 does not reach: a small port driver
  # (priv/kelvastrom_preload.so, linking neither the core nor TensorFlow)
  # writes them there, then loads TensorFlow's libraries with the lines
  # their start-up logs before TensorFlow applies TF_CPP_MIN_LOG_LEVEL
  # filtered by that level.
  #
  # Called by the on_load functions of both native modules before each
  # loads its library; the second call finds everything done. They
  # `require` this module: the compiler runs an on_load function as soon as
  # its module is compiled, in a process that cannot wait for a module
  # still being compiled, so this one must come first. A release's
  # embedded boot loads every module before it runs any on_load function.

  @doc """
  The top pad the VM gave malloc (`+MYtp`, in bytes), which the library
  puts back after the runs that raise it; 0 where the VM does not say.
  """
  @spec vm_top_pad() :: non_neg_integer()
  def vm_top_pad do
    for {:instance, _, info} <- :erlang.system_info({:allocator, :sys_alloc}),
        {:options, options} <- info,
        {:tp, tp} <- options,
        reduce: 0,
        do: (_ -> tp)
  rescue
    _ -> 0
  end

  @doc """
  The variables put into the C environment before TensorFlow loads, each
  `{name, value}`: the value of the VM's environment when set there (in the
  shell, or with `System.put_env/2` before the first call), else the
  library's default; a `nil` default leaves an unset variable unset.
  Application configuration is readable here (`Application.get_env/2`),
  also in a release's embedded boot, except what `config/runtime.exs` sets.
  The application's configuration comes first where it has a key for the
  variable: `config :kelvastrom, onednn: true` turns oneDNN's kernels on
  (`TF_ENABLE_ONEDNN_OPTS=1`), `false` off; without either, TensorFlow
  chooses by the CPU.
  """
  @spec environment() :: [{String.t(), String.t()}]
  def environment do
    # TensorFlow is quiet (errors only) unless the user chose a level.
    # oneDNN's kernels as TensorFlow chooses for the CPU, as in its Python
    # package: on where the CPU has the neural-network instructions (AVX-512
    # VNNI and later), off elsewhere; measured the faster choice on both
    # kinds for what is run most (docs/performance.md#onednn).
    defaults = [{"TF_CPP_MIN_LOG_LEVEL", "2"}, {"TF_ENABLE_ONEDNN_OPTS", nil}]

    configured =
      case Application.get_env(:kelvastrom, :onednn) do
        nil -> %{}
        on -> %{"TF_ENABLE_ONEDNN_OPTS" => if(on, do: "1", else: "0")}
      end

    Enum.flat_map(defaults, fn {name, default} ->
      case configured[name] || System.get_env(name) || default do
        nil -> []
        value -> [{name, value}]
      end
    end)
  end

  @doc """
  Puts `environment/0` into the C environment and loads TensorFlow's
  libraries from `priv/lib`. Never raises: what fails here, the native
  library's own load then reports.
  """
  @spec run() :: :ok | :error
  def run do
    priv = :code.priv_dir(:kelvastrom)
    :ok = :erl_ddll.load_driver(priv, ~c"kelvastrom_preload")
    port = :erlang.open_port({:spawn_driver, ~c"kelvastrom_preload"}, [:binary])

    try do
      for {name, value} <- environment(), do: :erlang.port_control(port, 1, [name, ?=, value])
      libraries = Path.wildcard(Path.join([to_string(priv), "lib", "*.so*"]))
      # Loaded on the driver's own thread (a few hundred milliseconds that
      # would stall this scheduler); this process waits unscheduled.
      :erlang.port_control(port, 2, Enum.map(libraries, &[&1, 0]))

      receive do
        {^port, :loaded} -> :ok
      end
    after
      :erlang.port_close(port)
    end
  catch
    # A value the driver refuses (a NUL in it), or no priv folder or driver.
    _kind, _reason -> :error
  end
end
