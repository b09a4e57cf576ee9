defmodule Kelvastrom.Serving.Worker do
  @moduledoc false
  # A partition's worker: runs each batch the serving sends it, replies
  # straight to each caller and tells the serving that it is free again. It
  # stacks the requests' rows along the first dimension, runs them once and
  # splits the outputs back, so that the serving process itself touches no
  # request's data.
  #
  # Requests as Kelvastrom.Serving.Queue holds them, with `feeds` as
  # Kelvastrom.Serving.Request makes them.

  alias Kelvastrom.Args
  alias Kelvastrom.Serving.{Model, Queue, Request, Wire}

  @doc "Starts a worker for the serving `parent`, linked to it."
  def start_link(parent), do: spawn_link(fn -> loop(parent) end)

  defp loop(parent) do
    receive do
      {:batch, model, requests, look_again} ->
        requests =
          if look_again do
            now = System.monotonic_time()
            Enum.filter(requests, &Queue.wanted?(&1, now))
          else
            requests
          end

        {rows, replies} = run(model, requests)
        now = System.monotonic_time()
        latencies = for {_, _, _, _, _, _, arrival, _} <- requests, do: now - arrival
        # Free again before the replies go out, so that the serving forms
        # the next batch while this one is answered.
        send(parent, {:"$kelvastrom_done", self(), rows, latencies})
        Request.reply_all(replies)
        loop(parent)
    end
  end

  defp run(model, requests) do
    case requests do
      [] ->
        {0, []}

      [{ref, _, rows, _, feeds, _, _, _}] ->
        {rows, [{ref, alone(model, feeds)}]}

      _ ->
        rows = Enum.reduce(requests, 0, fn r, n -> n + elem(r, 2) end)
        {rows, stacked(model, requests, rows)}
    end
  end

  # One request: fed and answered as it is, whatever its first dimension.
  defp alone(model, feeds) do
    with {:ok, tensors} <- stack(model.inputs, [feeds], nil),
         {:ok, outputs} <- Model.run(model, tensors),
         {:ok, outputs} <- Wire.outputs(outputs) do
      {:ok, model.kind, outputs}
    end
  end

  defp stacked(model, requests, rows) do
    feeds = Enum.map(requests, &elem(&1, 4))

    with {:ok, tensors} <- stack(model.inputs, feeds, rows),
         {:ok, outputs} <- Model.run(model, tensors),
         {:ok, outputs} <- Wire.outputs(outputs),
         {:ok, outputs} <- Wire.splittable(outputs, rows) do
      {replies, _} =
        Enum.map_reduce(requests, 0, fn {ref, _, n, _, _, _, _, _}, offset ->
          {{ref, {:ok, model.kind, Wire.rows(outputs, offset, n)}}, offset + n}
        end)

      replies
    else
      {:error, _} = error -> for {ref, _, _, _, _, _, _, _} <- requests, do: {ref, error}
    end
  end

  # Inputs that take rows are joined request by request into `rows` (nil:
  # a request alone, fed as it is), the requests' bytes copied once, into the
  # batch's tensor; any other input is the same in every request of the
  # batch, and fed once.
  defp stack(inputs, [first | _] = feeds, rows) do
    inputs
    |> Enum.with_index()
    |> Args.map_ok(fn {{name, dtype, want}, i} ->
      {shape, bin} = Enum.at(first, i)

      {shape, bin} =
        if rows != nil and Request.rows?(want),
          do: {put_elem(shape, 0, rows), for(f <- feeds, do: f |> Enum.at(i) |> elem(1))},
          else: {shape, bin}

      with {:ok, t} <- Wire.tensor(bin, dtype, shape), do: {:ok, {name, t}}
    end)
    |> case do
      {:ok, named} -> {:ok, Map.new(named)}
      error -> error
    end
  end
end
