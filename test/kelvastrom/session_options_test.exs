defmodule Kelvastrom.SessionOptionsTest do
  use ExUnit.Case, async: true

  import Bitwise

  alias Kelvastrom.SessionOptions

  doctest Kelvastrom.SessionOptions

  # The ConfigProto TensorFlow reads: each field as {number, varint}, a
  # length-delimited one as {number, [its fields]}.
  defp decode(<<>>), do: []

  defp decode(bytes) do
    {key, rest} = varint(bytes, 0, 0)
    {value, rest} = varint(rest, 0, 0)

    case key &&& 7 do
      0 ->
        [{key >>> 3, value} | decode(rest)]

      2 ->
        <<nested::binary-size(value), rest::binary>> = rest
        [{key >>> 3, decode(nested)} | decode(rest)]
    end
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
            {[inter_op_threads: 200, intra_op_threads: 130], [{2, 130}, {5, 200}, {9, 1}], true},
            {[jit: false, precision: :float32], [], false},
            # graph_options.optimizer_options: global_jit_level ON_2, cpu_global_jit
            {[jit: true], [{10, [{3, [{5, 2}, {7, 1}]}]}], false},
            {[intra_op_threads: 4, jit: true], [{2, 4}, {10, [{3, [{5, 2}, {7, 1}]}]}], true}
          ] do
        assert {:ok, %SessionOptions{config: config, own_intra_pool: ^own_intra_pool}} =
                 SessionOptions.new(opts),
               inspect(opts)

        assert decode(config) == fields, inspect(opts)
      end
    end

    # graph_options.rewrite_options.auto_mixed_precision_onednn_bfloat16 ON,
    # where this CPU has the instructions; refused with the reason elsewhere.
    test "writes precision: :bfloat16 where the CPU can, and refuses it where not" do
      refusal = SessionOptions.bfloat16_refusal(SessionOptions.cpu_flags(), System.get_env("TF_ENABLE_ONEDNN_OPTS"))

      for {opts, fields} <- [
            {[precision: :bfloat16], [{10, [{10, [{31, 1}]}]}]},
            {[jit: true, precision: :bfloat16, intra_op_threads: 2], [{2, 2}, {10, [{3, [{5, 2}, {7, 1}]}, {10, [{31, 1}]}]}]}
          ] do
        case SessionOptions.new(opts) do
          {:ok, options} -> assert refusal == nil and decode(options.config) == fields
          {:error, {:unsupported_option, :precision, why}} -> assert refusal != nil and why == refusal
        end
      end
    end

    test "refuses what it cannot use, naming the option" do
      for {opts, name, fragment} <- [
            {[threads: 2], :opts, "only :intra_op_threads, :inter_op_threads, :jit and :precision, got [:threads]"},
            {[tags: ["serve"]], :opts, "only :intra_op_threads, :inter_op_threads, :jit and :precision, got [:tags]"},
            {[intra_op_threads: -1], :intra_op_threads, "an integer from 0 to 1024, got -1"},
            {[intra_op_threads: 1025], :intra_op_threads, "an integer from 0 to 1024"},
            {[inter_op_threads: 1.5], :inter_op_threads, "got 1.5"},
            {[jit: 1], :jit, "true or false, got 1"},
            {[precision: :float16], :precision, ":float32 or :bfloat16, got :float16"},
            {:fast, :opts, "a keyword list, got :fast"},
            {[1, 2], :opts, "a keyword list"}
          ] do
        assert {:error, {:invalid_argument, ^name, expected}} = SessionOptions.new(opts), inspect(opts)
        assert expected =~ fragment, inspect(opts)
      end
    end
  end

  describe "bfloat16_refusal/2" do
    test "needs the CPU's bfloat16 instructions and oneDNN's kernels" do
      for {flags, onednn, refusal} <- [
            {~w(avx512f avx512_bf16), nil, nil},
            {~w(amx_bf16 amx_tile), "1", nil},
            {~w(avx512f avx512_vnni), nil, "AVX512_BF16 or AMX_BF16"},
            {[], "1", "AVX512_BF16 or AMX_BF16"},
            {~w(avx512_bf16), "0", "oneDNN's kernels, which are off"},
            {~w(avx512_bf16), "false", "oneDNN's kernels, which are off"}
          ] do
        got = SessionOptions.bfloat16_refusal(MapSet.new(flags), onednn)
        if refusal, do: assert(got =~ refusal), else: assert(got == nil)
      end
    end

    test "reads the CPU's flags from its cpuinfo, none where there is none" do
      dir = Path.join(System.tmp_dir!(), "cpuinfo-#{System.unique_integer([:positive])}")
      File.mkdir_p!(dir)
      on_exit(fn -> File.rm_rf(dir) end)
      path = Path.join(dir, "cpuinfo")
      File.write!(path, "processor\t: 0\nflags\t\t: fpu sse2 avx512_bf16\n\nprocessor\t: 1\nflags\t\t: fpu\n")
      assert SessionOptions.cpu_flags(path) == MapSet.new(~w(fpu sse2 avx512_bf16))
      assert SessionOptions.cpu_flags(Path.join(dir, "absent")) == MapSet.new()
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
