defmodule Kelvastrom.NIFs.TensorTest do
  use ExUnit.Case, async: true

  import Kelvastrom.TestHelpers

  alias Kelvastrom.{NIFs, TestGraphs}

  @int32_min -2_147_483_648
  @int32_max 2_147_483_647
  # The largest 32-bit float, and the half of its last place above which a
  # double rounds to infinity.
  @float32_max 3.4028234663852886e38
  @float32_half_ulp 1.0141204801825835e31

  @constructors [
    {:float64_tensor, :tf_double},
    {:float32_tensor, :tf_float},
    {:int32_tensor, :tf_int32}
  ]
  @allocators [
    {:float64_tensor_alloc, :tf_double},
    {:float32_tensor_alloc, :tf_float},
    {:int32_tensor_alloc, :tf_int32}
  ]


  # Matrices that create_matrix cannot make (no rows or no columns), cut out
  # of allocated tensors of that shape.
  defp empty_matrix(nrows, ncols) do
    {:ok, t} = NIFs.float64_tensor_alloc(dims([nrows, ncols]))
    NIFs.tensor_to_matrix(t)
  end

  # 1 x 1 matrices of the values create_matrix cannot take: NaN and
  # -infinity from the log graph (of -1 and 0), +infinity from a float32
  # overflow fetched through the identity graph.
  defp non_finite do
    for {graph, number} <- [log: -1.0, log: 0.0, identity: 1.0e300] do
      {:ok, x} = NIFs.float32_tensor(matrix([[number]]), dims([1, 1]))
      out = fresh_output()
      assert_raise ArgumentError, fn -> run(graph, x, out) end
      NIFs.tensor_to_matrix(out)
    end
  end

  defp run(graph, input, output), do: NIFs.run_session(TestGraphs.load!(graph), input, output, "input", "output")

  defp fresh_output do
    {:ok, out} = NIFs.float32_tensor_alloc(dims([1]))
    out
  end

  defp type_suffix(tensor) do
    case NIFs.tensor_datatype(tensor) do
      {:ok, :tf_float} -> "float"
      {:ok, :tf_double} -> "double"
      {:ok, :tf_int32} -> "int32"
    end
  end

  # The tensor's full shape, through a graph that fetches it.
  defp shape(tensor) do
    [dims] = run(:"shape_of_#{type_suffix(tensor)}", tensor, fresh_output())
    Enum.map(dims, &trunc/1)
  end

  # All values of a tensor in memory order, flattened (a tensor of any shape
  # goes through the graph as a vector of its values).
  defp values(tensor) do
    identity = if type_suffix(tensor) == "float", do: :identity, else: :"identity_#{type_suffix(tensor)}"
    # Rows are dimension 0 and columns the last dimension, so a shape with
    # dimensions in between would drop values: keep to shapes of 0 to 2
    # dimensions here.
    true = length(shape(tensor)) <= 2
    run(identity, tensor, fresh_output()) |> List.flatten()
  end

  describe "scalar forms" do
    @scalars [
      {:float64_tensor, 2.5, :tf_double, 2.5},
      {:float64_tensor, -0.0, :tf_double, -0.0},
      {:float32_tensor, 0.1, :tf_float, 0.10000000149011612},
      {:float32_tensor, 2.5, :tf_float, 2.5},
      {:int32_tensor, 7, :tf_int32, 7.0},
      {:int32_tensor, @int32_max, :tf_int32, @int32_max * 1.0},
      {:int32_tensor, @int32_min, :tf_int32, @int32_min * 1.0}
    ]

    for {fun, number, type, expected} <- @scalars do
      test "#{fun}(#{number}) is a #{type} scalar" do
        assert {:ok, t} = apply(NIFs, unquote(fun), [unquote(number)])
        assert NIFs.tensor_datatype(t) == {:ok, unquote(type)}
        assert shape(t) == []
        assert values(t) == [unquote(expected)]
      end
    end

    test "a number first takes the scalar form whatever the second argument is" do
      for {fun, number} <- [float64_tensor: 1.5, float32_tensor: 1.5, int32_tensor: 3],
          second <- [:anything, dims([2, 3]), "text", nil] do
        assert {:ok, t} = apply(NIFs, fun, [number, second])
        assert shape(t) == []
        assert values(t) == [number * 1.0]
      end
    end

    test "float32_tensor turns floats beyond the 32-bit range into infinities" do
      for {number, sign} <- [{1.0e300, 1.0}, {-1.0e300, -1.0}, {1.0e39, 1.0}, {@float32_max, 0.0}] do
        {:ok, t} = NIFs.float32_tensor(number)
        assert run(:inf_sign, t, fresh_output()) == [[sign]], "#{number}"
      end
    end

    test "each type reads its number with its own reader only" do
      refused = [
        float64_tensor: 2,
        float32_tensor: 2,
        int32_tensor: 7.0,
        int32_tensor: @int32_max + 1,
        int32_tensor: @int32_min - 1,
        int32_tensor: 2 ** 64
      ]

      for {fun, number} <- refused, args <- [[number], [number, dims([1])]] do
        assert_badarg("#{fun}#{inspect(args)}", fn -> apply(NIFs, fun, args) end)
      end
    end
  end

  describe "shaped forms" do
    for {fun, type} <- @constructors do
      test "#{fun} takes the shape from the dims matrix and the values in row-major order" do
        expected = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]

        for values <- [matrix([[1, 2, 3], [4, 5, 6]]), matrix([[1, 2], [3, 4], [5, 6]]), matrix([expected])] do
          assert {:ok, t} = NIFs.unquote(fun)(values, dims([2, 3]))
          assert NIFs.tensor_datatype(t) == {:ok, unquote(type)}
          assert shape(t) == [2, 3]
          assert values(t) == expected
          assert NIFs.matrix_to_lists(NIFs.tensor_to_matrix(t)) == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
        end
      end

      test "#{fun} truncates every dimension and the running element count" do
        # 2.9 x 3.9: shape 2 x 3, but 1 * 2.9 -> 2, 2 * 3.9 = 7.8 -> 7 elements.
        seven = matrix([[1, 2, 3, 4, 5, 6, 7]])
        assert {:ok, t} = NIFs.unquote(fun)(seven, dims([2.9, 3.9]))
        assert shape(t) == [2, 3]
        assert values(t) == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
        six = matrix([[1, 2, 3, 4, 5, 6]])
        assert_raise ArgumentError, fn -> NIFs.unquote(fun)(six, dims([2.9, 3.9])) end
        assert {:ok, t} = NIFs.unquote(fun)(six, dims([2, 3]))
        assert shape(t) == [2, 3]
      end

      test "#{fun} makes a scalar of the first value from a dims matrix without columns" do
        for dims <- [empty_matrix(1, 0), empty_matrix(0, 0)] do
          assert {:ok, t} = NIFs.unquote(fun)(matrix([[9, 8], [7, 6]]), dims)
          assert shape(t) == []
          assert values(t) == [9.0]
        end
      end

      test "#{fun} with a zero dimension holds no value" do
        cases = [
          {[2, 0], [2, 0]},
          {[0, 3], [0, 3]},
          {[0.5, 3], [0, 3]},
          {[0, 2_000_000_000], [0, 2_000_000_000]}
        ]

        for values <- [matrix([[1]]), empty_matrix(0, 3)], {row, expected} <- cases do
          assert {:ok, t} = NIFs.unquote(fun)(values, dims(row))
          assert shape(t) == expected
          assert NIFs.size_of_matrix(NIFs.tensor_to_matrix(t)) == List.to_tuple(expected)
        end
      end

      test "#{fun} refuses wrong arguments and shapes it cannot hold" do
        values = matrix([[1, 2, 3], [4, 5, 6]])
        refused = [
          {"first argument of no kind", [:values, dims([2, 3])]},
          {"a matrix alone", [values]},
          {"dims not a matrix", [values, [2, 3]]},
          {"dims of two rows", [values, matrix([[2], [3]])]},
          {"dims without rows but with columns", [values, empty_matrix(0, 2)]},
          {"fewer values than elements", [values, dims([7])]},
          {"fewer values than elements, some remain", [matrix([[1, 2, 3, 4, 5]]), dims([2, 3])]},
          {"no values for a scalar", [empty_matrix(0, 3), empty_matrix(1, 0)]},
          {"a negative dimension", [values, dims([-1, 2])]},
          {"a negative fraction", [values, dims([-0.5, 2])]},
          {"a dimension beyond 32 bits", [values, dims([0, 2_147_483_648])]},
          {"more dimensions than TensorFlow holds", [values, dims(List.duplicate(1, 255))]}
        ] ++ for(m <- non_finite(), do: {"a dimension that is not finite", [values, m]})

        for {what, args} <- refused do
          assert_badarg(what, fn -> apply(NIFs, unquote(fun), args) end)
        end
      end
    end

    test "float32_tensor rounds to the nearest float and overflows to infinities" do
      {:ok, t} = NIFs.float32_tensor(matrix([[0.1, 1 / 3]]), dims([1, 2]))
      assert NIFs.matrix_to_lists(NIFs.tensor_to_matrix(t)) == [[0.10000000149011612, 0.3333333432674408]]

      # Up to half a last place above the largest float rounds down to it.
      cases = [
        {@float32_max, 0.0},
        {@float32_max + @float32_half_ulp / 2, 0.0},
        {@float32_max + @float32_half_ulp, 1.0},
        {-(@float32_max + @float32_half_ulp), -1.0},
        {1.0e300, 1.0},
        {-1.0e300, -1.0}
      ]

      {numbers, signs} = Enum.unzip(cases)
      {:ok, t} = NIFs.float32_tensor(matrix([numbers]), dims([1, length(numbers)]))
      assert run(:inf_sign, t, fresh_output()) == [signs]
    end

    test "float64_tensor keeps every value unchanged" do
      numbers = [0.1, 1 / 3, 1.0e300, -5.0e-324]
      {:ok, t} = NIFs.float64_tensor(matrix([numbers]), dims([1, 4]))
      assert NIFs.matrix_to_lists(NIFs.tensor_to_matrix(t)) == [numbers]
    end

    test "int32_tensor truncates toward zero and refuses values it cannot hold" do
      cases = [
        {2.7, 2},
        {-2.7, -2},
        {0.99, 0},
        {-0.99, 0},
        {@int32_max + 0.5, @int32_max},
        {@int32_min - 0.5, @int32_min}
      ]

      {numbers, expected} = Enum.unzip(cases)
      {:ok, t} = NIFs.int32_tensor(matrix([numbers]), dims([1, length(numbers)]))
      assert NIFs.matrix_to_lists(NIFs.tensor_to_matrix(t)) == [Enum.map(expected, &(&1 * 1.0))]

      # The one value is each tensor's only element.
      for values <- [matrix([[@int32_max + 1.0]]), matrix([[@int32_min - 1.0]]) | non_finite()] do
        assert_raise ArgumentError, fn -> NIFs.int32_tensor(values, dims([1])) end
      end

      # Values beyond the element count are not elements.
      assert {:ok, t} = NIFs.int32_tensor(matrix([[1, @int32_max + 1.0]]), dims([1]))
      assert values(t) == [1.0]
    end
  end

  describe "allocating forms" do
    for {fun, type} <- @allocators do
      test "#{fun} makes a #{type} tensor of the dims matrix's shape" do
        cases = [{[1, 10], [1, 10]}, {[2.9, 3.9], [2, 3]}, {[4], [4]}, {[0, 5], [0, 5]}]

        for {row, expected} <- cases do
          assert {:ok, t} = NIFs.unquote(fun)(dims(row))
          assert NIFs.tensor_datatype(t) == {:ok, unquote(type)}
          assert shape(t) == expected
        end

        for dims <- [empty_matrix(1, 0), empty_matrix(0, 0)] do
          assert {:ok, t} = NIFs.unquote(fun)(dims)
          assert shape(t) == []
        end
      end

      test "#{fun} refuses anything but a dims matrix it can hold" do
        refused = [
          [1, 10],
          :dims,
          2,
          matrix([[1], [10]]),
          empty_matrix(0, 2),
          dims([-1]),
          dims([2, -0.5]),
          dims([2_147_483_648]),
          dims([65_536, 32_768]),
          dims(List.duplicate(1, 255))
          | non_finite()
        ]

        for dims <- refused do
          assert_raise ArgumentError, fn -> NIFs.unquote(fun)(dims) end
        end
      end
    end

    test "fresh tensors are zeroed, whatever the heap held before" do
      # Free blocks of these sizes full of non-zero values first (matrices,
      # and run outputs from TensorFlow's allocator), so that an uncleared
      # allocation would show them.
      filled = matrix(List.duplicate(List.duplicate(7.5, 64), 64))
      {:ok, x} = NIFs.float32_tensor(filled, dims([64, 64]))

      for _ <- 1..50 do
        NIFs.add_scalar_to_matrix(filled, 1.0)
        run(:log, x, fresh_output())
      end

      :erlang.garbage_collect()

      for {fun, _type} <- @allocators, shape <- [[64, 64], [32, 64], [1, 1]] do
        {:ok, t} = apply(NIFs, fun, [dims(shape)])
        rows = t |> NIFs.tensor_to_matrix() |> NIFs.matrix_to_lists()
        assert Enum.all?(List.flatten(rows), &(&1 == 0.0)), "#{fun} #{inspect(shape, charlists: :as_lists)}"
      end
    end
  end

  describe "string_tensor/1" do
    test "holds exactly the binary's bytes, whatever their length" do
      lengths = [0, 1, 22, 23, 127, 128, 255, 65_536, 1_048_576]

      for n <- lengths do
        bin = :crypto.strong_rand_bytes(n)
        assert {:ok, t} = NIFs.string_tensor(bin)
        assert NIFs.tensor_datatype(t) == {:ok, :tf_string}
        assert run(:string_length, t, fresh_output()) == [[n * 1.0]], "#{n} bytes"
        assert run(:string_bytes, t, fresh_output()) == [for(<<b <- bin>>, do: b * 1.0)], "#{n} bytes"
      end
    end

    test "keeps NUL bytes and non-UTF-8 bytes" do
      bin = <<0, 1, 0, 255, 0>>
      {:ok, t} = NIFs.string_tensor(bin)
      assert run(:string_bytes, t, fresh_output()) == [[0.0, 1.0, 0.0, 255.0, 0.0]]
    end

    test "a sub-binary gives its own bytes only" do
      <<_::binary-size(3), middle::binary-size(30), _::binary>> = :binary.copy("abcdefghij", 10)
      {:ok, t} = NIFs.string_tensor(middle)
      assert run(:string_bytes, t, fresh_output()) == [for(<<b <- middle>>, do: b * 1.0)]
    end

    test "refuses anything but a binary" do
      for bad <- [:text, ~c"text", 1, 1.0, [], {"text"}, <<1::3>>, <<"ab", 1::4>>] do
        assert_raise ArgumentError, fn -> NIFs.string_tensor(bad) end
      end
    end
  end

  describe "tensor_datatype/1" do
    test "names the type of every kind of tensor handle" do
      {:ok, f64} = NIFs.float64_tensor(1.0)
      {:ok, f32} = NIFs.float32_tensor(matrix([[1]]), dims([1]))
      {:ok, i32} = NIFs.int32_tensor_alloc(dims([2]))
      {:ok, str} = NIFs.string_tensor("x")
      {:ok, bool_input} = NIFs.float32_tensor(matrix([[1, 0]]), dims([2]))
      fetched = fresh_output()
      assert_raise ArgumentError, fn -> run(:to_bool, bool_input, fetched) end

      for {t, type} <- [{f64, :tf_double}, {f32, :tf_float}, {i32, :tf_int32}, {str, :tf_string}, {fetched, :tf_bool}] do
        assert NIFs.tensor_datatype(t) == {:ok, type}
      end
    end

    test "refuses anything but a tensor handle" do
      for bad <- [matrix([[1]]), TestGraphs.load!(:identity), make_ref(), :tf_float, 1, "t"] do
        assert_raise ArgumentError, fn -> NIFs.tensor_datatype(bad) end
      end
    end
  end

  describe "tensor_to_matrix/1" do
    test "converts two-dimensional float, int32 and double tensors in row-major order" do
      rows = [[1.5, -2.0, 3.0], [4.0, 0.0, -6.25]]

      for {fun, _} <- @constructors do
        {:ok, t} = apply(NIFs, fun, [matrix(rows), dims([2, 3])])
        m = NIFs.tensor_to_matrix(t)
        assert NIFs.size_of_matrix(m) == {2, 3}
        expected = if fun == :int32_tensor, do: Enum.map(rows, fn r -> Enum.map(r, &(trunc(&1) * 1.0)) end), else: rows
        assert NIFs.matrix_to_lists(m) == expected, "#{fun}"
      end
    end

    test "keeps the int32 extremes exact" do
      {:ok, t} = NIFs.int32_tensor(matrix([[@int32_min, @int32_max], [-1, 0]]), dims([2, 2]))
      assert NIFs.matrix_to_lists(NIFs.tensor_to_matrix(t)) == [[@int32_min * 1.0, @int32_max * 1.0], [-1.0, 0.0]]
    end

    test "an empty dimension gives a matrix without values" do
      for {row, size} <- [{[0, 4], {0, 4}}, {[4, 0], {4, 0}}, {[0, 0], {0, 0}}] do
        {:ok, t} = NIFs.float32_tensor_alloc(dims(row))
        assert NIFs.size_of_matrix(NIFs.tensor_to_matrix(t)) == size
      end
    end

    test "gives a new matrix on each call and leaves the tensor as it was" do
      {:ok, t} = NIFs.float32_tensor(matrix([[1, 2], [3, 4]]), dims([2, 2]))
      a = NIFs.tensor_to_matrix(t)
      b = NIFs.tensor_to_matrix(t)
      assert a != b
      assert NIFs.matrix_to_lists(a) == NIFs.matrix_to_lists(b)
      assert values(t) == [1.0, 2.0, 3.0, 4.0]
    end

    test "refuses tensors that are not two-dimensional or of another type" do
      {:ok, bytes_input} = NIFs.float32_tensor(matrix([[1, 2], [3, 4]]), dims([2, 2]))
      uint8 = fresh_output()
      assert [[1.0, 2.0], [3.0, 4.0]] = run(:to_uint8, bytes_input, uint8)
      {:ok, str} = NIFs.string_tensor("ab")

      refused = [
        NIFs.float32_tensor(1.0),
        NIFs.float32_tensor(matrix([[1, 2, 3]]), dims([3])),
        NIFs.float32_tensor(matrix([[1, 2, 3]]), dims([1, 1, 3])),
        NIFs.float64_tensor(matrix([[1, 2, 3]]), dims([3, 1, 1])),
        {:ok, uint8},
        {:ok, str}
      ]

      for {:ok, t} <- refused do
        assert_raise ArgumentError, fn -> NIFs.tensor_to_matrix(t) end
      end

      for bad <- [matrix([[1]]), TestGraphs.load!(:identity), make_ref(), 1] do
        assert_raise ArgumentError, fn -> NIFs.tensor_to_matrix(bad) end
      end
    end
  end
