defmodule Kelvastrom.Serving.PeerOwner do
  @moduledoc false
  # One life of an isolated serving's peer node, as a process linked to
  # the front: starts the peer, starts the serving in it (the model loaded
  # and warmed up there), tells the front, then lives as long as the peer
  # does. Without distribution it also polls the peer for replies. It
  # exits with `{:peer_down, reason}` when the peer goes, and stops the
  # peer when the front goes. A standby life starts its peer and loads
  # TensorFlow's libraries there, then waits to be told what to serve: the
  # next life after a crash, ready but for the model.

  alias Kelvastrom.PeerNode
  alias Kelvastrom.Serving.Relay

  @load_timeout 600_000

  @doc "Starts a peer life for `front`, serving `opts` over `connection`."
  def start_link(front, opts, connection),
    do: spawn_link(fn -> init(front, {:serve, opts}, connection) end)

  @doc "Starts a standby life for `front`: `serve/2` tells it what to serve."
  def standby(front, connection), do: spawn_link(fn -> init(front, :standby, connection) end)

  @doc "Makes a standby life serve `opts`."
  def serve(owner, opts), do: send(owner, {:"$kelvastrom_serve", opts})

  defp init(front, what, connection) do
    Process.flag(:trap_exit, true)

    case PeerNode.start_link(connection) do
      {:ok, peer} when what == :standby ->
        _ = PeerNode.warm(peer)

        receive do
          {:"$kelvastrom_serve", opts} ->
            serve(front, peer, opts)

          {:EXIT, ^front, _} ->
            PeerNode.stop(peer)
            exit(:shutdown)

          {:EXIT, _, reason} ->
            exit({:peer_down, PeerNode.down(reason)})
        end

      {:ok, peer} ->
        serve(front, peer, elem(what, 1))

      {:error, reason} ->
        exit({:start_failed, reason})
    end
  end

  defp serve(front, peer, opts) do
    reply_to = if peer.connection == :distribution, do: front, else: :poll

    case PeerNode.call(peer, Relay, :start, [opts, reply_to], @load_timeout) do
      {:ok, {:ok, spec}} ->
        poller = if reply_to == :poll, do: spawn_link(fn -> poll(peer, front) end)
        send(front, {:"$kelvastrom_peer_up", self(), peer, spec})
        loop(front, peer, poller)

      {:ok, {:error, reason}} ->
        PeerNode.stop(peer)
        exit({:start_failed, reason})

      {:error, {:peer_down, reason}} ->
        exit({:peer_down, reason})

      {:error, reason} ->
        PeerNode.stop(peer)
        exit({:start_failed, reason})
    end
  end

  defp loop(front, %{peer: pid} = peer, poller) do
    receive do
      {:EXIT, ^front, _} ->
        PeerNode.stop(peer)
        exit(:shutdown)

      {:EXIT, ^pid, reason} ->
        exit({:peer_down, PeerNode.down(reason)})

      {:EXIT, ^poller, _} ->
        # The poll ends only when the peer is going: wait for the peer's own reason.
        receive do
          {:EXIT, ^pid, reason} -> exit({:peer_down, PeerNode.down(reason)})
        after
          1_000 ->
            PeerNode.stop(peer)
            exit({:peer_down, :connection_lost})
        end
    end
  end

  defp poll(peer, front) do
    case PeerNode.call(peer, Relay, :take, [], :infinity) do
      {:ok, replies} ->
        send(front, {:"$kelvastrom_replies", replies})
        poll(peer, front)

      {:error, reason} ->
        exit(reason)
    end
  end
end
