defmodule Kelvastrom.Serving.Options do
  @moduledoc false
  # A serving's options, checked and with their defaults, as the map its
  # process keeps as `config`, and those of `isolate:`.

  alias Kelvastrom.PeerNode

  @defaults [
    batch_size: 32,
    batch_timeout: 5,
    partitions: 2,
    max_queue: 1024,
    session: [],
    warm_up: true,
    poll: nil,
    isolate: false
  ]

  @doc "The options a serving takes."
  def known, do: Keyword.keys(@defaults) ++ [:name, :model]

  def parse(opts) when is_list(opts) do
    opts = Keyword.merge(@defaults, opts)
    # A tuning's result stands for the session options it chose.
    opts = Keyword.update!(opts, :session, &Kelvastrom.Tuner.session_options/1)

    cond do
      not Keyword.keyword?(opts) ->
        {:error, {:invalid_argument, :opts, "a keyword list of options"}}

      (unknown = Keyword.keys(opts) -- known()) != [] ->
        {:error,
         {:invalid_argument, :opts,
          "only #{Enum.map_join(known(), ", ", &inspect/1)}, got #{inspect(Enum.uniq(unknown))}"}}

      not is_atom(opts[:name]) or opts[:name] == nil ->
        {:error, {:invalid_argument, :name, "an atom, got #{inspect(opts[:name])}"}}

      opts[:model] == nil ->
        {:error, {:invalid_argument, :model, "a model to serve"}}

      (bad = Enum.find([:batch_size, :partitions, :max_queue], &(not pos_int?(opts[&1])))) != nil ->
        {:error, {:invalid_argument, bad, "a positive integer, got #{inspect(opts[bad])}"}}

      not (is_integer(opts[:batch_timeout]) and opts[:batch_timeout] >= 0) ->
        {:error,
         {:invalid_argument, :batch_timeout,
          "milliseconds (a non-negative integer), got #{inspect(opts[:batch_timeout])}"}}

      not (opts[:poll] == nil or pos_int?(opts[:poll])) ->
        {:error,
         {:invalid_argument, :poll, "milliseconds (a positive integer), got #{inspect(opts[:poll])}"}}

      (session_error = session_error(opts[:session])) != nil ->
        session_error

      true ->
        isolate(Map.new(opts))
    end
  end

  def parse(other), do: {:error, {:invalid_argument, :opts, "a keyword list of options, got #{inspect(other, limit: 5)}"}}

  # `isolate:` false, or the checked isolation options.
  defp isolate(%{isolate: false} = config), do: {:ok, config}

  defp isolate(%{isolate: isolate} = config) do
    with {:ok, iso} <- isolate_options(isolate), do: {:ok, %{config | isolate: iso}}
  end

  @isolate_defaults [
    connection: :auto,
    max_restarts: 3,
    max_seconds: 60,
    backoff: 100,
    max_backoff: 5_000,
    standby: true
  ]

  @doc "The isolation options (`isolate:`), checked, with their defaults."
  def isolate_options(true), do: {:ok, Map.new(@isolate_defaults)}

  def isolate_options(opts) when is_list(opts) do
    case Keyword.keys(opts) -- Keyword.keys(@isolate_defaults) do
      [] ->
        opts = Map.new(Keyword.merge(@isolate_defaults, opts))

        cond do
          opts.connection not in PeerNode.connections() ->
            {:error,
             {:invalid_argument, :isolate,
              "connection: one of #{inspect(PeerNode.connections())}"}}

          opts.connection == :distribution and not Node.alive?() ->
            {:error,
             {:invalid_argument, :isolate,
              "connection: :distribution needs this VM to be a distributed node"}}

          not is_boolean(opts.standby) ->
            {:error, {:invalid_argument, :isolate, "standby: true or false"}}

          not Enum.all?(
            [opts.max_seconds, opts.backoff, opts.max_backoff],
            &(is_integer(&1) and &1 > 0)
          ) or
              not (is_integer(opts.max_restarts) and opts.max_restarts >= 0) ->
            {:error,
             {:invalid_argument, :isolate,
              "max_restarts (a non-negative integer), max_seconds, backoff and max_backoff (positive integers)"}}

          true ->
            {:ok, opts}
        end

      unknown ->
        {:error,
         {:invalid_argument, :isolate,
          "true, false or options #{inspect(Keyword.keys(@isolate_defaults))}, got #{inspect(unknown)}"}}
    end
  end

  def isolate_options(other),
    do:
      {:error,
       {:invalid_argument, :isolate,
        "true, false or a keyword list, got #{inspect(other, limit: 5)}"}}

  defp pos_int?(n), do: is_integer(n) and n > 0

  # The session options are checked here, before any model loads.
  defp session_error(opts) do
    case Kelvastrom.SessionOptions.new(opts) do
      {:ok, _} -> nil
      {:error, {:invalid_argument, :opts, expected}} -> {:error, {:invalid_argument, :session, expected}}
      error -> error
    end
  end
end
