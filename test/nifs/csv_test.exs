defmodule Kelvastrom.NIFs.CsvTest do
  use ExUnit.Case, async: true

  import Kelvastrom.TestHelpers, only: [assert_badarg: 2]

  alias Kelvastrom.NIFs

  @moduletag :tmp_dir

  # fgets reads at most this many characters into its 500000-byte buffer.
  @piece 499_999

  defp write!(dir, name, contents) do
    path = Path.join(dir, name)
    File.write!(path, contents)
    path
  end

  defp load(path, header, delimiter) do
    m = NIFs.load_csv_as_matrix(path, header, delimiter)
    {NIFs.size_of_matrix(m), NIFs.matrix_to_lists(m)}
  end


  # {name, file contents, header atom, delimiter, {size, rows}}
  @cases [
    {"two lines", "1,2,3\n4,5,6\n", false, ",", {{2, 3}, [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]}},
    {"header skipped", "a,b,c\n1,2,3\n4,5,6\n", true, ",", {{2, 3}, [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]}},
    {"header false", "a,b,c\n1,2,3\n4,5,6\n", false, ",", {{3, 3}, [[0.0, 0.0, 0.0], [1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]}},
    {"header nil", "a,b,c\n1,2,3\n", nil, ",", {{2, 3}, [[0.0, 0.0, 0.0], [1.0, 2.0, 3.0]]}},
    {"header True", "a,b,c\n1,2,3\n", :True, ",", {{2, 3}, [[0.0, 0.0, 0.0], [1.0, 2.0, 3.0]]}},
    {"header TRUE", "a,b,c\n1,2,3\n", :TRUE, ",", {{2, 3}, [[0.0, 0.0, 0.0], [1.0, 2.0, 3.0]]}},
    {"header true with a NUL after it", "a,b,c\n1,2,3\n", :"true\0", ",", {{2, 3}, [[0.0, 0.0, 0.0], [1.0, 2.0, 3.0]]}},
    {"header trueish", "a,b,c\n1,2,3\n", :truex, ",", {{2, 3}, [[0.0, 0.0, 0.0], [1.0, 2.0, 3.0]]}},
    {"header line only", "a,b,c\n", true, ",", {{0, 3}, []}},
    {"header wider than the data is skipped", "a,b,c,d\n1,2\n", true, ",", {{1, 2}, [[1.0, 2.0]]}},
    {"empty file", "", false, ",", {{0, 0}, []}},
    {"empty file with a header expected", "", true, ",", {{0, 0}, []}},
    {"empty fields vanish", "1,,3\n", false, ",", {{1, 2}, [[1.0, 3.0]]}},
    {"delimiter before the line end", "1,2,\n", false, ",", {{1, 3}, [[1.0, 2.0, 0.0]]}},
    {"delimiters at the start", ",,1,2\n", false, ",", {{1, 2}, [[1.0, 2.0]]}},
    {"blank last line", "5\n\n", false, ",", {{2, 1}, [[5.0], [0.0]]}},
    {"shorter lines are filled with zeros", "1\n\n2,3\n", false, ",", {{3, 2}, [[1.0, 0.0], [0.0, 0.0], [2.0, 3.0]]}},
    {"comma and blank", "1, 2,3\n", false, ", ", {{1, 3}, [[1.0, 2.0, 3.0]]}},
    {"multi-byte delimiter", "1§2§3\n", false, "§", {{1, 3}, [[1.0, 2.0, 3.0]]}},
    {"multi-byte delimiter as a set of bytes", <<"1", 0xC2, "2", 0xA7, "3\n">>, false, "§", {{1, 3}, [[1.0, 2.0, 3.0]]}},
    {"empty delimiter", "7,8\n9\n", false, "", {{2, 1}, [[7.0], [9.0]]}},
    {"CRLF line ends", "1,2\r\n3,4\r\n", false, ",", {{2, 2}, [[1.0, 2.0], [3.0, 4.0]]}},
    {"last line without a line end", "1,2\n3,4", false, ",", {{2, 2}, [[1.0, 2.0], [3.0, 4.0]]}},
    {"line feed as a delimiter: blank first line is the header", "\n1,2\n", true, ",\n", {{1, 2}, [[1.0, 2.0]]}},
    {"line feed as a delimiter: blank line takes a row", "1,2\n\n3,4\n", false, ",\n", {{3, 2}, [[1.0, 2.0], [0.0, 0.0], [3.0, 4.0]]}},
    {"line feed as a delimiter: blank lines only", "\n\n\n", false, "\n", {{3, 0}, [[], [], []]}},
    {"values as strtod reads them", " 7,1e3,0x10,abc,+5,.5,-.5,1e,1.5e2x,0X1p3,\t-2.5e-3\n", false, ",",
     {{1, 11}, [[7.0, 1000.0, 16.0, 0.0, 5.0, 0.5, -0.5, 1.0, 150.0, 8.0, -0.0025]]}},
    {"correct rounding", "9007199254740993,0.1000000000000000055511151231257827021181583404541015625,2.2250738585072011e-308,1e-400,4.9e-324\n",
     false, ",", {{1, 5}, [[9_007_199_254_740_992.0, 0.1, 2.2250738585072011e-308, 0.0, 4.9e-324]]}},
    {"delimiter bytes inside numbers split them", "1e5,2.5, 1e5, 0x1p3\n", false, "ep,", {{1, 7}, [[1.0, 5.0, 2.5, 1.0, 5.0, 1.0, 3.0]]}}
  ]

  describe "load_csv_as_matrix/3 contents" do
    for {name, contents, header, delimiter, expected} <- @cases do
      test name, %{tmp_dir: dir} do
        path = write!(dir, "data.csv", unquote(contents))
        assert load(path, unquote(header), unquote(delimiter)) == unquote(Macro.escape(expected))
      end
    end

    test "infinities and NaNs are stored", %{tmp_dir: dir} do
      path = write!(dir, "inf.csv", "1,-inf\ninf,nan\nINFINITY,2\n")
      m = NIFs.load_csv_as_matrix(path, false, ",")
      assert NIFs.size_of_matrix(m) == {3, 2}
      assert NIFs.matrix_pos(m, 1, 1) == 1.0
      assert NIFs.matrix_pos(m, 3, 2) == 2.0

      for {r, c} <- [{1, 2}, {2, 1}, {2, 2}, {3, 1}] do
        assert_badarg("#{r},#{c}", fn -> NIFs.matrix_pos(m, r, c) end)
      end
    end

    test "a line of more than #{@piece} characters is read in pieces, each its own row", %{tmp_dir: dir} do
      # The first piece ends inside "1234", which is read as two fields.
      long = String.duplicate(" ", @piece - 2) <> "1234\n"
      path = write!(dir, "long.csv", long <> "9\n")
      assert load(path, false, ",") == {{3, 1}, [[12.0], [34.0], [9.0]]}
      # Only the first piece is the header.
      assert load(path, true, ",") == {{2, 1}, [[34.0], [9.0]]}
    end

    test "a line of exactly #{@piece} characters is one line, one more makes two", %{tmp_dir: dir} do
      fits = write!(dir, "fits.csv", String.duplicate("0", @piece - 2) <> "7\n")
      assert load(fits, false, ",") == {{1, 1}, [[7.0]]}
      # The line end alone is the second piece, a field of its own.
      over = write!(dir, "over.csv", String.duplicate("0", @piece - 1) <> "7\n")
      assert load(over, false, ",") == {{2, 1}, [[7.0], [0.0]]}
    end

    test "paths with any extension or none", %{tmp_dir: dir} do
      for name <- ["data", "data.txt", "data.csv.gz", ".hidden", "dir.d/data"] do
        File.mkdir_p!(Path.join(dir, "dir.d"))
        path = write!(dir, name, "1,2\n")
        assert load(path, false, ",") == {{1, 2}, [[1.0, 2.0]]}, name
      end
    end

    # Cut at the NUL, the path would name another file; the delimiter set
    # would lose its bytes after the NUL.
    test "refuses a path or delimiters holding a NUL byte", %{tmp_dir: dir} do
      path = write!(dir, "data.csv", "1;2,3\n")

      for {bad_path, delimiters} <- [{path <> <<0>> <> "ignored", ","}, {path, <<",", 0, ";">>}, {path, <<0>>}] do
        assert_raise ArgumentError, fn -> NIFs.load_csv_as_matrix(bad_path, false, delimiters) end
      end
    end

    test "two loads give two matrices", %{tmp_dir: dir} do
      path = write!(dir, "data.csv", "1,2\n")
      a = NIFs.load_csv_as_matrix(path, false, ",")
      b = NIFs.load_csv_as_matrix(path, false, ",")
      assert a != b
      assert NIFs.matrix_to_lists(a) == NIFs.matrix_to_lists(b)
    end
  end

  describe "load_csv_as_matrix/3 refusals" do
    test "ragged files: a line with more fields than the last one", %{tmp_dir: dir} do
      cases = [
        {"wider middle line", "1,2\n3,4,5\n6,7\n"},
        {"shorter last line", "1,2,3\n4,5\n"},
        {"blank last line after wider lines", "1,2\n\n"},
        {"long line cut into uneven pieces", String.duplicate("1,", 300_000) <> "\n"}
      ]

      for {name, contents} <- cases do
        path = write!(dir, "ragged.csv", contents)
        assert_badarg(name, fn -> NIFs.load_csv_as_matrix(path, false, ",") end)
      end
    end

    test "files that cannot be opened or read", %{tmp_dir: dir} do
      folder = Path.join(dir, "folder.csv")
      File.mkdir_p!(folder)

      for path <- [Path.join(dir, "absent.csv"), folder, ""] do
        assert_badarg(path, fn -> NIFs.load_csv_as_matrix(path, false, ",") end)
      end
    end

    test "arguments of the wrong kind", %{tmp_dir: dir} do
      path = write!(dir, "data.csv", "1,2\n")

      cases = [
        {"charlist path", [String.to_charlist(path), false, ","]},
        {"atom path", [String.to_atom(path), false, ","]},
        {"bitstring path", [<<1::3>>, false, ","]},
        {"binary header", [path, "true", ","]},
        {"boolean-like integer header", [path, 1, ","]},
        {"header without a Latin-1 name", [path, :"вер", ","]},
        {"charlist delimiter", [path, false, ~c","]},
        {"integer delimiter", [path, false, ?,]}
      ]

      for {name, args} <- cases do
        assert_badarg(name, fn -> apply(NIFs, :load_csv_as_matrix, args) end)
      end
    end
  end
end
