defmodule Kelvastrom.Serving.Batch do
  @moduledoc false
  # What travels between callers, the serving process and its workers, and
  # the work of a worker: requests are checked against the model's inputs,
  # stacked along the first dimension, run once and split back per caller.
  #
  # Feeds and results travel as {dtype, shape, binary} so that they cross
  # nodes: a tensor handle means nothing on another node. Rows are stacked by
  # concatenating the row-major binaries and split with binary_part.

  alias Kelvastrom.Serving.Model
  alias Kelvastrom.Tensor

  @doc false
  def stackable?(dtype), do: Tensor.element_bytes(dtype) != nil

  # The caller's side: a map of names to tensors, as binaries.
  @doc false
  def encode(feeds) when is_map(feeds) do
    Enum.reduce_while(feeds, {:ok, %{}}, fn
      {name, %Tensor{dtype: dtype, shape: shape} = t}, {:ok, acc} when is_binary(name) ->
        if stackable?(dtype),
          do: {:cont, {:ok, Map.put(acc, name, {dtype, shape, bytes(t)})}},
          else: {:halt, {:error, {:unsupported_dtype, name, dtype}}}

      {name, value}, _ ->
        {:halt,
         {:error,
          {:invalid_argument, :feeds,
           "a map of input names (strings) to Kelvastrom.Tensor structs, got " <>
             "#{inspect(name, limit: 5)} => #{inspect(value, limit: 5)}"}}}
    end)
  end

  def encode(other),
    do:
      {:error,
       {:invalid_argument, :feeds,
        "a map of input names to Kelvastrom.Tensor structs, got #{inspect(other, limit: 5)}"}}

  # The caller's side again: the reply, as tensors.
  @doc false
  def decode({:ok, kind, outputs}) do
    tensors =
      Enum.map(outputs, fn {name, dtype, shape, bin} ->
        {:ok, t} = Tensor.from_binary(bin, dtype, shape)
        {name, t}
      end)

    case kind do
      :list -> {:ok, Enum.map(tensors, &elem(&1, 1))}
      :map -> {:ok, Map.new(tensors)}
    end
  end

  def decode({:error, _} = error), do: error

  @doc """
  Checks one request against the model's inputs. With `batch_size` 1 a
  request runs as it is, so its whole shape must suit the model; otherwise
  the first dimension of an input that takes rows counts the request's
  rows and the rest must suit, and any other input (a scalar, say) must
  suit whole. Returns its rows and the key that requests of one batch
  share: their trailing dimensions (which may differ where the model
  leaves them open) and the values of the inputs fed whole.
  """
  def check(feeds, inputs, batch_size) when is_map(feeds) do
    with :ok <- same_names(feeds, inputs),
         {:ok, rows, key} <- check_inputs(inputs, feeds, batch_size, nil, []) do
      cond do
        batch_size == 1 -> {:ok, 1, :alone}
        rows < 1 or rows > batch_size -> too_many(rows, batch_size)
        true -> {:ok, rows, key}
      end
    end
  end

  def check(_feeds, _inputs, _batch_size),
    do: {:error, {:invalid_argument, :feeds, "a map of input names to tensors"}}

  defp same_names(feeds, inputs) do
    case Enum.find(inputs, fn {name, _, _} -> not Map.has_key?(feeds, name) end) do
      {name, _, _} ->
        {:error, {:missing_feed, name}}

      nil when map_size(feeds) == length(inputs) ->
        :ok

      nil ->
        names = Enum.map(inputs, &elem(&1, 0))
        {:error, {:unknown_feed, feeds |> Map.keys() |> Enum.find(&(&1 not in names))}}
    end
  end

  defp check_inputs([], _feeds, _batch_size, rows, key), do: {:ok, rows || 0, key}

  defp check_inputs([{name, dtype, want} | rest], feeds, batch_size, rows, key) do
    case Map.fetch!(feeds, name) do
      {^dtype, shape, bin} when is_tuple(shape) and is_binary(bin) ->
        cond do
          not fits?(shape, want, batch_size) ->
            {:error, {:feed_mismatch, name, {dtype, shape}, {dtype, want}}}

          byte_size(bin) != Tensor.element_bytes(dtype) * Tuple.product(shape) ->
            {:error,
             {:invalid_argument, :feeds,
              "#{inspect(name)}: #{byte_size(bin)} bytes do not make a #{dtype} tensor of shape #{inspect(shape)}"}}

          batch_size == 1 ->
            check_inputs(rest, feeds, batch_size, 1, key)

          # Fed once for the whole batch: only requests with the same
          # value run together.
          not rows?(want) ->
            check_inputs(rest, feeds, batch_size, rows, [{name, bin} | key])

          rows != nil and elem(shape, 0) != rows ->
            {:error,
             {:invalid_argument, :feeds,
              "feeds with the same first dimension (their rows), got #{rows} and #{elem(shape, 0)} for #{inspect(name)}"}}

          true ->
            check_inputs(rest, feeds, batch_size, elem(shape, 0), [
              Tuple.delete_at(shape, 0) | key
            ])
        end

      {other, shape, _} ->
        {:error, {:feed_mismatch, name, {other, shape}, {dtype, want}}}
    end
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

  @doc """
  A worker: runs each batch the serving process sends, answers its callers
  and says that it is free again. `runner` is its partition's session.
  """
  def worker(parent, model, runner) do
    receive do
      {:batch, requests} ->
        rows = run(model, runner, requests)
        now = System.monotonic_time()
        latencies = for {_, _, _, _, _, t0} <- requests, do: now - t0
        send(parent, {:"$kelvastrom_done", self(), rows, latencies})
        worker(parent, model, runner)
    end
  end

  defp run(model, runner, requests) do
    {rows, replies} =
      case requests do
        [{ref, _, rows, _, feeds, _}] ->
          {rows, [{ref, alone(model, runner, feeds)}]}

        _ ->
          rows = requests |> Enum.map(&elem(&1, 2)) |> Enum.sum()
          {rows, stacked(model, runner, requests, rows)}
      end

    for {ref, reply} <- replies, do: send(ref, {ref, reply})
    rows
  end

  # One request: fed and answered as it is, whatever its first dimension.
  defp alone(model, runner, feeds) do
    tensors = Map.new(feeds, fn {name, {dtype, shape, bin}} -> {name, tensor(bin, dtype, shape)} end)

    case Model.run(model, runner, tensors) do
      {:ok, outputs} -> {:ok, model.kind, Enum.map(outputs, &wire/1)}
      {:error, _} = error -> error
    end
  end

  defp stacked(model, runner, requests, rows) do
    tensors =
      Map.new(model.inputs, fn {name, dtype, want} ->
        {_, shape, bin} = Map.fetch!(elem(hd(requests), 4), name)

        if rows?(want) do
          parts = for {_, _, _, _, feeds, _} <- requests, do: elem(Map.fetch!(feeds, name), 2)
          {name, tensor(IO.iodata_to_binary(parts), dtype, put_elem(shape, 0, rows))}
        else
          {name, tensor(bin, dtype, shape)}
        end
      end)

    with {:ok, outputs} <- Model.run(model, runner, tensors),
         {:ok, outputs} <- split_ready(outputs, rows) do
      {replies, _} =
        Enum.map_reduce(requests, 0, fn {ref, _, n, _, _, _}, offset ->
          parts =
            for {name, dtype, shape, bin, row_bytes} <- outputs,
                do:
                  {name, dtype, put_elem(shape, 0, n),
                   binary_part(bin, offset * row_bytes, n * row_bytes)}

          {{ref, {:ok, model.kind, parts}}, offset + n}
        end)

      replies
    else
      {:error, _} = error -> for {ref, _, _, _, _, _} <- requests, do: {ref, error}
    end
  end

  # Each output must have a row for each row fed, or its rows cannot be
  # handed back to their callers.
  defp split_ready(outputs, rows) do
    Enum.reduce_while(outputs, {:ok, []}, fn {name, t}, {:ok, acc} ->
      shape = Tensor.shape(t)

      if tuple_size(shape) >= 1 and elem(shape, 0) == rows and stackable?(Tensor.dtype(t)) do
        bin = bytes(t)
        {:cont, {:ok, [{name, Tensor.dtype(t), shape, bin, div(byte_size(bin), rows)} | acc]}}
      else
        {:halt, {:error, {:unbatchable_output, name, Tensor.dtype(t), shape}}}
      end
    end)
    |> case do
      {:ok, acc} -> {:ok, Enum.reverse(acc)}
      error -> error
    end
  end

  defp wire({name, t}), do: {name, Tensor.dtype(t), Tensor.shape(t), bytes(t)}

  defp bytes(t) do
    {:ok, bin} = Tensor.to_binary(t)
    bin
  end

  defp tensor(bin, dtype, shape) do
    {:ok, t} = Tensor.from_binary(bin, dtype, shape)
    t
  end
end
