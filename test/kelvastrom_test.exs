defmodule Kelvastrom.APITest do
  use ExUnit.Case, async: false

  alias Kelvastrom.{Error, Graph, Matrix, Tensor, TestGraphs}

  @moduletag :tmp_dir

  doctest Kelvastrom
  doctest Kelvastrom.Error
  doctest Kelvastrom.Graph
  doctest Kelvastrom.Matrix
  doctest Kelvastrom.Tensor

  defp test_graph(name), do: Graph.load!(TestGraphs.path(name))

  defp assert_invalid({:error, {:invalid_argument, name, expected}}, name, fragment) do
    assert is_binary(expected)
    assert expected =~ fragment, "#{inspect(expected)} does not mention #{inspect(fragment)}"
  end

  defp assert_invalid(other, name, _),
    do:
      flunk("expected {:error, {:invalid_argument, #{inspect(name)}, _}}, got #{inspect(other)}")

  describe "Matrix.new/1" do
    test "takes its counts from the lists and gives floats back" do
      m = Matrix.new!([[1, 2.5, -3], [4, 5, 6]])
      assert {m.rows, m.cols} == {2, 3}
      assert Matrix.to_lists!(m) == [[1.0, 2.5, -3.0], [4.0, 5.0, 6.0]]
    end

    for {rows, fragment} <- [
          {[], "a non-empty list of rows"},
          {:matrix, "got :matrix"},
          {[1, 2], "row 0 is 1"},
          {[[]], "row 0 is empty"},
          {[[1, 2], [3]], "row 1 has length 1, row 0 has length 2"},
          {[[1], [2, 3]], "row 1 has length 2, row 0 has length 1"},
          {[[1, 2], [3, :x]], "at row 1, column 1: a number, got :x"},
          {[[1, "2"]], ~s(got "2")},
          {[[2 ** 63]], "signed 64-bit range"},
          {[[1 | 2]], "row 0 is [1 | 2]"},
          {[[1] | :tail], "improper list"}
        ] do
      test "refuses #{inspect(rows)}" do
        assert_invalid(Matrix.new(unquote(Macro.escape(rows))), :rows, unquote(fragment))
      end
    end

    test "new!/1 raises Kelvastrom.Error with the argument and what it expected" do
      error = assert_raise Error, fn -> Matrix.new!([[1, 2], [3]]) end

      assert error.reason ==
               {:invalid_argument, :rows,
                "rows of one length: row 1 has length 1, row 0 has length 2"}

      assert Exception.message(error) ==
               "invalid argument rows: expected rows of one length: row 1 has length 1, row 0 has length 2"
    end

    test "the largest and smallest signed 64-bit integers are numbers" do
      assert [[a, b]] = Matrix.new!([[2 ** 63 - 1, -(2 ** 63)]]) |> Matrix.to_lists!()
      assert {a, b} == {9.223372036854776e18, -9.223372036854776e18}
    end

    test "inspects as its shape and type, not a reference" do
      assert inspect(Matrix.new!([[1, 2, 3], [4, 5, 6]])) == "#Kelvastrom.Matrix<2x3 float64>"
    end
  end

  describe "Matrix.at/3" do
    setup do
      %{m: Matrix.new!([[1, 2, 3], [4, 5, 6]])}
    end

    test "counts rows and columns from 0", %{m: m} do
      for {row, col, value} <- [{0, 0, 1.0}, {0, 2, 3.0}, {1, 0, 4.0}, {1, 2, 6.0}] do
        assert Matrix.at(m, row, col) == {:ok, value}
      end
    end

    test "refuses indices outside the matrix", %{m: m} do
      for {row, col} <- [{2, 0}, {0, 3}, {-1, 0}, {0, -1}, {2, 3}] do
        assert Matrix.at(m, row, col) == {:error, {:out_of_range, {row, col}, {2, 3}}}
      end
    end

    test "names the index that is not an integer", %{m: m} do
      assert_invalid(Matrix.at(m, 1.0, 0), :row, "an integer index")
      assert_invalid(Matrix.at(m, 0, "1"), :column, "an integer index")
      assert_raise Error, ~r/outside a matrix of shape \{2, 3\}/, fn -> Matrix.at!(m, 5, 5) end
    end
  end

  describe "Matrix.append_row/2" do
    test "gives a new matrix and leaves the source alone" do
      m = Matrix.new!([[1, 2]])
      assert {:ok, m2} = Matrix.append_row(m, [7, 8.5])
      assert {m2.rows, m2.cols} == {2, 2}
      assert Matrix.to_lists!(m2) == [[1.0, 2.0], [7.0, 8.5]]
      assert Matrix.to_lists!(m) == [[1.0, 2.0]]
    end

    for row <- [[7], [7, 8, 9], [[7, 8]], [], :row, [7, :x], [7 | 8]] do
      test "refuses the row #{inspect(row)}" do
        m = Matrix.new!([[1, 2]])

        assert_invalid(
          Matrix.append_row(m, unquote(Macro.escape(row))),
          :row,
          "a list of 2 numbers"
        )

        assert Matrix.to_lists!(m) == [[1.0, 2.0]]
      end
    end
  end

  describe "Matrix arithmetic" do
    setup do
      %{m: Matrix.new!([[1, 2], [3, 4]])}
    end

    test "takes integer and float scalars and leaves the source alone", %{m: m} do
      for {fun, scalar, expected} <- [
            {:add, 1, [[2.0, 3.0], [4.0, 5.0]]},
            {:add, 0.5, [[1.5, 2.5], [3.5, 4.5]]},
            {:subtract, 1, [[0.0, 1.0], [2.0, 3.0]]},
            {:multiply, -2, [[-2.0, -4.0], [-6.0, -8.0]]},
            {:divide, 2, [[0.5, 1.0], [1.5, 2.0]]},
            {:divide, 0.5, [[2.0, 4.0], [6.0, 8.0]]}
          ] do
        assert {:ok, result} = apply(Matrix, fun, [m, scalar])
        assert Matrix.to_lists!(result) == expected, "#{fun} #{scalar}"
      end

      assert Matrix.to_lists!(m) == [[1.0, 2.0], [3.0, 4.0]]
    end

    test "combines matrices of one shape value by value, first minus second", %{m: m} do
      other = Matrix.new!([[10, 20], [30, 40]])
      assert Matrix.add!(m, other) |> Matrix.to_lists!() == [[11.0, 22.0], [33.0, 44.0]]
      assert Matrix.subtract!(m, other) |> Matrix.to_lists!() == [[-9.0, -18.0], [-27.0, -36.0]]
      assert Matrix.subtract!(m, m) |> Matrix.to_lists!() == [[0.0, 0.0], [0.0, 0.0]]
    end

    test "refuses matrices of different shapes, the same count of values included", %{m: m} do
      wide = Matrix.new!([[1, 2, 3, 4]])

      for fun <- [:add, :subtract] do
        assert apply(Matrix, fun, [m, wide]) == {:error, {:shape_mismatch, {2, 2}, {1, 4}}}
      end

      assert_raise Error, ~r/differ in shape: \{2, 2\} and \{1, 4\}/, fn ->
        Matrix.add!(m, wide)
      end
    end

    test "refuses division by zero of either kind", %{m: m} do
      for zero <- [0, 0.0, -0.0] do
        assert_invalid(Matrix.divide(m, zero), :scalar, "a number other than zero")
      end
    end

    test "names the scalar or the other operand that is neither", %{m: m} do
      assert_invalid(
        Matrix.multiply(m, m),
        :scalar,
        "a number, got #Kelvastrom.Matrix<2x2 float64>"
      )

      assert_invalid(Matrix.divide(m, "2"), :scalar, "a number")
      assert_invalid(Matrix.add(m, [[1, 2], [3, 4]]), :other, "a number or a Kelvastrom.Matrix")
      assert_invalid(Matrix.multiply(m, 10 ** 400), :scalar, "within the float range")
    end

    test "a result beyond the float range cannot be read back as floats" do
      big = Matrix.new!([[1.0e308, 1.0]]) |> Matrix.multiply!(10)
      assert Matrix.to_lists(big) == {:error, :non_finite_value}
      assert Matrix.at(big, 0, 0) == {:error, :non_finite_value}
      assert Matrix.at(big, 0, 1) == {:ok, 10.0}
      assert_raise Error, ~r/NaN or an infinity/, fn -> Matrix.to_lists!(big) end
    end
  end

  describe "Matrix.load_csv/2" do
    test "reads numbers with and without a header, with other delimiters", %{tmp_dir: dir} do
      File.write!(Path.join(dir, "plain.csv"), "1,2,3\n4,5,6\n")
      File.write!(Path.join(dir, "header.csv"), "a,b,c\n1,2,3\n4,5,6\n")
      File.write!(Path.join(dir, "semi.txt"), "1; 2;3\n4 ;5; 6\n")

      for {file, opts} <- [
            {"plain.csv", []},
            {"header.csv", [header: true]},
            {"semi.txt", [delimiter: "; "]}
          ] do
        assert {:ok, m} = Matrix.load_csv(Path.join(dir, file), opts)
        assert Matrix.to_lists!(m) == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], file
      end
    end

    test "a header line that is not skipped reads as zeros", %{tmp_dir: dir} do
      path = Path.join(dir, "header.csv")
      File.write!(path, "a,b\n1,2\n")
      assert Matrix.load_csv!(path) |> Matrix.to_lists!() == [[0.0, 0.0], [1.0, 2.0]]
    end

    test "a line with more fields than the last line is refused", %{tmp_dir: dir} do
      path = Path.join(dir, "ragged.csv")
      File.write!(path, "1,2,3\n4,5\n")
      assert Matrix.load_csv(path) == {:error, {:invalid_csv, path}}
    end

    test "files that cannot be read say why", %{tmp_dir: dir} do
      missing = Path.join(dir, "absent.csv")
      assert Matrix.load_csv(missing) == {:error, {:file_error, missing, :enoent}}
      assert Matrix.load_csv(dir) == {:error, {:file_error, dir, :eisdir}}

      assert_raise Error, "cannot read #{missing}: no such file or directory", fn ->
        Matrix.load_csv!(missing)
      end
    end

    test "names the option that is wrong", %{tmp_dir: dir} do
      path = Path.join(dir, "ok.csv")
      File.write!(path, "1\n")

      for {opts, name, fragment} <- [
            {[header: "yes"], :header, "true or false"},
            {[header: nil], :header, "true or false"},
            {[delimiter: ?,], :delimiter, "a string of separator characters"},
            {[delimiter: <<0>>], :delimiter, "a string of separator characters"},
            {[separator: ","], :opts, "only :header and :delimiter"},
            {:header, :opts, "a keyword list"}
          ] do
        assert_invalid(Matrix.load_csv(path, opts), name, fragment)
      end

      assert_invalid(Matrix.load_csv(42), :path, "a file path (a string)")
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
      # Three columns where W has two rows; an int32 tensor for a float input.
      for {input, fragment} <- [
            {[[1.0, 2.0, 3.0]], "Matrix size-incompatible"},
            {Tensor.new!([[1, 2]], type: :int32), "to be float but int32 is provided"}
          ] do
        assert {:error, {:run_failed, :invalid_argument, message}} =
                 Kelvastrom.run(graph, input, "input", "output")

        assert message =~ fragment
      end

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

  describe "Graph.load/1" do
    defp put_graph(dir, name) do
      path = Path.join(dir, name)
      File.mkdir_p!(Path.dirname(path))
      File.cp!(TestGraphs.path(:identity), path)
      path
    end

    test "loads .pb files given as strings or charlists", %{tmp_dir: dir} do
      for name <- ["model.pb", "a.b/model.pb", "dir/.pb"] do
        path = put_graph(dir, name)
        assert {:ok, %Graph{path: ^path} = graph} = Graph.load(path)
        assert Graph.operations(graph) == ["input", "output"]
      end

      path = put_graph(dir, "list.pb")
      assert {:ok, %Graph{path: ^path}} = Graph.load(String.to_charlist(path))
    end

    test "names the file that has the wrong extension, before reading it", %{tmp_dir: dir} do
      for name <- [
            "model.PB",
            "model.pbtxt",
            "model.pb.gz",
            "model.pb.",
            "model",
            "runs.old/model"
          ] do
        path = put_graph(dir, name)
        assert Graph.load(path) == {:error, {:wrong_extension, path, [".pb"]}}
      end

      assert Graph.load(".pb") == {:error, {:wrong_extension, ".pb", [".pb"]}}
    end

    test "files that cannot be read or imported say why", %{tmp_dir: dir} do
      missing = Path.join(dir, "absent.pb")
      folder = Path.join(dir, "folder.pb")
      File.mkdir_p!(folder)
      garbage = Path.join(dir, "garbage.pb")
      File.write!(garbage, <<0xFF, 0xFF, 0xFF, 0x0F, 1, 2, 3>>)

      assert Graph.load(missing) == {:error, {:file_error, missing, :enoent}}
      assert Graph.load(folder) == {:error, {:file_error, folder, :eisdir}}
      assert Graph.load(garbage) == {:error, {:invalid_graph, garbage, :invalid_argument}}

      assert_raise Error, ~r/cannot import .*garbage.pb as a graph \(invalid_argument\)/, fn ->
        Graph.load!(garbage)
      end
    end

    test "names a path argument that is not a path" do
      for {path, fragment} <- [
            {42, "a file path (a string), got 42"},
            {"", "got an empty string"},
            {"a\0.pb", "without NUL bytes"}
          ] do
        assert_invalid(Graph.load(path), :path, fragment)
      end
    end

    test "has_operation?/2 and inspect" do
      graph = test_graph(:softmax)
      assert Graph.has_operation?(graph, "logits")
      refute Graph.has_operation?(graph, "Logits")
      assert inspect(graph) == "#Kelvastrom.Graph<#{TestGraphs.path(:softmax)}>"
    end
  end

  describe "Kelvastrom.Error" do
    test "every reason has a message that carries its details" do
      for {reason, fragments} <- [
            {{:invalid_argument, :rows, "a list"}, ["rows", "expected a list"]},
            {{:wrong_extension, "a.png", [".jpg", ".jpeg"]}, ["a.png", ".jpg or .jpeg"]},
            {{:file_error, "a.pb", :eacces}, ["a.pb", "permission denied"]},
            {{:invalid_graph, "a.pb", :invalid_argument}, ["a.pb", "invalid_argument"]},
            {{:invalid_csv, "a.csv"}, ["a.csv", "more fields"]},
            {{:unknown_image_format, "GIF"}, [~s("GIF"), "PNG"]},
            {{:invalid_image, :png, "Invalid PNG header"}, ["png", "Invalid PNG header"]},
            {{:too_many_pixels, 12, 10}, ["12", "10", ":max_pixels"]},
            {{:op_failed, "MatMul", :invalid_argument, "size"}, ["MatMul", "invalid_argument", "size"]},
            {{:unknown_operation, "x"}, [~s("x"), "Kelvastrom.Graph.operations/1"]},
            {{:bad_output_index, "input:1", 1}, [~s("input:1"), "it has 1"]},
            {{:run_failed, :invalid_argument, "You must feed"}, ["invalid_argument", "You must feed"]},
            {:closed_session, ["closed"]},
            {{:tensorflow_error, :internal, "no memory"}, ["internal", "no memory"]},
            {{:non_finite_output, "out"}, [~s("out"), "NaN"]},
            {{:unsupported_output, "out", :bool}, [~s("out"), "bool"]},
            {{:shape_mismatch, {1, 2}, {2, 1}}, ["{1, 2}", "{2, 1}"]},
            {{:out_of_range, {3, 0}, {2, 2}}, ["{3, 0}", "{2, 2}"]},
            {:non_finite_value, ["NaN"]},
            {{:tensorflow_error, :internal}, ["internal"]},
            {{:something, :else}, ["{:something, :else}"]}
          ] do
        message = Error.message(reason)
        assert message == Exception.message(%Error{reason: reason})

        for fragment <- fragments,
            do: assert(message =~ fragment, "#{inspect(reason)}: #{message}")
      end
    end
  end
end
