defmodule Kelvastrom.SessionOptions do
  # A pool's threads all start with its session: a typo of a few digits
  # must not start a million.
  @max_threads 1024

  # Each option with what it does, as every doc that lists them says it.
  @options [
    intra_op_threads:
      "threads that one operation may use (`intra_op_parallelism_threads`), in a pool of the session's own",
    inter_op_threads:
      "operations run at the same time (`inter_op_parallelism_threads`), in a pool of the session's own",
    jit:
      "`true` compiles clusters of the graph's operations with XLA's CPU JIT (TensorFlow's auto-clustering, " <>
        "`global_jit_level` with `cpu_global_jit`): fused element-wise chains, compiled on the first run of " <>
        "each input shape (a serving compiles for each batch size it meets). Outputs stay float32 but may differ " <>
        "in the last bits (rounding order)",
    precision:
      "`:float32` (the default) or `:bfloat16`: oneDNN's bfloat16 rewrite (`auto_mixed_precision_onednn_bfloat16`) " <>
        "runs matrix products and convolutions in bfloat16, at a cost in precision (bfloat16 keeps 2-3 significant digits; see docs/performance.md); " <>
        "refused on a CPU without bfloat16 instructions (AVX512_BF16 or AMX_BF16) or with oneDNN off"
  ]
  @known Keyword.keys(@options)
  @docs Enum.map_join(@options, "\n", fn {key, text} -> "* `#{inspect(key)}` - #{text}" end)

  @moduledoc """
  The options of a TensorFlow session, in one place for every way to make
  one: `Kelvastrom.Session.new/2`, `Kelvastrom.SavedModel.load/2` and a
  serving's `:session` (`Kelvastrom.Serving.start_link/1`). This module
  checks them and writes them as the session's configuration (the
  serialized `ConfigProto` TensorFlow takes).

  The options (TensorFlow's own defaults when left out or 0):

  #{@docs}

  Without them, a session shares TensorFlow's two process-wide pools, each
  with a thread per core, with every other session of the VM that was made
  without them. With them, the session has pools of its own of the size
  asked (at most #{@max_threads}), whatever other sessions asked before: sessions that
  should not compete for the cores can split them.

      iex> {:ok, options} = Kelvastrom.SessionOptions.new(intra_op_threads: 2)
      iex> {options.config, options.own_intra_pool}
      {<<16, 2>>, true}
      iex> Kelvastrom.SessionOptions.new(threads: 2)
      {:error, {:invalid_argument, :opts, "only :intra_op_threads, :inter_op_threads, :jit and :precision, got [:threads]"}}

  `:jit` and `:precision` change how TensorFlow computes, so neither is on
  unless asked; `Kelvastrom.Tuner.tune/3` times them on a model's own
  inputs and says what each costs in precision. An option that the loaded
  TensorFlow library or this CPU cannot honour is refused, with the
  reason, rather than ignored:

      iex> {:ok, options} = Kelvastrom.SessionOptions.new(jit: true)
      iex> options.config
      <<82, 6, 26, 4, 40, 2, 56, 1>>
  """

  alias Kelvastrom.Args

  @enforce_keys [:config, :own_intra_pool]
  defstruct config: "", own_intra_pool: false

  @typedoc """
  Checked options: `config` is the serialized `ConfigProto` (empty for
  TensorFlow's defaults), `own_intra_pool` whether the session's device gets
  an intra-op pool of its own, which TensorFlow's configuration has no
  field for.
  """
  @type t :: %__MODULE__{config: binary(), own_intra_pool: boolean()}

  @doc """
  The option names, in the order the docs list them.

      iex> Kelvastrom.SessionOptions.known()
      [:intra_op_threads, :inter_op_threads, :jit, :precision]
  """
  @spec known() :: [atom()]
  def known, do: @known

  @doc """
  The options as a Markdown list, for the docs of the functions that take
  them.
  """
  @spec docs() :: String.t()
  def docs, do: @docs

  @doc """
  Checks `opts` (a keyword list of only the session options) and writes
  them. An unknown option is refused, listing the known ones.

      iex> Kelvastrom.SessionOptions.new([])
      {:ok, %Kelvastrom.SessionOptions{config: "", own_intra_pool: false}}
      iex> Kelvastrom.SessionOptions.new(inter_op_threads: 300)
      {:ok, %Kelvastrom.SessionOptions{config: <<40, 172, 2, 72, 1>>, own_intra_pool: false}}
      iex> Kelvastrom.SessionOptions.new(intra_op_threads: 2000)
      {:error, {:invalid_argument, :intra_op_threads, "an integer from 0 to 1024, got 2000"}}
  """
  @spec new(keyword()) :: {:ok, t()} | {:error, Kelvastrom.Error.reason()}
  def new(opts) do
    with {:ok, options, []} <- split(opts, []), do: {:ok, options}
  end

  @doc """
  Splits `opts` into the session options (checked and written) and the
  caller's own options, those named in `own`: `{:ok, options, rest}`. An
  option that is neither is refused, listing both kinds.

      iex> {:ok, options, rest} = Kelvastrom.SessionOptions.split([tags: ["serve"], intra_op_threads: 1], [:tags])
      iex> {options.own_intra_pool, rest}
      {true, [tags: ["serve"]]}
      iex> Kelvastrom.SessionOptions.split([threads: 1], [:tags])
      {:error, {:invalid_argument, :opts, "only :tags, :intra_op_threads, :inter_op_threads, :jit and :precision, got [:threads]"}}
  """
  @spec split(keyword(), [atom()]) :: {:ok, t(), keyword()} | {:error, Kelvastrom.Error.reason()}
  def split(opts, own) when is_list(opts) and is_list(own) do
    if Keyword.keyword?(opts) do
      case Keyword.keys(opts) -- (own ++ @known) do
        [] ->
          {session_opts, rest} = Keyword.split(opts, @known)
          with {:ok, options} <- write(session_opts), do: {:ok, options, rest}

        unknown ->
          Args.invalid(:opts, "only #{names(own ++ @known)}, got #{Args.short(Enum.uniq(unknown))}")
      end
    else
      Args.invalid(:opts, "a keyword list, got #{Args.short(opts)}")
    end
  end

  def split(opts, _own), do: Args.invalid(:opts, "a keyword list, got #{Args.short(opts)}")

  # ":a, :b and :c"
  defp names(keys) do
    {init, [last]} = keys |> Enum.map(&inspect/1) |> Enum.split(-1)
    if init == [], do: last, else: Enum.join(init, ", ") <> " and " <> last
  end

  # A ConfigProto with intra_op_parallelism_threads (field 2),
  # inter_op_parallelism_threads (field 5) and use_per_session_threads
  # (field 9, for an inter-op pool of the session's own), all varints; then
  # graph_options (field 10) with the JIT in its optimizer_options (field
  # 3: global_jit_level 5 = ON_2, cpu_global_jit 7, without which the
  # auto-clustering leaves CPU graphs alone) and the bfloat16 rewrite in its
  # rewrite_options (field 10: auto_mixed_precision_onednn_bfloat16 31 = ON).
  defp write(opts) do
    with {:ok, intra} <- thread_count(opts, :intra_op_threads),
         {:ok, inter} <- thread_count(opts, :inter_op_threads),
         {:ok, jit} <- jit(Keyword.get(opts, :jit, false)),
         {:ok, precision} <- precision(Keyword.get(opts, :precision, :float32)) do
      own_inter = if inter, do: 1
      optimizer = if jit, do: field(5, 2) <> field(7, 1), else: ""
      rewrite = if precision == :bfloat16, do: field(31, 1), else: ""
      graph = message(3, optimizer) <> message(10, rewrite)
      config = field(2, intra) <> field(5, inter) <> field(9, own_inter) <> message(10, graph)
      {:ok, %__MODULE__{config: config, own_intra_pool: intra != nil}}
    end
  end

  defp jit(false), do: {:ok, false}

  defp jit(true) do
    if jit_available?() do
      {:ok, true}
    else
      {:error,
       {:unsupported_option, :jit,
        "the loaded TensorFlow library has no XLA JIT (no kernel for _XlaCompile)"}}
    end
  end

  defp jit(other), do: Args.invalid(:jit, "true or false, got #{Args.short(other)}")

  defp precision(:float32), do: {:ok, :float32}

  defp precision(:bfloat16) do
    case bfloat16_refusal(cpu_flags(), onednn_setting()) do
      nil -> {:ok, :bfloat16}
      why -> {:error, {:unsupported_option, :precision, why}}
    end
  end

  defp precision(other), do: Args.invalid(:precision, ":float32 or :bfloat16, got #{Args.short(other)}")

  @doc false
  # Why the bfloat16 rewrite cannot run here, or nil: it needs the CPU's
  # bfloat16 instructions (else oneDNN emulates them, slower than float32)
  # and oneDNN's kernels, without which TensorFlow skips the rewrite
  # silently. `onednn` is TF_ENABLE_ONEDNN_OPTS as the library set it.
  @spec bfloat16_refusal(MapSet.t(String.t()), String.t() | nil) :: String.t() | nil
  def bfloat16_refusal(flags, onednn) do
    cond do
      not (MapSet.member?(flags, "avx512_bf16") or MapSet.member?(flags, "amx_bf16")) ->
        "bfloat16 needs a CPU with AVX512_BF16 or AMX_BF16 instructions, which this one lacks"

      onednn in ["0", "false", "False", "FALSE"] ->
        "bfloat16 needs oneDNN's kernels, which are off (config :kelvastrom, onednn: false or TF_ENABLE_ONEDNN_OPTS=0)"

      true ->
        nil
    end
  end

  @doc false
  # The CPU's feature flags as Linux lists them (the first processor's),
  # an empty set elsewhere.
  @spec cpu_flags(String.t()) :: MapSet.t(String.t())
  def cpu_flags(cpuinfo \\ "/proc/cpuinfo") do
    case File.read(cpuinfo) do
      {:ok, text} ->
        case Regex.run(~r/^flags\s*:(.*)$/m, text) do
          [_, flags] -> MapSet.new(String.split(flags))
          nil -> MapSet.new()
        end

      {:error, _} ->
        MapSet.new()
    end
  end

  defp onednn_setting do
    List.keyfind(Kelvastrom.Preload.environment(), "TF_ENABLE_ONEDNN_OPTS", 0, {nil, nil}) |> elem(1)
  end

  # Asked once per VM: the library does not change while it is loaded.
  defp jit_available? do
    case :persistent_term.get({__MODULE__, :jit}, nil) do
      nil ->
        available = Kelvastrom.Runtime.kernel_registered("_XlaCompile")
        :persistent_term.put({__MODULE__, :jit}, available)
        available

      available ->
        available
    end
  end

  defp thread_count(opts, key) do
    case Keyword.get(opts, key) do
      n when n in [nil, 0] -> {:ok, nil}
      n when is_integer(n) and n > 0 and n <= @max_threads -> {:ok, n}
      other -> Args.invalid(key, "an integer from 0 to #{@max_threads}, got #{Args.short(other)}")
    end
  end

  defp field(_number, nil), do: ""
  defp field(number, value), do: varint(number * 8) <> varint(value)

  # A length-delimited field (wire type 2), left out when empty.
  defp message(_number, ""), do: ""
  defp message(number, bytes), do: varint(number * 8 + 2) <> varint(byte_size(bytes)) <> bytes

  defp varint(n) when n < 0x80, do: <<n>>
  defp varint(n), do: <<0x80 + rem(n, 0x80)>> <> varint(div(n, 0x80))
end
