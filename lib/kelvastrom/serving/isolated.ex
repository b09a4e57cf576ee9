defmodule Kelvastrom.Serving.Isolated do
  @moduledoc false
  # The calling VM's side of an isolated serving: a process registered
  # under the serving's name that callers use as any serving (the same
  # requests, the same replies), while the model, the batching and the
  # workers run in a peer node (Kelvastrom.Serving.PeerOwner, .Relay). It
  # numbers the requests it passes on and keeps their callers' aliases, so
  # that when the peer dies every request in flight is answered
  # `{:error, {:serving_down, {:peer_down, reason}}}`; then it starts a
  # new peer after a backoff, which loads and warms up the model again.
  # Requests that arrive meanwhile wait here (within their timeout and
  # `max_queue`) and go to the new peer. More than `max_restarts` deaths
  # within `max_seconds` stop the serving with `{:crash_loop, n, reason}`.

  use GenServer

  alias Kelvastrom.{PeerNode, Serving}
  alias Kelvastrom.Serving.{Directory, PeerOwner, Relay}

  @sweep 1_000
  @queue_process [
    message_queue_data: :off_heap,
    min_heap_size: 100_000,
    min_bin_vheap_size: 1_000_000
  ]

  @doc "Starts the front of an isolated serving of `config`."
  def start_link(config, iso),
    do:
      GenServer.start_link(__MODULE__, {config, iso}, name: config.name, spawn_opt: @queue_process)

  @impl true
  def init({config, iso}) do
    Process.flag(:trap_exit, true)

    s = %{
      config: config,
      iso: iso,
      owner: nil,
      standby: nil,
      peer: nil,
      spec: nil,
      peer_spec_id: nil,
      in_flight: %{},
      next_id: 0,
      waiting: :queue.new(),
      waiting_count: 0,
      outbox: [],
      flush: false,
      deaths: [],
      restarts: 0,
      last_down: nil
    }

    s = start_peer(s)

    receive do
      {:"$kelvastrom_peer_up", owner, peer, spec} when owner == s.owner ->
        s = up(s, peer, spec)
        join(config.name)
        Process.send_after(self(), :sweep, @sweep)
        {:ok, s}

      {:EXIT, owner, reason} when owner == s.owner ->
        {:stop, start_reason(reason)}
    end
  end

  defp start_reason({:start_failed, reason}), do: reason
  defp start_reason({:peer_down, reason}), do: {:serving_down, {:peer_down, reason}}
  defp start_reason(reason), do: reason

  defp join(name) do
    :pg.join(Serving.scope(), name, self())
  rescue
    ArgumentError -> :ok
  end

  # The next life: the standby's peer, booted and with TensorFlow loaded,
  # when there is one, else a new peer.
  defp start_peer(%{standby: nil} = s),
    do: %{s | owner: PeerOwner.start_link(self(), peer_opts(s), s.iso.connection)}

  defp start_peer(%{standby: standby} = s) do
    PeerOwner.serve(standby, peer_opts(s))
    %{s | owner: standby, standby: nil}
  end

  # Tensors (a warm-up example) cross as bytes.
  defp peer_opts(s),
    do: s.config |> Map.drop([:isolate]) |> Map.to_list() |> Kelvastrom.Isolated.to_wire()

  defp standby(%{iso: %{standby: true}, standby: nil} = s),
    do: %{s | standby: PeerOwner.standby(self(), s.iso.connection)}

  defp standby(s), do: s

  # The peer serves: callers keep the inputs they checked against when the
  # model's inputs are the same.
  defp up(s, peer, peer_spec) do
    spec =
      if s.spec != nil and s.spec.inputs == peer_spec.inputs,
        do: s.spec,
        else: %{peer_spec | id: System.unique_integer()}

    if spec != s.spec, do: Directory.put(self(), spec)
    s = %{s | peer: peer, spec: spec, peer_spec_id: peer_spec.id}
    s |> forward_waiting() |> standby()
  end

  @impl true
  def handle_info({:"$kelvastrom_run", ref, _caller, spec_id, rows, key, feeds, until}, s) do
    cond do
      spec_id != s.spec.id ->
        send(ref, {ref, {:respec, s.spec}})
        {:noreply, s}

      s.peer == nil and s.waiting_count >= s.config.max_queue ->
        send(ref, {ref, {:error, :overloaded}})
        {:noreply, s}

      true ->
        request = {ref, rows, key, feeds, deadline(until)}

        if s.peer == nil,
          do:
            {:noreply,
             %{s | waiting: :queue.in(request, s.waiting), waiting_count: s.waiting_count + 1}},
          else: {:noreply, forward(s, request)}
    end
  end

  def handle_info({:"$kelvastrom_replies", replies}, s) do
    in_flight =
      Enum.reduce(replies, s.in_flight, fn {id, reply}, in_flight ->
        case Map.pop(in_flight, id) do
          {{ref, _}, rest} ->
            send(ref, {ref, translate(reply, s)})
            rest

          {nil, rest} ->
            rest
        end
      end)

    {:noreply, %{s | in_flight: in_flight}}
  end

  def handle_info(:flush, s), do: {:noreply, flush(%{s | flush: false})}

  def handle_info({:"$kelvastrom_peer_up", owner, peer, spec}, %{owner: owner} = s) do
    {:noreply, up(s, peer, spec)}
  end

  def handle_info({:EXIT, owner, reason}, %{owner: owner} = s) do
    reason = down_reason(reason)
    for {_, {ref, _}} <- s.in_flight, do: send(ref, {ref, {:error, {:serving_down, reason}}})
    now = System.monotonic_time(:millisecond)
    deaths = [now | Enum.filter(s.deaths, &(&1 > now - s.iso.max_seconds * 1000))]

    s = %{
      s
      | owner: nil,
        peer: nil,
        in_flight: %{},
        outbox: [],
        deaths: deaths,
        last_down: reason
    }

    if length(deaths) > s.iso.max_restarts do
      stop = {:crash_loop, length(deaths), reason}
      drain_waiting(s, {:error, {:serving_down, stop}})
      {:stop, {:shutdown, stop}, %{s | waiting: :queue.new(), waiting_count: 0}}
    else
      backoff = min(s.iso.max_backoff, s.iso.backoff * Integer.pow(2, length(deaths) - 1))
      # The first restart after a quiet spell starts at once.
      delay = if length(deaths) == 1, do: 0, else: backoff
      Process.send_after(self(), :"$kelvastrom_restart", delay)
      {:noreply, s}
    end
  end

  # A standby that died is replaced when the serving is next up.
  def handle_info({:EXIT, standby, _reason}, %{standby: standby} = s) when standby != nil,
    do: {:noreply, %{s | standby: nil}}

  def handle_info(:"$kelvastrom_restart", %{owner: nil} = s),
    do: {:noreply, %{start_peer(s) | restarts: s.restarts + 1}}

  # Requests whose caller no longer waits are forgotten: the serving in the
  # peer drops them without a reply.
  def handle_info(:sweep, s) do
    now = System.monotonic_time()

    in_flight =
      for {id, {_, d} = entry} <- s.in_flight,
          d == :infinity or d > now,
          into: %{},
          do: {id, entry}

    {kept, _} =
      s.waiting
      |> :queue.to_list()
      |> Enum.split_with(fn r -> elem(r, 4) == :infinity or elem(r, 4) > now end)

    Process.send_after(self(), :sweep, @sweep)

    {:noreply,
     %{s | in_flight: in_flight, waiting: :queue.from_list(kept), waiting_count: length(kept)}}
  end

  # A reload's or the stats' answer, from the process that asked the peer.
  def handle_info({:"$kelvastrom_answered", from, message, result, spec}, s) do
    GenServer.reply(from, result)

    s =
      case message do
        {:reload, {:model, model}} when result == :ok -> %{s | config: %{s.config | model: model}}
        _ -> s
      end

    {:noreply, if(spec && s.peer, do: up(s, s.peer, spec), else: s)}
  end

  def handle_info(_other, s), do: {:noreply, s}

  @impl true
  def handle_call(:"$kelvastrom_spec", _from, s), do: {:reply, s.spec, s}

  def handle_call(message, _from, %{peer: nil} = s)
      when message == :stats or (is_tuple(message) and elem(message, 0) == :reload),
      do: {:reply, {:error, {:serving_down, {:restarting, s.last_down}}}, s}

  # Stats and reloads are the peer serving's own, asked without holding up
  # this process; a reload that changes the model's inputs changes the
  # inputs this process hands callers.
  def handle_call(message, from, s) do
    %{peer: peer, config: %{name: name}, restarts: restarts} = s
    front = self()

    spawn(fn ->
      result =
        case PeerNode.call(peer, GenServer, :call, [name, message, :infinity], :infinity) do
          {:ok, {:ok, stats}} when message == :stats -> {:ok, Map.put(stats, :restarts, restarts)}
          {:ok, result} -> result
          {:error, reason} -> {:error, {:serving_down, reason}}
        end

      spec = if match?({:reload, _}, message) and result == :ok, do: respec(peer, name)
      send(front, {:"$kelvastrom_answered", from, message, result, spec})
    end)

    {:noreply, s}
  end

  defp respec(peer, name) do
    case PeerNode.call(peer, GenServer, :call, [name, :"$kelvastrom_spec"], 60_000) do
      {:ok, spec} -> spec
      _ -> nil
    end
  end

  @impl true
  def terminate(_reason, s) do
    for owner <- [s.owner, s.standby], owner != nil, do: Process.exit(owner, :shutdown)
    :ok
  end

  defp translate({:respec, _}, s), do: {:respec, s.spec}
  defp translate(reply, _s), do: reply

  defp down_reason({:peer_down, reason}), do: {:peer_down, reason}
  defp down_reason({:start_failed, reason}), do: {:start_failed, reason}
  defp down_reason(reason), do: {:peer_down, reason}

  defp deadline(:infinity), do: :infinity

  defp deadline({:in, ms}),
    do: System.monotonic_time() + System.convert_time_unit(ms, :millisecond, :native)

  defp deadline(deadline) when is_integer(deadline), do: deadline

  # Requests go to the peer in lists: all those that arrived together, one
  # message after every request already in this mailbox.
  defp forward(s, {ref, rows, key, feeds, deadline}) do
    id = s.next_id
    {_, rest} = key
    run = {id, s.peer_spec_id, rows, {s.peer_spec_id, rest}, feeds, until(deadline)}

    s = %{
      s
      | next_id: id + 1,
        in_flight: Map.put(s.in_flight, id, {ref, deadline}),
        outbox: [run | s.outbox]
    }

    if s.flush do
      s
    else
      send(self(), :flush)
      %{s | flush: true}
    end
  end

  defp until(:infinity), do: :infinity

  defp until(deadline),
    do:
      {:in,
       max(0, System.convert_time_unit(deadline - System.monotonic_time(), :native, :millisecond))}

  defp flush(%{outbox: []} = s), do: s

  defp flush(%{peer: nil} = s), do: %{s | outbox: []}

  defp flush(s) do
    PeerNode.send(s.peer, Relay.name(), {:runs, Enum.reverse(s.outbox)})
    %{s | outbox: []}
  end

  defp forward_waiting(%{waiting_count: 0} = s), do: s

  defp forward_waiting(s) do
    now = System.monotonic_time()

    s =
      s.waiting
      |> :queue.to_list()
      |> Enum.filter(fn r -> elem(r, 4) == :infinity or elem(r, 4) > now end)
      |> Enum.reduce(%{s | waiting: :queue.new(), waiting_count: 0}, &forward(&2, &1))

    s
  end

  defp drain_waiting(s, reply) do
    for {ref, _, _, _, _} <- :queue.to_list(s.waiting), do: send(ref, {ref, reply})
  end
end
