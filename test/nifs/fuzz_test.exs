defmodule Kelvastrom.NIFs.FuzzTest do
  @moduledoc """
  Every function of `Kelvastrom.NIFs`, at every arity, called with random
  terms of every kind and with live handles of every type in every
  position. Each call must either give a well-formed reply of the
  function's shape (handles in it are read back) or raise ArgumentError,
  and the VM must live through all of them.

  Arguments are drawn near what the function expects (a matrix where a
  matrix goes, rows of about the right shape, paths of the right sort) and
  then, position by position, often swapped for any other term.

  Settings (environment):
    * `FUZZ_CALLS` - calls per function and arity (default 3000); `make fuzz`
      runs a long campaign.
    * `FUZZ_SEED` - the seed; by default ExUnit's. A failing run names it.
    * `FUZZ_TRACE=file` - appends each call to `file` before making it, so
      that the last line names the call if the VM itself goes down.
    * `FUZZ_STATS=1` - prints how many calls of each function replied, so
      that one can see the arguments reach past the first tests.
  """
  # Not async: the fuzzing's allocations would disturb the tests that watch
  # the VM's resident memory.
  use ExUnit.Case, async: false

  # Long campaigns (make fuzz) and the sanitizer builds take their time.
  @moduletag timeout: :infinity

  alias Kelvastrom.NIFs
  alias Kelvastrom.Fuzz.{Fixtures, Replies, Terms}
  import Terms, only: [pick: 1, chance: 1, between: 2]

  @entries [
    create_matrix: 3,
    matrix_pos: 3,
    append_to_matrix: 2,
    size_of_matrix: 1,
    matrix_to_lists: 1,
    version: 0,
    read_graph: 1,
    get_graph_ops: 1,
    float64_tensor: 2,
    float64_tensor: 1,
    float32_tensor: 2,
    float32_tensor: 1,
    int32_tensor: 2,
    int32_tensor: 1,
    string_tensor: 1,
    tensor_datatype: 1,
    float64_tensor_alloc: 1,
    float32_tensor_alloc: 1,
    int32_tensor_alloc: 1,
    run_session: 5,
    load_image_as_tensor: 1,
    load_csv_as_matrix: 3,
    add_scalar_to_matrix: 2,
    subtract_scalar_from_matrix: 2,
    multiply_matrix_with_scalar: 2,
    divide_matrix_by_scalar: 2,
    add_matrices: 2,
    subtract_matrices: 2,
    tensor_to_matrix: 1
  ]

  @op_names ["input", "output", "W", "b", "xW", "logits", "as_float", "sum", "axes", "shape", "", "nope", "input\0x", "output:0"]

  setup_all do
    seed = String.to_integer(System.get_env("FUZZ_SEED") || "#{ExUnit.configuration()[:seed]}")
    calls = String.to_integer(System.get_env("FUZZ_CALLS") || "3000")
    dir = Path.join(System.tmp_dir!(), "kelvastrom-fuzz-#{System.pid()}-#{System.unique_integer([:positive])}")
    on_exit(fn -> File.rm_rf!(dir) end)
    Terms.seed(seed, :fixtures)
    paths = Fixtures.paths!(dir)
    handles = Fixtures.handles!(paths)
    IO.puts("term fuzz: seed #{seed}, #{calls} calls per function (FUZZ_SEED=#{seed} repeats it)")
    %{seed: seed, calls: calls, paths: paths, handles: handles, pool: Fixtures.by_type(handles)}
  end

  test "the table covers every function of the module at every arity" do
    exported = NIFs.__info__(:functions) -- [load_nif: 0]
    assert Enum.sort(exported) == Enum.sort(@entries)
  end

  # Fails while a constructor is missing or refuses its plain case: every
  # kind of handle must be in the pool for the fuzzing to reach it.
  test "the pool holds a handle made by every constructor", %{handles: handles} do
    assert Fixtures.kinds() -- Map.keys(handles) == []
  end

  # Faults the fuzzing found, each as the smallest loop that showed it.
  describe "found by fuzzing" do
    # matrix_to_lists used to put the exception value of enif_make_double
    # into a list cell; the collector later scanned it and the VM died.
    test "listing a matrix with an infinite value leaves the process heap sound" do
      m = NIFs.create_matrix(2, 3, [[1.0e308, 1, 2], [3, 4, 5]]) |> NIFs.multiply_matrix_with_scalar(10.0)

      for i <- 1..200_000 do
        assert_raise ArgumentError, fn -> NIFs.matrix_to_lists(m) end
        _ = List.duplicate(i, rem(i, 37))
      end
    end
  end

  for {name, arity} <- @entries do
    test "#{name}/#{arity}", ctx do
      fuzz(unquote(name), unquote(arity), ctx)
    end
  end

  defp fuzz(name, arity, %{seed: seed, calls: calls} = ctx) do
    Terms.seed(seed, {name, arity})
    any_handle = Enum.map(ctx.handles, &elem(&1, 1))
    trace = System.get_env("FUZZ_TRACE")

    {failures, replied} =
      Enum.reduce(1..calls, {[], 0}, fn i, {failures, replied} ->
        args = args(name, arity, ctx) |> Enum.map(&if(chance(0.25), do: Terms.any(3, any_handle), else: &1))
        if trace, do: File.write!(trace, "#{name} #{Terms.describe(args)}\n", [:append])
        if rem(i, 100) == 0, do: :erlang.garbage_collect()

        case call(name, args) do
          :badarg ->
            {failures, replied}

          {:reply, reply} ->
            case Replies.check_reply(name, args, reply) do
              :ok -> {failures, replied + 1}
              {:bad, why} -> {[{i, args, why} | failures], replied + 1}
            end

          {:raised, e} ->
            {[{i, args, "raised #{Exception.format_banner(:error, e)}"} | failures], replied}
        end
      end)

    if System.get_env("FUZZ_STATS"), do: IO.puts("#{name}/#{arity}: #{replied} of #{calls} calls replied")

    if failures != [] do
      report =
        failures
        |> Enum.reverse()
        |> Enum.take(5)
        |> Enum.map_join("\n", fn {i, args, why} -> "  call #{i}: #{name}#{Terms.describe(List.to_tuple(args))}: #{why}" end)

      flunk("#{length(failures)} of #{calls} calls of #{name}/#{arity} went wrong (FUZZ_SEED=#{seed}):\n#{report}")
    end
  end

  defp call(name, args) do
    {:reply, apply(NIFs, name, args)}
  rescue
    ArgumentError -> :badarg
    e -> {:raised, e}
  end

  # ---- arguments near what each function expects ------------------------------

  defp some(list, fallback \\ fn -> Terms.any(2) end)
  defp some([], fallback), do: fallback.()
  defp some(list, _), do: pick(list)

  defp matrix(ctx), do: some(ctx.pool.matrix)
  defp tensor(ctx), do: some(ctx.pool.tensor)
  defp graph(ctx), do: some(ctx.pool.graph)

  defp size(m) do
    case Replies.badarg_or(fn -> NIFs.size_of_matrix(m) end) do
      {:reply, {r, c}} -> {r, c}
      :badarg -> {between(0, 3), between(0, 3)}
    end
  end

  defp near(n), do: if(chance(0.1), do: Terms.count(), else: n)

  defp args(:create_matrix, 3, _ctx) do
    {r, c} = {between(1, 4), between(1, 4)}
    [near(r), near(c), Terms.rows(r, c)]
  end

  defp args(:matrix_pos, 3, ctx) do
    m = matrix(ctx)
    {r, c} = size(m)
    [m, pick([between(0, r + 1), 1, r, Terms.int()]), pick([between(0, c + 1), 1, c, Terms.int()])]
  end

  defp args(:append_to_matrix, 2, ctx) do
    m = matrix(ctx)
    {_, c} = size(m)
    rows = Terms.rows(1, c)
    row = with [r | _] <- rows, do: r
    [m, pick([rows, rows, rows, row, [row, row], [], [row | :tail]])]
  end

  defp args(f, 1, ctx) when f in [:size_of_matrix, :matrix_to_lists], do: [matrix(ctx)]
  defp args(:version, 0, _ctx), do: []
  defp args(:read_graph, 1, ctx), do: [path(ctx.paths.pb, ctx)]
  defp args(:get_graph_ops, 1, ctx), do: [graph(ctx)]

  defp args(f, 2, ctx) when f in [:float64_tensor, :float32_tensor, :int32_tensor],
    do: [if(chance(0.8), do: matrix(ctx), else: Terms.number()), matrix(ctx)]

  defp args(f, 1, ctx) when f in [:float64_tensor, :float32_tensor, :int32_tensor],
    do: [if(chance(0.9), do: Terms.number(), else: matrix(ctx))]

  defp args(:string_tensor, 1, _ctx),
    do: [if(chance(0.005), do: :rand.bytes(1_000_000), else: pick([Terms.binary(), :rand.bytes(between(0, 300))]))]

  defp args(f, 1, ctx) when f in [:tensor_datatype, :tensor_to_matrix], do: [tensor(ctx)]

  defp args(f, 1, ctx) when f in [:float64_tensor_alloc, :float32_tensor_alloc, :int32_tensor_alloc],
    do: [matrix(ctx)]

  defp args(:run_session, 5, ctx) do
    input = tensor(ctx)
    output = pick([:fresh, :fresh, :pool, :same])

    out =
      case output do
        :same -> input
        :pool -> tensor(ctx)
        :fresh -> fresh_output(ctx)
      end

    g = graph(ctx)
    ops = with {:reply, ops} <- Replies.badarg_or(fn -> NIFs.get_graph_ops(g) end), do: ops
    name = fn usual -> pick([usual, usual, usual, some(List.wrap(ops), fn -> usual end), pick(@op_names)]) end
    [g, input, out, name.("input"), name.("output")]
  end

  defp args(:load_image_as_tensor, 1, ctx), do: [path(ctx.paths.jpg, ctx)]

  defp args(:load_csv_as_matrix, 3, ctx) do
    [
      path(ctx.paths.csv, ctx),
      pick([true, false, false, nil, :True, Terms.atom()]),
      pick([",", ",", ";", "", "\n", ", ", "é", "\0,", Terms.binary()])
    ]
  end

  defp args(f, 2, ctx)
       when f in [:add_scalar_to_matrix, :subtract_scalar_from_matrix, :multiply_matrix_with_scalar, :divide_matrix_by_scalar],
       do: [matrix(ctx), if(chance(0.8), do: Terms.float(), else: Terms.number())]

  defp args(f, 2, ctx) when f in [:add_matrices, :subtract_matrices] do
    a = matrix(ctx)
    same_shape = Enum.filter(ctx.pool.matrix, &(size(&1) == size(a)))
    [a, if(chance(0.7), do: some(same_shape), else: matrix(ctx))]
  end

  defp fresh_output(ctx) do
    dims = some(ctx.pool.matrix)

    case Replies.badarg_or(fn -> NIFs.float32_tensor_alloc(dims) end) do
      {:reply, {:ok, t}} -> t
      _ -> tensor(ctx)
    end
  end

  defp path(kind, ctx) do
    case :rand.uniform(10) do
      n when n <= 5 -> some(kind)
      n when n <= 8 -> some(ctx.paths.other)
      9 -> some(ctx.paths.jpg ++ ctx.paths.csv ++ ctx.paths.pb)
      10 -> Terms.binary()
    end
  end
end
