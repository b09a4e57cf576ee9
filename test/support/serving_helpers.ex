defmodule Kelvastrom.ServingHelpers do
  @moduledoc """
  What the serving tests do on this node and on peer nodes (where the test
  modules themselves are not loaded): requests from rows of float32 values,
  results back as plain values, peers with this node's code.
  """

  alias Kelvastrom.{Serving, Tensor}

  @doc "A float32 tensor from a list of rows."
  def rows(rows), do: Tensor.new!(rows)

  @doc "A float32 tensor's values, in row-major order."
  def values(tensor) do
    {:ok, bin} = Tensor.to_binary(tensor)
    for <<x::float-32-native <- bin>>, do: x
  end

  @doc "A result with its tensors as {shape, values}, so that it can cross nodes."
  def plain({:ok, tensors}) when is_list(tensors), do: {:ok, Enum.map(tensors, &plain_tensor/1)}

  def plain({:ok, tensors}) when is_map(tensors),
    do: {:ok, Map.new(tensors, fn {k, t} -> {k, plain_tensor(t)} end)}

  def plain(error), do: error

  defp plain_tensor(t), do: {Tensor.shape(t), values(t)}

  @doc "Runs `input` (rows) on the serving `name` as the feed \"input\"; the result made plain."
  def run(name, input, timeout \\ 5_000),
    do: plain(Serving.run(name, %{"input" => rows(input)}, timeout))

  @doc """
  Starts a caller for each item of `inputs`; each sends
  `{:result, index, plain result}` to `reply_to` when answered.
  """
  def start_callers(name, inputs, reply_to, timeout \\ 5_000) do
    for {input, i} <- Enum.with_index(inputs) do
      spawn(fn -> send(reply_to, {:result, i, run(name, input, timeout)}) end)
    end
  end

  @doc "Calls `fun` until it returns a truthy value, at most `tries` times 10 ms apart."
  def eventually(fun, tries \\ 500) do
    cond do
      value = fun.() -> value
      tries <= 1 -> raise "condition never held"
      true ->
        Process.sleep(10)
        eventually(fun, tries - 1)
    end
  end

  @doc """
  Makes this VM a distributed node on the loopback address (starting epmd
  if needed) and starts a peer node with the same code paths and cookie,
  with the :kelvastrom application running.
  """
  def start_peer(name) do
    distribute!()
    paths = Enum.flat_map(:code.get_path(), &[~c"-pa", &1])

    {:ok, peer, node} =
      :peer.start_link(%{
        # Unique across the VMs of this machine: test runs may overlap.
        name: :"#{name}_#{System.pid()}_#{System.unique_integer([:positive])}",
        host: ~c"127.0.0.1",
        longnames: true,
        env: [{~c"TF_CPP_MIN_LOG_LEVEL", ~c"2"}],
        args: [~c"-setcookie", Atom.to_charlist(Node.get_cookie()) | paths]
      })

    {:ok, _} = :erpc.call(node, Application, :ensure_all_started, [:kelvastrom])
    {peer, node}
  end

  @doc "Makes this VM a distributed node on the loopback address, starting epmd if needed."
  def distribute! do
    unless Node.alive?() do
      epmd = System.find_executable("epmd") || Path.join(:code.root_dir(), "bin/epmd")
      {_, 0} = System.cmd(epmd, ["-daemon"])
      {:ok, _} = Node.start(:"kelvastrom_test_#{System.pid()}@127.0.0.1", :longnames)
    end

    :ok
  end

  @doc "Starts a serving under a supervisor of its own that outlives the caller (for peers)."
  def start_serving(opts) do
    {:ok, sup} = Supervisor.start_link([{Serving, opts}], strategy: :one_for_one)
    Process.unlink(sup)
    :ok
  end
end
