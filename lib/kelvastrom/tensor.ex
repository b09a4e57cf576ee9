defmodule Kelvastrom.Tensor do
  @moduledoc """
  TensorFlow tensors, the values that graphs are fed with.

  The struct holds the native handle together with the tensor's type and
  shape, which are known when the tensor is made. Types are atoms:
  `:float32`, `:float64`, `:int32`, `:uint8` (images) and `:string`; the
  shape is a tuple of dimensions, `{}` for a scalar.

      iex> {:ok, t} = Kelvastrom.Tensor.new([[1, 2, 3], [4, 5, 6]])
      iex> t
      #Kelvastrom.Tensor<float32 {2, 3}>
      iex> {Kelvastrom.Tensor.dtype(t), Kelvastrom.Tensor.shape(t)}
      {:float32, {2, 3}}

  Images become tensors through `Kelvastrom.Image.load/1`; graphs run on
  tensors through `Kelvastrom.run/4`.
  """

  alias Kelvastrom.{Args, Matrix, NIFs}

  @enforce_keys [:ref, :dtype, :shape]
  defstruct [:ref, :dtype, :shape]

  @typedoc "A tensor's element type."
  @type dtype :: :float32 | :float64 | :int32 | :uint8 | :string | atom()

  @typedoc "A tensor's dimensions, `{}` for a scalar."
  @type shape :: tuple()

  @type t :: %__MODULE__{ref: reference(), dtype: dtype(), shape: shape()}

  @type error :: {:error, Kelvastrom.Error.reason()}

  # The native type atoms and the names used here.
  @dtypes %{
    tf_float: :float32,
    tf_double: :float64,
    tf_int32: :int32,
    tf_uint8: :uint8,
    tf_string: :string,
    tf_int64: :int64,
    tf_int16: :int16,
    tf_int8: :int8,
    tf_bool: :bool,
    tf_half: :float16,
    tf_bfloat16: :bfloat16,
    tf_uint16: :uint16,
    tf_complex64: :complex64,
    tf_complex128: :complex128
  }

  @numeric [:float32, :float64, :int32]
  @int32_min -0x80000000
  @int32_max 0x7FFFFFFF

  @doc false
  @spec dtype_name(atom()) :: dtype()
  def dtype_name(native), do: Map.get(@dtypes, native, native)

  @doc """
  Builds a numeric tensor.

  `data` is a number (a scalar tensor), nested lists of numbers of any depth
  whose lengths agree at each level (the shape comes from the nesting), or a
  `Kelvastrom.Matrix` (its shape by default).

  Options:

    * `:type` - `:float32` (default), `:float64` or `:int32`
    * `:shape` - a tuple of dimensions for the values taken in row-major
      order; their product must be the number of values

  `:int32` tensors take integers in the signed 32-bit range; from a matrix,
  values are truncated toward zero.

      iex> {:ok, scalar} = Kelvastrom.Tensor.new(2.5, type: :float64)
      iex> scalar
      #Kelvastrom.Tensor<float64 {}>

      iex> {:ok, t} = Kelvastrom.Tensor.new([1, 2, 3, 4, 5, 6], shape: {3, 2}, type: :int32)
      iex> t
      #Kelvastrom.Tensor<int32 {3, 2}>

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

        type not in @numeric ->
          Args.invalid(:type, ":float32, :float64 or :int32, got #{Args.short(type)}")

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

  defp build(x, type, nil) when is_number(x), do: scalar(x, type)

  defp build(x, _type, shape) when is_number(x),
    do: Args.invalid(:shape, "no :shape for a scalar, got #{inspect(shape)}")

  defp build(%Matrix{rows: rows, cols: cols, ref: ref}, type, shape) do
    shape = shape || {rows, cols}

    if count(shape) == rows * cols do
      shaped(ref, type, shape)
    else
      Args.invalid(
        :shape,
        "dimensions whose product is #{rows * cols} (the matrix's values), got #{inspect(shape)}"
      )
    end
  end

  defp build(list, type, shape) when is_list(list) do
    with {:ok, nested, values} <- flatten(list),
         :ok <- check_values(values, type) do
      shape = shape || nested
      n = length(values)

      cond do
        count(shape) != n ->
          Args.invalid(
            :shape,
            "dimensions whose product is #{n} (the number of values), got #{inspect(shape)}"
          )

        n == 0 ->
          alloc(shape, type)

        true ->
          values_matrix = NIFs.create_matrix(1, n, [values])
          shaped(values_matrix, type, shape)
      end
    end
  end

  defp build(other, _type, _shape),
    do:
      Args.invalid(
        :data,
        "a number, nested lists of numbers or a Kelvastrom.Matrix, got #{Args.short(other)}"
      )

  defp scalar(x, :int32) when is_integer(x) and x >= @int32_min and x <= @int32_max,
    do: wrap_ok(NIFs.int32_tensor(x), :int32, {})

  defp scalar(x, :int32),
    do:
      Args.invalid(
        :data,
        "an integer in the signed 32-bit range for an :int32 tensor, got #{inspect(x)}"
      )

  defp scalar(x, type) do
    case to_float(x) do
      {:ok, x} when type == :float32 -> wrap_ok(NIFs.float32_tensor(x), type, {})
      {:ok, x} -> wrap_ok(NIFs.float64_tensor(x), type, {})
      :error -> Args.invalid(:data, "a number within the float range, got #{Args.short(x)}")
    end
  end

  defp to_float(x) do
    {:ok, :erlang.float(x)}
  rescue
    ArgumentError -> :error
  end

  @max_elements 0x7FFFFFFF

  defp shaped(values_ref, type, shape) do
    with {:ok, dims} <- dims_matrix(shape) do
      fun =
        case type do
          :float32 -> &NIFs.float32_tensor/2
          :float64 -> &NIFs.float64_tensor/2
          :int32 -> &NIFs.int32_tensor/2
        end

      try do
        wrap_ok(fun.(values_ref, dims), type, shape)
      rescue
        ArgumentError ->
          Args.invalid(
            :data,
            "values that fit the #{type} type (finite, and in range for :int32)"
          )
      end
    end
  end

  @doc false
  # An unwritten tensor of `shape`: the output slot of a run, or an empty
  # tensor.
  @spec alloc(shape(), :float32 | :float64 | :int32) :: {:ok, t()} | error()
  def alloc(shape, type) do
    with {:ok, dims} <- dims_matrix(shape) do
      fun =
        case type do
          :float32 -> &NIFs.float32_tensor_alloc/1
          :float64 -> &NIFs.float64_tensor_alloc/1
          :int32 -> &NIFs.int32_tensor_alloc/1
        end

      wrap_ok(fun.(dims), type, shape)
    end
  end

  # The one-row matrix of dimensions that the native constructors take; a
  # scalar has none (a matrix cannot have zero columns, so it is 0 x 0 only
  # through the native loaders: a scalar is made without dims instead).
  defp dims_matrix(shape) do
    dims = Tuple.to_list(shape)

    cond do
      count(shape) > @max_elements ->
        Args.invalid(:shape, "at most #{@max_elements} elements, got #{inspect(shape)}")

      dims == [] ->
        Args.invalid(:shape, "at least one dimension for tensors built from lists or matrices")

      true ->
        {:ok, NIFs.create_matrix(1, length(dims), [dims])}
    end
  end

  defp count(shape), do: shape |> Tuple.to_list() |> Enum.reduce(1, &(&1 * &2))

  defp wrap_ok({:ok, ref}, type, shape),
    do: {:ok, %__MODULE__{ref: ref, dtype: type, shape: shape}}

  defp wrap_ok({:error, status}, _type, _shape), do: {:error, {:tensorflow_error, status}}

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
        Enum.reduce_while(list, {:ok, acc}, fn sub, {:ok, acc} ->
          case flatten(sub, inner, acc) do
            {:ok, acc} -> {:cont, {:ok, acc}}
            error -> {:halt, error}
          end
        end)
    end
  end

  defp differ(list, n), do: "#{Args.short(list)} where a list of length #{n} belongs"

  defp check_values(values, type) do
    bad =
      case type do
        :int32 ->
          Enum.find(values, &(not (is_integer(&1) and &1 >= @int32_min and &1 <= @int32_max)))

        _ ->
          Enum.find(values, &(not Args.matrix_number?(&1)))
      end

    cond do
      bad == nil and values != [] ->
        :ok

      values == [] ->
        :ok

      type == :int32 ->
        Args.invalid(:data, "integers in the signed 32-bit range, got #{Args.short(bad)}")

      true ->
        Args.invalid(:data, Args.describe_number(bad))
    end
  end

  @doc """
  A scalar string tensor holding the bytes of `binary`.

      iex> {:ok, t} = Kelvastrom.Tensor.string("hello")
      iex> t
      #Kelvastrom.Tensor<string {}>
  """
  @spec string(binary()) :: {:ok, t()} | error()
  def string(binary) when is_binary(binary), do: wrap_ok(NIFs.string_tensor(binary), :string, {})
  def string(other), do: Args.invalid(:binary, "a binary, got #{Args.short(other)}")

  @doc """
  Like `string/1`, but returns the tensor and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Tensor.string!("")
      #Kelvastrom.Tensor<string {}>
  """
  @spec string!(binary()) :: t()
  def string!(binary), do: Args.bang!(string(binary))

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
    if dtype in @numeric and tuple_size(shape) == 2 do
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
