defmodule Kelvastrom.NIFs.RunSessionTest do
  use ExUnit.Case, async: true

  import Kelvastrom.TestHelpers, except: [dims: 1]

  alias Kelvastrom.{NIFs, TestGraphs}

  @int32_min -2_147_483_648
  @int32_max 2_147_483_647

  # The weights of the dense test graph.
  @w [[1.0, -2.0, 0.5], [3.0, 0.25, -1.0]]
  @b [0.5, -0.5, 2.0]

  # create_matrix takes no empty rows: a scalar's dims (one row, no column)
  # are cut out of an allocated [1, 0] tensor.
  defp dims([]) do
    {:ok, t} = NIFs.float64_tensor_alloc(dims([1, 0]))
    NIFs.tensor_to_matrix(t)
  end

  defp dims(list), do: matrix([list])

  defp tensor(fun \\ :float32_tensor, values, shape) do
    {:ok, t} = apply(NIFs, fun, [matrix([values]), dims(shape)])
    t
  end

  defp alloc(fun \\ :float32_tensor_alloc, shape) do
    {:ok, t} = apply(NIFs, fun, [dims(shape)])
    t
  end

  defp run(graph, input, output, in_op \\ "input", out_op \\ "output") do
    NIFs.run_session(TestGraphs.load!(graph), input, output, in_op, out_op)
  end

  defp lists(tensor), do: NIFs.matrix_to_lists(NIFs.tensor_to_matrix(tensor))

  # x W + b for each row of x, in doubles: exact for the halves and quarters
  # used here, so equal to the graph's float arithmetic.
  defp dense(rows) do
    for row <- rows do
      for {bias, col} <- Enum.with_index(@b) do
        row |> Enum.zip(@w) |> Enum.map(fn {x, w_row} -> x * Enum.at(w_row, col) end) |> Enum.sum() |> Kernel.+(bias)
      end
    end
  end

  describe "run_session/5 results" do
    test "computes the graph on the fed tensor and leaves the result in the output handle" do
      rows = [[1.0, 2.0], [3.0, -4.0], [0.5, 0.25]]
      input = tensor(List.flatten(rows), [3, 2])
      out = alloc([1, 10])
      assert run(:dense, input, out) == dense(rows)
      assert NIFs.tensor_datatype(out) == {:ok, :tf_float}
      assert lists(out) == dense(rows)
    end

    test "reads softmax probabilities as 32-bit floats" do
      rows = [[0.1, 0.2], [-1.0, 0.5]]
      result = run(:softmax, tensor(List.flatten(rows), [2, 2]), alloc([1]))

      for {got, logits} <- Enum.zip(result, dense_softmax_logits(rows)) do
        exps = Enum.map(logits, &:math.exp/1)
        expected = Enum.map(exps, &(&1 / Enum.sum(exps)))
        for {g, e} <- Enum.zip(got, expected), do: assert_in_delta(g, e, 1.0e-6)
      end
    end

    # A row per item of dimension 0, holding all of that item's values in
    # memory order. (Outputs of rank 3 and more were once read as rows of
    # the last dimension's length, which lost all but the first values.)
    @shapes [
      {"[1, N] is one row", [1, 4], [[1, 2, 3, 4]]},
      {"[R, C] is R rows of C", [3, 2], [[1, 2], [3, 4], [5, 6]]},
      {"[0, C] is no row", [0, 3], []},
      {"[R, 0] is R empty rows", [3, 0], [[], [], []]},
      {"[2, 3, 4] is two rows of 12 values", [2, 3, 4],
       [Enum.to_list(1..12), Enum.to_list(13..24)]},
      {"[3, 1, 2, 1] is three rows of 2 values", [3, 1, 2, 1], [[1, 2], [3, 4], [5, 6]]},
      {"[2, 0, 4] is two empty rows", [2, 0, 4], [[], []]},
      {"[N] is one row of N", [5], [[1, 2, 3, 4, 5]]},
      {"[] is one row of one", [], [[1]]},
      {"[0] is one empty row", [0], [[]]}
    ]

    for {what, shape, expected} <- @shapes do
      test "shape #{what}" do
        shape = unquote(shape)
        count = Enum.reduce(shape, 1, &(&1 * &2))
        values = Enum.map(1..max(count, 1), &(&1 * 1.0))
        out = alloc([1])
        assert run(:identity, tensor(values, shape), out) == Enum.map(unquote(expected), fn r -> Enum.map(r, &(&1 * 1.0)) end)
        [dims] = run(:shape_of_float, out, alloc([1]))
        assert Enum.map(dims, &trunc/1) == shape
      end
    end

    test "float values keep 32-bit precision, double values their own" do
      assert run(:identity, tensor([0.1, 1 / 3], [1, 2]), alloc([1])) == [[0.10000000149011612, 0.3333333432674408]]
      double = tensor(:float64_tensor, [0.1, 1 / 3, 1.0e300], [1, 3])
      assert run(:identity_double, double, alloc([1])) == [[0.1, 1 / 3, 1.0e300]]
    end

    test "integer outputs are read by their own type" do
      extremes = tensor(:int32_tensor, [@int32_min, @int32_max, -1, 0], [2, 2])
      assert run(:identity_int32, extremes, alloc([1])) == [[@int32_min * 1.0, @int32_max * 1.0], [-1.0, 0.0]]

      floats = tensor([3.0, -7.0, 255.0, 0.0], [2, 2])
      int64 = alloc([1])
      assert run(:to_int64, floats, int64) == [[3.0, -7.0], [255.0, 0.0]]
      assert NIFs.tensor_datatype(int64) == {:ok, :tf_int64}

      bytes = tensor([0.0, 1.0, 128.0, 255.0], [2, 2])
      uint8 = alloc([1])
      assert run(:to_uint8, bytes, uint8) == [[0.0, 1.0], [128.0, 255.0]]
      assert NIFs.tensor_datatype(uint8) == {:ok, :tf_uint8}
    end

    test "a graph may change the shape: a vector from ArgMax, a scalar from Sum" do
      rows = [[0.1, 0.9, 0.5], [7.0, -1.0, 3.0], [0.0, 0.0, 2.0]]
      input = tensor(List.flatten(rows), [3, 3])
      argmax = for row <- rows, do: Enum.find_index(row, &(&1 == Enum.max(row))) * 1.0
      assert run(:argmax, input, alloc([1])) == [argmax]
      [[total]] = run(:total, input, alloc([1]))
      assert_in_delta total, rows |> List.flatten() |> Enum.sum(), 1.0e-5
    end

    test "values without a float term are refused, and the output handle keeps them" do
      for value <- [-1.0, 0.0] do
        out = alloc(:int32_tensor_alloc, [3])
        assert_badarg("log #{value}", fn -> run(:log, tensor([1.0, value], [1, 2]), out) end)
        assert NIFs.tensor_datatype(out) == {:ok, :tf_float}
        m = NIFs.tensor_to_matrix(out)
        assert NIFs.size_of_matrix(m) == {1, 2}
        assert NIFs.matrix_pos(m, 1, 1) == 0.0
      end
    end

    test "fetched types it cannot read are refused, and the output handle keeps them" do
      out = alloc([1])
      assert_badarg("bool", fn -> run(:to_bool, tensor([1.0, 0.0], [1, 2]), out) end)
      assert NIFs.tensor_datatype(out) == {:ok, :tf_bool}

      {:ok, text} = NIFs.string_tensor("text")
      assert_badarg("string", fn -> run(:identity_string, text, out) end)
      assert NIFs.tensor_datatype(out) == {:ok, :tf_string}
      assert run(:string_length, out, alloc([1])) == [[4.0]]
    end
  end

  # Its session runs once, without TensorFlow's graph optimizer; a kept
  # session optimizes its graph first. Both must compute the same values.
  describe "run_session/5 against a kept session" do
    test "the bundled models and a while loop give the same values" do
      image = hd(Enum.sort(Path.wildcard("examples/images/*.jpg")))
      {:ok, pixels} = NIFs.load_image_as_tensor(image)

      for {name, graph, in_op, input, feed} <- [
            {"digits", "models/digits.pb", "input", pixels, Kelvastrom.Image.load!(image)},
            {"iris", "models/iris.pb", "input", tensor([5.1, 3.5, 1.4, 0.2, 6.7, 3.0, 5.2, 2.3], [2, 4]),
             Kelvastrom.Tensor.new!([[5.1, 3.5, 1.4, 0.2], [6.7, 3.0, 5.2, 2.3]])},
            {"while loop", TestGraphs.path(:while_matmul), "iterations", elem(NIFs.int32_tensor(3), 1),
             Kelvastrom.Tensor.new!(3, type: :int32)}
          ] do
        {:ok, g} = NIFs.read_graph(graph)
        got = NIFs.run_session(g, input, alloc([1]), in_op, "output")

        session = Kelvastrom.Session.new!(Kelvastrom.Graph.load!(graph))
        {:ok, [kept]} = Kelvastrom.Session.run(session, %{in_op => feed}, ["output"])
        want = kept |> Kelvastrom.Tensor.to_list!() |> List.wrap()
        assert length(got) == length(want), name

        for {got_row, want_row} <- Enum.zip(got, want), {g, w} <- Enum.zip(got_row, List.flatten([want_row])) do
          assert_in_delta g, w, 1.0e-5 * max(1.0, abs(w)), name
        end
      end
    end
  end

  defp dense_softmax_logits(rows) do
    w = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
    b = [0.5, -0.5, 0.0]

    for row <- rows do
      for {bias, col} <- Enum.with_index(b) do
        row |> Enum.zip(w) |> Enum.map(fn {x, w_row} -> x * Enum.at(w_row, col) end) |> Enum.sum() |> Kernel.+(bias)
      end
    end
  end

  # Each call runs a session of its own, where nothing fills a queue or
  # answers a receive: a fetch that depends on such an op would hold its
  # dirty scheduler for good, so it is refused before any session is made.
  # In a VM of its own, whose schedulers a missed case would hold.
  describe "run_session/5 and ops that wait for other runs" do
    test "a fetch that depends on one is refused, one that does not runs" do
      peer = start_peer!()

      for {graph, input, output, want} <- [
            {:queue, "value", "dequeue", {:error, :failed_precondition}},
            {:queue, "value", "size", [[0.0]]},
            {:queue_in_function, "input", "output", {:error, :failed_precondition}},
            {:while_matmul, "iterations", "output", :rows}
          ] do
        got =
          peer_eval(peer, """
          alias Kelvastrom.NIFs
          {:ok, graph} = NIFs.read_graph(#{inspect(TestGraphs.path(graph))})
          {:ok, input} = #{if graph == :while_matmul, do: "NIFs.int32_tensor(2)", else: "NIFs.float32_tensor(2.0)"}
          {:ok, output} = NIFs.float32_tensor(0.0)
          case NIFs.run_session(graph, input, output, #{inspect(input)}, #{inspect(output)}) do
            [row | _] = rows when length(row) == 256 -> if length(rows) == 256, do: :rows, else: rows
            reply -> reply
          end
          """)

        assert got == want, "#{graph}: #{output}"
      end
    end
  end

  describe "run_session/5 handles" do
    test "a second run with the same output handle replaces the first result" do
      out = alloc([1])
      assert run(:dense, tensor([1.0, 2.0], [1, 2]), out) == dense([[1.0, 2.0]])
      assert run(:dense, tensor([0.0, 1.0, 2.0, 0.0], [2, 2]), out) == dense([[0.0, 1.0], [2.0, 0.0]])
      assert lists(out) == dense([[0.0, 1.0], [2.0, 0.0]])
    end

    test "the input handle keeps its tensor and can be fed again" do
      input = tensor([1.0, 2.0, 3.0, 4.0], [2, 2])
      first = run(:dense, input, alloc([1]))
      assert run(:dense, input, alloc([1])) == first
      assert run(:softmax, input, alloc([1])) |> length() == 2
      assert lists(input) == [[1.0, 2.0], [3.0, 4.0]]
    end

    test "an output handle of another type or shape ends up with the fetched tensor" do
      for out <- [alloc(:int32_tensor_alloc, [5, 5, 5]), alloc(:float64_tensor_alloc, []), elem(NIFs.string_tensor("x"), 1)] do
        assert run(:dense, tensor([1.0, 1.0], [1, 2]), out) == dense([[1.0, 1.0]])
        assert NIFs.tensor_datatype(out) == {:ok, :tf_float}
        assert lists(out) == dense([[1.0, 1.0]])
      end
    end

    test "one handle may be both input and output" do
      x = tensor([1.0, 2.0, 3.0, 4.0], [2, 2])
      for _ <- 1..3, do: assert(run(:identity, x, x) == [[1.0, 2.0], [3.0, 4.0]])

      assert run(:dense, x, x) == dense([[1.0, 2.0], [3.0, 4.0]])
      # x now holds the [2, 3] result, which the dense graph cannot take.
      assert {:error, :invalid_argument} = run(:dense, x, x)
      assert lists(x) == dense([[1.0, 2.0], [3.0, 4.0]])
    end

    test "a failed run replies with the status atom and leaves the output handle as it was" do
      out = alloc(:int32_tensor_alloc, [1, 10])

      failing = [
        {"a double fed to a float placeholder", :identity, tensor(:float64_tensor, [1.0], [1, 1])},
        {"an int32 fed to a float placeholder", :dense, tensor(:int32_tensor, [1, 2], [1, 2])},
        {"a shape MatMul cannot take", :dense, tensor([1.0, 2.0, 3.0], [1, 3])},
        {"a vector where a matrix is needed", :dense, tensor([1.0, 2.0], [2])}
      ]

      for {what, graph, input} <- failing do
        assert {:error, :invalid_argument} = run(graph, input, out), what
        assert NIFs.tensor_datatype(out) == {:ok, :tf_int32}
        assert NIFs.size_of_matrix(NIFs.tensor_to_matrix(out)) == {1, 10}
      end
    end

    test "feeding or fetching an operation without outputs is an error, not a crash" do
      out = alloc(:int32_tensor_alloc, [1, 1])
      input = tensor([1.0], [1, 1])

      for {in_op, out_op} <- [{"input", "nothing"}, {"nothing", "output"}] do
        assert {:error, reason} = run(:with_noop, input, out, in_op, out_op)
        assert reason in [:invalid_argument, :out_of_range], "#{in_op} -> #{out_op}"
        assert NIFs.tensor_datatype(out) == {:ok, :tf_int32}
      end

      assert run(:with_noop, input, out) == [[1.0]]
    end

  end

  describe "run_session/5 arguments" do
    test "refuses a term of the wrong kind in any position" do
      graph = TestGraphs.load!(:identity)
      t = tensor([1.0], [1, 1])
      m = matrix([[1.0]])

      cases = [
        {"graph", [t, t, t, "input", "output"]},
        {"graph", [m, t, t, "input", "output"]},
        {"graph", [:graph, t, t, "input", "output"]},
        {"input", [graph, graph, t, "input", "output"]},
        {"input", [graph, m, t, "input", "output"]},
        {"output", [graph, t, graph, "input", "output"]},
        {"output", [graph, t, 1.0, "input", "output"]},
        {"input name", [graph, t, t, :input, "output"]},
        {"input name", [graph, t, t, ~c"input", "output"]},
        {"output name", [graph, t, t, "input", :output]},
        {"output name", [graph, t, t, "input", <<1::3>>]}
      ]

      for {what, args} <- cases do
        assert_badarg(what, fn -> apply(NIFs, :run_session, args) end)
      end
    end

    test "refuses an operation the graph does not hold, and keeps the output handle" do
      graph = TestGraphs.load!(:identity)
      input = tensor([1.0], [1, 1])
      out = alloc(:float64_tensor_alloc, [2, 2])

      for {in_op, out_op} <- [{"absent", "output"}, {"input", "absent"}, {"", "output"}, {"input", ""}, {"Input", "output"}] do
        assert_badarg("#{in_op} -> #{out_op}", fn -> NIFs.run_session(graph, input, out, in_op, out_op) end)
        assert NIFs.tensor_datatype(out) == {:ok, :tf_double}
      end
    end

    # Cut at the NUL, a name would name another operation.
    test "refuses a name holding a NUL byte" do
      graph = TestGraphs.load!(:identity)
      input = tensor([1.0], [1, 1])

      for {in_op, out_op} <- [{"input" <> <<0>> <> "x", "output"}, {"input", "output" <> <<0>>}, {<<0>> <> "input", "output"}] do
        assert_badarg(inspect({in_op, out_op}), fn -> NIFs.run_session(graph, input, alloc([1]), in_op, out_op) end)
      end

      assert NIFs.run_session(graph, input, alloc([1]), "input", "output") == [[1.0]]
    end
  end

  describe "run_session/5 concurrency" do
    test "processes running one graph at once, each with its own output handle, get their own results" do
      graph = TestGraphs.load!(:dense)

      tasks =
        for p <- 1..32 do
          Task.async(fn ->
            for i <- 1..20 do
              rows = [[p * 1.0, i * 0.5], [-p * 0.25, 1.0]]
              out = alloc([1])
              result = NIFs.run_session(graph, tensor(List.flatten(rows), [2, 2]), out, "input", "output")
              {rows, result, lists(out)}
            end
          end)
        end

      for {rows, result, kept} <- tasks |> Task.await_many(60_000) |> List.flatten() do
        assert result == dense(rows)
        assert kept == result
      end
    end
  end
