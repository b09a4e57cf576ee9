defmodule Kelvastrom.Serving do
  @moduledoc """
  A model served to many processes at once, with dynamic batching.

  Processes that each hold one item (or a few) call `run/3`; requests that
  arrive together are stacked along their first dimension, run as one
  batch and split back, so each caller gets its own rows. A batch runs
  when it holds `batch_size` rows, or `batch_timeout` milliseconds after
  its first request arrived, whichever comes first.

  A serving is a supervised process, and needs the `:kelvastrom`
  application started (a Mix dependency starts it):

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
    * `:model` (required) - what to serve:
      * `{:graph, path, feeds: names, fetches: names}`, a frozen graph
        (names are `"op"` or `"op:index"`; results come back as
        `Kelvastrom.Session.run/3` gives them, a list in the order of
        `fetches`)
      * `{:saved_model, dir, signature: "serving_default"}` (optionally
        `tags:`; results come back as `Kelvastrom.SavedModel.run/3` gives
        them, a map of the signature's output names)
      * `{:saved_model_versions, base_dir, signature: ...}`, the highest
        numbered version of a SavedModel kept as `base_dir/1`,
        `base_dir/2`, ... (the layout model servers use); see
        "New models without downtime" below
    * `:batch_size` - most rows in one run (default 32). With `1`, every
      request runs on its own exactly as sent, which suits models without
      a batch dimension (such as `models/digits.pb`, whose input is one
      image of any size)
    * `:batch_timeout` - milliseconds a batch waits for more requests after
      its first one (default 5)
    * `:partitions` - batches run at the same time (default 2), each by a
      worker process of its own, all on the model's one session (for a
      graph, with TensorFlow's process-wide thread pool unless `:session`
      says): one batch runs beside another, or is stacked and answered
      while the other runs, and a batch that runs alone has all the cores.
      The model's kernels and weights are held once, whatever the partitions
    * `:max_queue` - requests waiting to be batched at most (default
      1024); more are answered `{:error, :overloaded}`
    * `:session` - the model's session options (`Kelvastrom.SessionOptions`:
      #{Enum.map_join(Kelvastrom.SessionOptions.known(), ", ", &"`#{inspect(&1)}`")}), such as
      `intra_op_threads: 4`, or what `Kelvastrom.Tuner.tune/3` chose for the
      model (its result)
    * `:warm_up` - what to run on the model's session before the serving (or a
      new model, see `reload/2`) takes requests, so that no caller pays for
      TensorFlow's first run of a session (placing the graph, making its
      kernels: a large share of a second for a MobileNet). `true` (the
      default) runs a batch of `batch_size` rows of zeros when every input's
      shape is known but for its rows, and nothing otherwise; a map of
      feeds runs those, which must succeed; `false` runs nothing
    * `:poll` - for `:saved_model_versions`, milliseconds between looks for
      a new version (default: no polling; `reload/1` looks once)

  ## What each caller gets

  Each request is checked in its caller's process before it is sent,
  against the model's inputs: the same names, the same types, and
  dimensions after the first that fit the model's (with `batch_size: 1`,
  the whole shape). A request that does not fit is refused to its caller
  alone (`{:error, {:feed_shape_mismatch, name, shape, expected_shape}}`,
  `{:error, {:feed_dtype_mismatch, name, dtype, expected_dtype}}` and the
  like) and never joins a batch. An input
  without an open first dimension (a scalar, say) is fed once per batch:
  requests run together only when they carry the same value for it. A run
  that fails answers every caller of its batch with the run's error. An
  output without one row per row fed cannot be split back: with more than
  one request in the batch, its callers get `{:error, {:unbatchable_output,
  name, dtype, shape}}`. Models with complex or string inputs or outputs
  are refused when the serving starts (`{:unsupported_dtype, name,
  dtype}`): their tensors cannot be stacked as bytes.

  A request whose caller has died, or whose `timeout` has passed, is not
  run: it is dropped when its batch is formed, and a reply to a caller that
  stopped waiting is discarded by the VM, never left in its mailbox.
  Callers waiting on a serving that stops or crashes get `{:error,
  {:serving_down, reason}}`.

  The serving process itself only queues: checking and encoding happen in
  the caller, stacking, splitting and replying in the partition's worker,
  so that batching pays where it matters most, under many callers.

  ## New models without downtime

  `reload(serving, model)` moves a serving to another model and
  `reload(serving)` reloads its own (for `:saved_model_versions`, the
  highest numbered version, if it is not the one served; with `:poll`,
  this happens by itself). The new model is loaded and warmed up beside
  the old one, which serves meanwhile; then requests that have not started
  go to the new model, batches already running finish on the old one, and
  the old one is closed once they have. No request fails or is dropped for
  it. A model that fails to load leaves the old one serving: `reload`
  returns the error, and `stats/1` reports it as `reload_error`.

  ## More than one node

  Every serving joins the `:pg` group named after it in the scope
  `:kelvastrom_serving` (started by the `:kelvastrom` application). `run/3`
  uses a serving on its own node when there is one, otherwise one picked
  at random among the group's members on the connected nodes; results and
  errors are the same. A node that goes away with a request gives its
  caller `{:error, {:serving_down, :noconnection}}`.
  """

  use GenServer

  alias Kelvastrom.Serving.{Directory, Model, Request, Wire, Worker}

  @scope :kelvastrom_serving
  @latency_window 1000

  # Many callers send to this one process, and its queue holds their
  # requests and binaries: a mailbox off its heap (senders do not contend
  # for its heap), and a heap and binary allowance that a full batch or
  # two fit in, so that queueing does not collect garbage every hundred
  # requests: a request is queued in 1.1-1.5 µs instead of 1.8-3.1. The
  # cost: until it next collects, the process may keep up to 8 MB of
  # requests it has passed on alive.
  @queue_process [message_queue_data: :off_heap, min_heap_size: 100_000, min_bin_vheap_size: 1_000_000]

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
          p99_ms: float() | nil,
          version: non_neg_integer() | nil,
          reload_error: nil | %{version: non_neg_integer() | nil, reason: Kelvastrom.Error.reason()}
        }

  @doc false
  def scope, do: @scope

  @doc false
  def child_spec(opts) do
    %{id: {__MODULE__, Keyword.get(opts, :name)}, start: {__MODULE__, :start_link, [opts]}}
  end

  @doc """
  Starts a serving linked to the caller, with the options above. Loading
  the model, making its sessions and warming them up happen here, so a
  model that cannot be served makes this return `{:error, reason}`, and so
  does a VM where the `:kelvastrom` application is not started
  (`{:error, {:not_started, :kelvastrom}}`).
  """
  @spec start_link(keyword()) :: GenServer.on_start()
  def start_link(opts) do
    with {:ok, config} <- options(opts),
         :ok <- started() do
      GenServer.start_link(__MODULE__, config, name: config.name, spawn_opt: @queue_process)
    end
  end

  defp started do
    if Directory.running?() and Process.whereis(@scope) != nil,
      do: :ok,
      else: {:error, {:not_started, :kelvastrom}}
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
    with :ok <- check_timeout(timeout) do
      deadline = if timeout == :infinity, do: :infinity, else: now() + native(timeout)
      call(serving, feeds, deadline, [], 0)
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
  waiting), `in_flight` (batches running now or
  handed to a busy worker to run next), `p50_ms`/`p99_ms`, the
  median and 99th percentile of the last #{@latency_window} requests' time
  from arrival at the serving to their reply (`nil` before the first),
  `version` (the version served, for `:saved_model_versions`; `nil`
  otherwise) and `reload_error` (the last reload's failure, `nil` since
  one succeeded).
  """
  @spec stats(serving()) :: {:ok, stats()} | {:error, Kelvastrom.Error.reason()}
  def stats(serving), do: control(serving, :stats, 5_000)

  @doc """
  Reloads the serving's model: for `:saved_model_versions`, moves to the
  highest numbered version if it is not the one served (`:ok` if it is);
  for the others, loads the model again from its files. See "New models
  without downtime" above. Returns once the new model serves, or with the
  error that kept it from loading (the old one serving on).
  """
  @spec reload(serving()) :: :ok | {:error, Kelvastrom.Error.reason()}
  def reload(serving), do: control(serving, {:reload, :same}, :infinity)

  @doc """
  Moves the serving to `model` (as the `:model` option takes it), without
  downtime; as `reload/1`, but later reloads load `model`.
  """
  @spec reload(serving(), term()) :: :ok | {:error, Kelvastrom.Error.reason()}
  def reload(serving, model), do: control(serving, {:reload, {:model, model}}, :infinity)

  defp control(serving, message, timeout) do
    with {:ok, pid} <- whereis(serving) do
      try do
        GenServer.call(pid, message, timeout)
      catch
        :exit, {{:nodedown, _}, _} -> {:error, {:serving_down, :noconnection}}
        :exit, {reason, _} -> {:error, {:serving_down, reason}}
      end
    end
  end

  # -- the caller's side ----------------------------------------------------

  defp check_timeout(t) when (is_integer(t) and t >= 0) or t == :infinity, do: :ok

  defp check_timeout(t),
    do: {:error, {:invalid_argument, :timeout, "milliseconds or :infinity, got #{inspect(t)}"}}

  defp now, do: System.monotonic_time()
  defp native(ms), do: System.convert_time_unit(ms, :millisecond, :native)

  defp remaining(:infinity), do: :infinity

  defp remaining(deadline),
    do: max(0, System.convert_time_unit(deadline - now(), :native, :millisecond))

  # A serving that was gone before the request reached it (:noproc) never
  # saw it: another one may take it, such as its restarted successor. A
  # serving that moved to a model with other inputs sends the new ones
  # back instead of running a request checked against the old.
  defp call(serving, feeds, deadline, gone, respecs) do
    with {:ok, pid} <- whereis(serving, gone) do
      result =
        with {:ok, spec} <- Directory.spec(pid, remaining(deadline)),
             {:ok, rows, key, encoded} <- Request.check(feeds, spec),
             do: request(pid, {spec.id, rows, key, encoded}, deadline)

      case result do
        {:error, {:serving_down, :noproc}} when is_atom(serving) and length(gone) < 3 ->
          call(serving, feeds, deadline, [pid | gone], respecs)

        {:respec, spec} when respecs < 3 ->
          Directory.put(pid, spec)
          call(serving, feeds, deadline, gone, respecs + 1)

        {:respec, _} ->
          {:error, {:serving_down, :reloading}}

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
  # caller has stopped waiting, a late reply is dropped by the VM. The
  # request carries its deadline: the caller's own clock for a serving on
  # this node, the time left for one elsewhere.
  defp request(pid, {spec_id, rows, key, encoded}, deadline) do
    ref = :erlang.monitor(:process, pid, [{:alias, :demonitor}])

    until =
      cond do
        deadline == :infinity -> :infinity
        node(pid) == node() -> deadline
        true -> {:in, remaining(deadline)}
      end

    send(pid, {:"$kelvastrom_run", ref, self(), spec_id, rows, key, encoded, until})

    receive do
      {^ref, reply} ->
        Process.demonitor(ref, [:flush])
        answer(reply)

      {:DOWN, ^ref, _, _, reason} ->
        {:error, {:serving_down, reason}}
    after
      remaining(deadline) ->
        Process.demonitor(ref, [:flush])

        receive do
          {^ref, {:respec, _}} -> {:error, :timeout}
          {^ref, reply} -> answer(reply)
        after
          0 -> {:error, :timeout}
        end
    end
  end

  defp answer({:respec, _} = respec), do: respec
  defp answer(reply), do: Wire.decode(reply)

  # -- the serving process --------------------------------------------------

  @defaults [
    batch_size: 32,
    batch_timeout: 5,
    partitions: 2,
    max_queue: 1024,
    session: [],
    warm_up: true,
    poll: nil
  ]

  defp options(opts) do
    opts = Keyword.merge(@defaults, opts)
    # A tuning's result stands for the session options it chose.
    opts = Keyword.update!(opts, :session, &Kelvastrom.Tuner.session_options/1)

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
          queue: :queue.new(),
          queued: 0,
          queued_rows: 0,
          timer: nil,
          purged: 0,
          batches: 0,
          rows: 0,
          requests: 0,
          latencies: :queue.new(),
          latency_count: 0,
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
    :pg.join(@scope, name, self())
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
    sorted = s.latencies |> :queue.to_list() |> Enum.concat() |> Enum.sort()
    now = now()

    {:reply,
     {:ok,
      %{
        batches: s.batches,
        requests: s.requests,
        mean_batch_size: if(s.batches > 0, do: s.rows / s.batches, else: 0.0),
        queue_length: Enum.count(:queue.to_list(s.queue), &Worker.wanted?(&1, now)),
        in_flight: s.in_flight |> Map.values() |> Enum.map(&length/1) |> Enum.sum(),
        p50_ms: percentile(sorted, s.latency_count, 0.50),
        p99_ms: percentile(sorted, s.latency_count, 0.99),
        version: s.model.version,
        reload_error: s.reload_error
      }}, s}
  end

  def handle_call(:"$kelvastrom_spec", _from, s), do: {:reply, s.spec, s}

  def handle_call({:reload, what}, from, s), do: {:noreply, next_reload(%{s | reloads: s.reloads ++ [{what, from}]})}

  defp percentile(_sorted, 0, _p), do: nil

  defp percentile(sorted, n, p) do
    native = Enum.at(sorted, min(n - 1, round(p * (n - 1))))
    System.convert_time_unit(native, :native, :microsecond) / 1000
  end

  @impl true
  def handle_info({:"$kelvastrom_run", ref, caller, spec_id, rows, key, feeds, until}, s) do
    s = if s.queued >= s.config.max_queue, do: purge(s), else: s

    cond do
      spec_id != s.spec.id ->
        send(ref, {ref, {:respec, s.spec}})
        {:noreply, s}

      s.queued >= s.config.max_queue ->
        send(ref, {ref, {:error, :overloaded}})
        {:noreply, s}

      true ->
        arrival = now()
        # A caller on another node is watched: it cannot be looked up.
        mon = if node(caller) == node(), do: nil, else: Process.monitor(caller)
        deadline = with {:in, ms} <- until, do: arrival + native(ms)
        request = {ref, caller, rows, key, feeds, deadline, arrival, mon}

        s = %{
          s
          | queue: :queue.in(request, s.queue),
            queued: s.queued + 1,
            queued_rows: s.queued_rows + rows
        }

        {:noreply, dispatch(s)}
    end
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
    s = %{s | batches: s.batches + min(ran, 1), rows: s.rows + rows, requests: s.requests + ran}

    {:noreply, s |> record(latencies) |> close_retired() |> dispatch()}
  end

  def handle_info({:timeout, timer, :flush}, %{timer: timer} = s),
    do: {:noreply, dispatch(%{s | timer: nil})}

  def handle_info({:timeout, _stale, :flush}, s), do: {:noreply, s}

  def handle_info({:"$kelvastrom_loaded", loader, result}, %{loading: {loader, _, _}} = s),
    do: {:noreply, loaded(s, result)}

  def handle_info({:DOWN, mon, :process, _, reason}, %{loading: {_, mon, _}} = s),
    do: {:noreply, loaded(s, {:error, {:reload_crashed, reason}, nil})}

  # A caller on another node went down with its request.
  def handle_info({:DOWN, mon, :process, _, _}, s),
    do: {:noreply, drop(s, fn {_, _, _, _, _, _, _, m} -> m == mon end)}

  def handle_info(:"$kelvastrom_poll", s) do
    s = if s.loading == nil and s.reloads == [], do: start_load(s, :poll, nil), else: s
    {:noreply, poll(s)}
  end

  # A worker that crashed answers nobody: its batch's callers hear it here,
  # and a new worker takes its place. A loader that crashed fails its reload.
  def handle_info({:EXIT, pid, reason}, s) do
    cond do
      MapSet.member?(s.workers, pid) ->
        {batches, in_flight} = Map.pop(s.in_flight, pid, [])

        for {_, requests} <- batches, {ref, _, _, _, _, _, _, _} <- requests,
            do: send(ref, {ref, {:error, {:worker_crashed, reason}}})

        s = %{
          s
          | workers: MapSet.delete(s.workers, pid),
            in_flight: in_flight,
            started: Map.delete(s.started, pid),
            idle: List.delete(s.idle, pid)
        }
        {:noreply, s |> start_worker() |> close_retired() |> dispatch()}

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

  # -- the queue -----------------------------------------------------------

  defp drop(s, match) do
    {gone, kept} = s.queue |> :queue.to_list() |> Enum.split_with(match)

    for {_, _, _, _, _, _, _, mon} <- gone, mon != nil, do: Process.demonitor(mon, [:flush])

    %{
      s
      | queue: :queue.from_list(kept),
        queued: s.queued - length(gone),
        queued_rows: s.queued_rows - Enum.sum(Enum.map(gone, &elem(&1, 2)))
    }
  end

  # A full queue drops the requests no one waits for any more, at most once
  # a millisecond: each look goes through the whole queue.
  defp purge(s) do
    now = now()

    if now - s.purged > native(1) do
      %{drop(s, &(not Worker.wanted?(&1, now))) | purged: now}
    else
      s
    end
  end

  defp record(s, latencies) do
    n = length(latencies)
    s = %{s | latencies: :queue.in(latencies, s.latencies), latency_count: s.latency_count + n}
    drop_oldest(s)
  end

  # Whole batches' latencies go, oldest first, while the rest still fill the window.
  defp drop_oldest(s) do
    {:value, oldest} = :queue.peek(s.latencies)
    n = length(oldest)

    if s.latency_count - n >= @latency_window,
      do: drop_oldest(%{s | latencies: :queue.drop(s.latencies), latency_count: s.latency_count - n}),
      else: s
  end

  # Sends batches to idle workers while there are full ones, or ones whose
  # first request has waited batch_timeout; otherwise wakes up when the
  # oldest request's time is up. Requests that are no longer wanted are
  # left out as the batch is formed; a batch that is then short of rows
  # and not yet due waits for more. With every worker busy, a full batch
  # goes ahead to the one whose run started first, so that it starts the
  # next run as soon as it has replied to the last instead of waiting for
  # this process to hear of it and answer: one such batch a worker.
  defp dispatch(%{idle: [worker | idle], queued: queued} = s) when queued > 0 do
    cond do
      s.queued_rows >= s.config.batch_size ->
        form(s, worker, {:idle, idle}, now())

      # Set for the first request's time or earlier: nothing is due before.
      s.timer != nil ->
        s

      true ->
        {first, queue} = first_arrival(s.queue)
        s = %{s | queue: queue}
        now = now()

        if now >= first + s.timeout,
          do: form(s, worker, {:idle, idle}, now),
          else: arm(s, first + s.timeout)
    end
  end

  defp dispatch(%{idle: [], queued_rows: rows, config: %{batch_size: size}} = s) when rows >= size do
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
    case take(s.queue, s.config.batch_size, now) do
      {[], _rows, dropped, dropped_rows, queue} ->
        dispatch(forget(%{s | queue: queue}, dropped, dropped_rows))

      {batch, rows, 0, 0, queue} ->
        send_batch(s, worker, how, batch, rows, queue)

      {[{_, _, _, _, _, _, first, _} | _] = batch, rows, dropped, dropped_rows, queue} ->
        s = forget(%{s | queue: queue}, dropped, dropped_rows)

        if rows >= s.config.batch_size or now >= first + s.timeout,
          do: send_batch(s, worker, how, batch, rows, queue),
          else: dispatch(%{s | queue: :queue.join(:queue.from_list(batch), queue)})
    end
  end

  # The first request's arrival. :queue.peek walks a queue that has only
  # been added to; taking the first out and putting it back turns it round
  # once, so that the next look is cheap.
  defp first_arrival(queue) do
    {{:value, request}, rest} = :queue.out(queue)
    {elem(request, 6), :queue.in_r(request, rest)}
  end

  defp forget(s, n, rows), do: %{s | queued: s.queued - n, queued_rows: s.queued_rows - rows}

  defp send_batch(s, worker, how, batch, rows, queue) do
    for {_, _, _, _, _, _, _, mon} <- batch, mon != nil, do: Process.demonitor(mon, [:flush])
    {spec_id, _} = elem(hd(batch), 3)

    case model_for(s, spec_id) do
      nil ->
        # Checked against inputs that no model here has any more.
        for {ref, _, _, _, _, _, _, _} <- batch, do: send(ref, {ref, {:respec, s.spec}})
        dispatch(forget(%{s | queue: queue}, length(batch), rows))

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

        dispatch(forget(%{s | queue: queue}, length(batch), rows))
    end
  end

  defp arm(%{timer: nil} = s, due) do
    ms = System.convert_time_unit(due, :native, :millisecond) + 1
    %{s | timer: :erlang.start_timer(ms, self(), :flush, abs: true)}
  end

  defp arm(s, _due), do: s

  # The oldest wanted requests that fit one batch: up to batch_size rows,
  # all with the same key (the inputs' spec, trailing dimensions, values
  # of inputs fed whole). Others keep their places in the queue; requests
  # no longer wanted on the way are dropped, and counted.
  defp take(queue, batch_size, now) do
    case :queue.out(queue) do
      {{:value, request}, rest} ->
        if Worker.wanted?(request, now) do
          take(rest, batch_size - elem(request, 2), elem(request, 3), now, [request], elem(request, 2), 0, 0)
        else
          {batch, rows, dropped, dropped_rows, queue} = take(rest, batch_size, now)
          {batch, rows, dropped + 1, dropped_rows + elem(request, 2), queue}
        end

      {:empty, queue} ->
        {[], 0, 0, 0, queue}
    end
  end

  defp take(queue, room, key, now, acc, rows, dropped, dropped_rows) do
    case :queue.peek(queue) do
      {:value, {_, _, r, ^key, _, _, _, _} = next} when r <= room ->
        if Worker.wanted?(next, now),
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
    if Worker.wanted?(next, now),
      do: pick(rest, room - r, key, now, [next | acc], rows + r, dropped, dropped_rows, kept),
      else: pick(rest, room, key, now, acc, rows, dropped + 1, dropped_rows + r, kept)
  end

  defp pick([other | rest], room, key, now, acc, rows, dropped, dropped_rows, kept) when room > 0,
    do: pick(rest, room, key, now, acc, rows, dropped, dropped_rows, [other | kept])

  defp pick(rest, _room, _key, _now, acc, rows, dropped, dropped_rows, kept),
    do: {Enum.reverse(acc), rows, dropped, dropped_rows, :queue.from_list(Enum.reverse(kept, rest))}

  # -- models --------------------------------------------------------------

  # The model that runs requests checked against `spec_id`: the one served,
  # or one being retired while requests checked against its inputs wait.
  defp model_for(%{spec: %{id: id}, model: model}, id), do: model

  defp model_for(s, spec_id),
    do: Enum.find_value(s.retired, fn {id, model} -> if id == spec_id, do: model end)

  # A retired model is closed once no batch runs on it and no request
  # waits for it.
  defp close_retired(%{retired: []} = s), do: s

  defp close_retired(s) do
    running = for {_, batches} <- s.in_flight, {model, _} <- batches, do: model
    waiting = for {_, _, _, {id, _}, _, _, _, _} <- :queue.to_list(s.queue), uniq: true, do: id

    {idle, busy} =
      Enum.split_with(s.retired, fn {id, model} -> model not in running and id not in waiting end)

    for {_, model} <- idle, do: Model.close(model)
    %{s | retired: busy}
  end

  # Reloads run one at a time, each in a process of its own, so that the
  # serving goes on queueing and dispatching while a model loads and warms
  # up.
  defp next_reload(%{loading: nil, reloads: [{what, from} | rest]} = s),
    do: start_load(%{s | reloads: rest}, what, from)

  defp next_reload(s), do: s

  defp start_load(s, what, from) do
    %{model: current, config: config, failed: failed} = s
    parent = self()

    {pid, mon} =
      spawn_monitor(fn ->
        send(parent, {:"$kelvastrom_loaded", self(), load(what, current, config, failed)})
      end)

    %{s | loading: {pid, mon, from}}
  end

  # In the loader: `{:ok, model}`, `:current` (nothing to load), or
  # `{:error, reason, failed}` with `failed` naming a version that did not
  # load as its files are now (nil for other failures). A poll loads only
  # versions it has not seen fail.
  defp load({:model, source}, _current, config, _failed), do: opened(Model.open(source, config), nil)

  defp load(how, %{source: {:saved_model_versions, _, _} = source} = current, config, failed) do
    case Model.newer(source, current.version) do
      :current ->
        :current

      {:ok, version} ->
        mark = {version, Model.version_mark(source, version)}

        if how == :poll and failed == mark,
          do: :current,
          else: opened(Model.open_version(source, version, config), mark)

      {:error, reason} ->
        {:error, reason, nil}
    end
  end

  defp load(:poll, _current, _config, _failed), do: :current
  defp load(:same, current, config, _failed), do: opened(Model.open(current.source, config), nil)

  defp opened({:ok, model}, _mark), do: {:ok, model}
  defp opened({:error, reason}, mark), do: {:error, reason, mark}

  defp loaded(%{loading: {_, mon, from}} = s, result) do
    Process.demonitor(mon, [:flush])
    s = %{s | loading: nil}

    s =
      case result do
        {:ok, model} ->
          reply(from, :ok)
          %{swap(s, model) | reload_error: nil, failed: nil}

        :current ->
          reply(from, :ok)
          s

        {:error, reason, mark} ->
          reply(from, {:error, reason})
          version = with {version, _} <- mark, do: version
          %{s | reload_error: %{version: version, reason: reason}, failed: mark || s.failed}
      end

    s |> next_reload() |> close_retired()
  end

  defp reply(nil, _), do: :ok
  defp reply(from, message), do: GenServer.reply(from, message)

  # Requests not yet running go to the new model; if its inputs differ,
  # those checked against the old ones still run on it, and new ones are
  # checked against the new inputs (their callers learn them from the
  # directory, or from the reply to a request checked against the old).
  defp swap(s, model) do
    old = {s.spec.id, s.model}

    s =
      if model.inputs == s.model.inputs do
        # No request needs the old model but those already running on it.
        %{s | model: model, retired: [{nil, s.model} | s.retired]}
      else
        spec = %{id: System.unique_integer(), inputs: model.inputs, batch_size: s.config.batch_size}
        Directory.put(self(), spec)
        %{s | model: model, spec: spec, retired: [old | s.retired]}
      end

    %{s | config: %{s.config | model: model.source}}
  end
end
