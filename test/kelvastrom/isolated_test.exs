defmodule Kelvastrom.IsolatedTest do
  @moduledoc """
  One-off work in a peer node. abort_on_negative passes its input through
  but aborts the process (TensorFlow's Abort op, its stack trace on
  stderr) for a negative value.
  """
  use ExUnit.Case, async: false

  alias Kelvastrom.{Isolated, Tensor, TestGraphs}

  @moduletag timeout: 120_000
  doctest Kelvastrom.Isolated

  defp values({:ok, tensors}) when is_list(tensors), do: {:ok, Enum.map(tensors, &{Tensor.shape(&1), Tensor.to_list!(&1)})}
  defp values({:ok, tensors}) when is_map(tensors), do: {:ok, Map.new(tensors, fn {k, t} -> {k, Tensor.to_list!(t)} end)}
  defp values(error), do: error

  describe "run_graph/4" do
    test "runs in a peer; a run that aborts ends the peer, not this VM" do
      graph = TestGraphs.path(:abort_on_negative)

      for {input, expected} <- [
            {[[1.5], [2.0]], {:ok, [{{2, 1}, [[1.5], [2.0]]}]}},
            {[[1.5], [-2.0]], {:error, {:isolated_down, :exited}}},
            {[[1.0, 2.0]], :invalid_argument}
          ] do
        result = values(Isolated.run_graph(graph, %{"input" => Tensor.new!(input)}, ["output"]))

        case expected do
          :invalid_argument -> assert {:error, {:feed_shape_mismatch, "input", {1, 2}, {nil, 1}}} = result
          expected -> assert result == expected, inspect(input)
        end
      end

      assert {:error, {:file_error, _, :enoent}} = Isolated.run_graph("/no/such.pb", %{}, ["output"])
    end
  end

  describe "run_saved_model/4" do
    test "runs a signature in a peer" do
      x = Tensor.new!([[1.0, 2.0, 3.0]])
      assert {:ok, here} = Kelvastrom.SavedModel.load("models/saved_model")
      expected = values(Kelvastrom.SavedModel.run(here, "double", %{"x" => x}))
      assert values(Isolated.run_saved_model("models/saved_model", "double", %{"x" => x})) == expected
    end
  end

  describe "op/4" do
    test "calls an op in a peer, tensors of any type there and back" do
      strings = [Tensor.new!(["a", "b"], type: :string), Tensor.new!(["c", "d"], type: :string)]

      for {op, inputs, attrs, expected} <- [
            {"AddV2", [Tensor.new!([1.0, 2.0]), Tensor.new!([3.0, 4.0])], [], {:ok, [{{2}, [4.0, 6.0]}]}},
            {"StringJoin", [strings], [separator: "-"], {:ok, [{{2}, ["a-c", "b-d"]}]}},
            {"AddV2", [Tensor.new!([1.0])], [], :invalid_op_call}
          ] do
        case {values(Isolated.op(op, inputs, attrs)), expected} do
          {{:error, {:invalid_op_call, "AddV2", _}}, :invalid_op_call} -> :ok
          {result, expected} -> assert result == expected, op
        end
      end
    end
  end

  describe "apply/4" do
    test "what the function gives, raises or takes too long for" do
      for {mfa, opts, expected} <- [
            {{Enum, :sum, [[1, 2, 3]]}, [], {:ok, 6}},
            {{Kernel, :exit, [:boom]}, [], {:error, {:isolated_raised, :exit, :boom}}},
            {{String, :to_integer, ["x"]}, [], {:error, {:isolated_raised, :error, :badarg}}},
            {{:erlang, :halt, [3]}, [], {:error, {:isolated_down, :exited}}},
            {{:timer, :sleep, [10_000]}, [timeout: 1_500], {:error, :timeout}}
          ] do
        {m, f, a} = mfa
        assert Isolated.apply(m, f, a, opts) == expected, inspect(mfa)
      end
    end
  end
end
