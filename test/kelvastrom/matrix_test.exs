defmodule Kelvastrom.MatrixTest do
  use ExUnit.Case, async: false

  import Kelvastrom.TestHelpers, only: [assert_invalid: 3]

  alias Kelvastrom.{Error, Matrix}

  @moduletag :tmp_dir

  doctest Kelvastrom.Matrix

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
      fifo = Kelvastrom.TestHelpers.fifo!(Path.join(dir, "fifo.csv"))
      assert Matrix.load_csv(fifo) == {:error, {:not_a_regular_file, fifo}}
      assert Matrix.load_csv("/dev/zero") == {:error, {:not_a_regular_file, "/dev/zero"}}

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
end
