defmodule Kelvastrom.TensorTest do
  use ExUnit.Case, async: true

  import Kelvastrom.TestHelpers, only: [assert_invalid: 3]

  alias Kelvastrom.{Graph, Matrix, Session, Tensor, TestGraphs}

  doctest Kelvastrom.Tensor

  defp test_graph(name), do: Graph.load!(TestGraphs.path(name))

  # {type, bytes, shape, to_list of those bytes}
  @round_trips [
    {:float32, <<1.5::float-32-native, -2.0::float-32-native, 0.1::float-32-native>>, {3},
     [1.5, -2.0, 0.10000000149011612]},
    {:float64, <<0.1::float-64-native, -1.0e-300::float-64-native>>, {1, 2}, [[0.1, -1.0e-300]]},
    {:int8, <<-128::8, -1::8, 127::8, 0::8>>, {2, 2}, [[-128, -1], [127, 0]]},
    {:int16, <<-32768::16-native, 32767::16-native>>, {2}, [-32768, 32767]},
    {:int32, <<-2_147_483_648::32-native, 7::32-native>>, {2, 1}, [[-2_147_483_648], [7]]},
    {:int64, <<-(2 ** 63)::64-native, 2 ** 63 - 1::64-native>>, {2}, [-(2 ** 63), 2 ** 63 - 1]},
    {:uint8, <<0, 255>>, {1, 1, 2}, [[[0, 255]]]},
    {:uint16, <<65535::16-native>>, {}, 65535},
    {:uint32, <<4_294_967_295::32-native, 1::32-native>>, {2}, [4_294_967_295, 1]},
    {:uint64, <<2 ** 64 - 1::64-native>>, {1}, [2 ** 64 - 1]},
    {:bool, <<1, 0, 0, 1>>, {2, 2}, [[true, false], [false, true]]},
    # 1.0, -2.0, 65504 (the largest half), the smallest subnormal half
    {:float16, <<0x3C00::16-native, 0xC000::16-native, 0x7BFF::16-native, 0x0001::16-native>>,
     {4}, [1.0, -2.0, 65504.0, 5.960464477539063e-8]},
    {:bfloat16, <<0x3F80::16-native, 0xC040::16-native>>, {2}, [1.0, -3.0]},
    {:float32, <<>>, {0}, []},
    {:int32, <<>>, {2, 0, 3}, [[], []]},
    {:float64, <<>>, {0, 5}, []},
    # The running product stays 0 from the first dimension on: TensorFlow takes it.
    {:float32, <<>>, {0, 4_611_686_018_427_387_904, 3}, []}
  ]

  describe "Tensor.from_binary/3 and to_binary/1" do
    test "give back exactly the bytes, with the type and shape asked for" do
      for {type, bytes, shape, _} <- @round_trips do
        assert {:ok, t} = Tensor.from_binary(bytes, type, shape)
        assert {t.dtype, t.shape} == {type, shape}
        assert Tensor.to_binary(t) == {:ok, bytes}, inspect(type)
      end
    end

    test "the binary stays valid after the tensor is gone" do
      bin =
        fn -> Tensor.from_binary!(:binary.copy(<<1, 2, 3, 4>>, 1000), :uint8, {4000}) |> Tensor.to_binary!() end.()

      :erlang.garbage_collect()
      assert bin == :binary.copy(<<1, 2, 3, 4>>, 1000)
    end

    test "take sub-binaries and large binaries" do
      big = :crypto.strong_rand_bytes(4 * 1_000_000 + 3)
      <<_::binary-3, body::binary>> = big
      t = Tensor.from_binary!(body, :float32, {1000, 1000})
      assert Tensor.to_binary!(t) == body
    end

    test "reads what the older constructors and a run made" do
      t = Tensor.new!([[1, 2], [3, 4]], type: :int32)
      assert Tensor.to_binary!(t) == <<1::32-native, 2::32-native, 3::32-native, 4::32-native>>
      s = Session.new!(Graph.load!(TestGraphs.path(:multi_io)))
      {:ok, [sum]} = Session.run(s, %{"a" => Tensor.new!([[1, 2]]), "b" => Tensor.new!([[3, 4]])}, ["sum"])
      assert Tensor.to_binary!(sum) == <<4.0::float-32-native, 6.0::float-32-native>>
    end

    test "refuse a wrong byte count, an unknown type or a bad shape" do
      for {args, name, fragment} <- [
            {[<<0, 0, 0>>, :float32, {1}], :binary, "4 bytes (1 float32 values of shape {1}), got 3"},
            {[<<0::64>>, :float32, {3}], :binary, "12 bytes"},
            {[<<0::64>>, :float32, {}], :binary, "4 bytes"},
            {[<<>>, :float32, {1}], :binary, "4 bytes"},
            {[<<0>>, :string, {1}], :type, "one of :bfloat16, :bool"},
            {[<<0>>, :complex64, {1}], :type, "got :complex64"},
            {[<<0>>, "uint8", {1}], :type, "got \"uint8\""},
            {[<<0>>, :uint8, [1]], :shape, "a tuple of non-negative integers"},
            {[<<0>>, :uint8, {-1}], :shape, "a tuple of non-negative integers"},
            {[<<0>>, :uint8, {1.0}], :shape, "a tuple of non-negative integers"},
            {[<<>>, :uint8, List.to_tuple(List.duplicate(1, 255) ++ [0])], :shape, "at most 254 dimensions"},
            # No element, but the running product leaves int64 before the 0.
            {[<<>>, :float32, {4_611_686_018_427_387_904, 3, 0}], :shape, "a size that fits in memory"},
            {[<<>>, :int8, {3_037_000_500, 3_037_000_500, 0}], :shape, "a size that fits in memory"},
            {[[1, 2], :uint8, {2}], :binary, "a binary"},
            {[<<1::3>>, :uint8, {1}], :binary, "a binary"}
          ] do
        assert {:error, {:invalid_argument, ^name, expected}} = apply(Tensor, :from_binary, args)
        assert expected =~ fragment, "#{inspect(args)}: #{expected}"
      end

      assert {:error, {:invalid_argument, :tensor, _}} = Tensor.to_binary(Tensor.string!("ab"))
      assert {:error, {:invalid_argument, :tensor, _}} = Tensor.to_binary(:tensor)
    end
  end

  # Each of these was accepted, and the next op or run fed the tensor ended
  # the VM in TensorFlow's shape check (its running product left int64
  # before it reached the 0): in a VM of its own.
  describe "shapes whose running product leaves int64" do
    test "are refused by every constructor, and nothing reaches TensorFlow" do
      peer = Kelvastrom.TestHelpers.start_peer!()

      replies =
        Kelvastrom.TestHelpers.peer_eval(peer, """
        alias Kelvastrom.{Ops, Runtime, Tensor}
        shape = {4_611_686_018_427_387_904, 3, 0}
        made = [
          from_binary: Tensor.from_binary(<<>>, :float32, shape),
          new: Tensor.new([], shape: shape),
          new_int64: Tensor.new([], shape: shape, type: :int64),
          list_form: (try do Runtime.tensor_from_list([], :float32, shape) rescue e in ArgumentError -> {:error, e} end),
          binary_parts: (try do Runtime.tensor_from_binary([<<>>, <<>>], :float32, shape) rescue e in ArgumentError -> {:error, e} end)
        ]
        for {label, reply} <- made do
          case reply do
            {:ok, t} -> {label, {:made, Ops.call("Identity", [t])}}
            {:error, reason} -> {label, reason}
          end
        end
        """)

      for {label, reply} <- replies do
        case reply do
          {:invalid_argument, :shape, _} -> :ok
          %ArgumentError{} -> :ok
          other -> flunk("#{label}: #{inspect(other)}")
        end
      end

      assert length(replies) == 5
    end
  end

  describe "Tensor.to_list/1" do
    test "nests values by the shape, each as its type reads" do
      for {type, bytes, shape, list} <- @round_trips do
        assert Tensor.to_list(Tensor.from_binary!(bytes, type, shape)) == {:ok, list}, inspect(type)
      end
    end

    test "writes NaN and the infinities as atoms" do
      bytes =
        for x <- [:nan, :inf, :neg_inf, 1.0], into: <<>> do
          case x do
            :nan -> <<0x7FC00000::32-native>>
            :inf -> <<0x7F800000::32-native>>
            :neg_inf -> <<0xFF800000::32-native>>
            x -> <<x::float-32-native>>
          end
        end

      expected = [[:nan, :infinity], [:neg_infinity, 1.0]]
      assert Tensor.to_list!(Tensor.from_binary!(bytes, :float32, {2, 2})) == expected

      doubles = <<0x7FF8000000000001::64-native, 0xFFF0000000000000::64-native>>
      assert Tensor.to_list!(Tensor.from_binary!(doubles, :float64, {2})) == [:nan, :neg_infinity]
      halves = <<0x7C00::16-native, 0xFE00::16-native>>
      assert Tensor.to_list!(Tensor.from_binary!(halves, :float16, {2})) == [:infinity, :nan]

      # And so does a run's output: log(-1) is NaN, log(0) is -infinity.
      s = Session.new!(Graph.load!(TestGraphs.path(:log)))
      {:ok, [out]} = Session.run(s, %{"input" => Tensor.new!([[-1.0, 0.0, 1.0]])}, ["output"])
      assert Tensor.to_list!(out) == [[:nan, :neg_infinity, 0.0]]
    end

    test "reads string tensors of any rank" do
      for strings <- ["", "one", ["a", "bc"], [["a"], [<<0, 1, 2>>]], [[[]]], [:binary.copy("x", 100_000)]] do
        t = Tensor.new!(strings, type: :string)
        assert Tensor.to_list(t) == {:ok, strings}
      end

      assert Tensor.to_list!(Tensor.string!("scalar")) == "scalar"
    end

    test "refuses lists that no heap holds, even of no elements" do
      huge = Tensor.from_binary!(<<>>, :uint8, {2 ** 40, 0})
      assert {:error, {:invalid_argument, :tensor, message}} = Tensor.to_list(huge)
      assert message =~ "fit in memory"
      assert Tensor.to_list!(Tensor.from_binary!(<<>>, :uint8, {0, 2 ** 40})) == []
    end
  end

  # The types are the native side's table, which the Elixir side reads when
  # it compiles: what it reads must be what the library was built with.
  describe "the table of types" do
    test "every row's name and size are the native side's" do
      for %{name: name, size: size} <- Kelvastrom.NativeDeclarations.dtypes(), size != nil do
        assert {:ok, %Tensor{dtype: ^name, shape: {3}} = t} =
                 Kelvastrom.Runtime.tensor_from_binary(:binary.copy(<<1>>, 3 * size), name, {3})

        assert Kelvastrom.Runtime.tensor_to_binary(t.ref) == :binary.copy(<<1>>, 3 * size), inspect(name)
        assert Tensor.element_bytes(name) == if(name in Tensor.dtypes(), do: size), inspect(name)
      end
    end

    test "each named type takes and gives the values its row says, to the ends of its range" do
      for row <- Kelvastrom.NativeDeclarations.dtypes(), row.api != :unnamed do
        label = inspect(row.name)
        assert row.name in Tensor.dtypes(), label
        assert Tensor.binary_dtype?(row.name) == (row.api == :bytes), label

        case row.elements do
          :real ->
            assert Tensor.new!([1.5, -2.0], type: row.name) |> Tensor.to_list!() == [1.5, -2.0], label

          :boolean ->
            assert Tensor.new!([true, false], type: row.name) |> Tensor.to_list!() == [true, false], label

          :string ->
            assert Tensor.new!(["a", ""], type: row.name) |> Tensor.to_list!() == ["a", ""], label

          signedness when signedness in [:signed_int, :unsigned_int] ->
            bits = 8 * row.size
            {min, max} = if signedness == :signed_int, do: {-(2 ** (bits - 1)), 2 ** (bits - 1) - 1}, else: {0, 2 ** bits - 1}
            assert Tensor.new!([min, max], type: row.name) |> Tensor.to_list!() == [min, max], label

            for out <- [min - 1, max + 1] do
              assert {:error, {:invalid_argument, :data, _}} = Tensor.new([out], type: row.name), "#{label} #{out}"
            end

          # Read as floats, written only as bytes.
          raw when raw in [:half, :bfloat16] ->
            one = if raw == :half, do: <<0x3C00::16-native>>, else: <<0x3F80::16-native>>
            assert Tensor.from_binary!(one, row.name, {1}) |> Tensor.to_list!() == [1.0], label
            assert {:error, {:invalid_argument, :type, _}} = Tensor.new([1.0], type: row.name), label

          :none ->
            assert {:error, {:invalid_argument, :type, _}} = Tensor.new([1], type: row.name), label
        end
      end
    end
  end

  describe "Tensor.new/2 for every type" do
    test "packs each type's values as from_binary/3 takes them" do
      for {type, _bytes, shape, list} <- @round_trips,
          type not in [:float16, :bfloat16],
          is_list(list) and list != [] and shape != {2, 0, 3} do
        t = Tensor.new!(list, type: type)
        assert {t.dtype, t.shape} == {type, shape}
        assert Tensor.to_list!(t) == list
      end

      assert Tensor.new!(255, type: :uint8) |> Tensor.to_list!() == 255
      assert Tensor.new!(true, type: :bool) |> Tensor.to_list!() == true
      assert Tensor.new!([1, 2, 3, 4], type: :int64, shape: {2, 2}) |> Tensor.to_list!() == [[1, 2], [3, 4]]
      assert Tensor.new!([], type: :uint16) |> Tensor.shape() == {0}
      assert Tensor.new!(["a", "b"], type: :string, shape: {2, 1}) |> Tensor.to_list!() == [["a"], ["b"]]
    end

    # Lists and matrices reach the same tensor: the list's values packed
    # here round as the matrix constructors convert them natively.
    test "rounds list values as the matrix constructors do" do
      values =
        [0, 1, -1, 0.1, 1.0e-46, 7.0e-46, 1.4e-45, -2.5e-40, 3.4028234663852886e38] ++
          [3.40282356e38, 3.4028235677973366e38, -3.4028235677973366e38, 1.0e39, 1.0e308] ++
          [16_777_217, 2 ** 53 + 1, 2 ** 60 + 2 ** 36 + 1, 2 ** 63 - 1, -(2 ** 63), 2 ** 62 + 511]

      matrix = Matrix.new!([values])

      for type <- [:float32, :float64] do
        from_list = Tensor.new!(values, type: type)
        from_matrix = Tensor.new!(matrix, type: type, shape: {length(values)})
        assert Tensor.to_binary!(from_list) == Tensor.to_binary!(from_matrix), inspect(type)
      end

      ints = [0, 1, -1, 2 ** 31 - 1, -(2 ** 31)]
      assert Tensor.to_binary!(Tensor.new!(ints, type: :int32)) ==
               Tensor.to_binary!(Tensor.new!(Matrix.new!([ints]), type: :int32, shape: {5}))

      # A list of one value with the shape of a scalar is a scalar, for every type.
      for type <- [:float32, :int32, :int8] do
        assert %Tensor{shape: {}} = Tensor.new!([5], type: type, shape: {})
      end
    end

    test "refuses values out of the type's range and of the wrong kind" do
      for {data, opts, name, fragment} <- [
            {[256], [type: :uint8], :data, "integers from 0 to 255 for :uint8, got 256"},
            {[-1], [type: :uint64], :data, "integers from 0 to 18446744073709551615"},
            {[2 ** 63], [type: :int64], :data, "for :int64, got 9223372036854775808"},
            {[-129], [type: :int8], :data, "from -128 to 127"},
            {[1.0], [type: :int16], :data, "got 1.0"},
            {[nil], [type: :uint32], :data, "got nil"},
            {[1], [type: :bool], :data, "true or false for a :bool tensor, got 1"},
            {[nil], [type: :bool], :data, "got nil"},
            {[:a, "b"], [type: :string], :data, "binaries for a :string tensor, got :a"},
            {[nil], [type: :string], :data, "got nil"},
            {[["a"], "b"], [type: :string], :data, "lengths agree"},
            {[1, 2], [type: :int8, shape: {3}], :shape, "product is 2"},
            {5, [type: :int8, shape: {1}], :shape, "no :shape for a scalar"},
            {Kelvastrom.Matrix.new!([[1]]), [type: :int8], :data, "got a matrix"},
            {[1], [type: :float16], :type, "one of :float32"}
          ] do
        assert {:error, {:invalid_argument, ^name, expected}} = Tensor.new(data, opts)
        assert expected =~ fragment, "#{inspect(data)}: #{expected}"
      end
    end
  end

  describe "Tensor.new/2" do
    test "takes the shape from the nesting" do
      for {data, shape} <- [
            {2.5, {}},
            {7, {}},
            {[1, 2, 3], {3}},
            {[[1, 2, 3], [4, 5, 6]], {2, 3}},
            {[[[1], [2]], [[3], [4]], [[5], [6]]], {3, 2, 1}},
            {[], {0}},
            {[[], []], {2, 0}}
          ] do
        assert {:ok, %Tensor{dtype: :float32, shape: ^shape}} = Tensor.new(data), inspect(data)
      end
    end

    test "keeps the values, in row-major order, for every type" do
      for type <- [:float32, :float64, :int32] do
        t = Tensor.new!([[1, -2, 3], [4, 5, 6]], type: type)
        assert {t.dtype, t.shape} == {type, {2, 3}}
        assert Tensor.to_matrix!(t) |> Matrix.to_lists!() == [[1.0, -2.0, 3.0], [4.0, 5.0, 6.0]]

        flat = Tensor.new!([1, -2, 3, 4, 5, 6], type: type, shape: {3, 2})

        assert Tensor.to_matrix!(flat) |> Matrix.to_lists!() == [
                 [1.0, -2.0],
                 [3.0, 4.0],
                 [5.0, 6.0]
               ]
      end
    end

    test "float32 holds the nearest 32-bit float, float64 the value itself" do
      assert Tensor.new!([[0.1]]) |> Tensor.to_matrix!() |> Matrix.to_lists!() == [
               [0.10000000149011612]
             ]

      assert Tensor.new!([[0.1]], type: :float64) |> Tensor.to_matrix!() |> Matrix.to_lists!() ==
               [[0.1]]
    end

    test "from a matrix, with its shape or another of as many values" do
      m = Matrix.new!([[1, 2, 3], [4, 5, 6]])
      assert %Tensor{dtype: :float32, shape: {2, 3}} = t = Tensor.new!(m)
      assert Tensor.to_matrix!(t) |> Matrix.to_lists!() == Matrix.to_lists!(m)
      assert %Tensor{dtype: :int32, shape: {6, 1}} = Tensor.new!(m, type: :int32, shape: {6, 1})
      assert_invalid(Tensor.new(m, shape: {4}), :shape, "product is 6")
    end

    test "int32 from a matrix truncates toward zero" do
      m = Matrix.new!([[2.7, -2.7]])

      assert Tensor.new!(m, type: :int32) |> Tensor.to_matrix!() |> Matrix.to_lists!() == [
               [2.0, -2.0]
             ]
    end

    for {data, opts, name, fragment} <- [
          {[[1, 2], [3]], [], :data, "found [3] where a list of length 2 belongs"},
          {[1, [2]], [], :data, "numbers at the innermost level, got [2]"},
          {[[1], 2], [], :data, "found 2 where a list of length 1 belongs"},
          {[1, :a], [], :data, "a number, got :a"},
          {[1 | 2], [], :data, "found [1 | 2]"},
          {"text", [], :data, "a number, nested lists of numbers or a Kelvastrom.Matrix"},
          {[1.5], [type: :int32], :data, "integers in the signed 32-bit range, got 1.5"},
          {[2 ** 31], [type: :int32], :data, "integers in the signed 32-bit range"},
          {2 ** 31, [type: :int32], :data, "signed 32-bit range"},
          {1.5, [type: :int32], :data, "an integer"},
          {[1, 2], [type: :complex64], :type, ":float32, :float64, :int32, :bool"},
          {[1, 2], [shape: {3}], :shape, "product is 2"},
          {[1, 2], [shape: [2]], :shape, "a tuple of non-negative integers"},
          {[1, 2], [shape: {-1, -2}], :shape, "a tuple of non-negative integers"},
          {1.0, [shape: {1}], :shape, "no :shape for a scalar"},
          {[1, 2], [dtype: :float32], :opts, "only :type and :shape"}
        ] do
      test "refuses #{inspect(data)} with #{inspect(opts)}" do
        result = Tensor.new(unquote(Macro.escape(data)), unquote(Macro.escape(opts)))
        assert_invalid(result, unquote(name), unquote(fragment))
      end
    end

    test "inspects as its type and shape, not a reference" do
      assert inspect(Tensor.new!([[1, 2, 3]], type: :float64)) ==
               "#Kelvastrom.Tensor<float64 {1, 3}>"

      assert inspect(Tensor.new!(3, type: :int32)) == "#Kelvastrom.Tensor<int32 {}>"
      assert inspect(Tensor.string!("x")) == "#Kelvastrom.Tensor<string {}>"
    end
  end

  describe "Tensor.string/1" do
    test "a graph sees exactly the bytes, whatever their length" do
      graph = test_graph(:string_length)

      for bytes <- ["", "a", :binary.copy("é", 100), :crypto.strong_rand_bytes(1_000_000)] do
        assert {:ok, %Tensor{dtype: :string, shape: {}} = t} = Tensor.string(bytes)
        assert Kelvastrom.run(graph, t, "input", "output") == {:ok, [[byte_size(bytes) * 1.0]]}
      end
    end

    test "refuses what is not a binary" do
      for bad <- [~c"abc", :abc, 1, <<1::3>>] do
        assert_invalid(Tensor.string(bad), :binary, "a binary")
      end
    end
  end

  describe "Tensor.to_matrix/1" do
    test "refuses tensors that are not two-dimensional numbers" do
      for tensor <- [
            Tensor.new!([1, 2]),
            Tensor.new!(1.0),
            Tensor.new!([[[1]]]),
            Tensor.string!("ab")
          ] do
        assert_invalid(
          Tensor.to_matrix(tensor),
          :tensor,
          "a two-dimensional float32, float64 or int32 tensor"
        )
      end
    end
  end
end
