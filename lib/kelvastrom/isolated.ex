defmodule Kelvastrom.Isolated do
  @moduledoc """
  One-off work in a peer node of its own, for tools that try models they
  do not trust: a failed check inside a TensorFlow kernel, a segfault in a
  custom op library or any other end of the process takes down that peer
  only, and the caller gets `{:error, {:isolated_down, reason}}`.

      {:ok, [out]} = Kelvastrom.Isolated.run_graph("model.pb", %{"input" => t}, ["output"])

      {:error, {:isolated_down, _}} =
        Kelvastrom.Isolated.run_graph("aborts.pb", %{"input" => t}, ["output"])

  Every call starts a peer (an OS process with this VM's code path and the
  `:kelvastrom` application, a few hundred milliseconds, see
  docs/serving.md), does its work there and stops it. Tensors in the
  arguments and results cross as their bytes; nothing else of the peer
  (sessions, graphs) outlives the call. For a model served to many
  callers, use `Kelvastrom.Serving`'s `isolate: true`, whose peer stays up.

  Options of every function:

    * `:timeout` - milliseconds for the whole call, the peer's start
      included (default `:infinity`); the peer is stopped when it passes
      (`{:error, :timeout}`)
    * `:connection` - `:auto` (default: `:loopback`, or `:distribution`
      when this VM is a distributed node), `:loopback` (:peer's own
      connection over a socket on 127.0.0.1), `:standard_io` (the peer's
      standard input and output: slower, no socket) or `:distribution`
  """

  alias Kelvastrom.{Graph, Ops, PeerNode, SavedModel, Session, Tensor}

  @typedoc "What an isolated call answers when its peer went away or it raised there."
  @type failure :: {:isolated_down, term()} | {:isolated_raised, atom(), term()} | :timeout

  @doc """
  Runs `fetches` of the frozen graph at `path` fed `feeds`, as
  `Kelvastrom.Session.run/3` does, in a peer: `{:ok, tensors}` or the
  run's `{:error, reason}`.
  """
  @spec run_graph(Path.t(), %{String.t() => Tensor.t()}, [String.t()], keyword()) ::
          {:ok, [Tensor.t()]} | {:error, Kelvastrom.Error.reason() | failure()}
  def run_graph(path, feeds, fetches, opts \\ []),
    do: flat(apply(__MODULE__, :graph_in_peer, [Path.expand(path), feeds, fetches], opts))

  @doc """
  Runs the signature `signature` of the SavedModel in `dir` on `inputs`,
  as `Kelvastrom.SavedModel.run/3` does, in a peer.
  """
  @spec run_saved_model(Path.t(), String.t(), %{String.t() => Tensor.t()}, keyword()) ::
          {:ok, %{String.t() => Tensor.t()}} | {:error, Kelvastrom.Error.reason() | failure()}
  def run_saved_model(dir, signature, inputs, opts \\ []),
    do: flat(apply(__MODULE__, :saved_model_in_peer, [Path.expand(dir), signature, inputs], opts))

  @doc "Calls the TensorFlow op `op_name` as `Kelvastrom.Ops.call/3` does, in a peer."
  @spec op(String.t(), list(), keyword() | map(), keyword()) ::
          {:ok, [Tensor.t()]} | {:error, Kelvastrom.Error.reason() | failure()}
  def op(op_name, inputs, attrs \\ [], opts \\ []),
    do: flat(apply(Ops, :call, [op_name, inputs, attrs], opts))

  @doc """
  Applies `module.function(args)` in a peer: `{:ok, result}`, or
  `{:error, {:isolated_down, reason}}` when the peer ended meanwhile,
  `{:error, {:isolated_raised, kind, reason}}` when the function raised or
  exited, `{:error, :timeout}`. The module must be in this VM's code path
  (a test module or a module made at run time is not in the peer's).
  Tensors in `args` and in the result cross as bytes.

      iex> Kelvastrom.Isolated.apply(String, :upcase, ["peer"])
      {:ok, "PEER"}
  """
  @spec apply(module(), atom(), list(), keyword()) :: {:ok, term()} | {:error, failure()}
  def apply(module, function, args, opts \\ []) when is_atom(module) and is_atom(function) and is_list(args) do
    timeout = Keyword.get(opts, :timeout, :infinity)
    connection = Keyword.get(opts, :connection, :auto)
    deadline = if timeout == :infinity, do: :infinity, else: System.monotonic_time(:millisecond) + timeout
    caller = self()
    ref = make_ref()
    wire_args = to_wire(args)

    # A process of its own is linked to the peer, which stops when it ends;
    # it stops the peer itself when the time is up or the caller is gone.
    {pid, mon} =
      spawn_monitor(fn ->
        Process.flag(:trap_exit, true)
        Process.monitor(caller)
        send(caller, {ref, in_peer(connection, module, function, wire_args, deadline)})
      end)

    receive do
      {^ref, result} ->
        Process.demonitor(mon, [:flush])
        from_wire(result)

      {:DOWN, ^mon, :process, ^pid, reason} ->
        {:error, {:isolated_down, reason}}
    end
  end

  defp in_peer(connection, module, function, args, deadline) do
    case PeerNode.start_link(connection) do
      {:ok, peer} ->
        left = if deadline == :infinity, do: :infinity, else: max(0, deadline - System.monotonic_time(:millisecond))

        result =
          case PeerNode.call(peer, __MODULE__, :apply_in_peer, [module, function, args], left) do
            {:ok, {:ok, result}} -> {:ok, result}
            {:ok, {:raised, kind, reason}} -> {:error, {:isolated_raised, kind, reason}}
            {:error, :timeout} -> {:error, :timeout}
            {:error, {:peer_down, reason}} -> {:error, {:isolated_down, reason}}
            {:error, reason} -> {:error, {:isolated_down, reason}}
          end

        PeerNode.stop(peer)
        result

      {:error, reason} ->
        {:error, {:isolated_down, reason}}
    end
  end

  @doc false
  # In the peer: the call, its tensors made from bytes and back.
  def apply_in_peer(module, function, args) do
    {:ok, to_wire(Kernel.apply(module, function, from_wire(args)))}
  catch
    kind, reason -> {:raised, kind, reason}
  end

  @doc false
  def graph_in_peer(path, feeds, fetches) do
    with {:ok, graph} <- Graph.load(path),
         {:ok, session} <- Session.new(graph),
         do: Session.run(session, feeds, fetches)
  end

  @doc false
  def saved_model_in_peer(dir, signature, inputs) do
    with {:ok, model} <- SavedModel.load(dir), do: SavedModel.run(model, signature, inputs)
  end

  defp flat({:ok, {:ok, _} = ok}), do: ok
  defp flat({:ok, {:error, _} = error}), do: error
  defp flat({:ok, other}), do: {:ok, other}
  defp flat({:error, _} = error), do: error

  @doc false
  # Tensors as {:"$kelvastrom_tensor", dtype, shape, bytes or values}, in
  # any term: handles mean nothing in another OS process.
  def to_wire(%Tensor{dtype: :string} = t), do: {:"$kelvastrom_tensor", :string, Tensor.shape(t), Tensor.to_list!(t)}

  def to_wire(%Tensor{} = t), do: {:"$kelvastrom_tensor", Tensor.dtype(t), Tensor.shape(t), Tensor.to_binary!(t)}
  def to_wire(list) when is_list(list), do: Enum.map(list, &to_wire/1)
  def to_wire(%{__struct__: _} = struct), do: struct
  def to_wire(map) when is_map(map), do: Map.new(map, fn {k, v} -> {to_wire(k), to_wire(v)} end)
  def to_wire(tuple) when is_tuple(tuple), do: tuple |> Tuple.to_list() |> Enum.map(&to_wire/1) |> List.to_tuple()
  def to_wire(other), do: other

  @doc false
  # Strings come back as nested lists, which give the shape again.
  def from_wire({:"$kelvastrom_tensor", :string, _shape, values}), do: Tensor.new!(values, type: :string)

  def from_wire({:"$kelvastrom_tensor", dtype, shape, bin}), do: Tensor.from_binary!(bin, dtype, shape)
  def from_wire(list) when is_list(list), do: Enum.map(list, &from_wire/1)
  def from_wire(%{__struct__: _} = struct), do: struct
  def from_wire(map) when is_map(map), do: Map.new(map, fn {k, v} -> {from_wire(k), from_wire(v)} end)
  def from_wire(tuple) when is_tuple(tuple), do: tuple |> Tuple.to_list() |> Enum.map(&from_wire/1) |> List.to_tuple()
  def from_wire(other), do: other
end
