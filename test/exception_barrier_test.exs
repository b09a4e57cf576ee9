defmodule Kelvastrom.ExceptionBarrierTest do
  @moduledoc """
  No C++ exception reaches the VM: each native function answers one that
  escapes its code as it answers a call that found no memory. The test
  build throws std::bad_alloc where KELVASTROM_THROW says (at every entry,
  on dirty schedulers only, in the library's own threads), in a VM of its
  own, where a missing barrier would end that VM only.
  """
  use ExUnit.Case, async: true

  alias Kelvastrom.{Native, NIFs}

  defp peer!(site) do
    paths = Enum.flat_map(:code.get_path(), &[~c"-pa", &1])

    {:ok, peer, _node} =
      :peer.start_link(%{
        connection: :standard_io,
        args: paths,
        env: [{~c"KELVASTROM_THROW", String.to_charlist(site)}]
      })

    peer
  end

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

    for {name, arity} <- native_functions(Native) do
      assert reply(peer, Native, name, List.duplicate(nil, arity)) == {:error, :out_of_memory},
             "Native.#{name}/#{arity}"
    end

    # The VM lives on; its library answers every call the same way.
    assert reply(peer, NIFs, :version, []) == :badarg
  end

  # Handles live in the peer: each case is evaluated there.
  defp eval(peer, code) do
    {result, _} = :peer.call(peer, Code, :eval_string, [code], 60_000)
    result
  end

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
           "{:ok, t} = Kelvastrom.Native.tensor_from_binary(<<0::size(100_000)-unit(8)>>, :uint8, {100_000})
            Kelvastrom.Native.tensor_to_list(t.ref, :exact)", {:error, :out_of_memory}},
          {"an entry registered dirty", "Kelvastrom.Native.saved_model_load(nil, nil)",
           {:error, :out_of_memory}}
        ] do
      assert eval(peer, code) == want, label
    end
  end
end
