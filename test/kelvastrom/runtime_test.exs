defmodule Kelvastrom.RuntimeTest do
  @moduledoc """
  The session, tensor and graph functions of `Kelvastrom.Runtime` called with
  random terms near what they take (live and closed sessions, feeds that fit
  and feeds that do not, names the graph has and lacks, shapes and byte
  counts that agree and disagree) and with live handles of every kind in
  every position. Each call must give a reply of the function's shape (the
  tensors in it are read back) or raise ArgumentError, and the VM must live
  through all of them. `FUZZ_CALLS` and `FUZZ_SEED` as for the fuzz test of
  `Kelvastrom.NIFs`.
  """
  use ExUnit.Case, async: false

  @moduletag timeout: :infinity

  alias Kelvastrom.{Runtime, Tensor, TestGraphs}
  alias Kelvastrom.Fuzz.{Fixtures, Terms}
  import Terms, only: [pick: 1, chance: 1, between: 2]

  # The functions fuzzed here; their arities are the declarations'.
  @entries ~w(session_new session_run session_close tensor_from_binary tensor_from_list
              tensor_to_binary tensor_to_list tensor_from_strings tensor_struct graph_read
              graph_describe graph_placeholders graph_output graph_has_operation)a

  @types ~w(float32 float64 int8 int16 int32 int64 uint8 uint16 uint32 uint64 bool float16 bfloat16
            string complex64 resource unknown)a
  @sizes %{float32: 4, float64: 8, int8: 1, int16: 2, int32: 4, int64: 8, uint8: 1, uint16: 2,
           uint32: 4, uint64: 8, bool: 1, float16: 2, bfloat16: 2, complex64: 8}
  @names ["a", "b", "ids", "mask", "sum", "product", "total", "halves", "halves:0", "halves:1",
          "halves:2", "a:0", "a:1", "sum:x", "sum:", ":0", "", "nope", "su\0m", "axis", "ids_float",
          "masked", "input", "output", "a:99999999999"]

  setup_all do
    seed = String.to_integer(System.get_env("FUZZ_SEED") || "#{ExUnit.configuration()[:seed]}")
    calls = String.to_integer(System.get_env("FUZZ_CALLS") || "3000")
    dir = Path.join(System.tmp_dir!(), "kelvastrom-native-fuzz-#{System.pid()}-#{System.unique_integer([:positive])}")
    on_exit(fn -> File.rm_rf!(dir) end)
    Terms.seed(seed, :native_fixtures)
    paths = Fixtures.paths!(dir)
    handles = Fixtures.handles!(paths)
    pool = Fixtures.by_type(handles)
    multi_io = TestGraphs.load!(:multi_io)
    {:ok, live} = Runtime.session_new(multi_io, "", false)
    {:ok, closed} = Runtime.session_new(multi_io, "", false)
    :ok = Runtime.session_close(closed)

    made =
      for {type, size} <- @sizes, type != :complex64 do
        {:ok, t} = Runtime.tensor_from_binary(:rand.bytes(6 * size), type, {2, 3})
        t
      end

    {:ok, strings} = Runtime.tensor_from_strings(["a", "", "bc", "d"], {2, 2})

    %{
      seed: seed,
      calls: calls,
      # Not the live session: a close drawn from the pool would end it.
      any: Enum.map(handles, &elem(&1, 1)) ++ [closed],
      graphs: [multi_io | pool.graph],
      sessions: [live, live, closed],
      tensors: pool.tensor ++ made ++ [strings],
      structs: made ++ [strings],
      paths: paths.pb ++ paths.other
    }
  end

  test "has a stub for each declared function, and fuzzes every session, tensor and graph function" do
    declared = Kelvastrom.NativeDeclarations.functions(:runtime)
    assert Enum.sort(Runtime.__info__(:functions)) == Enum.sort([{:load_nif, 0} | declared])

    fuzzable =
      for {name, _} <- declared,
          String.starts_with?(Atom.to_string(name), ["session_", "tensor_", "graph_"]),
          do: name

    assert Enum.sort(fuzzable) == Enum.sort(@entries)
  end

  for {name, arity} <- Kelvastrom.NativeDeclarations.functions(:runtime), name in @entries do
    test "#{name}/#{arity}", ctx do
      fuzz(unquote(name), ctx)
    end
  end

  defp fuzz(name, %{seed: seed, calls: calls} = ctx) do
    Terms.seed(seed, {:native, name})

    {failures, replies} =
      Enum.reduce(1..calls, {[], %{}}, fn i, {failures, replies} ->
        args = Enum.map(args(name, ctx), &if(chance(0.2), do: Terms.any(3, ctx.any), else: &1))
        if rem(i, 100) == 0, do: :erlang.garbage_collect()

        case call(name, args) do
          {:ok, kind} -> {failures, Map.update(replies, kind, 1, &(&1 + 1))}
          {:bad, why} -> {[{i, args, why} | failures], replies}
        end
      end)

    if System.get_env("FUZZ_STATS"), do: IO.puts("#{name}: #{inspect(replies)}")

    if failures != [] do
      report =
        failures
        |> Enum.reverse()
        |> Enum.take(5)
        |> Enum.map_join("\n", fn {i, args, why} -> "  call #{i}: #{name}#{Terms.describe(List.to_tuple(args))}: #{why}" end)

      flunk("#{length(failures)} of #{calls} calls of #{name} went wrong (FUZZ_SEED=#{seed}):\n#{report}")
    end
  end

  # {:ok, kind of reply} or {:bad, why}.
  defp call(name, args) do
    reply = invoke(name, args)

    case check(name, args, reply) do
      :ok -> {:ok, kind(reply)}
      bad -> bad
    end
  rescue
    ArgumentError -> {:ok, :badarg}
    e -> {:bad, "raised #{Exception.format_banner(:error, e)}"}
  end

  # A run goes to the library's threads, or runs at once, and replies
  # either way; timeouts of 0 (none) and of a few milliseconds.
  defp invoke(:session_run, [session, feeds, fetches, targets]) do
    timeout = pick([0, 0, 0, between(1, 50)])
    wait = if timeout == 0, do: :infinity, else: timeout + 5000

    case Kelvastrom.Job.await(&Runtime.session_run(&1, session, feeds, fetches, targets, timeout), wait) do
      :timeout -> {:error, {:no_reply, timeout}}
      reply -> reply
    end
  end

  defp invoke(name, args), do: apply(Runtime, name, args)

  defp kind({:error, reason}) when is_tuple(reason), do: elem(reason, 0)
  defp kind({tag, _}), do: tag
  defp kind(_), do: :reply

  # ---- arguments near what each function takes ----------------------------------

  defp shape do
    case :rand.uniform(10) do
      1 -> {}
      2 -> {Terms.int()}
      3 -> {between(0, 3), -1}
      4 -> List.to_tuple(for _ <- 1..between(1, 256), do: 1)
      5 -> {between(0, 2) * 2 ** 40, 0}
      _ -> List.to_tuple(for _ <- 1..between(1, 3), do: between(0, 4))
    end
  end

  defp count(shape), do: shape |> Tuple.to_list() |> Enum.reduce(1, &(&1 * &2))

  defp fitting_binary(type, shape) do
    n = count(shape) * Map.get(@sizes, type, 1)
    n = if chance(0.15), do: max(n + pick([-1, 1, 4]), 0), else: n
    if n >= 0 and n <= 4096, do: :rand.bytes(n), else: :rand.bytes(between(0, 16))
  end

  # The bytes as the serving stacks requests' rows: a list of binaries
  # (some empty), now and then with something else in it.
  defp parts(bin) do
    cuts = Enum.sort(for _ <- 1..between(0, 4)//1, do: between(0, byte_size(bin)))
    parts = for {from, to} <- Enum.zip([0 | cuts], cuts ++ [byte_size(bin)]), do: binary_part(bin, from, to - from)
    if chance(0.1), do: List.insert_at(parts, between(0, length(parts)), pick([1, [<<0>>], :a])), else: parts
  end

  defp feed_tensor(ctx) do
    case :rand.uniform(4) do
      1 -> pick(ctx.tensors)
      2 -> Tensor.new!(for(_ <- 1..between(0, 3), do: [Terms.float(), Terms.float()]) |> then(&if(&1 == [], do: [[1.0, 2.0]], else: &1)))
      3 -> Tensor.new!(for(_ <- 1..between(1, 3), do: between(-5, 5)), type: :int32)
      4 -> pick(ctx.structs)
    end
  end

  defp names, do: for(_ <- 1..between(0, 4), do: pick(@names))

  # A pool of the session's own only for configs of a few threads: random
  # bytes may ask for millions.
  defp args(:session_new, ctx) do
    if chance(0.3),
      do: [pick(ctx.graphs), pick(["", <<16, 1>>, <<16, 2, 40, 1, 72, 1>>]), pick([true, false, :maybe])],
      else: [pick(ctx.graphs), pick(["", <<16, 1>>, <<16, 2, 40, 1>>, <<40, 0>>, :rand.bytes(between(0, 8))]), false]
  end

  # Half the time feeds that fit (a and b of one shape, ids and mask of one
  # length) and names the graph has, so that runs get through.
  defp args(:session_run, ctx) do
    if chance(0.5) do
      rows = for _ <- 1..between(1, 3), do: [Terms.float(), Terms.float()]
      n = between(0, 3)

      feeds = %{
        "a" => Tensor.new!(rows),
        "b" => Tensor.new!(Enum.reverse(rows)),
        "ids" => Tensor.new!(List.duplicate(between(-9, 9), n), type: :int32, shape: {n}),
        "mask" => Tensor.new!(List.duplicate(0.5, n), shape: {n})
      }

      fetches = for _ <- 1..between(0, 4), do: pick(~w(sum product total halves:0 halves:1 masked ids_float a:0))
      [pick(ctx.sessions), feeds, fetches, []]
    else
      feeds = for _ <- 1..between(0, 4), into: %{}, do: {pick(@names), feed_tensor(ctx)}
      [pick(ctx.sessions), feeds, names(), if(chance(0.3), do: names(), else: [])]
    end
  end

  # Sessions of its own: the shared live one must stay open for the runs.
  defp args(:session_close, ctx) do
    {:ok, fresh} = Runtime.session_new(hd(ctx.graphs), "", false)
    [pick([fresh, fresh, List.last(ctx.sessions)])]
  end

  defp args(:tensor_from_binary, _ctx) do
    type = pick(@types)
    shape = shape()
    bin = fitting_binary(type, shape)
    [if(chance(0.3), do: parts(bin), else: bin), type, shape]
  end

  # Values of every kind, mostly as many as the shape holds.
  defp args(:tensor_from_list, _ctx) do
    shape = shape()
    n = count(shape)
    n = if n > 64 or chance(0.1), do: between(0, 3), else: n
    value = fn -> pick([Terms.int(), Terms.float(), true, false, between(-300, 300), 2 ** 64, -(2 ** 63), nil, "1"]) end
    [for(_ <- 1..n//1, do: value.()), pick(@types), shape]
  end

  defp args(:tensor_to_binary, ctx), do: [pick(ctx.tensors)]
  defp args(:tensor_to_list, ctx), do: [pick(ctx.tensors), pick([:exact, :floats, :other])]

  defp args(:tensor_from_strings, _ctx) do
    shape = shape()
    n = count(shape)
    n = if n > 64 or chance(0.1), do: between(0, 3), else: n
    [for(_ <- 1..n//1, do: Terms.binary()), shape]
  end

  defp args(:tensor_struct, ctx), do: [pick(ctx.tensors ++ Enum.map(ctx.structs, & &1.ref))]
  defp args(:graph_read, ctx), do: [pick(ctx.paths)]
  defp args(:graph_describe, ctx), do: [pick(ctx.graphs), pick(@names ++ ["W", "b", "xW", "output", "input"])]
  defp args(:graph_placeholders, ctx), do: [pick(ctx.graphs)]
  defp args(:graph_output, ctx), do: [pick(ctx.graphs), pick(@names ++ ["W", "b:0", "xW:1", "output:0", "input"])]
  defp args(:graph_has_operation, ctx), do: [pick(ctx.graphs), pick(@names ++ ["W", "b", "xW", "output", "input"])]

  # ---- what a reply of each function looks like ----------------------------------

  defp ok(true, _why), do: :ok
  defp ok(false, why), do: {:bad, why}

  defp check(:session_new, _, {:ok, ref}), do: ok(is_reference(ref), "session #{inspect(ref)}")
  defp check(:session_new, _, {:error, {:tensorflow_error, code, msg}}), do: ok(is_atom(code) and is_binary(msg), "error")
  defp check(:session_run, _, {:ok, outputs}) when is_list(outputs), do: all(Enum.map(outputs, &tensor/1))
  defp check(:session_run, _, {:error, :closed_session}), do: :ok
  defp check(:session_run, _, {:error, {:unknown_operation, n}}), do: ok(is_binary(n), "name")
  defp check(:session_run, _, {:error, {:bad_output_index, n, k}}), do: ok(is_binary(n) and is_integer(k), "index")
  defp check(:session_run, _, {:error, {:run_failed, code, msg}}), do: ok(is_atom(code) and is_binary(msg), "status")
  defp check(:session_run, _, {:error, {:invalid_argument, arg, expected}}),
    do: ok(arg in [:session, :feeds, :fetches, :targets] and is_binary(expected), "argument")
  defp check(:session_run, _, {:error, {:feed_dtype_mismatch, n, got, want}}),
    do: ok(is_binary(n) and is_atom(got) and is_atom(want) and got != want, "feed type")
  defp check(:session_run, _, {:error, {:feed_shape_mismatch, n, got, want}}),
    do: ok(is_binary(n) and is_tuple(got) and is_tuple(want), "feed shape")
  defp check(:session_close, _, :ok), do: :ok

  defp check(:tensor_from_binary, [bin, type, shape], {:ok, t}) do
    with :ok <- tensor(t),
         do: ok(t.dtype == type and t.shape == shape and Runtime.tensor_to_binary(t.ref) == IO.iodata_to_binary(bin), "round trip")
  end

  # Every value read back as the type reads it: the same integers, floats
  # within rounding, booleans.
  defp check(:tensor_from_list, [[], type, shape], {:ok, t}),
    do: with(:ok <- tensor(t), do: ok(t.dtype == type and t.shape == shape, "type and shape"))

  defp check(:tensor_from_list, [list, type, shape], {:ok, t}) do
    with :ok <- tensor(t),
         :ok <- ok(t.dtype == type and t.shape == shape, "type and shape") do
      back = List.flatten([Tensor.to_list!(t)])
      ok(Enum.zip(list, back) |> Enum.all?(fn {v, b} -> same_value?(type, v, b) end), "values #{inspect(list, limit: 5)} -> #{inspect(back, limit: 5)}")
    end
  end

  defp check(:tensor_from_list, [list, _, _], {:error, {:bad_value, v}}), do: ok(v in list, "bad value")
  defp check(:tensor_to_binary, _, bin), do: ok(is_binary(bin), "binary")
  defp check(:tensor_to_list, _, {:ok, _}), do: :ok
  defp check(:tensor_to_list, _, {:error, :non_finite}), do: :ok
  defp check(:tensor_to_list, _, {:error, {:unsupported_type, t}}), do: ok(is_atom(t), "type")

  defp check(:tensor_from_strings, [list, shape], {:ok, t}) do
    with :ok <- tensor(t), do: ok(t.shape == shape and List.flatten([Tensor.to_list!(t)]) == list, "strings")
  end

  # The struct says what the handle holds.
  defp check(:tensor_struct, [ref], %Tensor{ref: ref} = t), do: tensor(t)
  defp check(:graph_read, _, {:ok, ref}), do: ok(is_list(Kelvastrom.NIFs.get_graph_ops(ref)), "graph")
  defp check(:graph_read, _, {:error, {:file_error, posix}}), do: ok(is_atom(posix), "posix")
  defp check(:graph_read, _, {:error, status}), do: ok(is_atom(status), "status")

  defp check(:graph_describe, _, {:ok, %{type: type, inputs: ins, outputs: outs}}),
    do: ok(is_binary(type) and Enum.all?(ins, &is_binary/1) and Enum.all?(outs, &match?(%{dtype: _, shape: _}, &1)), "description")

  defp check(:graph_describe, _, {:error, {:unknown_operation, n}}), do: ok(is_binary(n), "name")
  defp check(:graph_placeholders, _, list) when is_list(list), do: ok(Enum.all?(list, &match?(%{name: _, dtype: _, shape: _}, &1)), "placeholders")
  defp check(:graph_output, _, {:ok, info}), do: ok(match?(%{dtype: d, shape: _} when is_atom(d), info), "output")
  defp check(:graph_output, _, {:error, {:unknown_operation, n}}), do: ok(is_binary(n), "name")
  defp check(:graph_output, _, {:error, {:bad_output_index, n, k}}), do: ok(is_binary(n) and is_integer(k), "index")
  defp check(:graph_has_operation, _, found), do: ok(is_boolean(found), "boolean")
  defp check(_name, _args, reply), do: {:bad, "reply #{inspect(reply, limit: 8)}"}

  defp same_value?(:bool, v, b), do: v == b
  defp same_value?(:float64, v, b), do: b == v * 1.0
  # Within half a last place, or of the smallest subnormal.
  defp same_value?(:float32, v, b) when is_number(b), do: abs(b - v) <= max(abs(v) * 6.0e-8, 7.1e-46)
  defp same_value?(:float32, _v, b), do: b in [:infinity, :neg_infinity]
  defp same_value?(_int, v, b), do: v === b

  defp all(checks), do: Enum.find(checks, :ok, &(&1 != :ok))

  # A tensor struct whose handle reads back as what the struct says.
  defp tensor(%Tensor{ref: ref, dtype: dtype, shape: shape}) do
    bytes = Map.get(@sizes, dtype)

    cond do
      dtype == :string ->
        ok(match?({:ok, _}, Runtime.tensor_to_list(ref, :exact)), "string tensor unreadable")

      bytes == nil ->
        :ok

      true ->
        ok(byte_size(Runtime.tensor_to_binary(ref)) == count(shape) * bytes, "tensor bytes vs #{dtype} #{inspect(shape)}")
    end
  end

  defp tensor(other), do: {:bad, "no tensor: #{inspect(other, limit: 5)}"}
end
