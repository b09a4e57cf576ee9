defmodule Kelvastrom.Serving.Relay do
  @moduledoc false
  # In the peer node of an isolated serving: the serving itself (an
  # ordinary one, batching next to its model) and this process, which
  # stands in for the calling VM's callers. It passes their requests on to
  # the serving as they came, in one list (numbered by the front, since
  # their processes mean nothing here), and the replies back, which the
  # serving's workers send it in a list a batch: to the calling VM's front
  # process over distribution, or kept for its next poll over standard
  # input and output. Replies that arrive together go back as one message.
  # Requests whose time passes are dropped by the serving without a reply,
  # and forgotten by the front.
  #
  # Should the serving process itself crash, this node halts: the front
  # then restarts the whole peer, as for a crash in TensorFlow.

  use GenServer

  alias Kelvastrom.Serving

  @name :kelvastrom_relay

  def name, do: @name

  @doc """
  Starts the serving of `opts` and the relay, for the front `reply_to`
  (a pid over distribution, `:poll` otherwise). Returns the serving's
  inputs as callers check against them, or why it did not start. Called in the peer through `:peer.call`.
  """
  def start(opts, reply_to) do
    parent = self()

    {pid, mon} =
      spawn_monitor(fn ->
        case GenServer.start(__MODULE__, {opts, reply_to, parent}, name: @name) do
          {:ok, _} -> :ok
          {:error, reason} -> send(parent, {:relay, :error, reason})
        end
      end)

    receive do
      {:relay, :ok, spec} ->
        Process.demonitor(mon, [:flush])
        {:ok, spec}

      {:relay, :error, reason} ->
        Process.demonitor(mon, [:flush])
        {:error, reason}

      {:DOWN, ^mon, :process, ^pid, reason} when reason != :normal ->
        {:error, reason}
    end
  end

  @doc "The replies kept for the front, waiting for one if there is none."
  def take, do: GenServer.call(@name, :take, :infinity)

  @impl true
  def init({opts, reply_to, parent}) do
    Process.flag(:trap_exit, true)

    case Serving.start_link(Kelvastrom.Isolated.from_wire(opts)) do
      {:ok, serving} ->
        spec = GenServer.call(serving, :"$kelvastrom_spec")
        send(parent, {:relay, :ok, spec})
        {:ok, %{serving: serving, reply_to: reply_to, replies: [], flush: false, waiting: nil}}

      {:error, reason} ->
        {:stop, reason}
    end
  end

  @impl true
  def handle_call(:take, from, %{replies: []} = s), do: {:noreply, %{s | waiting: from}}
  def handle_call(:take, _from, s), do: {:reply, Enum.reverse(s.replies), %{s | replies: []}}

  # Requests from the front: {number, inputs id, rows, key, feeds, ms left or :infinity}.
  @impl true
  def handle_info({:runs, runs}, s) do
    send(s.serving, {:"$kelvastrom_runs", self(), runs})
    {:noreply, s}
  end

  def handle_info({:"$kelvastrom_replies", replies}, s),
    do: {:noreply, flush_later(%{s | replies: Enum.reverse(replies, s.replies)})}

  def handle_info(:flush, s), do: {:noreply, deliver(%{s | flush: false})}

  def handle_info({:EXIT, serving, _reason}, %{serving: serving}), do: :erlang.halt(1)
  def handle_info(_other, s), do: {:noreply, s}

  # Replies that arrive together go back together: the flush comes after
  # every message already waiting.
  defp flush_later(%{flush: true} = s), do: s

  defp flush_later(s) do
    send(self(), :flush)
    %{s | flush: true}
  end

  defp deliver(%{replies: []} = s), do: s

  defp deliver(%{reply_to: pid} = s) when is_pid(pid) do
    send(pid, {:"$kelvastrom_replies", Enum.reverse(s.replies)})
    %{s | replies: []}
  end

  defp deliver(%{reply_to: :poll, waiting: nil} = s), do: s

  defp deliver(%{reply_to: :poll, waiting: from} = s) do
    GenServer.reply(from, Enum.reverse(s.replies))
    %{s | replies: [], waiting: nil}
  end
end
