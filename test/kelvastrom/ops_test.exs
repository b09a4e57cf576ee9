defmodule Kelvastrom.OpsTest do
  use ExUnit.Case, async: true

  alias Kelvastrom.{Ops, Tensor}

  doctest Kelvastrom.Ops

  @fixtures Path.expand("../fixtures/resize", __DIR__)

  defp t(list, type \\ :float32), do: Tensor.new!(list, type: type)

  describe "the named operations" do
    test "give TensorFlow's values, types and shapes" do
      m = t([[1, 2, 3], [4, 5, 6]])

      for {label, result, dtype, shape, values} <- [
            {"cast to uint8", Ops.cast(t([1.9, 255.0]), :uint8), :uint8, {2}, [1, 255]},
            {"cast to float64", Ops.cast(t([1, -2], :int32), :float64), :float64, {2}, [1.0, -2.0]},
            {"reshape", Ops.reshape(m, {3, 2}), :float32, {3, 2}, [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]},
            {"reshape to a scalar", Ops.reshape(t([7]), {}), :float32, {}, 7.0},
            {"stack on axis 1", Ops.stack([t([1, 2]), t([3, 4])], 1), :float32, {2, 2},
             [[1.0, 3.0], [2.0, 4.0]]},
            {"concat on axis 1", Ops.concat([m, m], 1), :float32, {2, 6},
             [[1.0, 2.0, 3.0, 1.0, 2.0, 3.0], [4.0, 5.0, 6.0, 4.0, 5.0, 6.0]]},
            {"slice", Ops.slice(m, {1, 0}, {1, 2}), :float32, {1, 2}, [[4.0, 5.0]]},
            {"transpose with perm", Ops.transpose(t([[[1, 2]]]), {2, 0, 1}), :float32, {2, 1, 1},
             [[[1.0]], [[2.0]]]},
            {"softmax", Ops.softmax(t([[0.0, 0.0, 0.0, 0.0]])), :float32, {1, 4}, [[0.25, 0.25, 0.25, 0.25]]},
            {"argmax axis 0", Ops.argmax(m, 0), :int64, {3}, [1, 1, 1]},
            {"normalize per channel", Ops.normalize(t([[10, 20]], :int32), [10, 10], [1, 5]),
             :float32, {1, 2}, [[0.0, 2.0]]}
          ] do
        assert {:ok, %Tensor{dtype: ^dtype, shape: ^shape} = out} = result, label
        assert Tensor.to_list!(out) == values, label
      end
    end

    test "top_k gives values and indices, largest first" do
      {values, indices} = Ops.top_k!(t([[3, 1, 4, 1, 5]]), 3)
      assert {Tensor.to_list!(values), Tensor.to_list!(indices)} == {[[5.0, 4.0, 3.0]], [[4, 2, 0]]}
      assert indices.dtype == :int32
    end

    test "resize matches tf.image.resize, for one image and a batch" do
      # The 5 x 7 x 3 image the fixtures were resized from.
      pixels = for i <- 0..(5 * 7 * 3 - 1), into: <<>>, do: <<rem(i * 37, 256)>>
      {:ok, image} = Tensor.from_binary(pixels, :uint8, {5, 7, 3})
      batch = Ops.stack!([image, image])

      for method <- [:bilinear, :area, :nearest], {h, w} <- [{3, 4}, {9, 11}] do
        expected = File.read!(Path.join(@fixtures, "#{method}_#{h}x#{w}.bin"))
        one = Ops.resize!(image, {h, w}, method: method)
        both = Ops.resize!(batch, {h, w}, method: method)
        assert one.shape == {h, w, 3}
        assert both.shape == {2, h, w, 3}
        assert one.dtype == if(method == :nearest, do: :uint8, else: :float32)
        assert Tensor.to_binary!(one) == expected, "#{method} #{h}x#{w}"
        assert Tensor.to_binary!(both) == expected <> expected, "#{method} #{h}x#{w}, batch"
      end
    end
  end

  describe "call/3" do
    test "runs any operation with attributes of every kind" do
      x = t([[1, 2], [3, 4]])

      for {op, inputs, attrs, check} <- [
            {"MatMul", [x, x], [transpose_b: true], &(&1 == [[[5.0, 11.0], [11.0, 25.0]]])},
            {"Cast", [x], %{"DstT" => :int64}, &(&1 == [[[1, 2], [3, 4]]])},
            {"Fill", [Tensor.new!([2], type: :int32), t(1.5)], [], &(&1 == [[1.5, 1.5]])},
            {"Unpack", [x], [num: 2], &(&1 == [[1.0, 2.0], [3.0, 4.0]])},
            {"Max", [x, Tensor.new!(1, type: :int32)], [keep_dims: true], &(&1 == [[[2.0], [4.0]]])},
            {"EnsureShape", [x], [shape: {2, -1}], &(&1 == [[[1.0, 2.0], [3.0, 4.0]]])},
            {"StringJoin", [[Tensor.string!("a"), Tensor.string!("bc")]], [separator: "-"],
             &(&1 == ["a-bc"])}
          ] do
        assert {:ok, outputs} = Ops.call(op, inputs, attrs), op
        assert check.(Enum.map(outputs, &Tensor.to_list!/1)), op
      end
    end

    test "TensorFlow's refusals keep its message" do
      x = t([[1, 2, 3]])

      for {op, inputs, attrs, code, fragment} <- [
            {"NoSuchOp", [], [], :not_found, "NoSuchOp"},
            {"Reshape", [x, Tensor.new!([4], type: :int32)], [], :invalid_argument, "4"},
            {"MatMul", [x, x], [], :invalid_argument, "Matrix size-incompatible"},
            {"Cast", [x], [DstT: 3.5], :invalid_argument, "DstT"},
            {"Cast", [x], [NoSuchAttr: 1], nil, ""}
          ] do
        assert {:error, {:op_failed, ^op, got_code, message}} = Ops.call(op, inputs, attrs), op
        if code, do: assert(got_code == code, "#{op}: #{inspect(got_code)}")
        assert message =~ fragment, "#{op}: #{message}"
      end
    end

    test "arguments that are no tensors or attributes are named before TensorFlow sees them" do
      for {result, arg} <- [
            {Ops.call("Identity", [1.0]), :inputs},
            {Ops.call("Identity", :x), :inputs},
            {Ops.call("Identity", [[t(1), :y]]), :inputs},
            {Ops.call("Identity", [t(1)], [:flag]), :attrs},
            {Ops.call(:Identity, [t(1)]), :op_name},
            {Ops.resize(t([1, 2]), {1, 1}), :images},
            {Ops.resize(t([[[1]]]), {0, 1}), :size},
            {Ops.resize(t([[[1]]]), {1, 1}, method: :cubic), :method},
            {Ops.stack([]), :tensors},
            {Ops.cast(t(1), :float8), :type},
            {Ops.reshape(t(1), [1]), :shape},
            {Ops.normalize(t(1), :zero, 1), :mean}
          ] do
        assert {:error, {:invalid_argument, ^arg, _}} = result, inspect(arg)
      end
    end
  end
end
