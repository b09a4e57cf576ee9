defmodule Kelvastrom.Matrix do
  @moduledoc """
  Matrices of double-precision values held in native memory.

  A matrix is immutable: every operation returns a new matrix and leaves its
  arguments as they were, so one matrix can be shared between processes and
  read by many at once. The struct holds the native handle and the shape;
  its values stay in native memory until `to_lists/1` or `at/3` reads them.

      iex> {:ok, m} = Kelvastrom.Matrix.new([[1, 2.5], [3, 4]])
      iex> m
      #Kelvastrom.Matrix<2x2 float64>
      iex> Kelvastrom.Matrix.to_lists!(m)
      [[1.0, 2.5], [3.0, 4.0]]

  Indices count from 0, as in `Enum.at/2`.
  """

  alias Kelvastrom.{Args, NIFs}

  @enforce_keys [:ref, :rows, :cols]
  defstruct [:ref, :rows, :cols]

  @typedoc "A native matrix: `rows` x `cols` float64 values in row-major order."
  @type t :: %__MODULE__{ref: reference(), rows: non_neg_integer(), cols: non_neg_integer()}

  @type error :: {:error, Kelvastrom.Error.reason()}

  @doc false
  @spec wrap(reference()) :: t()
  def wrap(ref) do
    {rows, cols} = NIFs.size_of_matrix(ref)
    %__MODULE__{ref: ref, rows: rows, cols: cols}
  end

  @doc """
  Builds a matrix from a list of rows, each a list of numbers of one length.

  Integers become floats. The row and column counts come from the lists.

      iex> {:ok, m} = Kelvastrom.Matrix.new([[1, 2, 3], [4, 5, 6]])
      iex> Kelvastrom.Matrix.shape(m)
      {2, 3}

      iex> Kelvastrom.Matrix.new([[1, 2], [3]])
      {:error, {:invalid_argument, :rows, "rows of one length: row 1 has length 1, row 0 has length 2"}}
  """
  @spec new([[number()]]) :: {:ok, t()} | error()
  def new(rows) do
    try do
      [first | _] = rows
      {:ok, wrap(NIFs.create_matrix(length(rows), length(first), rows))}
    rescue
      _ in [ArgumentError, MatchError] -> diagnose_rows(rows)
    end
  end

  @doc """
  Like `new/1`, but returns the matrix and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Matrix.new!([[1.5]])
      #Kelvastrom.Matrix<1x1 float64>
  """
  @spec new!([[number()]]) :: t()
  def new!(rows), do: Args.bang!(new(rows))

  defp diagnose_rows(rows) do
    expected = "a non-empty list of rows, each a non-empty list of numbers"

    cond do
      not is_list(rows) or rows == [] ->
        Args.invalid(:rows, "#{expected}, got #{Args.short(rows)}")

      not proper_list?(rows) ->
        Args.invalid(:rows, "#{expected}, got an improper list")

      true ->
        width = if is_list(hd(rows)), do: safe_length(hd(rows)), else: nil

        rows
        |> Enum.with_index()
        |> Enum.find_value(fn {row, i} -> row_problem(row, i, width) end)
        |> case do
          nil -> Args.invalid(:rows, "#{expected}, got #{Args.short(rows)}")
          detail -> Args.invalid(:rows, detail)
        end
    end
  end

  defp row_problem(row, i, width) do
    cond do
      not is_list(row) or not proper_list?(row) ->
        "each row a list of numbers: row #{i} is #{Args.short(row)}"

      row == [] ->
        "non-empty rows: row #{i} is empty"

      length(row) != width ->
        "rows of one length: row #{i} has length #{length(row)}, row 0 has length #{width}"

      true ->
        row
        |> Enum.with_index()
        |> Enum.find_value(fn {x, j} ->
          unless Args.matrix_number?(x),
            do: "at row #{i}, column #{j}: " <> Args.describe_number(x)
        end)
    end
  end

  defp proper_list?(list) when is_list(list), do: safe_length(list) != nil
  defp proper_list?(_), do: false

  defp safe_length(list) do
    length(list)
  rescue
    ArgumentError -> nil
  end

  @doc """
  Loads a delimited text file of numbers: one row per line, one column per
  field.

  Options:

    * `:header` - `true` when the first line is a header to skip (default `false`)
    * `:delimiter` - the separator characters, each one on its own
      (default `","`); runs of separators count as one

  A field that does not start with a number reads as `0.0`. Every line must
  have the same number of fields as the last line.

      iex> {:ok, m} = Kelvastrom.Matrix.load_csv("examples/iris.csv", header: true)
      iex> Kelvastrom.Matrix.shape(m)
      {38, 4}
  """
  @spec load_csv(Path.t(), keyword()) :: {:ok, t()} | error()
  def load_csv(path, opts \\ []) do
    with {:ok, path} <- Args.file_path(path, :path, :any),
         {:ok, header, delimiter} <- csv_options(opts) do
      try do
        {:ok, wrap(NIFs.load_csv_as_matrix(path, header, delimiter))}
      rescue
        ArgumentError ->
          with :ok <- Args.unreadable(path), do: {:error, {:invalid_csv, path}}
      end
    end
  end

  @doc """
  Like `load_csv/2`, but returns the matrix and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Matrix.load_csv!("examples/iris.csv", header: true, delimiter: ",")
      #Kelvastrom.Matrix<38x4 float64>
  """
  @spec load_csv!(Path.t(), keyword()) :: t()
  def load_csv!(path, opts \\ []), do: Args.bang!(load_csv(path, opts))

  defp csv_options(opts) do
    if Keyword.keyword?(opts) do
      {header, rest} = Keyword.pop(opts, :header, false)
      {delimiter, rest} = Keyword.pop(rest, :delimiter, ",")

      cond do
        rest != [] ->
          Args.invalid(
            :opts,
            "only :header and :delimiter, got #{Args.short(Keyword.keys(rest))}"
          )

        not is_boolean(header) ->
          Args.invalid(:header, "true or false, got #{Args.short(header)}")

        not is_binary(delimiter) or String.contains?(delimiter, <<0>>) ->
          Args.invalid(
            :delimiter,
            "a string of separator characters, got #{Args.short(delimiter)}"
          )

        true ->
          {:ok, header, delimiter}
      end
    else
      Args.invalid(:opts, "a keyword list, got #{Args.short(opts)}")
    end
  end

  @doc """
  The matrix's shape, `{rows, columns}`.

      iex> Kelvastrom.Matrix.shape(Kelvastrom.Matrix.new!([[1, 2, 3]]))
      {1, 3}
  """
  @spec shape(t()) :: {non_neg_integer(), non_neg_integer()}
  def shape(%__MODULE__{rows: rows, cols: cols}), do: {rows, cols}

  @doc """
  The values as a list of rows, each a list of floats.

  A matrix that holds NaN or an infinity (arithmetic can make them) gives
  `{:error, :non_finite_value}`: Elixir floats have no such values.

      iex> Kelvastrom.Matrix.to_lists(Kelvastrom.Matrix.new!([[1, 2], [3, 4]]))
      {:ok, [[1.0, 2.0], [3.0, 4.0]]}
  """
  @spec to_lists(t()) :: {:ok, [[float()]]} | error()
  def to_lists(%__MODULE__{ref: ref}) do
    {:ok, NIFs.matrix_to_lists(ref)}
  rescue
    ArgumentError -> {:error, :non_finite_value}
  end

  @doc """
  Like `to_lists/1`, but returns the lists and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Matrix.to_lists!(Kelvastrom.Matrix.new!([[7]]))
      [[7.0]]
  """
  @spec to_lists!(t()) :: [[float()]]
  def to_lists!(matrix), do: Args.bang!(to_lists(matrix))

  @doc """
  The value at `row` and `column`, both counted from 0.

      iex> m = Kelvastrom.Matrix.new!([[1, 2], [3, 4]])
      iex> Kelvastrom.Matrix.at(m, 1, 0)
      {:ok, 3.0}
      iex> Kelvastrom.Matrix.at(m, 2, 0)
      {:error, {:out_of_range, {2, 0}, {2, 2}}}
  """
  @spec at(t(), non_neg_integer(), non_neg_integer()) :: {:ok, float()} | error()
  def at(%__MODULE__{ref: ref, rows: rows, cols: cols}, row, column) do
    cond do
      not is_integer(row) ->
        Args.invalid(:row, "an integer index counted from 0, got #{Args.short(row)}")

      not is_integer(column) ->
        Args.invalid(:column, "an integer index counted from 0, got #{Args.short(column)}")

      row < 0 or row >= rows or column < 0 or column >= cols ->
        {:error, {:out_of_range, {row, column}, {rows, cols}}}

      true ->
        try do
          {:ok, NIFs.matrix_pos(ref, row + 1, column + 1)}
        rescue
          ArgumentError -> {:error, :non_finite_value}
        end
    end
  end

  @doc """
  Like `at/3`, but returns the value and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Matrix.at!(Kelvastrom.Matrix.new!([[1, 2], [3, 4]]), 0, 1)
      2.0
  """
  @spec at!(t(), non_neg_integer(), non_neg_integer()) :: float()
  def at!(matrix, row, column), do: Args.bang!(at(matrix, row, column))

  @doc """
  A new matrix with `row`, a list of numbers as long as a row, added below.

      iex> m = Kelvastrom.Matrix.new!([[1, 2]])
      iex> {:ok, m2} = Kelvastrom.Matrix.append_row(m, [7, 8.5])
      iex> Kelvastrom.Matrix.to_lists!(m2)
      [[1.0, 2.0], [7.0, 8.5]]
      iex> Kelvastrom.Matrix.append_row(m, [7])
      {:error, {:invalid_argument, :row, "a list of 2 numbers, got [7]"}}
  """
  @spec append_row(t(), [number()]) :: {:ok, t()} | error()
  def append_row(%__MODULE__{ref: ref, cols: cols}, row) do
    if is_list(row) and safe_length(row) == cols and Enum.all?(row, &Args.matrix_number?/1) do
      try do
        {:ok, wrap(NIFs.append_to_matrix(ref, [row]))}
      rescue
        # The only failure left for a well-formed row is a matrix too large
        # to grow.
        ArgumentError -> Args.invalid(:matrix, "a matrix that has room for one more row")
      end
    else
      Args.invalid(:row, "a list of #{cols} numbers, got #{Args.short(row)}")
    end
  end

  @doc """
  Like `append_row/2`, but returns the matrix and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Matrix.new!([[1, 2]]) |> Kelvastrom.Matrix.append_row!([3, 4])
      #Kelvastrom.Matrix<2x2 float64>
  """
  @spec append_row!(t(), [number()]) :: t()
  def append_row!(matrix, row), do: Args.bang!(append_row(matrix, row))

  @doc """
  Adds a number to every value, or adds another matrix of the same shape
  value by value.

      iex> m = Kelvastrom.Matrix.new!([[1, 2], [3, 4]])
      iex> Kelvastrom.Matrix.add(m, 10) |> elem(1) |> Kelvastrom.Matrix.to_lists!()
      [[11.0, 12.0], [13.0, 14.0]]
      iex> Kelvastrom.Matrix.add(m, m) |> elem(1) |> Kelvastrom.Matrix.to_lists!()
      [[2.0, 4.0], [6.0, 8.0]]
      iex> Kelvastrom.Matrix.add(m, Kelvastrom.Matrix.new!([[1, 2]]))
      {:error, {:shape_mismatch, {2, 2}, {1, 2}}}
  """
  @spec add(t(), t() | number()) :: {:ok, t()} | error()
  def add(matrix, other),
    do: combine(matrix, other, &NIFs.add_scalar_to_matrix/2, &NIFs.add_matrices/2)

  @doc """
  Like `add/2`, but returns the matrix and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Matrix.new!([[1]]) |> Kelvastrom.Matrix.add!(0.5) |> Kelvastrom.Matrix.to_lists!()
      [[1.5]]
  """
  @spec add!(t(), t() | number()) :: t()
  def add!(matrix, other), do: Args.bang!(add(matrix, other))

  @doc """
  Subtracts a number from every value, or subtracts another matrix of the
  same shape value by value (`matrix - other`).

      iex> m = Kelvastrom.Matrix.new!([[5, 6]])
      iex> Kelvastrom.Matrix.subtract(m, 1) |> elem(1) |> Kelvastrom.Matrix.to_lists!()
      [[4.0, 5.0]]
      iex> Kelvastrom.Matrix.subtract(m, Kelvastrom.Matrix.new!([[1, 1]])) |> elem(1) |> Kelvastrom.Matrix.to_lists!()
      [[4.0, 5.0]]
  """
  @spec subtract(t(), t() | number()) :: {:ok, t()} | error()
  def subtract(matrix, other),
    do: combine(matrix, other, &NIFs.subtract_scalar_from_matrix/2, &NIFs.subtract_matrices/2)

  @doc """
  Like `subtract/2`, but returns the matrix and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Matrix.new!([[1]]) |> Kelvastrom.Matrix.subtract!(3) |> Kelvastrom.Matrix.to_lists!()
      [[-2.0]]
  """
  @spec subtract!(t(), t() | number()) :: t()
  def subtract!(matrix, other), do: Args.bang!(subtract(matrix, other))

  @doc """
  Multiplies every value by a number.

      iex> m = Kelvastrom.Matrix.new!([[1, 2]])
      iex> Kelvastrom.Matrix.multiply(m, 3) |> elem(1) |> Kelvastrom.Matrix.to_lists!()
      [[3.0, 6.0]]
      iex> Kelvastrom.Matrix.multiply(m, m)
      {:error, {:invalid_argument, :scalar, "a number, got #Kelvastrom.Matrix<1x2 float64>"}}
  """
  @spec multiply(t(), number()) :: {:ok, t()} | error()
  def multiply(matrix, scalar),
    do: combine(matrix, scalar, &NIFs.multiply_matrix_with_scalar/2, nil)

  @doc """
  Like `multiply/2`, but returns the matrix and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Matrix.new!([[1.5]]) |> Kelvastrom.Matrix.multiply!(2) |> Kelvastrom.Matrix.to_lists!()
      [[3.0]]
  """
  @spec multiply!(t(), number()) :: t()
  def multiply!(matrix, scalar), do: Args.bang!(multiply(matrix, scalar))

  @doc """
  Divides every value by a number other than zero.

      iex> m = Kelvastrom.Matrix.new!([[5]])
      iex> Kelvastrom.Matrix.divide(m, 2) |> elem(1) |> Kelvastrom.Matrix.to_lists!()
      [[2.5]]
      iex> Kelvastrom.Matrix.divide(m, 0)
      {:error, {:invalid_argument, :scalar, "a number other than zero, got 0"}}
  """
  @spec divide(t(), number()) :: {:ok, t()} | error()
  def divide(matrix, scalar) do
    if is_number(scalar) and scalar == 0 do
      Args.invalid(:scalar, "a number other than zero, got #{inspect(scalar)}")
    else
      combine(matrix, scalar, &NIFs.divide_matrix_by_scalar/2, nil)
    end
  end

  @doc """
  Like `divide/2`, but returns the matrix and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Matrix.new!([[1]]) |> Kelvastrom.Matrix.divide!(4) |> Kelvastrom.Matrix.to_lists!()
      [[0.25]]
  """
  @spec divide!(t(), number()) :: t()
  def divide!(matrix, scalar), do: Args.bang!(divide(matrix, scalar))

  defp combine(%__MODULE__{ref: ref}, scalar, scalar_fun, _) when is_number(scalar) do
    {:ok, wrap(scalar_fun.(ref, :erlang.float(scalar)))}
  rescue
    ArgumentError ->
      Args.invalid(:scalar, "a number within the float range, got #{Args.short(scalar)}")
  end

  defp combine(%__MODULE__{} = a, %__MODULE__{} = b, _, matrix_fun) when matrix_fun != nil do
    if shape(a) == shape(b),
      do: {:ok, wrap(matrix_fun.(a.ref, b.ref))},
      else: {:error, {:shape_mismatch, shape(a), shape(b)}}
  end

  defp combine(%__MODULE__{}, other, _, nil),
    do: Args.invalid(:scalar, "a number, got #{Args.short(other)}")

  defp combine(%__MODULE__{}, other, _, _),
    do: Args.invalid(:other, "a number or a Kelvastrom.Matrix, got #{Args.short(other)}")

  defimpl Inspect do
    def inspect(%{rows: rows, cols: cols}, _opts),
      do: "#Kelvastrom.Matrix<#{rows}x#{cols} float64>"
  end
end
