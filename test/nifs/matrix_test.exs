defmodule Kelvastrom.NIFs.MatrixTest do
  use ExUnit.Case, async: true

  import Kelvastrom.TestHelpers
  alias Kelvastrom.{NIFs, TestGraphs}

  @moduletag :tmp_dir

  defp lists(m), do: NIFs.matrix_to_lists(m)

  # Matrices without rows or columns cannot come from create_matrix; the CSV
  # loader makes them: a header line alone gives 0 x n, blank lines with the
  # line feed as a delimiter give n x 0.
  defp empty_matrices(dir) do
    header_only = Path.join(dir, "header_only.csv")
    File.write!(header_only, "a,b,c\n")
    blank_lines = Path.join(dir, "blank_lines.csv")
    File.write!(blank_lines, "\n\n\n")
    empty = Path.join(dir, "empty.csv")
    File.write!(empty, "")

    [
      {{0, 3}, NIFs.load_csv_as_matrix(header_only, true, ",")},
      {{3, 0}, NIFs.load_csv_as_matrix(blank_lines, false, ",\n")},
      {{0, 0}, NIFs.load_csv_as_matrix(empty, false, ",")}
    ]
  end

  # Handles of other kinds and terms that are no handle at all.
  defp not_matrices, do: [TestGraphs.load!(:identity), make_ref(), self(), :matrix, 1, 1.0, [[1.0]], "m", {}]

  defp infinite_matrix do
    # [[1.0, inf], [3.0, 4.0]]
    NIFs.add_matrices(matrix([[1.0, 0.0], [3.0, 4.0]]), NIFs.multiply_matrix_with_scalar(matrix([[0.0, 1.0e308], [0.0, 0.0]]), 10.0))
  end

  describe "create_matrix/3" do
    test "integers come back as floats, in row order" do
      m = NIFs.create_matrix(2, 2, [[1, 2.5], [3, 4]])
      assert lists(m) == [[1.0, 2.5], [3.0, 4.0]]
      assert Enum.all?(List.flatten(lists(m)), &is_float/1)
      assert NIFs.size_of_matrix(m) == {2, 2}
    end

    test "integers in the signed 64-bit range, rounded to the nearest double past 2^53" do
      cases = [
        {2 ** 53, 9_007_199_254_740_992.0},
        {2 ** 53 + 1, 9_007_199_254_740_992.0},
        {2 ** 53 + 3, 9_007_199_254_740_996.0},
        {2 ** 63 - 1, 9.223372036854775807e18},
        {-(2 ** 63), -9.223372036854775808e18},
        {-7, -7.0}
      ]

      for {int, float} <- cases do
        assert lists(NIFs.create_matrix(1, 1, [[int]])) == [[float]], "#{int}"
      end
    end

    test "refuses bad counts whatever the rows" do
      for {nrows, ncols} <- [{0, 1}, {1, 0}, {0, 0}, {-1, 1}, {1, -1}, {2.0, 1}, {1, 1.0}, {2 ** 32, 1}, {1, 2 ** 32}, {:one, 1}] do
        assert_raise ArgumentError, fn -> NIFs.create_matrix(nrows, ncols, [[1]]) end
      end
    end

    test "refuses rows that do not match the counts" do
      cases = [
        {"too few rows", 2, 2, [[1, 2]]},
        {"too many rows", 1, 2, [[1, 2], [3, 4]]},
        {"short row", 1, 2, [[1]]},
        {"long row", 1, 2, [[1, 2, 3]]},
        {"atom element", 1, 1, [[:one]]},
        {"binary element", 1, 1, [["1"]]},
        {"integer past 64 bits", 1, 1, [[2 ** 64]]},
        {"integer just past the signed range", 1, 1, [[2 ** 63]]},
        {"integer below the signed range", 1, 1, [[-(2 ** 63) - 1]]},
        {"row not a list", 1, 1, [1]},
        {"rows not a list", 1, 1, {[1]}},
        {"improper row", 1, 1, [[1 | 2]]},
        {"improper outer list", 1, 1, [[1] | [2]]},
        {"improper outer tail", 1, 1, [[1] | :x]}
      ]

      for {name, nrows, ncols, rows} <- cases do
        assert_badarg(name, fn -> NIFs.create_matrix(nrows, ncols, rows) end)
      end
    end
  end

  describe "matrix_pos/3" do
    test "reads every position counted from 1" do
      rows = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
      m = matrix(rows)

      for {row, r} <- Enum.with_index(rows, 1), {value, c} <- Enum.with_index(row, 1) do
        assert NIFs.matrix_pos(m, r, c) == value
      end
    end

    test "refuses positions outside 1..count and non-integers" do
      m = matrix([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])

      for {r, c} <- [{0, 1}, {1, 0}, {3, 1}, {1, 4}, {-1, 1}, {1.0, 1}, {1, 1.0}, {2 ** 32, 1}, {2 ** 32 + 1, 1}, {:a, 1}] do
        assert_badarg("#{inspect({r, c})}", fn -> NIFs.matrix_pos(m, r, c) end)
      end
    end

    test "refuses every position of a matrix without rows or columns", %{tmp_dir: dir} do
      for {_size, m} <- empty_matrices(dir), r <- 0..2, c <- 0..2 do
        assert_raise ArgumentError, fn -> NIFs.matrix_pos(m, r, c) end
      end
    end

    test "refuses an infinite value only" do
      m = infinite_matrix()
      assert_raise ArgumentError, fn -> NIFs.matrix_pos(m, 1, 2) end
      assert NIFs.matrix_pos(m, 1, 1) == 1.0
      assert NIFs.matrix_pos(m, 2, 2) == 4.0
    end
  end

  describe "size_of_matrix/1 and matrix_to_lists/1" do
    test "a 3 x 4 matrix" do
      rows = for r <- 0..2, do: for(c <- 0..3, do: r * 4.0 + c)
      m = matrix(rows)
      assert NIFs.size_of_matrix(m) == {3, 4}
      assert lists(m) == rows
    end

    test "matrices without rows or columns", %{tmp_dir: dir} do
      for {{nrows, _ncols} = size, m} <- empty_matrices(dir) do
        assert NIFs.size_of_matrix(m) == size
        assert lists(m) == List.duplicate([], nrows)
      end
    end

    test "an infinite value fails the conversion, not the size" do
      m = infinite_matrix()
      assert_raise ArgumentError, fn -> lists(m) end
      assert NIFs.size_of_matrix(m) == {2, 2}
    end

    test "refuse anything but a matrix handle" do
      for bad <- not_matrices(), fun <- [&NIFs.size_of_matrix/1, &NIFs.matrix_to_lists/1, &NIFs.matrix_pos(&1, 1, 1)] do
        assert_raise ArgumentError, fn -> fun.(bad) end
      end
    end
  end

  describe "append_to_matrix/2" do
    test "adds one row below and leaves the source as it was" do
      src = matrix([[1.0, 2.0]])
      m = NIFs.append_to_matrix(src, [[7, 8.5]])
      assert lists(m) == [[1.0, 2.0], [7.0, 8.5]]
      assert NIFs.size_of_matrix(m) == {2, 2}
      assert lists(src) == [[1.0, 2.0]]
      assert lists(NIFs.append_to_matrix(m, [[-1, 2 ** 53 + 1]])) == [[1.0, 2.0], [7.0, 8.5], [-1.0, 9_007_199_254_740_992.0]]
    end

    test "refuses rows that do not fit, and the source stays usable" do
      src = matrix([[1.0, 2.0]])

      cases = [
        {"bare row", [7, 8]},
        {"short row", [[7]]},
        {"long row", [[7, 8, 9]]},
        {"two rows", [[7, 8], [9, 10]]},
        {"no row", []},
        {"empty row", [[]]},
        {"not a list", 7},
        {"atom element", [[7, :x]]},
        {"integer past 64 bits", [[7, 2 ** 64]]},
        {"improper row", [[7, 8 | 9]]},
        {"improper outer tail", [[7, 8] | :x]}
      ]

      for {name, row} <- cases do
        assert_badarg(name, fn -> NIFs.append_to_matrix(src, row) end)
        assert lists(src) == [[1.0, 2.0]], name
      end

      assert lists(NIFs.append_to_matrix(src, [[3, 4]])) == [[1.0, 2.0], [3.0, 4.0]]
    end

    test "to matrices without rows or columns", %{tmp_dir: dir} do
      for {{nrows, ncols}, m} <- empty_matrices(dir) do
        row = for c <- 1..ncols//1, do: c * 1.0
        appended = NIFs.append_to_matrix(m, [row])
        assert NIFs.size_of_matrix(appended) == {nrows + 1, ncols}
        assert lists(appended) == List.duplicate([], nrows) ++ [row]
        assert NIFs.size_of_matrix(m) == {nrows, ncols}
      end
    end

    test "refuses anything but a matrix handle as the source" do
      for bad <- not_matrices() do
        assert_raise ArgumentError, fn -> NIFs.append_to_matrix(bad, [[1.0]]) end
      end
    end
  end

  @scalar_ops [
    {:add_scalar_to_matrix, &Kernel.+/2},
    {:subtract_scalar_from_matrix, &Kernel.-/2},
    {:multiply_matrix_with_scalar, &Kernel.*/2},
    {:divide_matrix_by_scalar, &Kernel.//2}
  ]

  describe "scalar arithmetic" do
    test "combines every value with the scalar, value on the left, source unchanged" do
      rows = [[5.0, -1.5, 0.1], [0.25, 8.0, -0.0]]
      src = matrix(rows)

      for {fun, op} <- @scalar_ops, scalar <- [2.0, -0.3, 1.0e-3] do
        result = apply(NIFs, fun, [src, scalar])
        expected = for row <- rows, do: for(x <- row, do: op.(x, scalar))
        assert lists(result) == expected, "#{fun} #{scalar}"
        assert lists(src) == rows
      end
    end

    test "the examples: 5.0 - 1.0 and 5.0 / 2.0" do
      assert lists(NIFs.subtract_scalar_from_matrix(matrix([[5.0]]), 1.0)) == [[4.0]]
      assert lists(NIFs.divide_matrix_by_scalar(matrix([[5.0]]), 2.0)) == [[2.5]]
      assert lists(NIFs.add_scalar_to_matrix(matrix([[1, 2]]), 2.0)) == [[3.0, 4.0]]
    end

    test "the scalar must be a float; division refuses zero" do
      m = matrix([[1.0, 2.0]])

      for {fun, _} <- @scalar_ops, bad <- [2, 0, 2 ** 64, :x, "2.0", [2.0], m] do
        assert_badarg("#{fun} #{inspect(bad)}", fn -> apply(NIFs, fun, [m, bad]) end)
      end

      for zero <- [0.0, -0.0] do
        assert_raise ArgumentError, fn -> NIFs.divide_matrix_by_scalar(m, zero) end
      end

      assert lists(m) == [[1.0, 2.0]]
    end

    test "overflow gives an infinite value" do
      m = NIFs.multiply_matrix_with_scalar(matrix([[1.0e308, 1.0]]), 10.0)
      assert_raise ArgumentError, fn -> NIFs.matrix_pos(m, 1, 1) end
      assert NIFs.matrix_pos(m, 1, 2) == 10.0
    end

    test "matrices without rows or columns keep their shape", %{tmp_dir: dir} do
      for {size, m} <- empty_matrices(dir), {fun, _} <- @scalar_ops do
        assert NIFs.size_of_matrix(apply(NIFs, fun, [m, 2.0])) == size
      end
    end

    test "refuse anything but a matrix handle" do
      for bad <- not_matrices(), {fun, _} <- @scalar_ops do
        assert_raise ArgumentError, fn -> apply(NIFs, fun, [bad, 2.0]) end
      end
    end
  end

  @elementwise_ops [add_matrices: &Kernel.+/2, subtract_matrices: &Kernel.-/2]

  describe "element-wise arithmetic" do
    test "combines values at the same place, first argument on the left, sources unchanged" do
      a_rows = [[1.0, 2.5, -3.0], [4.0, 1.0e-3, 6.0]]
      b_rows = [[0.5, -2.5, 7.0], [10.0, 3.0, -6.0]]
      a = matrix(a_rows)
      b = matrix(b_rows)

      for {fun, op} <- @elementwise_ops do
        expected = Enum.zip_with(a_rows, b_rows, fn ra, rb -> Enum.zip_with(ra, rb, op) end)
        assert lists(apply(NIFs, fun, [a, b])) == expected, "#{fun}"
        assert lists(a) == a_rows
        assert lists(b) == b_rows
      end
    end

    # Results of half a million values or more take another path through
    # memory: every value is checked, the odd last one included.
    test "large matrices, every value, for each operation" do
      {nrows, ncols} = {3, 174_763}
      a_rows = for i <- 0..(nrows - 1), do: for(j <- 0..(ncols - 1), do: rem(i * ncols + j, 1001) * 0.37 - 100.0)
      b_rows = for row <- a_rows, do: for(x <- row, do: x * -0.5 + 3.0)
      {a, b} = {matrix(a_rows), matrix(b_rows)}

      for {fun, op} <- @elementwise_ops do
        expected = Enum.zip_with(a_rows, b_rows, fn ra, rb -> Enum.zip_with(ra, rb, op) end)
        assert lists(apply(NIFs, fun, [a, b])) == expected, "#{fun}"
      end

      for {fun, op} <- @scalar_ops do
        expected = for row <- a_rows, do: for(x <- row, do: op.(x, 1.7))
        assert lists(apply(NIFs, fun, [a, 1.7])) == expected, "#{fun}"
      end
    end

    test "one matrix as both arguments" do
      m = matrix([[1, 2, 3], [4, 5, 6]])
      assert lists(NIFs.subtract_matrices(m, m)) == [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0]]
      assert lists(NIFs.add_matrices(m, m)) == [[2.0, 4.0, 6.0], [8.0, 10.0, 12.0]]
    end

    test "refuses shapes that differ in either count", %{tmp_dir: dir} do
      [{_, zero_by_three}, {_, three_by_zero}, {_, zero_by_zero}] = empty_matrices(dir)

      pairs = [
        {matrix([[1, 2, 3], [4, 5, 6]]), matrix([[1, 2], [3, 4], [5, 6]])},
        {matrix([[1, 2]]), matrix([[1, 2], [3, 4]])},
        {matrix([[1, 2]]), matrix([[1, 2, 3]])},
        {zero_by_three, zero_by_zero},
        {three_by_zero, zero_by_zero}
      ]

      for {a, b} <- pairs, {fun, _} <- @elementwise_ops, args <- [[a, b], [b, a]] do
        assert_raise ArgumentError, fn -> apply(NIFs, fun, args) end
      end
    end

    test "matrices without rows or columns keep their shape", %{tmp_dir: dir} do
      for {size, m} <- empty_matrices(dir), {fun, _} <- @elementwise_ops do
        assert NIFs.size_of_matrix(apply(NIFs, fun, [m, m])) == size
      end
    end

    test "refuse anything but matrix handles, in either place" do
      m = matrix([[1.0]])

      for bad <- not_matrices(), {fun, _} <- @elementwise_ops, args <- [[bad, m], [m, bad]] do
        assert_raise ArgumentError, fn -> apply(NIFs, fun, args) end
      end
    end
  end

  describe "concurrency" do
    test "many processes do arithmetic on one matrix and load CSV files at once", %{tmp_dir: dir} do
      rows = for r <- 0..49, do: for(c <- 0..39, do: r * 0.5 - c)
      shared = matrix(rows)

      results =
        1..64
        |> Task.async_stream(
          fn k ->
            # Each process its own file, so a loader that shared its splitting
            # position or buffers between calls would mix the files up.
            file_rows = for r <- 1..200, do: for(c <- 1..8, do: k * 1000.0 + r + c / 8)
            text = Enum.map_join(file_rows, "", fn row -> Enum.map_join(row, ";", &Float.to_string/1) <> "\n" end)
            path = Path.join(dir, "load_#{k}.csv")
            File.write!(path, "h\n" <> text)
            scalar = k * 1.0

            for _ <- 1..20 do
              sum = NIFs.add_matrices(shared, NIFs.multiply_matrix_with_scalar(shared, scalar))
              assert lists(sum) == for(row <- rows, do: for(x <- row, do: x + x * scalar))
              assert lists(NIFs.load_csv_as_matrix(path, true, ";")) == file_rows
            end

            k
          end,
          max_concurrency: 64,
          timeout: 60_000
        )
        |> Enum.map(fn {:ok, k} -> k end)

      assert results == Enum.to_list(1..64)
      assert lists(shared) == rows
    end
  end
end
