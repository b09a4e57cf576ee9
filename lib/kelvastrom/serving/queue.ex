defmodule Kelvastrom.Serving.Queue do
  @moduledoc false
  # The requests a serving holds until they join a batch, oldest first,
  # with their number and rows. Pure: no messages, no clocks (the time is
  # passed in); only `wanted?/2` asks whether a caller on this node lives.
  #
  # A request:
  #   {target, caller, rows, key, feeds, deadline, arrival, monitor}
  # `target` is what Kelvastrom.Serving.Request.reply/2 answers: the
  # caller's alias, or {relay, number}.
  # `key` is {inputs id, ...}: requests batch together only with the same key.
  # `deadline` and `arrival` are monotonic times (native units), the
  # deadline possibly :infinity; `monitor` is set for a caller on another
  # node, which the serving watches instead of looking it up.

  defstruct q: :queue.new(), count: 0, rows: 0, purged: nil

  @type request ::
          {reference() | {pid(), non_neg_integer()}, pid(), pos_integer(), tuple(), list(), integer() | :infinity, integer(),
           reference() | nil}
  @type t :: %__MODULE__{q: :queue.queue(request()), count: non_neg_integer(), rows: non_neg_integer()}

  @doc "An empty queue."
  def new, do: %__MODULE__{}

  @doc "Adds `request` at the back."
  def push(%__MODULE__{} = queue, request),
    do: %{queue | q: :queue.in(request, queue.q), count: queue.count + 1, rows: queue.rows + elem(request, 2)}

  @doc """
  Whether a request is still wanted at `now`: its deadline not passed and
  its caller alive (callers on other nodes are watched by the serving
  instead, while the request waits in its queue).
  """
  def wanted?({_, caller, _, _, _, deadline, _, mon}, now) do
    (deadline == :infinity or now < deadline) and (mon != nil or Process.alive?(caller))
  end

  @doc "How many requests are still wanted at `now`."
  def wanted_count(%__MODULE__{q: q}, now), do: Enum.count(:queue.to_list(q), &wanted?(&1, now))

  @doc "The ids of the model inputs the queued requests were checked against."
  def spec_ids(%__MODULE__{q: q}), do: for({_, _, _, {id, _}, _, _, _, _} <- :queue.to_list(q), uniq: true, do: id)

  @doc """
  The first request's arrival, and the queue to go on with. :queue.peek
  walks a queue that has only been added to; taking the first out and
  putting it back turns it round once, so that the next look is cheap.
  """
  def first_arrival(%__MODULE__{q: q} = queue) do
    {{:value, request}, rest} = :queue.out(q)
    {elem(request, 6), %{queue | q: :queue.in_r(request, rest)}}
  end

  @doc "Takes out the requests that `match` accepts: `{gone, queue}`."
  def drop(%__MODULE__{q: q} = queue, match) do
    {gone, kept} = q |> :queue.to_list() |> Enum.split_with(match)

    {gone,
     %{
       queue
       | q: :queue.from_list(kept),
         count: queue.count - length(gone),
         rows: queue.rows - Enum.sum(Enum.map(gone, &elem(&1, 2)))
     }}
  end

  @doc """
  Takes out the requests no one waits for any more at `now`: `{gone,
  queue}`. At most once a millisecond: each look goes through the whole
  queue. (Monotonic time may be negative: the first look is `nil`, not 0.)
  """
  def purge(%__MODULE__{purged: purged} = queue, now) do
    if purged == nil or now - purged > System.convert_time_unit(1, :millisecond, :native) do
      {gone, queue} = drop(queue, &(not wanted?(&1, now)))
      {gone, %{queue | purged: now}}
    else
      {[], queue}
    end
  end

  @doc "Puts a batch that `take/3` took back at the front, in its order."
  def put_back(%__MODULE__{q: q} = queue, batch, rows),
    do: %{queue | q: :queue.join(:queue.from_list(batch), q), count: queue.count + length(batch), rows: queue.rows + rows}

  @doc """
  The oldest wanted requests that fit one batch: up to `batch_size` rows,
  all with the same key. Others keep their places in the queue; requests
  no longer wanted on the way are dropped, and counted. `{batch, rows,
  dropped, queue}`.
  """
  def take(%__MODULE__{q: q} = queue, batch_size, now) do
    {batch, rows, dropped, dropped_rows, q} = take_first(q, batch_size, now)

    {batch, rows, dropped,
     %{queue | q: q, count: queue.count - length(batch) - dropped, rows: queue.rows - rows - dropped_rows}}
  end

  defp take_first(queue, batch_size, now) do
    case :queue.out(queue) do
      {{:value, request}, rest} ->
        if wanted?(request, now) do
          take(rest, batch_size - elem(request, 2), elem(request, 3), now, [request], elem(request, 2), 0, 0)
        else
          {batch, rows, dropped, dropped_rows, queue} = take_first(rest, batch_size, now)
          {batch, rows, dropped + 1, dropped_rows + elem(request, 2), queue}
        end

      {:empty, queue} ->
        {[], 0, 0, 0, queue}
    end
  end

  defp take(queue, room, key, now, acc, rows, dropped, dropped_rows) do
    case :queue.peek(queue) do
      {:value, {_, _, r, ^key, _, _, _, _} = next} when r <= room ->
        if wanted?(next, now),
          do: take(:queue.drop(queue), room - r, key, now, [next | acc], rows + r, dropped, dropped_rows),
          else: take(:queue.drop(queue), room, key, now, acc, rows, dropped + 1, dropped_rows + r)

      {:value, {_, _, _, other, _, _, _, _}} when room > 0 and other != key ->
        pick(:queue.to_list(queue), room, key, now, acc, rows, dropped, dropped_rows, [])

      _ ->
        {Enum.reverse(acc), rows, dropped, dropped_rows, queue}
    end
  end

  defp pick([{_, _, r, key, _, _, _, _} = next | rest], room, key, now, acc, rows, dropped, dropped_rows, kept)
       when r <= room do
    if wanted?(next, now),
      do: pick(rest, room - r, key, now, [next | acc], rows + r, dropped, dropped_rows, kept),
      else: pick(rest, room, key, now, acc, rows, dropped + 1, dropped_rows + r, kept)
  end

  defp pick([other | rest], room, key, now, acc, rows, dropped, dropped_rows, kept) when room > 0,
    do: pick(rest, room, key, now, acc, rows, dropped, dropped_rows, [other | kept])

  defp pick(rest, _room, _key, _now, acc, rows, dropped, dropped_rows, kept),
    do: {Enum.reverse(acc), rows, dropped, dropped_rows, :queue.from_list(Enum.reverse(kept, rest))}
end
