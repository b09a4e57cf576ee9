defmodule Kelvastrom.SessionOptions do
  # A pool's threads all start with its session: a typo of a few digits
  # must not start a million.
  @max_threads 1024

  # Each option with what it does, as every doc that lists them says it.
  @options [
    intra_op_threads:
      "threads that one operation may use (`intra_op_parallelism_threads`), in a pool of the session's own",
    inter_op_threads:
      "operations run at the same time (`inter_op_parallelism_threads`), in a pool of the session's own"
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
      {:error, {:invalid_argument, :opts, "only :intra_op_threads and :inter_op_threads, got [:threads]"}}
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
      [:intra_op_threads, :inter_op_threads]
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
      {:error, {:invalid_argument, :opts, "only :tags, :intra_op_threads and :inter_op_threads, got [:threads]"}}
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
  # (field 9, for an inter-op pool of the session's own), all varints.
  defp write(opts) do
    with {:ok, intra} <- thread_count(opts, :intra_op_threads),
         {:ok, inter} <- thread_count(opts, :inter_op_threads) do
      own_inter = if inter, do: 1
      config = field(2, intra) <> field(5, inter) <> field(9, own_inter)
      {:ok, %__MODULE__{config: config, own_intra_pool: intra != nil}}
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
  defp field(number, value), do: <<number * 8>> <> varint(value)

  defp varint(n) when n < 0x80, do: <<n>>
  defp varint(n), do: <<0x80 + rem(n, 0x80)>> <> varint(div(n, 0x80))
end
