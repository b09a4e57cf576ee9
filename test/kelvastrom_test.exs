defmodule KelvastromTest do
  use ExUnit.Case, async: false

  import Kelvastrom.TestHelpers, only: [assert_invalid: 3]

  alias Kelvastrom.{Error, Graph, Tensor, TestGraphs}

  doctest Kelvastrom

  defp test_graph(name), do: Graph.load!(TestGraphs.path(name))

  describe "Kelvastrom.run/4" do
    # The softmax test graph: output = softmax(input x W + b).
    @w [[1, 2, 3], [4, 5, 6]]
    @b [0.5, -0.5, 0.0]

    defp softmax_rows(inputs) do
      [w1, w2] = @w

      for [x1, x2] <- inputs do
        logits = for {{a, b}, bias} <- Enum.zip(Enum.zip(w1, w2), @b), do: x1 * a + x2 * b + bias
        exps = Enum.map(logits, &:math.exp/1)
        Enum.map(exps, &(&1 / Enum.sum(exps)))
      end
    end

    defp assert_close(rows, expected) do
      assert length(rows) == length(expected)

      for {row, want} <- Enum.zip(rows, expected), {a, b} <- Enum.zip(row, want) do
        assert abs(a - b) < 1.0e-6, "#{inspect(rows)} vs #{inspect(expected)}"
      end
    end

    test "runs on a tensor or on nested lists, one row per input row" do
      graph = test_graph(:softmax)
      inputs = [[0.0, 0.0], [1.0, -1.0], [0.25, 0.5]]
      expected = softmax_rows(inputs)

      assert {:ok, rows} = Kelvastrom.run(graph, Tensor.new!(inputs), "input", "output")
      assert_close(rows, expected)
      assert Kelvastrom.run(graph, inputs, "input", "output") == {:ok, rows}
      assert Kelvastrom.run!(graph, inputs, "input", "output") == rows
    end

    test "outputs of rank 3 and more are nested by their full shape" do
      input = for i <- 0..1, do: Enum.map(0..23, &(i * 100.0 + &1))

      expected =
        for i <- 0..1 do
          for j <- 0..1, do: for(k <- 0..2, do: for(l <- 0..3, do: i * 100.0 + j * 12 + k * 4 + l))
        end

      assert Kelvastrom.run(test_graph(:rank4), input, "input", "output") == {:ok, expected}
    end

    test "one-dimensional and scalar outputs come back as one row" do
      graph = test_graph(:api_double_int32)

      assert Kelvastrom.run(graph, Tensor.new!([1, 2, 3], type: :int32), "input", "output") ==
               {:ok, [[2.0, 4.0, 6.0]]}

      assert Kelvastrom.run(graph, Tensor.new!(21, type: :int32), "input", "output") ==
               {:ok, [[42.0]]}
    end

    test "names an operation that the graph lacks, input or output" do
      graph = test_graph(:softmax)

      for {input_op, output_op, missing} <- [
            {"inputs", "output", "inputs"},
            {"input", "softmax", "softmax"},
            {"", "output", ""},
            {"x", "y", "x"}
          ] do
        assert Kelvastrom.run(graph, [[1.0, 2.0]], input_op, output_op) ==
                 {:error, {:unknown_operation, missing}}
      end

      assert_raise Error,
                   ~s[the graph has no operation named "softmax" (Kelvastrom.Graph.operations/1 lists them)],
                   fn ->
                     Kelvastrom.run!(graph, [[1.0, 2.0]], "input", "softmax")
                   end
    end

    test "a run that TensorFlow refuses gives its status and its message" do
      graph = test_graph(:softmax)
      # Three columns where W has two rows.
      assert {:error, {:run_failed, :invalid_argument, message}} =
               Kelvastrom.run(graph, [[1.0, 2.0, 3.0]], "input", "output")

      assert message =~ "Matrix size-incompatible"

      # An int32 tensor for a float input is refused before TensorFlow sees it.
      assert Kelvastrom.run(graph, Tensor.new!([[1, 2]], type: :int32), "input", "output") ==
               {:error, {:feed_dtype_mismatch, "input", :int32, :float32}}

      # The graph still runs afterwards.
      assert {:ok, [_]} = Kelvastrom.run(graph, [[1.0, 2.0]], "input", "output")
    end

    test "outputs that have no floats are reported, not raised" do
      assert Kelvastrom.run(test_graph(:log), [[-1.0, 1.0]], "input", "output") ==
               {:error, {:non_finite_output, "output"}}

      assert Kelvastrom.run(test_graph(:log), [[0.0]], "input", "output") ==
               {:error, {:non_finite_output, "output"}}

      assert Kelvastrom.run(test_graph(:api_negative), [[-1.0, 1.0]], "input", "output") ==
               {:error, {:unsupported_output, "output", :bool}}
    end

    test "names the argument that is of the wrong kind" do
      graph = test_graph(:softmax)
      input = [[1.0, 2.0]]

      for {args, name, fragment} <- [
            {[:graph, input, "input", "output"], :graph, "a Kelvastrom.Graph"},
            {[graph, "input", "input", "output"], :input,
             "a Kelvastrom.Tensor, a number or nested lists"},
            {[graph, [[1.0], [2.0, 3.0]], "input", "output"], :input, "lengths agree"},
            {[graph, input, :input, "output"], :input_op, "an operation name as a string"},
            {[graph, input, "input", ~c"output"], :output_op, "an operation name as a string"},
            {[graph, input, "input\0x", "output"], :input_op, "without NUL bytes"}
          ] do
        assert_invalid(apply(Kelvastrom, :run, args), name, fragment)
      end
    end

    test "many processes can run one graph at once" do
      graph = test_graph(:softmax)

      results =
        1..32
        |> Task.async_stream(
          fn i -> {i, Kelvastrom.run(graph, [[i / 32, -i / 32]], "input", "output")} end,
          max_concurrency: 16
        )
        |> Enum.map(fn {:ok, result} -> result end)

      for {i, {:ok, rows}} <- results, do: assert_close(rows, softmax_rows([[i / 32, -i / 32]]))
      assert length(results) == 32
    end
  end
end
