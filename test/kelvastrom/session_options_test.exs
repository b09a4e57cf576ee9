defmodule Kelvastrom.SessionOptionsTest do
  use ExUnit.Case, async: true

  import Bitwise

  alias Kelvastrom.SessionOptions

  doctest Kelvastrom.SessionOptions

  # The ConfigProto TensorFlow reads: each field as (number, varint).
  defp decode(<<>>), do: []

  defp decode(<<key, rest::binary>>) do
    {value, rest} = varint(rest, 0, 0)
    [{div(key, 8), value} | decode(rest)]
  end

  defp varint(<<1::1, low::7, rest::binary>>, shift, acc), do: varint(rest, shift + 7, acc + (low <<< shift))
  defp varint(<<0::1, low::7, rest::binary>>, shift, acc), do: {acc + (low <<< shift), rest}

  describe "new/1" do
    test "writes the thread counts as ConfigProto fields, and says when the device gets a pool of its own" do
      for {opts, fields, own_intra_pool} <- [
            {[], [], false},
            {[intra_op_threads: 0, inter_op_threads: 0], [], false},
            {[intra_op_threads: 1], [{2, 1}], true},
            {[intra_op_threads: 1024], [{2, 1024}], true},
            # an inter-op pool of the session's own: use_per_session_threads
            {[inter_op_threads: 3], [{5, 3}, {9, 1}], false},
            {[inter_op_threads: 200, intra_op_threads: 130], [{2, 130}, {5, 200}, {9, 1}], true}
          ] do
        assert {:ok, %SessionOptions{config: config, own_intra_pool: ^own_intra_pool}} =
                 SessionOptions.new(opts),
               inspect(opts)

        assert decode(config) == fields, inspect(opts)
      end
    end

    test "refuses what it cannot use, naming the option" do
      for {opts, name, fragment} <- [
            {[threads: 2], :opts, "only :intra_op_threads, :inter_op_threads, :jit and :precision, got [:threads]"},
            {[tags: ["serve"]], :opts, "only :intra_op_threads, :inter_op_threads, :jit and :precision, got [:tags]"},
            {[intra_op_threads: -1], :intra_op_threads, "an integer from 0 to 1024, got -1"},
            {[intra_op_threads: 1025], :intra_op_threads, "an integer from 0 to 1024"},
            {[inter_op_threads: 1.5], :inter_op_threads, "got 1.5"},
            {:fast, :opts, "a keyword list, got :fast"},
            {[1, 2], :opts, "a keyword list"}
          ] do
        assert {:error, {:invalid_argument, ^name, expected}} = SessionOptions.new(opts), inspect(opts)
        assert expected =~ fragment, inspect(opts)
      end
    end
  end

  describe "split/2" do
    test "separates the caller's own options from the session's" do
      for {opts, own, session_fields, rest} <- [
            {[], [:tags], [], []},
            {[tags: ["a"]], [:tags], [], [tags: ["a"]]},
            {[tags: ["a"], intra_op_threads: 2, signature: "x"], [:tags, :signature], [{2, 2}], [tags: ["a"], signature: "x"]}
          ] do
        assert {:ok, %SessionOptions{config: config}, ^rest} = SessionOptions.split(opts, own)
        assert decode(config) == session_fields
      end
    end

    test "lists every known option when one is not" do
      for {opts, own, expected} <- [
            {[threads: 1], [:tags], "only :tags, :intra_op_threads, :inter_op_threads, :jit and :precision, got [:threads]"},
            {[a: 1, b: 2, a: 3], [], "only :intra_op_threads, :inter_op_threads, :jit and :precision, got [:a, :b]"},
            {[x: 1], [:tags, :timeout], "only :tags, :timeout, :intra_op_threads, :inter_op_threads, :jit and :precision, got [:x]"}
          ] do
        assert SessionOptions.split(opts, own) == {:error, {:invalid_argument, :opts, expected}}
      end
    end
  end

  describe "docs/0" do
    test "lists every known option" do
      for key <- SessionOptions.known(), do: assert(SessionOptions.docs() =~ "`#{inspect(key)}`")
    end
  end
end
