defmodule Kelvastrom.Ops do
  @moduledoc """
  Tensor operations computed by TensorFlow's own kernels.

  Each function runs one TensorFlow operation eagerly on the given tensors
  and returns new tensors; nothing is built or kept in a graph. The
  operations are the ones a model's input usually needs (casts, reshapes,
  batches of images, resizing, normalising) and the ones its output usually
  needs (softmax, argmax, top-k); `call/3` runs any other operation by its
  TensorFlow name.

      iex> image = Kelvastrom.Tensor.new!([[[0], [255]], [[255], [0]]], type: :int32)
      iex> {:ok, batch} = Kelvastrom.Ops.stack([image, image])
      iex> batch
      #Kelvastrom.Tensor<int32 {2, 2, 2, 1}>
      iex> {:ok, small} = Kelvastrom.Ops.resize(batch, {1, 1}, method: :area)
      iex> Kelvastrom.Tensor.to_list!(small)
      [[[[127.5]]], [[[127.5]]]]

  All operations share one TensorFlow eager context for the whole VM, made
  on the first call. An operation that computes its outputs from its inputs
  alone runs on a dirty scheduler; one that may wait for something else (a
  queue, a peer, a file: any stateful operation, or one that takes strings,
  resources or free-form text) runs on one of the library's own threads, so
  that a wait never holds a scheduler. A refusal by TensorFlow comes back
  as `{:error, {:op_failed, op_name, code, message}}` with TensorFlow's own
  message.

  ## Any operation, with TensorFlow's powers

  `call/4` runs any operation TensorFlow has registered, with the rights of
  the VM's own process: some read and write files (`ReadFile`,
  `WriteFile`, `Save`, `MatchingFiles`), some open network connections or
  servers (`RpcClient`, `RpcServer`), some print or log, and some end the
  process at once (`Abort`). Checking a call against the operation's
  definition keeps malformed calls from reaching TensorFlow, but not
  well-formed calls of dangerous operations, and not inputs of a shape an
  operation's kernel does not expect: eager execution runs no shape
  checks, and the kernels of some operations (among them `LSTMBlockCell`,
  `ParseSingleSequenceExample`, the `Rpc*` and candidate-sampler
  operations, found by fuzzing) end the process on such inputs. Never take
  operation names, their inputs' shapes, or file names given to such
  operations, from untrusted input.
  """

  alias Kelvastrom.{Args, Job, Runtime, Tensor}

  @type result :: {:ok, Tensor.t()} | {:error, Kelvastrom.Error.reason()}

  @types Tensor.dtypes()

  @doc """
  Runs the TensorFlow operation `op_name` on `inputs` with `attrs` and
  returns all its outputs.

  `inputs` are in the operation's own order; an input that takes a list of
  tensors (such as `Pack`'s `values`) is given as a list. `attrs` is a
  keyword list or map of the operation's attributes, each value read by the
  attribute's declared kind: integers, floats, booleans, strings, types as
  `Kelvastrom.Tensor` type atoms (`:float32`), shapes as tuples (`-1` for an
  unknown dimension), tensors, or lists of these. Type attributes that
  follow from the inputs (such as `T`) need not be given.

  The call is checked against the operation's definition before TensorFlow
  sees it: the number of inputs and of tensors in each input list, their
  types, each attribute's kind, minimum and allowed values, the attributes
  the operation requires. A call that does not fit is refused with
  `{:error, {:invalid_op_call, op_name, reason}}`.

  An operation that may wait (see above), and any call given a `:timeout`,
  runs on one of the library's own threads, never on a scheduler, so one
  that waits for good (a dequeue from an empty queue) leaves every other
  call working; one that computes from its inputs alone runs on a dirty
  scheduler. Options:

    * `:timeout` - milliseconds to wait for the outputs (`:infinity` by
      default). When it passes, the operation is cancelled and the call
      returns `{:error, {:op_failed, op_name, :deadline_exceeded,
      message}}`; a wait that had its item just before (a dequeue) answers
      it instead, so that nothing it took is lost (the caller waits for the
      cancelled wait's reply, a second at most). A caller that exits
      cancels its operation the same way, and a cancelled wait takes
      nothing enqueued afterwards. TensorFlow's staging areas (`Stage`,
      `Unstage`, `StagePeek`, the `Map*` and `OrderedMap*` operations)
      wait on regardless of a cancellation: they take no `:timeout`
      (`{:invalid_op_call, ...}`), and one whose caller exits still takes
      the item it waits for.

  The library's job threads are bounded: `config :kelvastrom,
  max_job_threads: n` (1,024 by default, also the most). They grow with
  the calls waiting on them and no further; a call that needs one when
  every thread of the bound is running a call is refused at once with
  `{:error, :busy}` rather than waiting.

      iex> a = Kelvastrom.Tensor.new!([1.0, 2.0])
      iex> {:ok, [sum]} = Kelvastrom.Ops.call("AddV2", [a, a])
      iex> Kelvastrom.Tensor.to_list!(sum)
      [2.0, 4.0]

      iex> {:error, {:op_failed, "NoSuchOp", :not_found, _message}} = Kelvastrom.Ops.call("NoSuchOp", [])

      iex> a = Kelvastrom.Tensor.new!([1.0, 2.0])
      iex> Kelvastrom.Ops.call("AddV2", [a, a, a])
      {:error, {:invalid_op_call, "AddV2", "takes 2 inputs (x, y), got 3"}}
  """
  @spec call(String.t(), [Tensor.t() | [Tensor.t()]], keyword() | map(), keyword()) ::
          {:ok, [Tensor.t()]} | {:error, Kelvastrom.Error.reason()}
  def call(op_name, inputs, attrs \\ [], opts \\ []) do
    with :ok <- Args.operation_name(op_name, :op_name),
         {:ok, input_refs} <- input_refs(inputs),
         {:ok, attr_terms} <- attr_terms(attrs),
         {:ok, timeout} <- Job.timeout(opts) do
      timeout_ms = if timeout == :infinity, do: 0, else: max(timeout, 1)

      case Job.await(&Runtime.execute_op(&1, op_name, input_refs, attr_terms, timeout_ms), timeout) do
        {:ok, tensors} ->
          {:ok, tensors}

        :timeout ->
          {:error, {:op_failed, op_name, :deadline_exceeded, "no outputs within #{timeout} ms"}}

        {:error, {:invalid_op_call, reason}} ->
          {:error, {:invalid_op_call, op_name, reason}}

        {:error, {code, message}} ->
          {:error, {:op_failed, op_name, code, message}}

        {:error, reason} ->
          {:error, reason}
      end
    end
  end

  @doc "Like `call/4`, but returns the outputs and raises `Kelvastrom.Error` on failure."
  @spec call!(String.t(), [Tensor.t() | [Tensor.t()]], keyword() | map(), keyword()) ::
          [Tensor.t()]
  def call!(op_name, inputs, attrs \\ [], opts \\ []),
    do: Args.bang!(call(op_name, inputs, attrs, opts))

  @doc """
  The tensor's values converted to `type` (TensorFlow's `Cast`: floats to
  integers truncate toward zero).

      iex> t = Kelvastrom.Tensor.new!([1.7, -1.7])
      iex> t |> Kelvastrom.Ops.cast!(:int32) |> Kelvastrom.Tensor.to_list!()
      [1, -1]
  """
  @spec cast(Tensor.t(), Tensor.dtype()) :: result()
  def cast(tensor, type) do
    with :ok <- known_type(type, :type), do: one("Cast", [tensor], DstT: type)
  end

  @doc "Like `cast/2`, but raises `Kelvastrom.Error` on failure."
  @spec cast!(Tensor.t(), Tensor.dtype()) :: Tensor.t()
  def cast!(tensor, type), do: Args.bang!(cast(tensor, type))

  @doc """
  The same values in a new shape (a tuple; one dimension may be `-1`, to be
  worked out from the others).

      iex> t = Kelvastrom.Tensor.new!([1, 2, 3, 4, 5, 6])
      iex> {:ok, r} = Kelvastrom.Ops.reshape(t, {-1, 3})
      iex> Kelvastrom.Tensor.shape(r)
      {2, 3}
  """
  @spec reshape(Tensor.t(), tuple()) :: result()
  def reshape(tensor, shape) do
    with {:ok, dims} <- int_vector(shape, :shape), do: one("Reshape", [tensor, dims])
  end

  @doc "Like `reshape/2`, but raises `Kelvastrom.Error` on failure."
  @spec reshape!(Tensor.t(), tuple()) :: Tensor.t()
  def reshape!(tensor, shape), do: Args.bang!(reshape(tensor, shape))

  @doc """
  Tensors of one shape stacked along a new dimension `axis` (default 0):
  images into a batch.

      iex> a = Kelvastrom.Tensor.new!([1, 2])
      iex> Kelvastrom.Ops.stack!([a, a, a]) |> Kelvastrom.Tensor.shape()
      {3, 2}
  """
  @spec stack([Tensor.t()], integer()) :: result()
  def stack(tensors, axis \\ 0) do
    with :ok <- tensor_list(tensors, :tensors), do: one("Pack", [tensors], axis: axis)
  end

  @doc "Like `stack/2`, but raises `Kelvastrom.Error` on failure."
  @spec stack!([Tensor.t()], integer()) :: Tensor.t()
  def stack!(tensors, axis \\ 0), do: Args.bang!(stack(tensors, axis))

  @doc """
  Tensors joined along the existing dimension `axis`: batches into one.

      iex> a = Kelvastrom.Tensor.new!([[1, 2]])
      iex> Kelvastrom.Ops.concat!([a, a], 0) |> Kelvastrom.Tensor.shape()
      {2, 2}
  """
  @spec concat([Tensor.t()], integer()) :: result()
  def concat(tensors, axis) do
    with :ok <- tensor_list(tensors, :tensors),
         {:ok, axis_t} <- int_scalar(axis, :axis) do
      one("ConcatV2", [tensors, axis_t])
    end
  end

  @doc "Like `concat/2`, but raises `Kelvastrom.Error` on failure."
  @spec concat!([Tensor.t()], integer()) :: Tensor.t()
  def concat!(tensors, axis), do: Args.bang!(concat(tensors, axis))

  @doc """
  The part of the tensor that starts at index `start` (a tuple, one index per
  dimension) and has the shape `size` (`-1` for everything to the end).

      iex> t = Kelvastrom.Tensor.new!([[1, 2, 3], [4, 5, 6]])
      iex> Kelvastrom.Ops.slice!(t, {0, 1}, {2, -1}) |> Kelvastrom.Tensor.to_list!()
      [[2.0, 3.0], [5.0, 6.0]]
  """
  @spec slice(Tensor.t(), tuple(), tuple()) :: result()
  def slice(tensor, start, size) do
    with {:ok, [start_t, size_t]} <- int_vectors(start: start, size: size),
         do: one("Slice", [tensor, start_t, size_t])
  end

  @doc "Like `slice/3`, but raises `Kelvastrom.Error` on failure."
  @spec slice!(Tensor.t(), tuple(), tuple()) :: Tensor.t()
  def slice!(tensor, start, size), do: Args.bang!(slice(tensor, start, size))

  @doc """
  The tensor with its dimensions reordered: dimension `i` of the result is
  dimension `elem(perm, i)` of the input. Without `perm`, the dimensions are
  reversed.

      iex> t = Kelvastrom.Tensor.new!([[1, 2, 3], [4, 5, 6]])
      iex> Kelvastrom.Ops.transpose!(t) |> Kelvastrom.Tensor.to_list!()
      [[1.0, 4.0], [2.0, 5.0], [3.0, 6.0]]
  """
  @spec transpose(Tensor.t(), tuple() | nil) :: result()
  def transpose(tensor, perm \\ nil)

  def transpose(%Tensor{shape: shape} = tensor, nil),
    do: transpose(tensor, List.to_tuple(Enum.reverse(0..(tuple_size(shape) - 1)//1)))

  def transpose(%Tensor{shape: shape} = tensor, perm) when is_tuple(perm) do
    # TensorFlow reads a permutation as int32 whatever its type: a value
    # past that range would wrap around into a valid one.
    if Enum.sort(Tuple.to_list(perm)) == Enum.to_list(0..(tuple_size(shape) - 1)//1),
      do: with({:ok, perm_t} <- int_vector(perm, :perm), do: one("Transpose", [tensor, perm_t])),
      else: Args.invalid(:perm, "a permutation of 0..#{tuple_size(shape) - 1}, got #{Args.short(perm)}")
  end

  def transpose(tensor, perm) do
    with {:ok, perm_t} <- int_vector(perm, :perm), do: one("Transpose", [tensor, perm_t])
  end

  @doc "Like `transpose/2`, but raises `Kelvastrom.Error` on failure."
  @spec transpose!(Tensor.t(), tuple() | nil) :: Tensor.t()
  def transpose!(tensor, perm \\ nil), do: Args.bang!(transpose(tensor, perm))

  @doc """
  Images resized to `{height, width}`, with the results of TensorFlow's
  `tf.image.resize`.

  `images` is one image `{h, w, channels}` or a batch `{n, h, w, channels}`.
  Option `:method` is `:bilinear` (default), `:bicubic` (Keys' cubic,
  TensorFlow's `ResizeBicubic` with half-pixel centres, without
  antialiasing), `:area` or `:nearest`. Bilinear, bicubic and area give
  `:float32` values; nearest keeps the type.

      iex> image = Kelvastrom.Tensor.new!([[[0], [100]], [[100], [200]]], type: :int32)
      iex> Kelvastrom.Ops.resize!(image, {1, 1}, method: :area) |> Kelvastrom.Tensor.to_list!()
      [[[100.0]]]
  """
  @spec resize(Tensor.t(), {pos_integer(), pos_integer()}, keyword()) :: result()
  def resize(images, size, opts \\ [])

  def resize(%Tensor{shape: {h, w, c}} = image, size, opts) do
    with {:ok, batch} <- reshape(image, {1, h, w, c}),
         {:ok, %Tensor{shape: {1, rh, rw, rc}} = resized} <- resize(batch, size, opts) do
      reshape(resized, {rh, rw, rc})
    end
  end

  def resize(%Tensor{shape: {_, _, _, _}} = images, size, opts) do
    with {:ok, op, attrs} <- resize_method(opts),
         {:ok, size_t} <- resize_size(size) do
      one(op, [images, size_t], attrs)
    end
  end

  def resize(other, _size, _opts),
    do: Args.invalid(:images, "an image tensor of rank 3 or 4, got #{Args.short(other)}")

  @doc "Like `resize/3`, but raises `Kelvastrom.Error` on failure."
  @spec resize!(Tensor.t(), {pos_integer(), pos_integer()}, keyword()) :: Tensor.t()
  def resize!(images, size, opts \\ []), do: Args.bang!(resize(images, size, opts))

  # What tf.image.resize runs for each method (without antialiasing).
  defp resize_method(opts) do
    case Keyword.get(opts, :method, :bilinear) do
      :bilinear -> {:ok, "ResizeBilinear", [half_pixel_centers: true]}
      :bicubic -> {:ok, "ResizeBicubic", [half_pixel_centers: true]}
      :nearest -> {:ok, "ResizeNearestNeighbor", [half_pixel_centers: true]}
      :area -> {:ok, "ResizeArea", []}
      other -> Args.invalid(:method, ":bilinear, :bicubic, :area or :nearest, got #{Args.short(other)}")
    end
  end

  defp resize_size({h, w}) when is_integer(h) and is_integer(w) and h > 0 and w > 0,
    do: Tensor.new([h, w], type: :int32)

  defp resize_size(other),
    do: Args.invalid(:size, "{height, width} of positive integers, got #{Args.short(other)}")

  @doc """
  `(tensor - mean) / std` in `:float32` (integer tensors are cast first).
  `mean` and `std` are numbers, or lists with one value per channel (the last
  dimension).

      iex> image = Kelvastrom.Tensor.new!([[[0, 255]]], type: :int32)
      iex> Kelvastrom.Ops.normalize!(image, [0, 127.5], [255, 127.5]) |> Kelvastrom.Tensor.to_list!()
      [[[0.0, 1.0]]]
  """
  @spec normalize(Tensor.t(), number() | [number()], number() | [number()]) :: result()
  def normalize(tensor, mean, std) do
    with {:ok, floats} <- as_float32(tensor),
         {:ok, mean_t} <- float_constant(mean, :mean),
         {:ok, std_t} <- float_constant(std, :std),
         {:ok, centred} <- one("Sub", [floats, mean_t]) do
      one("RealDiv", [centred, std_t])
    end
  end

  @doc "Like `normalize/3`, but raises `Kelvastrom.Error` on failure."
  @spec normalize!(Tensor.t(), number() | [number()], number() | [number()]) :: Tensor.t()
  def normalize!(tensor, mean, std), do: Args.bang!(normalize(tensor, mean, std))

  defp as_float32(%Tensor{dtype: dtype} = t) when dtype in [:float32], do: {:ok, t}
  defp as_float32(t), do: cast(t, :float32)

  defp float_constant(x, _arg) when is_number(x), do: Tensor.new(x * 1.0)

  defp float_constant([_ | _] = xs, arg) do
    if Enum.all?(xs, &is_number/1),
      do: Tensor.new(Enum.map(xs, &(&1 * 1.0))),
      else: Args.invalid(arg, "a number or a list of numbers, got #{Args.short(xs)}")
  end

  defp float_constant(other, arg),
    do: Args.invalid(arg, "a number or a list of numbers, got #{Args.short(other)}")

  @doc """
  Softmax over the last dimension.

      iex> t = Kelvastrom.Tensor.new!([[0.0, 0.0]])
      iex> Kelvastrom.Ops.softmax!(t) |> Kelvastrom.Tensor.to_list!()
      [[0.5, 0.5]]
  """
  @spec softmax(Tensor.t()) :: result()
  def softmax(tensor), do: one("Softmax", [tensor])

  @doc "Like `softmax/1`, but raises `Kelvastrom.Error` on failure."
  @spec softmax!(Tensor.t()) :: Tensor.t()
  def softmax!(tensor), do: Args.bang!(softmax(tensor))

  @doc """
  The index of the largest value along dimension `axis`, as `:int64`.

      iex> t = Kelvastrom.Tensor.new!([[0.1, 0.7, 0.2], [0.5, 0.4, 0.1]])
      iex> Kelvastrom.Ops.argmax!(t, 1) |> Kelvastrom.Tensor.to_list!()
      [1, 0]
  """
  @spec argmax(Tensor.t(), integer()) :: result()
  def argmax(tensor, axis) do
    with {:ok, axis_t} <- int_scalar(axis, :axis), do: one("ArgMax", [tensor, axis_t])
  end

  @doc "Like `argmax/2`, but raises `Kelvastrom.Error` on failure."
  @spec argmax!(Tensor.t(), integer()) :: Tensor.t()
  def argmax!(tensor, axis), do: Args.bang!(argmax(tensor, axis))

  @doc """
  The `k` largest values along the last dimension, largest first, and their
  indices (`:int32`): `{:ok, {values, indices}}`.

      iex> t = Kelvastrom.Tensor.new!([[0.1, 0.7, 0.2]])
      iex> {:ok, {values, indices}} = Kelvastrom.Ops.top_k(t, 2)
      iex> {Kelvastrom.Tensor.to_list!(indices), Kelvastrom.Tensor.shape(values)}
      {[[1, 2]], {1, 2}}
  """
  @spec top_k(Tensor.t(), pos_integer()) ::
          {:ok, {Tensor.t(), Tensor.t()}} | {:error, Kelvastrom.Error.reason()}
  def top_k(tensor, k) do
    with {:ok, k_t} <- int_scalar(k, :k),
         {:ok, [values, indices]} <- call("TopKV2", [tensor, k_t]) do
      {:ok, {values, indices}}
    end
  end

  @doc "Like `top_k/2`, but returns `{values, indices}` and raises `Kelvastrom.Error` on failure."
  @spec top_k!(Tensor.t(), pos_integer()) :: {Tensor.t(), Tensor.t()}
  def top_k!(tensor, k), do: Args.bang!(top_k(tensor, k))

  # ---- helpers ----------------------------------------------------------------

  defp one(op_name, inputs, attrs \\ []) do
    with {:ok, [first | _]} <- call(op_name, inputs, attrs), do: {:ok, first}
  end

  defp input_refs(inputs) when is_list(inputs) do
    Args.map_ok(inputs, fn
      %Tensor{ref: ref} ->
        {:ok, ref}

      list when is_list(list) ->
        if Enum.all?(list, &match?(%Tensor{}, &1)),
          do: {:ok, Enum.map(list, & &1.ref)},
          else: bad_inputs(inputs)

      _ ->
        bad_inputs(inputs)
    end)
  end

  defp input_refs(inputs), do: bad_inputs(inputs)

  defp bad_inputs(inputs),
    do: Args.invalid(:inputs, "a list of tensors or lists of tensors, got #{Args.short(inputs)}")

  defp attr_terms(attrs) when is_map(attrs), do: attr_terms(Map.to_list(attrs))

  defp attr_terms(attrs) when is_list(attrs) do
    Args.map_ok(attrs, fn
      {name, value} when is_atom(name) or is_binary(name) ->
        {:ok, {to_string(name), attr_value(value)}}

      other ->
        Args.invalid(:attrs, "{name, value} pairs, got #{Args.short(other)}")
    end)
  end

  defp attr_terms(other),
    do: Args.invalid(:attrs, "a keyword list or a map, got #{Args.short(other)}")

  # Shapes become lists; the native side reads everything else by the
  # attribute's declared kind.
  defp attr_value(%Tensor{ref: ref}), do: ref
  defp attr_value(tuple) when is_tuple(tuple), do: Tuple.to_list(tuple)
  defp attr_value(list) when is_list(list), do: Enum.map(list, &attr_value/1)
  defp attr_value(other), do: other

  defp known_type(type, _arg) when type in @types, do: :ok
  defp known_type(type, arg), do: Args.invalid(arg, "a tensor type such as :float32, got #{Args.short(type)}")

  defp tensor_list([_ | _] = tensors, arg) do
    if Enum.all?(tensors, &match?(%Tensor{}, &1)),
      do: :ok,
      else: Args.invalid(arg, "a non-empty list of tensors, got #{Args.short(tensors)}")
  end

  defp tensor_list(other, arg),
    do: Args.invalid(arg, "a non-empty list of tensors, got #{Args.short(other)}")

  defp int_scalar(x, _arg) when is_integer(x), do: Tensor.new(x, type: :int32)
  defp int_scalar(x, arg), do: Args.invalid(arg, "an integer, got #{Args.short(x)}")

  # Shapes, starts and sizes as the ops take them: int32, or int64 when a
  # value is past the int32 range (TensorFlow then says whether it fits the
  # tensor); values past int64 are refused here. Never wrapped around. The
  # vectors of one call share their type, as the ops want.
  defp int_vector(tuple, arg) do
    with {:ok, [t]} <- int_vectors([{arg, tuple}]), do: {:ok, t}
  end

  defp int_vectors(tuples) do
    with {:ok, lists} <- int_lists(tuples) do
      values = Enum.concat(lists)

      cond do
        Enum.all?(values, &(&1 >= -0x80000000 and &1 <= 0x7FFFFFFF)) ->
          tensors(lists, :int32, fn x -> <<x::signed-native-32>> end)

        Enum.all?(values, &(&1 >= -0x8000000000000000 and &1 <= 0x7FFFFFFFFFFFFFFF)) ->
          tensors(lists, :int64, fn x -> <<x::signed-native-64>> end)

        true ->
          {arg, tuple} = Enum.find(tuples, fn {_, t} -> Enum.any?(Tuple.to_list(t), &(&1 < -0x8000000000000000 or &1 > 0x7FFFFFFFFFFFFFFF)) end)
          Args.invalid(arg, "a tuple of integers within the signed 64-bit range, got #{Args.short(tuple)}")
      end
    end
  end

  defp int_lists(tuples) do
    Enum.reduce_while(tuples, {:ok, []}, fn {arg, tuple}, {:ok, acc} ->
      if is_tuple(tuple) and Enum.all?(Tuple.to_list(tuple), &is_integer/1),
        do: {:cont, {:ok, acc ++ [Tuple.to_list(tuple)]}},
        else: {:halt, Args.invalid(arg, "a tuple of integers, got #{Args.short(tuple)}")}
    end)
  end

  defp tensors(lists, type, encode) do
    {:ok, for(list <- lists, do: Tensor.from_binary!(for(x <- list, into: <<>>, do: encode.(x)), type, {length(list)}))}
  end

end
