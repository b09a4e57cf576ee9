defmodule Kelvastrom.Serving.Options do
  @moduledoc false
  # A serving's options, checked and with their defaults, as the map its
  # process keeps as `config`.

  @defaults [
    batch_size: 32,
    batch_timeout: 5,
    partitions: 2,
    max_queue: 1024,
    session: [],
    warm_up: true,
    poll: nil
  ]

  def parse(opts) do
    opts = Keyword.merge(@defaults, opts)

    cond do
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
        {:ok, Map.new(opts)}
    end
  end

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
