defmodule Kelvastrom.Serving.Server do
  @moduledoc false
  # The serving process: queues the requests its callers send, forms
  # batches and hands them to its partitions' workers, and keeps the models
  # (Kelvastrom.Serving.Reload). It touches no request's data: callers
  # check and encode, workers stack, run, split and reply.

  use GenServer

  alias Kelvastrom.Serving
  alias Kelvastrom.Serving.{Directory, Latencies, Model, Queue, Reload, Request, Worker}

  @latency_window 1000

  # Many callers send to this one process, and its queue holds their
  # requests and binaries: a mailbox off its heap (senders do not contend
  # for its heap), and a heap and binary allowance that a full batch or
  # two fit in, so that queueing does not collect garbage every hundred
  # requests (docs/performance.md, "Serving", has the figures). The cost:
  # until it next collects, the process may keep up to 8 MB of requests it
  # has passed on alive.
  @queue_process [message_queue_data: :off_heap, min_heap_size: 100_000, min_bin_vheap_size: 1_000_000]

  @doc "How many requests' latencies `stats` looks at."
  def latency_window, do: @latency_window

  @doc "Starts the serving process for a checked `config`."
  def start_link(config),
    do: GenServer.start_link(__MODULE__, config, name: config.name, spawn_opt: @queue_process)

  defp now, do: System.monotonic_time()
  defp native(ms), do: System.convert_time_unit(ms, :millisecond, :native)

  @impl true
  def init(config) do
    Process.flag(:trap_exit, true)

    case Model.open(config.model, config) do
      {:ok, model} ->
        join(config.name)

        s = %{
          config: config,
          timeout: native(config.batch_timeout),
          model: model,
          spec: %{id: System.unique_integer(), inputs: model.inputs, batch_size: config.batch_size},
          retired: [],
          workers: MapSet.new(),
          idle: [],
          in_flight: %{},
          started: %{},
          queue: Queue.new(),
          timer: nil,
          batches: 0,
          rows: 0,
          requests: 0,
          latencies: Latencies.new(@latency_window),
          loading: nil,
          reloads: [],
          failed: nil,
          reload_error: nil
        }

        Directory.put(self(), s.spec)
        s = Enum.reduce(1..config.partitions, s, fn _, s -> start_worker(s) end)
        {:ok, poll(s)}

      {:error, reason} ->
        {:stop, reason}
    end
  end

  defp join(name) do
    :pg.join(Serving.scope(), name, self())
  rescue
    ArgumentError -> :ok
  end

  defp start_worker(s) do
    worker = Worker.start_link(self())
    %{s | workers: MapSet.put(s.workers, worker), idle: [worker | s.idle]}
  end

  defp poll(%{config: %{poll: nil}} = s), do: s

  defp poll(s) do
    Process.send_after(self(), :"$kelvastrom_poll", s.config.poll)
    s
  end

  @impl true
  def handle_call(:stats, _from, s) do
    {:reply,
     {:ok,
      %{
        batches: s.batches,
        requests: s.requests,
        mean_batch_size: if(s.batches > 0, do: s.rows / s.batches, else: 0.0),
        queue_length: Queue.wanted_count(s.queue, now()),
        in_flight: s.in_flight |> Map.values() |> Enum.map(&length/1) |> Enum.sum(),
        p50_ms: Latencies.percentile(s.latencies, 0.50),
        p99_ms: Latencies.percentile(s.latencies, 0.99),
        version: s.model.version,
        reload_error: s.reload_error
      }}, s}
  end

  def handle_call(:"$kelvastrom_spec", _from, s), do: {:reply, s.spec, s}

  def handle_call({:reload, what}, from, s),
    do: {:noreply, Reload.next(%{s | reloads: s.reloads ++ [{what, from}]})}

  @impl true
  def handle_info({:"$kelvastrom_run", ref, caller, spec_id, rows, key, feeds, until}, s),
    do: {:noreply, s |> enqueue(ref, caller, spec_id, rows, key, feeds, until) |> dispatch()}

  # Requests that a relay passed on together (an isolated serving's),
  # numbered by it and answered to it in lists.
  def handle_info({:"$kelvastrom_runs", collector, runs}, s) do
    s =
      Enum.reduce(runs, s, fn {id, spec_id, rows, key, feeds, until}, s ->
        enqueue(s, {collector, id}, collector, spec_id, rows, key, feeds, until)
      end)

    {:noreply, dispatch(s)}
  end

  def handle_info({:"$kelvastrom_done", worker, rows, latencies}, s) do
    s =
      case Map.fetch!(s.in_flight, worker) do
        [_] ->
          %{
            s
            | in_flight: Map.delete(s.in_flight, worker),
              started: Map.delete(s.started, worker),
              idle: [worker | s.idle]
          }

        [_, next] ->
          %{s | in_flight: Map.put(s.in_flight, worker, [next]), started: Map.put(s.started, worker, now())}
      end

    ran = length(latencies)

    s = %{
      s
      | batches: s.batches + min(ran, 1),
        rows: s.rows + rows,
        requests: s.requests + ran,
        latencies: if(ran > 0, do: Latencies.record(s.latencies, latencies), else: s.latencies)
    }

    {:noreply, s |> Reload.close_retired() |> dispatch()}
  end

  def handle_info({:timeout, timer, :flush}, %{timer: timer} = s),
    do: {:noreply, dispatch(%{s | timer: nil})}

  def handle_info({:timeout, _stale, :flush}, s), do: {:noreply, s}

  def handle_info({:"$kelvastrom_loaded", loader, result}, %{loading: {loader, _, _}} = s),
    do: {:noreply, Reload.loaded(s, result)}

  def handle_info({:DOWN, mon, :process, _, reason}, %{loading: {_, mon, _}} = s),
    do: {:noreply, Reload.loaded(s, {:error, {:reload_crashed, reason}, nil})}

  # A caller on another node went down with its request.
  def handle_info({:DOWN, mon, :process, _, _}, s),
    do: {:noreply, drop(s, fn {_, _, _, _, _, _, _, m} -> m == mon end)}

  def handle_info(:"$kelvastrom_poll", s) do
    s = if s.loading == nil and s.reloads == [], do: Reload.start(s, :poll, nil), else: s
    {:noreply, poll(s)}
  end

  # A worker that crashed answers nobody: its batch's callers hear it here,
  # and a new worker takes its place. A loader that crashed fails its reload.
  def handle_info({:EXIT, pid, reason}, s) do
    cond do
      MapSet.member?(s.workers, pid) ->
        {batches, in_flight} = Map.pop(s.in_flight, pid, [])

        for {_, requests} <- batches, {ref, _, _, _, _, _, _, _} <- requests,
            do: Request.reply(ref, {:error, {:worker_crashed, reason}})

        s = %{
          s
          | workers: MapSet.delete(s.workers, pid),
            in_flight: in_flight,
            started: Map.delete(s.started, pid),
            idle: List.delete(s.idle, pid)
        }

        {:noreply, s |> start_worker() |> Reload.close_retired() |> dispatch()}

      true ->
        {:noreply, s}
    end
  end

  def handle_info(_other, s), do: {:noreply, s}

  # Workers and a loader stop with the serving, whatever its reason (a
  # normal stop does not end linked processes), and its sessions close
  # once the runs in flight on them are done.
  @impl true
  def terminate(_reason, s) do
    for pid <- s.workers, do: Process.exit(pid, :kill)
    with {pid, _, _} <- s.loading, do: Process.exit(pid, :kill)
    for model <- [s.model | Enum.map(s.retired, &elem(&1, 1))], do: Model.close(model)
    :ok
  end

  # -- batches ---------------------------------------------------------------

  defp enqueue(s, ref, caller, spec_id, rows, key, feeds, until) do
    s = if s.queue.count >= s.config.max_queue, do: purge(s), else: s

    cond do
      spec_id != s.spec.id ->
        Request.reply(ref, {:respec, s.spec})
        s

      s.queue.count >= s.config.max_queue ->
        Request.reply(ref, {:error, :overloaded})
        s

      true ->
        arrival = now()
        # A caller on another node is watched: it cannot be looked up.
        mon = if node(caller) == node(), do: nil, else: Process.monitor(caller)
        deadline = with {:in, ms} <- until, do: arrival + native(ms)
        %{s | queue: Queue.push(s.queue, {ref, caller, rows, key, feeds, deadline, arrival, mon})}
    end
  end

  defp drop(s, match) do
    {gone, queue} = Queue.drop(s.queue, match)
    forget_monitors(gone)
    %{s | queue: queue}
  end

  # A full queue drops the requests no one waits for any more.
  defp purge(s) do
    {gone, queue} = Queue.purge(s.queue, now())
    forget_monitors(gone)
    %{s | queue: queue}
  end

  defp forget_monitors(requests),
    do: for({_, _, _, _, _, _, _, mon} <- requests, mon != nil, do: Process.demonitor(mon, [:flush]))

  # Sends batches to idle workers while there are full ones, or ones whose
  # first request has waited batch_timeout; otherwise wakes up when the
  # oldest request's time is up. Requests that are no longer wanted are
  # left out as the batch is formed; a batch that is then short of rows
  # and not yet due waits for more. With every worker busy, a full batch
  # goes ahead to the one whose run started first, so that it starts the
  # next run as soon as it has replied to the last instead of waiting for
  # this process to hear of it and answer: one such batch a worker.
  defp dispatch(%{idle: [worker | idle], queue: %Queue{count: count}} = s) when count > 0 do
    cond do
      s.queue.rows >= s.config.batch_size ->
        form(s, worker, {:idle, idle}, now())

      # Set for the first request's time or earlier: nothing is due before.
      s.timer != nil ->
        s

      true ->
        {first, queue} = Queue.first_arrival(s.queue)
        s = %{s | queue: queue}
        now = now()

        if now >= first + s.timeout,
          do: form(s, worker, {:idle, idle}, now),
          else: arm(s, first + s.timeout)
    end
  end

  defp dispatch(%{idle: [], queue: %Queue{rows: rows}, config: %{batch_size: size}} = s) when rows >= size do
    case ahead_worker(s) do
      nil -> s
      worker -> form(s, worker, :ahead, now())
    end
  end

  defp dispatch(s), do: s

  # The busy worker with no batch waiting for it whose run started first.
  defp ahead_worker(s) do
    case for({worker, [_]} <- s.in_flight, do: {Map.fetch!(s.started, worker), worker}) do
      [] -> nil
      free -> free |> Enum.min() |> elem(1)
    end
  end

  defp form(s, worker, how, now) do
    case Queue.take(s.queue, s.config.batch_size, now) do
      {[], _rows, _dropped, queue} ->
        dispatch(%{s | queue: queue})

      {batch, _rows, 0, queue} ->
        send_batch(%{s | queue: queue}, worker, how, batch)

      {[{_, _, _, _, _, _, first, _} | _] = batch, rows, _dropped, queue} ->
        if rows >= s.config.batch_size or now >= first + s.timeout,
          do: send_batch(%{s | queue: queue}, worker, how, batch),
          else: dispatch(%{s | queue: Queue.put_back(queue, batch, rows)})
    end
  end

  defp send_batch(s, worker, how, batch) do
    forget_monitors(batch)
    {spec_id, _} = elem(hd(batch), 3)

    case Reload.model_for(s, spec_id) do
      nil ->
        # Checked against inputs that no model here has any more.
        for {ref, _, _, _, _, _, _, _} <- batch, do: Request.reply(ref, {:respec, s.spec})
        dispatch(s)

      model ->
        # A batch sent ahead may wait a run's time: its worker looks again
        # at who still wants what.
        send(worker, {:batch, model, batch, how == :ahead})

        s =
          case how do
            {:idle, idle} ->
              %{
                s
                | idle: idle,
                  in_flight: Map.put(s.in_flight, worker, [{model, batch}]),
                  started: Map.put(s.started, worker, now())
              }

            :ahead ->
              %{s | in_flight: Map.update!(s.in_flight, worker, &(&1 ++ [{model, batch}]))}
          end

        dispatch(s)
    end
  end

  defp arm(%{timer: nil} = s, due) do
    ms = System.convert_time_unit(due, :native, :millisecond) + 1
    %{s | timer: :erlang.start_timer(ms, self(), :flush, abs: true)}
  end

  defp arm(s, _due), do: s
end