end

defmodule Kelvastrom.NIFs.RunSessionMemoryTest do
  # Not async: resident memory is the whole VM's.
  use ExUnit.Case, async: false

  import Kelvastrom.TestHelpers

  alias Kelvastrom.{NIFs, TestGraphs}

  defp tensor(values, shape) do
    {:ok, t} = NIFs.float32_tensor(matrix([values]), dims(shape))
    t
  end

  defp alloc(shape) do
    {:ok, t} = NIFs.float32_tensor_alloc(dims(shape))
    t
  end

  describe "run_session/5 handles" do
    # Without the old tensor deleted, 500 results of 512 KB would keep about
    # 250 MB. The bound leaves room for the malloc arenas of the threads that
    # pick up the runs, which grow as more of them do: 52-53 MB in
    # full-suite runs, under 50 MB alone.
    test "results replaced in one output handle are freed" do
      graph = TestGraphs.load!(:log)
      input = tensor(Enum.map(1..131_072, &(&1 * 1.0)), [1, 131_072, 1])
      out = alloc([1])
      churn = fn n -> Enum.each(1..n, fn _ -> [[0.0 | _]] = NIFs.run_session(graph, input, out, "input", "output") end) end
      assert_memory_flat(churn, 50, 500, 120)
    end

    # Each input is lent to TensorFlow, and the identity's result shares its
    # values, so each input lives on in the output handle until the next run
    # replaces it: 300 inputs of 4 MB would keep 1.2 GB if one were never let go.
    @tag timeout: 600_000
    test "inputs are freed once TensorFlow lets go of them, also when an output shares their values" do
      out = alloc([1])

      for graph <- [TestGraphs.load!(:total), TestGraphs.load!(:identity)] do
        churn = fn n ->
          Enum.each(1..n, fn _ -> [[0.0 | _]] = NIFs.run_session(graph, alloc([1, 1_000_000, 1]), out, "input", "output") end)
        end

        assert_memory_flat(churn, 30, 300, 200)
      end
    end
  end
end
