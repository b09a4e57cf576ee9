defmodule Kelvastrom.Serving do
  @moduledoc """
  A model served to many processes at once, with dynamic batching.

  Processes that each hold one item (or a few) call `run/3`; requests that
  arrive together are stacked along their first dimension, run as one
  batch and split back, so each caller gets its own rows. A batch runs
  when it holds `batch_size` rows, or `batch_timeout` milliseconds after
  its first request arrived, whichever comes first.

  A serving is a supervised process:

      children = [
        {Kelvastrom.Serving,
         name: Iris,
         model: {:graph, "models/iris.pb", feeds: ["input"], fetches: ["output"]},
         batch_size: 32,
         batch_timeout: 5}
      ]

      Supervisor.start_link(children, strategy: :one_for_one)

      {:ok, [probabilities]} = Kelvastrom.Serving.run(Iris, %{"input" => tensor})

  Options:

    * `:name` (required) - an atom; the serving is registered under it on
      its node and joins the `:pg` group of that name (see below)
    * `:model` (required) - `{:graph, path, feeds: names, fetches: names}`
      (a frozen graph; names are `"op"` or `"op:index"`; results come back
      as `Kelvastrom.Session.run/3` gives them, a list in the order of
      `fetches`), or `{:saved_model, dir, signature: "serving_default"}`
      (optionally `tags:`; results come back as `Kelvastrom.SavedModel.run/3`
      gives them, a map of the signature's output names)
    * `:batch_size` - most rows in one run (default 32). With `1`, every
      request runs on its own exactly as sent, which suits models without
      a batch dimension (such as `models/digits.pb`, whose input is one
      image of any size)
    * `:batch_timeout` - milliseconds a batch waits for more requests after
      its first one (default 5)
    * `:partitions` - batches run at the same time (default 1), each by a
      worker process of its own on the model's one session (TensorFlow
      runs a session concurrently, and its CPU thread pools are the
      process's anyway: a session per partition measured no faster)
    * `:max_queue` - requests waiting to be batched at most (default
      1024); more are answered `{:error, :overloaded}`
    * `:session` - options for `Kelvastrom.Session.new/2` (graphs only),
      such as `intra_op_threads: 4`

  ## What each caller gets

  Each request is checked when it arrives, against the model's inputs:
  the same names, the same types, and dimensions after the first that fit
  the model's (with `batch_size: 1`, the whole shape). A request that does
  not fit is refused to its caller alone (`{:error, {:feed_mismatch, name,
  {dtype, shape}, {expected_dtype, expected_shape}}}` and the like) and
  never joins a batch. An input without an open first dimension (a
  scalar, say) is fed once per batch: requests run together only when they
  carry the same value for it. A run that fails answers every caller of its batch
  with the run's error. An output without one row per row fed cannot be
  split back: with more than one request in the batch, its callers get
  `{:error, {:unbatchable_output, name, dtype, shape}}`.

  A caller that dies, or whose `timeout` passes, is dropped from the
  queue; a reply to it after that is discarded by the VM, never left in
  its mailbox. Callers waiting on a serving that stops or crashes get
  `{:error, {:serving_down, reason}}`.

  ## More than one node

  Every serving joins the `:pg` group named after it in the scope
  `:kelvastrom_serving` (started by the `:kelvastrom` application). `run/3`
  uses a serving on its own node when there is one, otherwise one picked
  at random among the group's members on the connected nodes; results and
  errors are the same. A node that goes away with a request gives its
  caller `{:error, {:serving_down, :noconnection}}`.
  """

  use GenServer

  alias Kelvastrom.Serving.{Batch, Model}

  @scope :kelvastrom_serving
  @latency_window 1000

  @typedoc "A serving's name (an atom) or its pid."
  @type serving :: atom() | pid()

  @typedoc "What `stats/1` returns."
  @type stats :: %{
          batches: non_neg_integer(),
          requests: non_neg_integer(),
          mean_batch_size: float(),
          queue_length: non_neg_integer(),
          in_flight: non_neg_integer(),
          p50_ms: float() | nil,
          p99_ms: float() | nil
        }

  @doc false
  def scope, do: @scope

  @doc false
  def child_spec(opts) do
    %{id: {__MODULE__, Keyword.get(opts, :name)}, start: {__MODULE__, :start_link, [opts]}}
  end

  @doc """
  Starts a serving linked to the caller, with the options above. Loading
  the model and making its sessions happen here, so a model that cannot
  be served makes this return `{:error, reason}`.
  """
  @spec start_link(keyword()) :: GenServer.on_start()
  def start_link(opts) do
    with {:ok, config} <- options(opts) do
      GenServer.start_link(__MODULE__, config, name: config.name)
    end
  end

  @doc """
  Runs `feeds` (a map of input names to `Kelvastrom.Tensor`s whose first
  dimension holds this caller's rows) on the serving `serving` and returns
  this caller's results.

  `serving` is a name or a pid. A name finds the serving on this node, or
  else one on a connected node. Errors are `{:error, reason}`: the
  request's refusal, the run's error, `:overloaded`, `:timeout` (after
  `timeout` milliseconds), `{:serving_down, reason}`, or
  `{:no_serving, name}` when no node has one.
  """
  @spec run(serving(), %{String.t() => Kelvastrom.Tensor.t()}, timeout()) ::
          {:ok, [Kelvastrom.Tensor.t()] | %{String.t() => Kelvastrom.Tensor.t()}}
          | {:error, Kelvastrom.Error.reason()}
  def run(serving, feeds, timeout \\ 5_000) do
    with :ok <- check_timeout(timeout),
         {:ok, encoded} <- Batch.encode(feeds) do
      call(serving, encoded, timeout, [])
    end
  end

  @doc """
  Like `run/3`, but returns the results and raises `Kelvastrom.Error` on
  failure.
  """
  @spec run!(serving(), %{String.t() => Kelvastrom.Tensor.t()}, timeout()) ::
          [Kelvastrom.Tensor.t()] | %{String.t() => Kelvastrom.Tensor.t()}
  def run!(serving, feeds, timeout \\ 5_000), do: Kelvastrom.Args.bang!(run(serving, feeds, timeout))

  @doc """
  How the serving has done: `batches` run and `requests` answered since it
  started, `mean_batch_size` (rows per batch), `queue_length` (requests
  waiting), `in_flight` (batches running now), and `p50_ms`/`p99_ms`, the
  median and 99th percentile of the last #{@latency_window} requests'
  time from arrival at the serving to their reply (`nil` before the first).
  """
  @spec stats(serving()) :: {:ok, stats()} | {:error, Kelvastrom.Error.reason()}
  def stats(serving) do
    with {:ok, pid} <- whereis(serving) do
      try do
        {:ok, GenServer.call(pid, :stats)}
      catch
        :exit, {reason, _} -> {:error, {:serving_down, reason}}
      end
    end
  end

  # -- the caller's side ----------------------------------------------------

  defp check_timeout(t) when (is_integer(t) and t >= 0) or t == :infinity, do: :ok

  defp check_timeout(t),
    do: {:error, {:invalid_argument, :timeout, "milliseconds or :infinity, got #{inspect(t)}"}}

  # A serving that was gone before the request reached it (:noproc) never
  # saw it: another one may take it, such as its restarted successor.
  defp call(serving, encoded, timeout, gone) do
    with {:ok, pid} <- whereis(serving, gone) do
      case request(pid, encoded, timeout) do
        {:error, {:serving_down, :noproc}} when is_atom(serving) and length(gone) < 3 ->
          call(serving, encoded, timeout, [pid | gone])

        result ->
          result
      end
    end
  end

  # The serving registered under `name` on this node, or else one of its
  # group's members on the other nodes, at random.
  defp whereis(serving, gone \\ [])

  defp whereis(pid, _gone) when is_pid(pid), do: {:ok, pid}

  defp whereis(name, gone) when is_atom(name) do
    local = Process.whereis(name)

    if is_pid(local) and local not in gone do
      {:ok, local}
    else
      case for(pid <- remote_members(name), pid not in gone, do: pid) do
        [] -> {:error, {:no_serving, name}}
        pids -> {:ok, Enum.random(pids)}
      end
    end
  end

  defp whereis(other, _gone),
    do: {:error, {:invalid_argument, :serving, "a serving's name or pid, got #{inspect(other)}"}}

  defp remote_members(name) do
    for pid <- :pg.get_members(@scope, name), node(pid) != node(), do: pid
  rescue
    # No :pg scope: the application is not started.
    ArgumentError -> []
  end

  # The reply comes to an alias of the monitor, which dies with it: once the
  # caller has stopped waiting, a late reply is dropped by the VM.
  defp request(pid, encoded, timeout) do
    ref = :erlang.monitor(:process, pid, [{:alias, :demonitor}])
    send(pid, {:"$kelvastrom_run", ref, self(), encoded})

    receive do
      {^ref, reply} ->
        Process.demonitor(ref, [:flush])
        Batch.decode(reply)

      {:DOWN, ^ref, _, _, reason} ->
        {:error, {:serving_down, reason}}
    after
      timeout ->
        Process.demonitor(ref, [:flush])
        send(pid, {:"$kelvastrom_cancel", ref})

        receive do
          {^ref, reply} -> Batch.decode(reply)
        after
          0 -> {:error, :timeout}
        end
    end
  end

  # -- the serving process --------------------------------------------------

  @defaults [batch_size: 32, batch_timeout: 5, partitions: 1, max_queue: 1024, session: []]

  defp options(opts) do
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

      true ->
        {:ok, Map.new(opts)}
    end
  end

  defp pos_int?(n), do: is_integer(n) and n > 0

  @impl true
  def init(config) do
    Process.flag(:trap_exit, true)

    with {:ok, model, session} <- Model.open(config.model, config.session),
         :ok <- if(config.batch_size > 1, do: Model.batchable(model), else: :ok) do
      join(config.name)
      workers = for _ <- 1..config.partitions, into: MapSet.new(), do: start_worker(model, session)

      {:ok,
       %{
         name: config.name,
         model: model,
         session: session,
         batch_size: config.batch_size,
         timeout: System.convert_time_unit(config.batch_timeout, :millisecond, :native),
         max_queue: config.max_queue,
         workers: workers,
         idle: MapSet.to_list(workers),
         in_flight: %{},
         queue: :queue.new(),
         queued: 0,
         queued_rows: 0,
         timer: nil,
         batches: 0,
         rows: 0,
         requests: 0,
         latencies: :queue.new(),
         latency_count: 0
       }}
    else
      {:error, reason} -> {:stop, reason}
    end
  end

  defp join(name) do
    :pg.join(@scope, name, self())
  rescue
    ArgumentError -> :ok
  end

  defp start_worker(model, session) do
    parent = self()
    spawn_link(fn -> Batch.worker(parent, model, session) end)
  end

  @impl true
  def handle_call(:stats, _from, s) do
    sorted = s.latencies |> :queue.to_list() |> Enum.sort()

    {:reply,
     %{
       batches: s.batches,
       requests: s.requests,
       mean_batch_size: if(s.batches > 0, do: s.rows / s.batches, else: 0.0),
       queue_length: s.queued,
       in_flight: map_size(s.in_flight),
       p50_ms: percentile(sorted, s.latency_count, 0.50),
       p99_ms: percentile(sorted, s.latency_count, 0.99)
     }, s}
  end

  defp percentile(_sorted, 0, _p), do: nil

  defp percentile(sorted, n, p) do
    native = Enum.at(sorted, min(n - 1, round(p * (n - 1))))
    System.convert_time_unit(native, :native, :microsecond) / 1000
  end

  @impl true
  def handle_info({:"$kelvastrom_run", ref, caller, feeds}, s) do
    case Batch.check(feeds, s.model.inputs, s.batch_size) do
      {:ok, _rows, _key} when s.queued >= s.max_queue ->
        reply(ref, {:error, :overloaded})
        {:noreply, s}

      {:ok, rows, key} ->
        request = {ref, Process.monitor(caller), rows, key, feeds, System.monotonic_time()}

        s = %{
          s
          | queue: :queue.in(request, s.queue),
            queued: s.queued + 1,
            queued_rows: s.queued_rows + rows
        }

        {:noreply, dispatch(s)}

      {:error, _} = error ->
        reply(ref, error)
        {:noreply, s}
    end
  end

  def handle_info({:"$kelvastrom_done", worker, rows, latencies}, s) do
    {requests, in_flight} = Map.pop(s.in_flight, worker)
    {latencies, count} = record(s.latencies, s.latency_count, latencies)

    s = %{
      s
      | in_flight: in_flight,
        idle: [worker | s.idle],
        batches: s.batches + 1,
        rows: s.rows + rows,
        requests: s.requests + length(requests || []),
        latencies: latencies,
        latency_count: count
    }

    {:noreply, dispatch(s)}
  end

  def handle_info({:timeout, timer, :flush}, %{timer: timer} = s),
    do: {:noreply, dispatch(%{s | timer: nil})}

  def handle_info({:timeout, _stale, :flush}, s), do: {:noreply, s}

  def handle_info({:"$kelvastrom_cancel", ref}, s),
    do: {:noreply, drop(s, fn {r, _, _, _, _, _} -> r == ref end)}

  def handle_info({:DOWN, mon, :process, _, _}, s),
    do: {:noreply, drop(s, fn {_, m, _, _, _, _} -> m == mon end)}

  # A worker that crashed answers nobody: its batch's callers hear it here,
  # and a new worker takes its place.
  def handle_info({:EXIT, pid, reason}, s) do
    if MapSet.member?(s.workers, pid) do
      {requests, in_flight} = Map.pop(s.in_flight, pid, [])
      for {ref, _, _, _, _, _} <- requests, do: reply(ref, {:error, {:worker_crashed, reason}})
      worker = start_worker(s.model, s.session)

      s = %{
        s
        | workers: s.workers |> MapSet.delete(pid) |> MapSet.put(worker),
          in_flight: in_flight,
          idle: [worker | List.delete(s.idle, pid)]
      }

      {:noreply, dispatch(s)}
    else
      {:noreply, s}
    end
  end

  def handle_info(_other, s), do: {:noreply, s}

  defp reply(ref, reply), do: send(ref, {ref, reply})

  defp drop(s, match) do
    {gone, kept} = s.queue |> :queue.to_list() |> Enum.split_with(match)

    for {_, mon, _, _, _, _} <- gone, do: Process.demonitor(mon, [:flush])

    %{
      s
      | queue: :queue.from_list(kept),
        queued: s.queued - length(gone),
        queued_rows: s.queued_rows - Enum.sum(Enum.map(gone, &elem(&1, 2)))
    }
  end

  defp record(latencies, count, new) do
    latencies = Enum.reduce(new, latencies, &:queue.in/2)
    count = count + length(new)
    drop_oldest(latencies, count)
  end

  defp drop_oldest(q, count) when count > @latency_window,
    do: drop_oldest(:queue.drop(q), count - 1)

  defp drop_oldest(q, count), do: {q, count}

  # Sends batches to idle workers while there are full ones, or ones whose
  # first request has waited batch_timeout; otherwise wakes up when the
  # oldest request's time is up.
  defp dispatch(%{idle: [worker | idle], queued: queued} = s) when queued > 0 do
    {:value, {_, _, _, _, _, t0}} = :queue.peek(s.queue)
    due = t0 + s.timeout

    if s.queued_rows >= s.batch_size or System.monotonic_time() >= due do
      {batch, n, rows, queue} = take(s.queue, s.batch_size)
      for {_, mon, _, _, _, _} <- batch, do: Process.demonitor(mon, [:flush])
      send(worker, {:batch, batch})

      dispatch(%{
        s
        | idle: idle,
          in_flight: Map.put(s.in_flight, worker, batch),
          queue: queue,
          queued: queued - n,
          queued_rows: s.queued_rows - rows
      })
    else
      arm(s, due)
    end
  end

  defp dispatch(s), do: s

  defp arm(%{timer: nil} = s, due) do
    ms = System.convert_time_unit(due, :native, :millisecond) + 1
    %{s | timer: :erlang.start_timer(ms, self(), :flush, abs: true)}
  end

  defp arm(s, _due), do: s

  # The oldest requests that fit one batch: up to batch_size rows, all with
  # the same key (trailing dimensions, values of inputs fed whole). Others
  # keep their places in the queue.
  defp take(queue, batch_size) do
    {{:value, {_, _, rows, key, _, _} = first}, queue} = :queue.out(queue)
    take(queue, batch_size - rows, key, [first], 1, rows)
  end

  defp take(queue, room, key, acc, n, rows) do
    case :queue.peek(queue) do
      {:value, {_, _, r, ^key, _, _} = next} when r <= room ->
        take(:queue.drop(queue), room - r, key, [next | acc], n + 1, rows + r)

      {:value, {_, _, _, other, _, _}} when room > 0 and other != key ->
        pick(:queue.to_list(queue), room, key, acc, n, rows, [])

      _ ->
        {Enum.reverse(acc), n, rows, queue}
    end
  end

  defp pick([{_, _, r, key, _, _} = next | rest], room, key, acc, n, rows, kept) when r <= room,
    do: pick(rest, room - r, key, [next | acc], n + 1, rows + r, kept)

  defp pick([other | rest], room, key, acc, n, rows, kept) when room > 0,
    do: pick(rest, room, key, acc, n, rows, [other | kept])

  defp pick(rest, _room, _key, acc, n, rows, kept),
    do: {Enum.reverse(acc), n, rows, :queue.from_list(Enum.reverse(kept, rest))}
end
