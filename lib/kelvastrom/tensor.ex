defmodule Kelvastrom.Tensor do
  @moduledoc """
  TensorFlow tensors, the values that graphs are fed with.

  The struct holds the native handle together with the tensor's type and
  shape, which are known when the tensor is made (and, for a run's outputs,
  read from the tensor TensorFlow made). Types are atoms:
  #{Kelvastrom.Tensor.Types.doc_list(&(&1.elements not in [:half, :bfloat16]))}, and
  #{Kelvastrom.Tensor.Types.doc_list(&(&1.elements in [:half, :bfloat16]))} as raw bytes (the
  table of types is `c_src/vm/dtype_table.h`); the shape is a tuple of
  dimensions, `{}` for a scalar.

      iex> {:ok, t} = Kelvastrom.Tensor.new([[1, 2, 3], [4, 5, 6]])
      iex> t
      #Kelvastrom.Tensor<float32 {2, 3}>
      iex> {Kelvastrom.Tensor.dtype(t), Kelvastrom.Tensor.shape(t)}
      {:float32, {2, 3}}

  Values go in and out three ways:

    * `new/2` from numbers, booleans or binaries in nested lists, and
      `to_list/1` back to nested lists;
    * `from_binary/3` and `to_binary/1`: the elements' bytes in native byte
      order, row-major, as TensorFlow lays them out; at memory speed, for
      batches built or split with binary operations;
    * `Kelvastrom.Image.load/2` for image files.

  Graphs run on tensors through `Kelvastrom.Session.run/4` (and
  `Kelvastrom.run/4` for a single step). A tensor is never changed once
  made, so any number of processes may use one at the same time.
  """

  alias Kelvastrom.{Args, Matrix, Runtime, NIFs}
  alias Kelvastrom.Tensor.Types

  @enforce_keys [:ref, :dtype, :shape]
  defstruct [:ref, :dtype, :shape]

  @typedoc "A tensor's element type."
  @type dtype :: unquote(Types.union(Types.names()) |> then(&{:|, [], [&1, quote(do: atom())]}))

  @typedoc "A tensor's dimensions, `{}` for a scalar."
  @type shape :: tuple()

  @type t :: %__MODULE__{ref: reference(), dtype: dtype(), shape: shape()}

  @type error :: {:error, Kelvastrom.Error.reason()}

  # The element types are the native side's table (c_src/vm/dtype_table.h),
  # a row each: bytes per element (nil: no fixed size), the values new/2
  # takes from lists (nil: none; the native side reads them by the same
  # row), and whether from_binary/3 takes the type. Everything else here
  # about types follows from it, and Kelvastrom.Ops and the serving layer
  # read it through dtypes/0 and element_bytes/1.
  @external_resource Kelvastrom.NativeDeclarations.dtype_source()
  @types Types.rows()

  @element_bytes for {type, bytes, _, _} <- @types, bytes != nil, into: %{}, do: {type, bytes}
  @list_values for {type, _, values, _} <- @types, values != nil, into: %{}, do: {type, values}
  @new_types for {type, _, values, _} <- @types, values != nil, do: type
  @sizes for {type, bytes, _, true} <- @types, into: %{}, do: {type, bytes}
  # What the matrix constructors of Kelvastrom.NIFs make.
  @from_matrix [:float32, :float64, :int32]

  @doc false
  # Every type name, as the native functions take them.
  @spec dtypes() :: [dtype()]
  def dtypes, do: for({type, _, _, _} <- @types, do: type)

  @doc false
  # Bytes per element of a fixed-size type; nil for strings and the like.
  @spec element_bytes(dtype()) :: pos_integer() | nil
  def element_bytes(dtype), do: Map.get(@element_bytes, dtype)

  @doc false
  # Whether from_binary/3 takes the type (and to_binary/1 gives its bytes).
  @spec binary_dtype?(dtype()) :: boolean()
  def binary_dtype?(dtype), do: is_map_key(@sizes, dtype)

  @doc """
  Builds a numeric tensor.

  `data` is a number (a scalar tensor), nested lists of numbers of any depth
  whose lengths agree at each level (the shape comes from the nesting), or a
  `Kelvastrom.Matrix` (its shape by default). `:bool` tensors take `true`
  and `false`, `:string` tensors binaries, in the same nesting.

  Options:

    * `:type` - #{Types.doc_list(&(&1.elements not in [:none, :half, :bfloat16]))}
      (default `:float32`; #{Types.doc_list(&(&1.elements in [:half, :bfloat16]))} through `from_binary/3`)
    * `:shape` - a tuple of dimensions for the values taken in row-major
      order; their product must be the number of values

  Integer types take integers in their range; from a matrix (`:float32`,
  `:float64` and `:int32` only), values are truncated toward zero.

      iex> {:ok, scalar} = Kelvastrom.Tensor.new(2.5, type: :float64)
      iex> scalar
      #Kelvastrom.Tensor<float64 {}>

      iex> {:ok, t} = Kelvastrom.Tensor.new([1, 2, 3, 4, 5, 6], shape: {3, 2}, type: :int32)
      iex> t
      #Kelvastrom.Tensor<int32 {3, 2}>

      iex> {:ok, t} = Kelvastrom.Tensor.new([["a", "bc"]], type: :string)
      iex> t
      #Kelvastrom.Tensor<string {1, 2}>
      iex> Kelvastrom.Tensor.to_list!(t)
      [["a", "bc"]]

      iex> {:ok, t} = Kelvastrom.Tensor.new([[true], [false]], type: :bool)
      iex> t
      #Kelvastrom.Tensor<bool {2, 1}>

      iex> Kelvastrom.Tensor.new([[1, 2], [3]])
      {:error, {:invalid_argument, :data, "nested lists whose lengths agree at each level; found [3] where a list of length 2 belongs"}}
  """
  @spec new(number() | list() | Matrix.t(), keyword()) :: {:ok, t()} | error()
  def new(data, opts \\ []) do
    with {:ok, type, shape} <- new_options(opts) do
      build(data, type, shape)
    end
  end

  @doc """
  Like `new/2`, but returns the tensor and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Tensor.new!([[0.5, 1.5]])
      #Kelvastrom.Tensor<float32 {1, 2}>
  """
  @spec new!(number() | list() | Matrix.t(), keyword()) :: t()
  def new!(data, opts \\ []), do: Args.bang!(new(data, opts))

  defp new_options(opts) do
    if Keyword.keyword?(opts) do
      {type, rest} = Keyword.pop(opts, :type, :float32)
      {shape, rest} = Keyword.pop(rest, :shape)

      cond do
        rest != [] ->
          Args.invalid(:opts, "only :type and :shape, got #{Args.short(Keyword.keys(rest))}")

        type not in @new_types ->
          Args.invalid(
            :type,
            "one of #{Enum.map_join(@new_types, ", ", &inspect/1)}, got #{Args.short(type)}"
          )

        shape != nil and not valid_shape?(shape) ->
          Args.invalid(:shape, "a tuple of non-negative integers, got #{Args.short(shape)}")

        true ->
          {:ok, type, shape}
      end
    else
      Args.invalid(:opts, "a keyword list, got #{Args.short(opts)}")
    end
  end

  defp valid_shape?(shape),
    do: is_tuple(shape) and Enum.all?(Tuple.to_list(shape), &(is_integer(&1) and &1 >= 0))

  defp build(data, :string, shape), do: build_strings(data, shape)
  defp build(%Matrix{} = matrix, type, shape), do: from_matrix(matrix, type, shape)

  defp build(list, type, shape) when is_list(list) do
    with {:ok, nested, values} <- flatten(list) do
      shape = shape || nested
      n = length(values)

      # A value the type does not take is named before a shape that does
      # not fit them.
      if count(shape) == n do
        from_list(values, type, shape)
      else
        with {:ok, _} <- from_list(values, type, {n}),
             do:
               Args.invalid(
                 :shape,
                 "dimensions whose product is #{n} (the number of values), got #{inspect(shape)}"
               )
      end
    end
  end

  defp build(x, type, nil) when is_number(x) or type not in @from_matrix, do: scalar(x, type)

  defp build(x, type, shape) when is_number(x) or type not in @from_matrix,
    do: Args.invalid(:shape, "no :shape for a scalar, got #{inspect(shape)}")

  defp build(other, _type, _shape),
    do:
      Args.invalid(
        :data,
        "a number, nested lists of numbers or a Kelvastrom.Matrix, got #{Args.short(other)}"
      )

  defp scalar(x, :int32) when not is_integer(x) or x < -0x80000000 or x > 0x7FFFFFFF,
    do:
      Args.invalid(
        :data,
        "an integer in the signed 32-bit range for an :int32 tensor, got #{inspect(x)}"
      )

  # Any number that has a float, where a list takes only those of the
  # matrix constructors' range.
  defp scalar(x, type) when type in [:float32, :float64] do
    from_list([:erlang.float(x)], type, {})
  rescue
    ArgumentError -> Args.invalid(:data, "a number within the float range, got #{Args.short(x)}")
  end

  defp scalar(x, type), do: from_list([x], type, {})

  # The flat values, converted natively as the type reads them.
  defp from_list(values, type, shape) do
    case Runtime.tensor_from_list(values, type, shape) do
      {:ok, tensor} -> {:ok, tensor}
      {:error, {:bad_value, bad}} -> Args.invalid(:data, value_expected(type, bad))
      {:error, _} = error -> error
    end
  rescue
    ArgumentError -> Args.invalid(:shape, "at most 254 dimensions and a size that fits in memory")
  end

  defp value_expected(:int32, bad), do: "integers in the signed 32-bit range, got #{Args.short(bad)}"

  defp value_expected(type, bad) do
    case @list_values[type] do
      :bool -> "true or false for a :bool tensor, got #{Args.short(bad)}"
      :float -> Args.describe_number(bad)
      {:integer, min, max} -> "integers from #{min} to #{max} for #{inspect(type)}, got #{Args.short(bad)}"
    end
  end

  # A matrix's values, converted natively (int32 truncates toward zero).
  defp from_matrix(%Matrix{rows: rows, cols: cols, ref: ref}, type, shape) when type in @from_matrix do
    shape = shape || {rows, cols}
    dims = Tuple.to_list(shape)

    cond do
      count(shape) != rows * cols ->
        Args.invalid(
          :shape,
          "dimensions whose product is #{rows * cols} (the matrix's values), got #{inspect(shape)}"
        )

      dims == [] ->
        Args.invalid(:shape, "at least one dimension for tensors built from matrices")

      true ->
        dims_matrix = NIFs.create_matrix(1, length(dims), [dims])

        constructor =
          case type do
            :float32 -> &NIFs.float32_tensor/2
            :float64 -> &NIFs.float64_tensor/2
            :int32 -> &NIFs.int32_tensor/2
          end

        try do
          {:ok, ref} = constructor.(ref, dims_matrix)
          {:ok, Runtime.tensor_struct(ref)}
        rescue
          ArgumentError ->
            Args.invalid(:data, "values that fit the #{type} type (finite, and in range for :int32)")
        end
    end
  end

  defp from_matrix(%Matrix{}, type, _shape),
    do: Args.invalid(:data, "numbers in nested lists for a #{inspect(type)} tensor, got a matrix")

  defp build_strings(binary, nil) when is_binary(binary), do: strings([binary], {})

  defp build_strings(list, shape) when is_list(list) do
    with {:ok, nested, values} <- flatten(list) do
      shape = shape || nested
      n = length(values)

      cond do
        not Enum.all?(values, &is_binary/1) ->
          bad = Enum.find(values, &(not is_binary(&1)))
          Args.invalid(:data, "binaries for a :string tensor, got #{Args.short(bad)}")

        count(shape) != n ->
          Args.invalid(
            :shape,
            "dimensions whose product is #{n} (the number of values), got #{inspect(shape)}"
          )

        true ->
          strings(values, shape)
      end
    end
  end

  defp build_strings(other, _shape),
    do: Args.invalid(:data, "binaries in nested lists for a :string tensor, got #{Args.short(other)}")

  defp strings(values, shape) do
    Runtime.tensor_from_strings(values, shape)
  rescue
    ArgumentError -> Args.invalid(:data, "strings that fit in memory")
  end

  defp count(shape), do: shape |> Tuple.to_list() |> Enum.reduce(1, &(&1 * &2))

  # Nested lists of equal lengths at each level -> {shape, flat values}.
  defp flatten(list) do
    shape = nesting(list, [])

    case flatten(list, shape, []) do
      {:ok, acc} -> {:ok, List.to_tuple(shape), acc |> Enum.reverse()}
      {:error, _} = error -> error
    end
  end

  defp nesting([first | _] = list, dims) when is_list(first),
    do: nesting(first, [safe_length(list) | dims])

  defp nesting(list, dims), do: Enum.reverse([safe_length(list) | dims])

  defp safe_length(list) do
    length(list)
  rescue
    ArgumentError -> -1
  end

  defp flatten(list, [n | inner], acc) do
    cond do
      n < 0 or not is_list(list) or safe_length(list) != n ->
        {:error,
         {:invalid_argument, :data,
          "nested lists whose lengths agree at each level; found " <> differ(list, n)}}

      inner == [] ->
        case Enum.find(list, &is_list/1) do
          nil ->
            {:ok, Enum.reverse(list, acc)}

          sub ->
            {:error,
             {:invalid_argument, :data, "numbers at the innermost level, got #{Args.short(sub)}"}}
        end

      true ->
        Args.reduce_ok(list, acc, &flatten(&1, inner, &2))
    end
  end

  defp differ(list, n), do: "#{Args.short(list)} where a list of length #{n} belongs"

  @doc """
  A scalar string tensor holding the bytes of `binary`.

      iex> {:ok, t} = Kelvastrom.Tensor.string("hello")
      iex> t
      #Kelvastrom.Tensor<string {}>
  """
  @spec string(binary()) :: {:ok, t()} | error()
  def string(binary) when is_binary(binary), do: strings([binary], {})
  def string(other), do: Args.invalid(:binary, "a binary, got #{Args.short(other)}")

  @doc """
  Like `string/1`, but returns the tensor and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Tensor.string!("")
      #Kelvastrom.Tensor<string {}>
  """
  @spec string!(binary()) :: t()
  def string!(binary), do: Args.bang!(string(binary))

  @doc """
  A tensor of `type` and `shape` whose elements are the bytes of `binary`:
  native byte order, row-major (the last dimension varies fastest), as
  TensorFlow lays them out. The byte count must be exactly the elements'.
  The bytes are copied once, at memory speed.

  Types: #{Types.doc_list(&(&1.api == :bytes))} (`:bool` is one byte, 0 or 1).

      iex> {:ok, t} = Kelvastrom.Tensor.from_binary(<<1.5::float-32-native, 2.5::float-32-native>>, :float32, {2, 1})
      iex> t
      #Kelvastrom.Tensor<float32 {2, 1}>
      iex> Kelvastrom.Tensor.to_list!(t)
      [[1.5], [2.5]]

      iex> Kelvastrom.Tensor.from_binary(<<1, 2, 3>>, :int16, {2})
      {:error, {:invalid_argument, :binary, "4 bytes (2 int16 values of shape {2}), got 3"}}
  """
  @spec from_binary(binary(), dtype(), shape()) :: {:ok, t()} | error()
  def from_binary(binary, type, shape)
      when is_binary(binary) and is_map_key(@sizes, type) and is_tuple(shape) do
    n = if valid_shape?(shape), do: count(shape), else: -1
    expected = n * Map.fetch!(@sizes, type)

    cond do
      n < 0 ->
        Args.invalid(:shape, "a tuple of non-negative integers, got #{Args.short(shape)}")

      byte_size(binary) != expected ->
        Args.invalid(
          :binary,
          "#{expected} bytes (#{n} #{type} values of shape #{inspect(shape)}), " <>
            "got #{byte_size(binary)}"
        )

      true ->
        try do
          Runtime.tensor_from_binary(binary, type, shape)
        rescue
          ArgumentError ->
            Args.invalid(:shape, "at most 254 dimensions and a size that fits in memory")
        end
    end
  end

  def from_binary(binary, type, shape) do
    cond do
      not is_binary(binary) ->
        Args.invalid(:binary, "a binary, got #{Args.short(binary)}")

      not is_map_key(@sizes, type) ->
        Args.invalid(
          :type,
          "one of #{@sizes |> Map.keys() |> Enum.sort() |> Enum.map_join(", ", &inspect/1)}, " <>
            "got #{Args.short(type)}"
        )

      true ->
        Args.invalid(:shape, "a tuple of non-negative integers, got #{Args.short(shape)}")
    end
  end

  @doc """
  Like `from_binary/3`, but returns the tensor and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Tensor.from_binary!(<<7::signed-64-native>>, :int64, {})
      #Kelvastrom.Tensor<int64 {}>
  """
  @spec from_binary!(binary(), dtype(), shape()) :: t()
  def from_binary!(binary, type, shape), do: Args.bang!(from_binary(binary, type, shape))

  @doc """
  The tensor's elements as bytes, as `from_binary/3` takes them: native
  byte order, row-major. The binary shares the tensor's memory where it can,
  so this costs no copy. String tensors have no such layout (`to_list/1`
  reads them).

      iex> t = Kelvastrom.Tensor.new!([[1, 2], [3, 4]], type: :uint8)
      iex> Kelvastrom.Tensor.to_binary(t)
      {:ok, <<1, 2, 3, 4>>}
      iex> Kelvastrom.Tensor.to_binary(Kelvastrom.Tensor.string!("a"))
      {:error, {:invalid_argument, :tensor, "a tensor of a fixed-size type, got a string tensor (to_list/1 reads those)"}}
  """
  @spec to_binary(t()) :: {:ok, binary()} | error()
  def to_binary(%__MODULE__{dtype: :string}),
    do: Args.invalid(:tensor, "a tensor of a fixed-size type, got a string tensor (to_list/1 reads those)")

  def to_binary(%__MODULE__{ref: ref, dtype: dtype}) do
    case Runtime.tensor_to_binary(ref) do
      {:error, _} = no_memory -> no_memory
      binary -> {:ok, binary}
    end
  rescue
    ArgumentError -> Args.invalid(:tensor, "a tensor of a fixed-size type, got a #{dtype} tensor")
  end

  def to_binary(other), do: Args.invalid(:tensor, "a Kelvastrom.Tensor, got #{Args.short(other)}")

  @doc """
  Like `to_binary/1`, but returns the binary and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Tensor.new!([1, -1], type: :int8) |> Kelvastrom.Tensor.to_binary!()
      <<1, 255>>
  """
  @spec to_binary!(t()) :: binary()
  def to_binary!(tensor), do: Args.bang!(to_binary(tensor))

  @doc """
  The tensor's values nested by its shape: a scalar's value itself, a
  vector's list, a list of rows for a matrix, and so on for any rank.
  Integers come back as integers, floats as floats (`:float32` widened
  exactly), NaN and the infinities as `:nan`, `:infinity` and
  `:neg_infinity`, booleans as `true`/`false`, strings as binaries.

      iex> Kelvastrom.Tensor.new!([[[1, 2]], [[3, 4]]], type: :int64) |> Kelvastrom.Tensor.to_list()
      {:ok, [[[1, 2]], [[3, 4]]]}
      iex> Kelvastrom.Tensor.new!(0.5) |> Kelvastrom.Tensor.to_list()
      {:ok, 0.5}
  """
  @spec to_list(t()) :: {:ok, term()} | error()
  def to_list(%__MODULE__{ref: ref, shape: shape}) do
    case Runtime.tensor_to_list(ref, :exact) do
      {:ok, list} ->
        {:ok, list}

      {:error, {:unsupported_type, dtype}} ->
        Args.invalid(:tensor, "a tensor of numbers, booleans or strings, got a #{dtype} tensor")
    end
  rescue
    ArgumentError ->
      Args.invalid(:tensor, "a tensor whose lists fit in memory, got shape #{inspect(shape)}")
  end

  def to_list(other), do: Args.invalid(:tensor, "a Kelvastrom.Tensor, got #{Args.short(other)}")

  @doc """
  Like `to_list/1`, but returns the values and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Tensor.new!([true, false], type: :bool) |> Kelvastrom.Tensor.to_list!()
      [true, false]
  """
  @spec to_list!(t()) :: term()
  def to_list!(tensor), do: Args.bang!(to_list(tensor))

  @doc """
  The tensor's element type.

      iex> Kelvastrom.Tensor.dtype(Kelvastrom.Tensor.new!(7, type: :int32))
      :int32
  """
  @spec dtype(t()) :: dtype()
  def dtype(%__MODULE__{dtype: dtype}), do: dtype

  @doc """
  The tensor's shape, a tuple of dimensions (`{}` for a scalar).

      iex> Kelvastrom.Tensor.shape(Kelvastrom.Tensor.new!([[[1], [2]]]))
      {1, 2, 1}
  """
  @spec shape(t()) :: shape()
  def shape(%__MODULE__{shape: shape}), do: shape

  @doc """
  A new matrix holding a two-dimensional `:float32`, `:float64` or `:int32`
  tensor's values.

      iex> t = Kelvastrom.Tensor.new!([[1, 2], [3, 4]], type: :int32)
      iex> {:ok, m} = Kelvastrom.Tensor.to_matrix(t)
      iex> Kelvastrom.Matrix.to_lists!(m)
      [[1.0, 2.0], [3.0, 4.0]]
      iex> Kelvastrom.Tensor.to_matrix(Kelvastrom.Tensor.new!([1, 2]))
      {:error, {:invalid_argument, :tensor, "a two-dimensional float32, float64 or int32 tensor, got float32 {2}"}}
  """
  @spec to_matrix(t()) :: {:ok, Matrix.t()} | error()
  def to_matrix(%__MODULE__{ref: ref, dtype: dtype, shape: shape}) do
    if dtype in @from_matrix and tuple_size(shape) == 2 do
      try do
        {:ok, Matrix.wrap(NIFs.tensor_to_matrix(ref))}
      rescue
        ArgumentError -> Args.invalid(:tensor, "a tensor with at most 2^32 - 1 values")
      end
    else
      Args.invalid(
        :tensor,
        "a two-dimensional float32, float64 or int32 tensor, got #{dtype} #{inspect(shape)}"
      )
    end
  end

  @doc """
  Like `to_matrix/1`, but returns the matrix and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Tensor.new!([[1.5, 2.5]]) |> Kelvastrom.Tensor.to_matrix!()
      #Kelvastrom.Matrix<1x2 float64>
  """
  @spec to_matrix!(t()) :: Matrix.t()
  def to_matrix!(tensor), do: Args.bang!(to_matrix(tensor))

  defimpl Inspect do
    def inspect(%{dtype: dtype, shape: shape}, _opts),
      do: "#Kelvastrom.Tensor<#{dtype} #{Kernel.inspect(shape)}>"
  end
end
