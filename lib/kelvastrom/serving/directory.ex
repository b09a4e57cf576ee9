defmodule Kelvastrom.Serving.Directory do
  @moduledoc false
  # The inputs of every serving that this node's callers use, by pid, in a
  # table that callers read without asking anyone: a caller checks its
  # request against them before sending it, so that the serving process does
  # no per-request checking. Servings on this node put their spec here when
  # they start and when a reload changes their inputs; a serving that is not
  # here yet (one on another node, say) is asked once and kept. The process
  # that owns the table watches every serving in it and forgets those that
  # go down, and the :kelvastrom application starts it on every node.

  use GenServer

  @table __MODULE__

  def start_link(_), do: GenServer.start_link(__MODULE__, [], name: __MODULE__)

  @doc "Whether the directory runs on this node (the application is started)."
  def running?, do: Process.whereis(__MODULE__) != nil

  @doc "Puts `pid`'s spec in the table."
  def put(pid, spec) do
    GenServer.call(__MODULE__, {:put, pid, spec})
  catch
    :exit, _ -> :ok
  end

  @doc """
  The spec of the serving `pid`: from the table, or else from the serving
  itself, then kept. `{:error, {:serving_down, reason}}` when it cannot be
  reached and `{:error, :timeout}` when it does not answer in `timeout`.
  """
  def spec(pid, timeout) do
    case lookup(pid) do
      [{_, spec}] -> {:ok, spec}
      [] -> fetch(pid, timeout)
    end
  end

  defp lookup(pid) do
    :ets.lookup(@table, pid)
  rescue
    # No table: the application is not started on this node.
    ArgumentError -> []
  end

  defp fetch(pid, timeout) do
    spec = GenServer.call(pid, :"$kelvastrom_spec", timeout)
    put(pid, spec)
    {:ok, spec}
  catch
    :exit, {:timeout, _} -> {:error, :timeout}
    :exit, {{:nodedown, _}, _} -> {:error, {:serving_down, :noconnection}}
    :exit, {reason, _} -> {:error, {:serving_down, reason}}
  end

  @impl true
  def init(_) do
    :ets.new(@table, [:named_table, :protected, read_concurrency: true])
    {:ok, %{}}
  end

  @impl true
  def handle_call({:put, pid, spec}, _from, watched) do
    :ets.insert(@table, {pid, spec})

    watched =
      if is_map_key(watched, pid), do: watched, else: Map.put(watched, pid, Process.monitor(pid))

    {:reply, :ok, watched}
  end

  @impl true
  def handle_info({:DOWN, _, :process, pid, _}, watched) do
    :ets.delete(@table, pid)
    {:noreply, Map.delete(watched, pid)}
  end
end
