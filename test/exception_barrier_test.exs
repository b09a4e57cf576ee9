defmodule Kelvastrom.ExceptionBarrierTest do
  @moduledoc """
  No C++ exception reaches the VM: each native function answers one that
  escapes its code as it answers a call that found no memory. The test
  build throws std::bad_alloc where KELVASTROM_THROW says (at every entry,
  on dirty schedulers only, in the library's own threads), in a VM of its
  own, where a missing barrier would end that VM only.
  """
  use ExUnit.Case, async: true

  import Kelvastrom.TestHelpers

  alias Kelvastrom.{Runtime, NIFs}

  defp peer!(site), do: start_peer!([{"KELVASTROM_THROW", site}])

  defp native_functions(module) do
    for {name, arity} <- module.__info__(:functions), name not in [:load_nif], do: {name, arity}
  end

  # What the call answered in the peer: :badarg, or its reply.
  defp reply(peer, module, name, args) do
    :peer.call(peer, module, name, args, 60_000)
  catch
    :error, :badarg -> :badarg
  end

  test "every entry of both tables answers a throw as its module answers no memory" do
    peer = peer!("call")

    for {name, arity} <- native_functions(NIFs) do
      assert reply(peer, NIFs, name, List.duplicate(nil, arity)) == :badarg, "NIFs.#{name}/#{arity}"
    end

    for {name, arity} <- native_functions(Runtime) do
      assert reply(peer, Runtime, name, List.duplicate(nil, arity)) == {:error, :out_of_memory},
             "Runtime.#{name}/#{arity}"
    end

    # The VM lives on; its library answers every call the same way.
    assert reply(peer, NIFs, :version, []) == :badarg
  end

  # Handles live in the peer: each case is evaluated there.
  test "calls that continue on a dirty scheduler go through the barrier there too" do
    peer = peer!("dirty")

    for {label, code, want} <- [
          {"a small matrix stays where it is",
           "Kelvastrom.NIFs.create_matrix(1, 1, [[1]]) |> Kelvastrom.NIFs.size_of_matrix()", {1, 1}},
          {"a large matrix hops",
           "rows = for _ <- 1..200, do: Enum.to_list(1..200)
            try do Kelvastrom.NIFs.create_matrix(200, 200, rows) rescue ArgumentError -> :badarg end",
           :badarg},
          {"a large tensor's list hops",
           "{:ok, t} = Kelvastrom.Runtime.tensor_from_binary(<<0::size(100_000)-unit(8)>>, :uint8, {100_000})
            Kelvastrom.Runtime.tensor_to_list(t.ref, :exact)", {:error, :out_of_memory}},
          {"an entry registered dirty", "Kelvastrom.Runtime.saved_model_load(nil, nil, nil, nil)",
           {:error, :out_of_memory}}
        ] do
      assert peer_eval(peer, code) == want, label
    end
  end

  test "the work of the library's own threads goes through the barrier there" do
    peer = peer!("job")

    assert peer_eval(peer, """
           alias Kelvastrom.{Graph, Ops, Session, Tensor}
           a = Tensor.new!([1.0])
           session = Session.new!(Graph.load!("models/iris.pb"))
           [Ops.call("AddV2", [a, a], [], timeout: 5000), Session.run(session, %{"input" => Tensor.new!([[1, 2, 3, 4]])}, ["output"], timeout: 5000)]
           """) == [{:error, :out_of_memory}, {:error, :out_of_memory}]
  end
end
