defmodule Kelvastrom.NIFs.ConcurrencyTest do
  @moduledoc """
  Many processes calling every function at once on shared matrices,
  tensors and graphs (every run with an output handle of its own), each
  result compared with the same call made alone before, and the simple
  ones with values computed here.

  Not async: the processes' allocations would disturb the tests that watch
  the VM's resident memory.
  """
  use ExUnit.Case, async: false

  alias Kelvastrom.{NIFs, TestGraphs}
  alias Kelvastrom.Fuzz.Fixtures

  @moduletag :tmp_dir
  @processes 32
  @rounds 25

  setup %{tmp_dir: dir} do
    m = fn rows -> NIFs.create_matrix(length(rows), length(hd(rows)), rows) end
    a_rows = [[1.0, 2.0, 3.0, 4.0], [5.0, 6.0, 7.0, 8.0], [9.0, 10.0, 11.0, 12.5]]
    b_rows = [[0.5, -1.0, 2.0, 0.0], [1.0, 1.0, 1.0, 1.0], [-3.0, 4.0, 0.25, 8.0]]
    [colour | _] = Fixtures.jpegs!(Path.join(dir, "jpg"))
    [csv | _] = Fixtures.csvs!(Path.join(dir, "csv"))

    shared = %{
      a: m.(a_rows),
      b: m.(b_rows),
      a_rows: a_rows,
      b_rows: b_rows,
      dims_3x2: m.([[3, 2]]),
      dims_3x3: m.([[3, 3]]),
      graph: TestGraphs.load!(:softmax),
      uint8_graph: TestGraphs.load!(:fuzz_uint8_sum),
      csv: csv,
      jpeg: colour,
      pb: TestGraphs.path(:softmax)
    }

    # The tensors every process reads; made once, before the processes start.
    tensors =
      for {key, make} <- [
            input: fn -> NIFs.float32_tensor(m.([[1, 2], [3, 4], [5, 6]]), shared.dims_3x2) end,
            f64: fn -> NIFs.float64_tensor(shared.a, m.([[3, 4]])) end,
            i32: fn -> NIFs.int32_tensor(shared.a, m.([[4, 3]])) end,
            string: fn -> NIFs.string_tensor(String.duplicate("shared ", 10)) end,
            image: fn -> NIFs.load_image_as_tensor(colour) end
          ],
          into: %{} do
        {:ok, t} = make.()
        {key, t}
      end

    %{shared: Map.put(shared, :tensors, tensors)}
  end

  # Every function once; each gives a term that says what it replied,
  # handles replaced by what they hold.
  defp ops(s) do
    t = &Map.fetch!(s.tensors, &1)
    # an allocated tensor's values are whatever its memory held: only its type and shape count
    alloc = fn f ->
      {:ok, out} = f.()
      {NIFs.tensor_datatype(out), NIFs.size_of_matrix(NIFs.tensor_to_matrix(out))}
    end

    [
      create_matrix: fn -> NIFs.create_matrix(3, 4, s.a_rows) end,
      matrix_pos: fn -> NIFs.matrix_pos(s.a, 3, 4) end,
      append_to_matrix: fn -> NIFs.append_to_matrix(s.a, [[1, 2, 3, 4]]) end,
      size_of_matrix: fn -> NIFs.size_of_matrix(s.b) end,
      matrix_to_lists: fn -> NIFs.matrix_to_lists(s.b) end,
      version: fn -> NIFs.version() end,
      read_graph: fn -> NIFs.read_graph(s.pb) end,
      get_graph_ops: fn -> NIFs.get_graph_ops(s.graph) end,
      float64_tensor_2: fn -> NIFs.float64_tensor(s.a, s.dims_3x2) end,
      float64_tensor_1: fn -> NIFs.float64_tensor(2.5) end,
      float32_tensor_2: fn -> NIFs.float32_tensor(s.b, s.dims_3x3) end,
      float32_tensor_1: fn -> NIFs.float32_tensor(0.1) end,
      int32_tensor_2: fn -> NIFs.int32_tensor(s.a, s.dims_3x2) end,
      int32_tensor_1: fn -> NIFs.int32_tensor(-7) end,
      string_tensor: fn -> NIFs.string_tensor("a string longer than twenty-two bytes") end,
      tensor_datatype: fn -> Enum.map([:f64, :i32, :string, :image], &NIFs.tensor_datatype(t.(&1))) end,
      float64_tensor_alloc: fn -> alloc.(fn -> NIFs.float64_tensor_alloc(s.dims_3x2) end) end,
      float32_tensor_alloc: fn -> alloc.(fn -> NIFs.float32_tensor_alloc(s.dims_3x3) end) end,
      int32_tensor_alloc: fn -> alloc.(fn -> NIFs.int32_tensor_alloc(s.dims_3x2) end) end,
      run_session: fn ->
        {:ok, out} = NIFs.float32_tensor_alloc(s.dims_3x3)
        {NIFs.run_session(s.graph, t.(:input), out, "input", "output"), out}
      end,
      run_session_image: fn ->
        {:ok, out} = NIFs.float32_tensor_alloc(s.dims_3x3)
        {NIFs.run_session(s.uint8_graph, t.(:image), out, "input", "output"), out}
      end,
      load_image_as_tensor: fn -> NIFs.load_image_as_tensor(s.jpeg) end,
      load_csv_as_matrix: fn -> NIFs.load_csv_as_matrix(s.csv, false, ",") end,
      add_scalar_to_matrix: fn -> NIFs.add_scalar_to_matrix(s.a, 0.5) end,
      subtract_scalar_from_matrix: fn -> NIFs.subtract_scalar_from_matrix(s.a, 0.5) end,
      multiply_matrix_with_scalar: fn -> NIFs.multiply_matrix_with_scalar(s.a, -2.0) end,
      divide_matrix_by_scalar: fn -> NIFs.divide_matrix_by_scalar(s.a, 4.0) end,
      add_matrices: fn -> NIFs.add_matrices(s.a, s.b) end,
      subtract_matrices: fn -> NIFs.subtract_matrices(s.a, s.b) end,
      tensor_to_matrix: fn -> Enum.map([:f64, :i32, :input], &NIFs.tensor_to_matrix(t.(&1))) end
    ]
  end

  # A reply with every handle in it replaced by what the handle holds.
  defp result(f) do
    {:ok, contents(f.())}
  rescue
    ArgumentError -> :badarg
  end

  defp contents(term) when is_reference(term) do
    probes = [
      matrix: &NIFs.matrix_to_lists/1,
      tensor: &{NIFs.tensor_datatype(&1), safe(fn -> NIFs.matrix_to_lists(NIFs.tensor_to_matrix(&1)) end)},
      graph: &Enum.sort(NIFs.get_graph_ops(&1))
    ]

    Enum.find_value(probes, {:unknown_handle}, fn {kind, probe} ->
      case safe(fn -> probe.(term) end) do
        :badarg -> nil
        value -> {kind, value}
      end
    end)
  end

  defp contents(term) when is_tuple(term), do: term |> Tuple.to_list() |> Enum.map(&contents/1) |> List.to_tuple()
  defp contents(term) when is_list(term), do: Enum.map(term, &contents/1)
  defp contents(term), do: term

  defp safe(f) do
    f.()
  rescue
    ArgumentError -> :badarg
  end

  test "every function replies when called alone", %{shared: s} do
    refused = for {name, f} <- ops(s), result(f) == :badarg, do: name
    assert refused == []
  end

  test "the simple results are the values computed here", %{shared: s} do
    elementwise = fn x, y, op -> Enum.zip_with(x, y, &Enum.zip_with(&1, &2, op)) end

    expected = [
      create_matrix: {:ok, {:matrix, s.a_rows}},
      matrix_pos: {:ok, 12.5},
      size_of_matrix: {:ok, {3, 4}},
      version: {:ok, NIFs.version()},
      add_matrices: {:ok, {:matrix, elementwise.(s.a_rows, s.b_rows, &+/2)}},
      subtract_matrices: {:ok, {:matrix, elementwise.(s.a_rows, s.b_rows, &-/2)}},
      divide_matrix_by_scalar: {:ok, {:matrix, Enum.map(s.a_rows, fn r -> Enum.map(r, &(&1 / 4.0)) end)}},
      append_to_matrix: {:ok, {:matrix, s.a_rows ++ [[1.0, 2.0, 3.0, 4.0]]}}
    ]

    ops = ops(s)
    for {name, want} <- expected, do: assert(result(ops[name]) == want, "#{name}")
  end

  test "many processes calling every function at once agree with the calls made alone", %{shared: s} do
    ops = ops(s)
    alone = Map.new(ops, fn {name, f} -> {name, result(f)} end)
    parent = self()

    pids =
      for p <- 1..@processes do
        spawn_link(fn ->
          :rand.seed(:exsss, {p, 1, 2})

          mismatches =
            for _ <- 1..@rounds, {name, f} <- Enum.shuffle(ops), (got = result(f)) != alone[name] do
              {name, got}
            end

          send(parent, {:done, self(), mismatches})
        end)
      end

    for pid <- pids do
      assert_receive {:done, ^pid, mismatches}, 120_000
      assert mismatches == [], "a process saw other results: #{inspect(Enum.take(mismatches, 3), limit: 10)}"
    end
  end

  describe "one output handle shared by several processes" do
    # The identity graph's output shares the input's buffer, so each run puts
    # into the shared handle a tensor over the values of the tensor fed, which
    # may be the handle's own previous tensor. 12,000 runs take a while in
    # the sanitizer build.
    @describetag timeout: 600_000

    setup do
      m = NIFs.create_matrix(2, 2, [[1.0, 2.0], [3.0, 4.0]])
      dims = NIFs.create_matrix(1, 2, [[2, 2]])
      {:ok, input} = NIFs.float32_tensor(m, dims)
      {:ok, out} = NIFs.float32_tensor_alloc(dims)
      %{graph: TestGraphs.load!(:identity), input: input, out: out}
    end

    defp in_processes(jobs) do
      parent = self()
      pids = for job <- jobs, do: spawn_link(fn -> send(parent, {:done, self(), job.()}) end)
      for pid <- pids, do: assert_receive({:done, ^pid, result}, 600_000) && result
    end

    test "takes runs from four processes at once, also fed with the handle itself", %{graph: g, input: x, out: out} do
      values = [[1.0, 2.0], [3.0, 4.0]]
      run = fn feed -> NIFs.run_session(g, feed, out, "input", "output") end
      assert run.(x) == values

      results =
        in_processes(
          for feed <- [x, x, out, out] do
            fn -> Enum.reject(1..3_000, fn _ -> run.(feed) == values end) end
          end
        )

      assert results == [[], [], [], []]
      assert NIFs.matrix_to_lists(NIFs.tensor_to_matrix(out)) == values
    end

    test "is read by three processes while a fourth runs into it", %{graph: g, input: x, out: out} do
      values = [[1.0, 2.0], [3.0, 4.0]]
      runner = fn -> Enum.reject(1..3_000, fn _ -> NIFs.run_session(g, x, out, "input", "output") == values end) end

      reader = fn ->
        Enum.reject(1..3_000, fn _ ->
          NIFs.matrix_to_lists(NIFs.tensor_to_matrix(out)) in [values, [[0.0, 0.0], [0.0, 0.0]]] and
            NIFs.tensor_datatype(out) == {:ok, :tf_float}
        end)
      end

      assert in_processes([runner, reader, reader, reader]) == [[], [], [], []]
    end
  end
end
