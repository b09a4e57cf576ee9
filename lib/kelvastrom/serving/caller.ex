defmodule Kelvastrom.Serving.Caller do
  @moduledoc false
  # The caller's side of a serving: finds the serving, checks and encodes
  # the request in the caller's own process, sends it and waits for its
  # reply within the caller's deadline.

  alias Kelvastrom.Serving
  alias Kelvastrom.Serving.{Directory, Request, Wire}

  @doc "Runs `feeds` on `serving`, as `Kelvastrom.Serving.run/3`."
  def run(serving, feeds, timeout) do
    with :ok <- check_timeout(timeout) do
      deadline = if timeout == :infinity, do: :infinity, else: now() + native(timeout)
      call(serving, feeds, deadline, [], 0)
    end
  end

  @doc "A call to the serving process itself (stats, reloads)."
  def control(serving, message, timeout) do
    with {:ok, pid} <- whereis(serving) do
      try do
        GenServer.call(pid, message, timeout)
      catch
        :exit, {{:nodedown, _}, _} -> {:error, {:serving_down, :noconnection}}
        :exit, {reason, _} -> {:error, {:serving_down, reason}}
      end
    end
  end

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
    for pid <- :pg.get_members(Serving.scope(), name), node(pid) != node(), do: pid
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
end
