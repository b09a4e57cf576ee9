defmodule Kelvastrom.TunerTest do
  use ExUnit.Case, async: true

  alias Kelvastrom.{Graph, SavedModel, SessionOptions, Tensor, TestGraphs, Tuner}

  doctest Kelvastrom.Tuner

  @saved_model Path.expand("models/saved_model")

  defp dense, do: Graph.load!(TestGraphs.path(:dense_784_256_10))

  defp dense_input(rows),
    do: %{"input" => Tensor.new!(for i <- 1..rows, do: for(j <- 0..783, do: :math.sin(i * 784 + j)))}

  # Timings made up per candidate, so that the choice is the test's: the
  # microseconds of the first entry whose options are all in the candidate's,
  # else `otherwise`.
  defp timings(table, otherwise) do
    fn options, call ->
      {:ok, _} = call.()
      Enum.find_value(table, otherwise, fn {wanted, us} -> if Enum.all?(wanted, &(&1 in options)), do: us end)
    end
  end

  defp bfloat16_here?,
    do: SessionOptions.bfloat16_refusal(SessionOptions.cpu_flags(), System.get_env("TF_ENABLE_ONEDNN_OPTS")) == nil

  describe "tune/3" do
    test "times every candidate of the grid, defaults first, and chooses the fastest within the tolerance" do
      measure = timings([{[jit: true, intra_op_threads: 2], 40.0}, {[jit: true], 50.0}, {[intra_op_threads: 2], 90.0}], 100.0)

      {:ok, tuned} =
        Tuner.tune(dense(), dense_input(4), fetches: ["output"], intra_op_threads: [nil, 2], measure: measure)

      assert tuned.options == [intra_op_threads: 2, jit: true]
      assert Enum.map(tuned.table, & &1.options) == [[], [intra_op_threads: 2], [jit: true], [intra_op_threads: 2, jit: true]]
      assert tuned.default == hd(tuned.table)
      assert Enum.map(tuned.table, & &1.speedup) == [1.0, 100 / 90, 2.0, 2.5]

      for row <- tuned.table do
        # float32 throughout: the JIT's rounding order, no more
        assert row.accepted and row.error == nil and row.top1 == nil, inspect(row)
        assert row.max_abs_diff <= 1.0e-5, inspect(row)
      end
    end

    # The machine slowing down as the tuning goes on must not favour the
    # candidates timed first: each is judged against the defaults timed in
    # its own rounds.
    test "judges each candidate against the defaults timed in turns with it" do
      clock = :counters.new(1, [])

      measure = fn options, call ->
        {:ok, _} = call.()
        :counters.add(clock, 1, 1)
        # every timing 10% slower than the one before; the JIT 20% faster than the defaults
        slowdown = :math.pow(1.1, :counters.get(clock, 1))
        if options == [jit: true], do: 80.0 * slowdown, else: 100.0 * slowdown
      end

      {:ok, tuned} =
        Tuner.tune(dense(), dense_input(1), fetches: ["output"], candidates: [[intra_op_threads: 1], [jit: true]], rounds: 4, measure: measure)

      [default, threads, jit] = tuned.table
      assert tuned.options == [jit: true]
      assert_in_delta threads.speedup, 1.0, 0.06
      assert_in_delta jit.speedup, 1.25, 0.07
      # 1 timing of the defaults alone, then 4 rounds of 2 per candidate
      assert :counters.get(clock, 1) == 1 + 2 * 4 * 2
      assert default.us_per_call > 100.0
    end

    test "keeps the defaults unless a candidate is faster by min_gain" do
      for {jit_us, min_gain, chosen} <- [{98.0, 0.03, []}, {96.0, 0.03, [jit: true]}, {80.0, 0.5, []}, {100.0, 0.0, []}] do
        measure = timings([{[jit: true], jit_us}], 100.0)

        {:ok, tuned} =
          Tuner.tune(dense(), dense_input(1), fetches: ["output"], intra_op_threads: [nil], min_gain: min_gain, measure: measure)

        assert tuned.options == chosen, inspect({jit_us, min_gain})
      end
    end

    test "tries bfloat16 only when asked, and chooses it only within the tolerance" do
      measure = timings([{[precision: :bfloat16], 10.0}], 100.0)
      opts = [fetches: ["output"], intra_op_threads: [nil], jit: [false], measure: measure]

      {:ok, unasked} = Tuner.tune(dense(), dense_input(4), opts)
      assert Enum.map(unasked.table, & &1.options) == [[]]

      for {tolerance, top1, chosen_if_here} <- [{1.0e-4, false, []}, {0.1, false, [precision: :bfloat16]}, {0.1, true, :either}] do
        {:ok, tuned} = Tuner.tune(dense(), dense_input(4), opts ++ [precisions: [:float32, :bfloat16], tolerance: tolerance, top1: top1])
        [default, bf16] = tuned.table
        assert bf16.options == [precision: :bfloat16]

        if bfloat16_here?() do
          # bfloat16 costs digits: more than 1e-4, less than 0.1 on softmax outputs
          assert bf16.max_abs_diff > 1.0e-4 and bf16.max_abs_diff < 0.1
          assert bf16.accepted == (tolerance == 0.1 and (not top1 or bf16.top1 == 1.0))
          if top1, do: assert(default.top1 == 1.0 and bf16.top1 <= 1.0)
          expected = if chosen_if_here == :either, do: if(bf16.accepted, do: bf16.options, else: []), else: chosen_if_here
          assert tuned.options == expected
        else
          assert {:unsupported_option, :precision, _} = bf16.error
          refute bf16.accepted
          assert tuned.options == []
        end
      end
    end

    test "an explicit list of candidates, each timed with the callers given, with real timings" do
      {:ok, tuned} =
        Tuner.tune(dense(), dense_input(2),
          fetches: ["output"],
          candidates: [[jit: false], [intra_op_threads: 1], [intra_op_threads: 1, jit: true]],
          concurrency: 3,
          runs: 2
        )

      # [jit: false] is the defaults, tried once
      assert Enum.map(tuned.table, & &1.options) == [[], [intra_op_threads: 1], [intra_op_threads: 1, jit: true]]
      assert tuned.concurrency == 3
      assert Enum.all?(tuned.table, &(is_float(&1.us_per_call) and &1.us_per_call > 0 and &1.speedup > 0))
      assert tuned.options in Enum.map(tuned.table, & &1.options)
    end

    test "a SavedModel, by its struct or its directory, compared over every output of the signature" do
      inputs = %{"x" => Tensor.new!([[1.0, 2.0, 3.0], [-1.0, 0.5, 0.25]]), "shift" => Tensor.new!(2, type: :int64)}

      for model <- [SavedModel.load!(@saved_model), @saved_model] do
        {:ok, tuned} = Tuner.tune(model, inputs, intra_op_threads: [nil, 1], runs: 2, top1: true)
        assert length(tuned.table) == 4
        assert Enum.all?(tuned.table, &(&1.accepted and &1.max_abs_diff <= 1.0e-4 and &1.top1 == 1.0)), inspect(tuned.table)
      end
    end

    test "refuses what it cannot use before timing anything" do
      graph = dense()
      input = dense_input(1)

      for {model, inputs, opts, reason} <- [
            {graph, input, [], {:invalid_argument, :fetches, "a non-empty list of output names for a graph, got nil"}},
            {graph, input, [fetches: ["output"], threads: 2], :opts},
            {graph, input, [fetches: ["output"], tolerance: -1], :tolerance},
            {graph, input, [fetches: ["output"], concurrency: 0], :concurrency},
            {graph, input, [fetches: ["output"], rounds: 0], :rounds},
            {graph, input, [fetches: ["output"], top1: :yes], :top1},
            {graph, input, [fetches: ["output"], precisions: []], :precisions},
            {graph, input, [fetches: ["output"], candidates: [[threads: 2]]], :opts},
            {graph, input, [fetches: ["output"], candidates: [:fast]], :candidates},
            {graph, input, [fetches: ["output"], measure: fn -> 1 end], :measure},
            {graph, %{}, [fetches: ["output"]], :inputs},
            {:model, input, [], :model},
            {graph, %{"input" => Tensor.new!([[1.0]])}, [fetches: ["output"]], :run_failed},
            {graph, input, [fetches: ["absent"]], {:unknown_operation, "absent"}},
            {"/nonexistent/model", input, [], :file_error}
          ] do
        result = Tuner.tune(model, inputs, opts)

        case reason do
          {_, _} -> assert result == {:error, reason}
          {_, _, _} -> assert result == {:error, reason}
          :run_failed -> assert {:error, {:run_failed, _, _}} = result
          :file_error -> assert {:error, {:file_error, _, :enoent}} = result
          name -> assert {:error, {:invalid_argument, ^name, _}} = result, inspect({name, result})
        end
      end
    end
  end

  describe "choose/2" do
    test "the accepted row of the highest speedup, or the defaults (the first row)" do
      default = %{options: [], speedup: 1.0, accepted: true}

      for {others, min_gain, chosen} <- [
            {[], 0.03, []},
            {[%{options: [a: 1], speedup: 2.0, accepted: true}, %{options: [b: 1], speedup: 1.4, accepted: true}], 0.03, [a: 1]},
            {[%{options: [a: 1], speedup: 2.0, accepted: false}, %{options: [b: 1], speedup: 1.4, accepted: true}], 0.03, [b: 1]},
            {[%{options: [a: 1], speedup: nil, accepted: false}], 0.0, []},
            {[%{options: [a: 1], speedup: 0.8, accepted: true}], 0.0, []},
            {[%{options: [a: 1], speedup: 1.03, accepted: true}], 0.03, [a: 1]},
            {[%{options: [a: 1], speedup: 1.02, accepted: true}], 0.03, []}
          ] do
        assert Tuner.choose([default | others], min_gain).options == chosen, inspect({others, min_gain})
      end
    end
  end

  describe "max_abs_diff/2" do
    test "over every element of every output; :infinity where they cannot be compared" do
      f = &Tensor.new!/1
      nan = Tensor.from_binary!(<<0, 0, 192, 127>>, :float32, {1})
      one = Tensor.new!([1.0])

      for {a, b, diff} <- [
            {[f.([1.0, 2.0])], [f.([1.0, 2.0])], 0.0},
            {[f.([1.0, 2.0]), f.([[5.0]])], [f.([1.5, 2.0]), f.([[3.0]])], 2.0},
            {[Tensor.new!([1.0, 2.0], type: :float64)], [Tensor.new!([1.0, 2.25], type: :float64)], 0.25},
            {[nan], [nan], 0.0},
            {[nan], [one], :infinity},
            {[f.([1.0, 2.0])], [f.([[1.0, 2.0]])], :infinity},
            {[f.([1.0])], [Tensor.new!([1.0], type: :float64)], :infinity},
            {[Tensor.new!([3, 4], type: :int32)], [Tensor.new!([3, 4], type: :int32)], 0.0},
            {[Tensor.new!([3, 4], type: :int32)], [Tensor.new!([3, 5], type: :int32)], :infinity},
            {[f.([1.0])], [], :infinity}
          ] do
        assert Tuner.max_abs_diff(a, b) == diff, inspect({a, b})
      end
    end
  end

  describe "top1_agreement/2" do
    test "the share of rows with the same highest entry, over floating-point outputs" do
      for {a, b, share} <- [
            {[[0.1, 0.9], [0.8, 0.2]], [[0.3, 0.7], [0.6, 0.4]], 1.0},
            {[[0.1, 0.9], [0.8, 0.2]], [[0.2, 0.7], [0.4, 0.6]], 0.5},
            {[[[1.0, 0.0]], [[0.0, 1.0]]], [[[0.0, 1.0]], [[1.0, 0.0]]], 0.0},
            {[0.2, 0.5, 0.3], [0.1, 0.8, 0.1], 1.0}
          ] do
        assert Tuner.top1_agreement([Tensor.new!(a)], [Tensor.new!(b)]) == share, inspect({a, b})
      end

      assert Tuner.top1_agreement([Tensor.new!([1, 2], type: :int32)], [Tensor.new!([2, 1], type: :int32)]) == nil
      assert Tuner.top1_agreement([Tensor.new!(1.0)], [Tensor.new!(2.0)]) == nil
    end
  end
end
