defmodule Kelvastrom.PeerNode do
  @moduledoc false
  # A peer node on this machine (OTP's :peer), an OS process of its own
  # with this VM's code path and the :kelvastrom application started, in
  # which native code that may end its process runs.
  #
  # Connection: when this VM is not a distributed node, :peer's own
  # connection over a TCP socket on the loopback address (`:loopback`;
  # nothing else changes in this VM: no node name, epmd or cookie), or
  # over the peer's standard input and output (`:standard_io`, which
  # :peer escapes byte by byte: about 12 MB/s against 2.6 GB/s over the
  # socket); when it is, Erlang distribution on this node's host (the peer
  # is hidden and connects to no other node). Starting distribution here
  # would be a process-wide change (a name, a listening port, epmd, a
  # cookie), so it is never done behind the caller's back.

  @connections [:auto, :loopback, :standard_io, :distribution]
  @type connection :: :loopback | :standard_io | :distribution
  @type t :: %{peer: pid(), node: node(), connection: connection()}

  @doc "The connections `connection:` takes."
  def connections, do: @connections

  @doc "The connection `:auto` stands for in this VM."
  def connection(:auto), do: if(Node.alive?(), do: :distribution, else: :loopback)
  def connection(other), do: other

  @doc """
  Starts a peer linked to the caller, connected as `connection` says
  (`:distribution` needs this VM distributed).
  """
  @spec start_link(:auto | connection()) :: {:ok, t()} | {:error, term()}
  def start_link(connection) do
    connection = connection(connection)

    with {:ok, opts} <- peer_options(connection),
         {:ok, peer, node} <- start_peer(opts),
         peer = %{peer: peer, node: node, connection: connection},
         :ok <- no_delay(peer),
         :ok <- started(peer) do
      {:ok, peer}
    end
  end

  # :peer's socket waits to fill its segments (Nagle's algorithm) and so
  # meets the other side's delayed acknowledgement: 45 ms a request when
  # one is sent at a time. Both ends of it send at once instead.
  defp no_delay(%{connection: :loopback, peer: pid} = peer) do
    {:links, links} = Process.info(pid, :links)
    tcp_no_delay(links)

    case call(peer, __MODULE__, :no_delay_in_peer, [], 10_000) do
      {:ok, :ok} -> :ok
      {:error, reason} -> {:error, {:peer_start_failed, reason}}
    end
  end

  defp no_delay(_peer), do: :ok

  @doc false
  def no_delay_in_peer, do: tcp_no_delay(Port.list())

  defp tcp_no_delay(ports) do
    for port <- ports, is_port(port), :erlang.port_info(port, :name) == {:name, ~c"tcp_inet"},
        do: :inet.setopts(port, nodelay: true)

    :ok
  end

  defp start_peer(opts) do
    :peer.start_link(opts)
  catch
    :exit, reason -> {:error, {:peer_start_failed, reason}}
  end

  defp started(peer) do
    case call(peer, Application, :ensure_all_started, [:kelvastrom], 60_000) do
      {:ok, {:ok, _}} ->
        :ok

      {:ok, {:error, reason}} ->
        stop(peer)
        {:error, {:peer_start_failed, reason}}

      {:error, reason} ->
        stop(peer)
        {:error, {:peer_start_failed, reason}}
    end
  end

  # The peer's environment is this VM's (HF_HUB_* and the rest pass on),
  # TensorFlow's log level as quiet as here unless set.
  defp peer_options(:standard_io),
    do: {:ok, Map.merge(common(), %{connection: :standard_io})}

  # The peer connects back to a port this VM listens on, on 127.0.0.1 only.
  defp peer_options(:loopback),
    do: {:ok, Map.merge(common(), %{connection: {{127, 0, 0, 1}, 0}})}

  defp peer_options(:distribution) do
    if Node.alive?() do
      [_, host] = node() |> Atom.to_string() |> String.split("@", parts: 2)
      name = :"kelvastrom_peer_#{System.unique_integer([:positive])}_#{:os.getpid()}"
      base = common()

      {:ok,
       Map.merge(base, %{
         name: name,
         host: String.to_charlist(host),
         longnames: :net_kernel.longnames() == true,
         args:
           [
             ~c"-setcookie",
             Atom.to_charlist(Node.get_cookie()),
             ~c"-hidden",
             ~c"-connect_all",
             ~c"false"
           ] ++ base.args
       })}
    else
      {:error,
       {:invalid_argument, :connection, ":distribution needs this VM to be a distributed node"}}
    end
  end

  defp peer_options(other),
    do:
      {:error,
       {:invalid_argument, :connection, "one of #{inspect(@connections)}, got #{inspect(other)}"}}

  defp common do
    %{
      args: Enum.flat_map(:code.get_path(), &[~c"-pa", &1]),
      env: [
        {~c"TF_CPP_MIN_LOG_LEVEL",
         String.to_charlist(System.get_env("TF_CPP_MIN_LOG_LEVEL", "2"))}
      ],
      wait_boot: 60_000
    }
  end

  @doc """
  Applies `m.f(a)` in the peer: `{:ok, result}`, `{:error, {:raised, kind,
  reason}}` when it raised there, `{:error, {:peer_down, reason}}` when the
  peer went away meanwhile, `{:error, :timeout}`.
  """
  def call(%{connection: :distribution, node: node}, m, f, a, timeout) do
    {:ok, :erpc.call(node, m, f, a, timeout)}
  catch
    :error, {:erpc, :timeout} -> {:error, :timeout}
    :error, {:erpc, reason} -> {:error, {:peer_down, down(reason)}}
    :error, {:exception, reason, _stack} -> {:error, {:raised, :error, reason}}
    :exit, {:exception, reason} -> {:error, {:raised, :exit, reason}}
    :exit, {:signal, reason} -> {:error, {:raised, :exit, reason}}
    :throw, value -> {:error, {:raised, :throw, value}}
  end

  # :peer.call takes the alternative connection only.
  def call(%{peer: peer}, m, f, a, timeout) do
    {:ok, :peer.call(peer, m, f, a, timeout)}
  catch
    :exit, {:timeout, _} -> {:error, :timeout}
    :exit, {reason, {:gen_server, :call, _}} -> {:error, {:peer_down, down(reason)}}
    :exit, reason -> {:error, {:peer_down, down(reason)}}
    kind, reason -> {:error, {:raised, kind, reason}}
  end

  @doc """
  Why a peer went away, from its controller's exit reason: `:exited` when
  its OS process ended (the controller stops normally when its connection
  closes), the reason otherwise.
  """
  def down(:normal), do: :exited
  def down(:noconnection), do: :exited
  def down(reason), do: reason

  @doc """
  Loads TensorFlow's libraries in the peer and runs one op, so that a
  model loaded there next does not wait for them (about 0.4 s).
  """
  def warm(peer), do: call(peer, __MODULE__, :warm_in_peer, [], 60_000)

  @doc false
  def warm_in_peer do
    t = Kelvastrom.Tensor.new!(0.0)
    Kelvastrom.Ops.call("AddV2", [t, t])
  end

  @doc "Sends `message` to the process registered as `name` in the peer."
  def send(%{connection: :distribution, node: node}, name, message),
    do: Kernel.send({name, node}, message)

  def send(%{peer: peer}, name, message), do: :peer.send(peer, name, message)

  @doc "Stops the peer (its OS process ends)."
  def stop(%{peer: peer}) do
    :peer.stop(peer)
  catch
    :exit, _ -> :ok
  end
end
