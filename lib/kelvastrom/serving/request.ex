defmodule Kelvastrom.Serving.Request do
  @moduledoc false
  # A request checked against the model's inputs, in its caller's process,
  # before it is sent: what the serving must know to queue it (its rows and
  # the key that the requests of one batch share) and its feeds as bytes.
  #
  # The model's inputs come as a spec: `%{id: id, inputs: [{name, dtype,
  # shape}], batch_size: n}`, shapes with `nil` for an open dimension (or
  # `nil` for an unknown rank). The spec's id travels with the request, so
  # that a serving that has moved to a model with other inputs can tell a
  # request checked against the old ones.

  alias Kelvastrom.Serving.Wire
  alias Kelvastrom.Tensor

  @doc """
  Checks `feeds` (names to tensors). With batch size 1 a request runs as
  it is, so its whole shape must suit the model; otherwise the first
  dimension of each input that takes rows counts the request's rows and the
  rest must suit, and any other input (a scalar, say) must suit whole and is
  fed once per batch, so that only requests with the same value for it run
  together. Returns `{:ok, rows, key, feeds}`, the feeds as `{shape,
  bytes}` in the order of the model's inputs.
  """
  def check(feeds, %{id: id, inputs: inputs, batch_size: batch_size}) when is_map(feeds) do
    with :ok <- same_names(feeds, inputs),
         {:ok, rows, key, encoded} <- inputs(inputs, feeds, batch_size, nil, [], []) do
      cond do
        batch_size == 1 -> {:ok, 1, {id, :alone}, encoded}
        rows < 1 or rows > batch_size -> too_many(rows, batch_size)
        true -> {:ok, rows, {id, key}, encoded}
      end
    end
  end

  def check(other, _spec),
    do:
      {:error,
       {:invalid_argument, :feeds,
        "a map of input names to Kelvastrom.Tensor structs, got #{inspect(other, limit: 5)}"}}

  defp same_names(feeds, inputs) do
    case Enum.find(inputs, fn {name, _, _} -> not is_map_key(feeds, name) end) do
      {name, _, _} ->
        {:error, {:missing_feed, name}}

      nil when map_size(feeds) == length(inputs) ->
        :ok

      nil ->
        names = Enum.map(inputs, &elem(&1, 0))
        {:error, {:unknown_feed, feeds |> Map.keys() |> Enum.find(&(&1 not in names))}}
    end
  end

  defp inputs([], _feeds, _batch_size, rows, key, encoded),
    do: {:ok, rows || 0, key, Enum.reverse(encoded)}

  defp inputs([{name, dtype, want} | rest], feeds, batch_size, rows, key, encoded) do
    case Map.fetch!(feeds, name) do
      %Tensor{dtype: ^dtype, shape: shape} = t ->
        cond do
          not fits?(shape, want, batch_size) ->
            {:error, {:feed_shape_mismatch, name, shape, want}}

          batch_size == 1 ->
            inputs(rest, feeds, batch_size, 1, key, [{shape, Wire.bytes(t)} | encoded])

          not rows?(want) ->
            bin = Wire.bytes(t)
            inputs(rest, feeds, batch_size, rows, [{name, bin} | key], [{shape, bin} | encoded])

          rows != nil and elem(shape, 0) != rows ->
            {:error,
             {:invalid_argument, :feeds,
              "feeds with the same first dimension (their rows), got #{rows} and " <>
                "#{elem(shape, 0)} for #{inspect(name)}"}}

          true ->
            key = [Tuple.delete_at(shape, 0) | key]
            inputs(rest, feeds, batch_size, elem(shape, 0), key, [{shape, Wire.bytes(t)} | encoded])
        end

      %Tensor{dtype: other} ->
        {:error, {:feed_dtype_mismatch, name, other, dtype}}

      value ->
        {:error,
         {:invalid_argument, :feeds,
          "a map of input names to Kelvastrom.Tensor structs, got " <>
            "#{inspect(name, limit: 5)} => #{inspect(value, limit: 5)}"}}
    end
  end

  @doc """
  Answers a request. Its target is the caller's alias, or `{collector,
  number}` for one of the requests a relay passed on in a list
  (`:"$kelvastrom_runs"`), which are answered in lists too.
  """
  def reply({collector, id}, message), do: send(collector, {:"$kelvastrom_replies", [{id, message}]})
  def reply(ref, message), do: send(ref, {ref, message})

  @doc "Answers `[{target, message}]`: each collector's in one message."
  def reply_all(replies) do
    {collected, direct} = Enum.split_with(replies, &is_tuple(elem(&1, 0)))
    for {ref, message} <- direct, do: send(ref, {ref, message})

    collected
    |> Enum.group_by(fn {{collector, _}, _} -> collector end, fn {{_, id}, message} -> {id, message} end)
    |> Enum.each(fn {collector, list} -> send(collector, {:"$kelvastrom_replies", list}) end)
  end

  @doc "Whether the model's input of shape `want` takes rows (an open first dimension)."
  def rows?(nil), do: true
  def rows?(want), do: tuple_size(want) >= 1 and elem(want, 0) == nil

  # A request's shape against the model's: `nil` stands for any dimension
  # (or, as the whole shape, any rank). Rows need a first dimension.
  defp fits?(shape, nil, batch_size), do: batch_size == 1 or tuple_size(shape) >= 1

  defp fits?(shape, want, _batch_size) do
    tuple_size(shape) == tuple_size(want) and
      Enum.all?(Enum.zip(Tuple.to_list(shape), Tuple.to_list(want)), fn {d, w} ->
        w == nil or d == w
      end)
  end

  defp too_many(rows, batch_size),
    do:
      {:error,
       {:invalid_argument, :feeds,
        "between 1 and #{batch_size} rows (the batch size) in each feed, got #{rows}"}}
end