end

defmodule Kelvastrom.NIFs.TensorMemoryTest do
  # Not async: resident memory is the whole VM's.
  use ExUnit.Case, async: false

  import Kelvastrom.TestHelpers

  alias Kelvastrom.NIFs

  describe "large allocations" do
    # Only the element count must fit the signed 32-bit count: each of these
    # is 2 GB, one at a time and dropped at once.
    test "take byte lengths beyond 32 bits" do
      for {fun, shape} <- [
            float32_tensor_alloc: [536_870_912],
            float64_tensor_alloc: [268_435_456],
            float64_tensor_alloc: [16_384, 16_384]
          ] do
        assert {:ok, t} = apply(NIFs, fun, [dims(shape)]), "#{fun} #{inspect(shape, charlists: :as_lists)}"
        assert NIFs.tensor_datatype(t) in [{:ok, :tf_float}, {:ok, :tf_double}]
        :erlang.garbage_collect()
      end
    end
  end

  describe "tensor data" do
    # 100,000 tensors: 4 KB of data (float32 and int32), 8 KB (float64) and
    # 8 KB strings: about 600 MB if their data were never freed, 200 MB of
    # it strings.
    test "is freed when the handle is collected" do
      values = matrix([Enum.to_list(1..1024)])
      shape = dims([1024])
      text = :crypto.strong_rand_bytes(8192)

      make = fn i ->
        case rem(i, 4) do
          0 -> NIFs.float32_tensor(values, shape)
          1 -> NIFs.int32_tensor(values, shape)
          2 -> NIFs.float64_tensor(values, shape)
          3 -> NIFs.string_tensor(text)
        end
      end

      churn = fn n ->
        for i <- 1..n do
          {:ok, _} = make.(i)
          if rem(i, 1000) == 0, do: :erlang.garbage_collect()
        end

        :erlang.garbage_collect()
      end

      assert_memory_flat(churn, 10_000, 100_000, 50)
    end
  end
end
