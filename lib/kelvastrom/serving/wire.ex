defmodule Kelvastrom.Serving.Wire do
  @moduledoc false
  # What requests and replies carry between a caller, the serving and its
  # workers: tensors as {dtype, shape, bytes} (row-major, native byte order),
  # so that they cross nodes, where a tensor handle means nothing. Rows are
  # stacked by copying the requests' binaries straight into the batch's
  # tensor and split back with binary_part, which shares the batch's binary
  # instead of copying it.

  alias Kelvastrom.{Args, Runtime, Tensor}

  @doc "Whether tensors of `dtype` can be sent as bytes, stacked and split."
  def stackable?(dtype), do: Tensor.binary_dtype?(dtype)

  @doc "A tensor's bytes; the tensor must be of a stackable type."
  def bytes(tensor) do
    {:ok, bin} = Tensor.to_binary(tensor)
    bin
  end

  @doc """
  A tensor from bytes that a check or a run vouched for: a binary, or the
  requests' binaries in order, copied once into the tensor's own memory.
  """
  def tensor(bytes, dtype, shape) when is_list(bytes), do: Runtime.tensor_from_binary(bytes, dtype, shape)
  def tensor(bin, dtype, shape), do: Tensor.from_binary(bin, dtype, shape)

  @doc "A run's outputs as they travel: `[{name, dtype, shape, bytes}]`."
  def outputs(named) do
    Args.map_ok(named, fn {name, t} ->
      dtype = Tensor.dtype(t)

      if stackable?(dtype),
        do: {:ok, {name, dtype, Tensor.shape(t), bytes(t)}},
        else: {:error, {:unsupported_dtype, name, dtype}}
    end)
  end

  @doc """
  A batch's outputs ready to be split into `rows`: each must have a row
  for each row fed. `[{name, dtype, shape, bytes, bytes_per_row}]`.
  """
  def splittable(outputs, rows) do
    Args.map_ok(outputs, fn {name, dtype, shape, bin} ->
      if tuple_size(shape) >= 1 and elem(shape, 0) == rows,
        do: {:ok, {name, dtype, shape, bin, div(byte_size(bin), rows)}},
        else: {:error, {:unbatchable_output, name, dtype, shape}}
    end)
  end

  @doc "Rows `offset` to `offset + n` of splittable outputs."
  def rows(outputs, offset, n) do
    for {name, dtype, shape, bin, row_bytes} <- outputs,
        do: {name, dtype, put_elem(shape, 0, n), binary_part(bin, offset * row_bytes, n * row_bytes)}
  end

  @doc "A reply as its caller gets it: tensors in a list or a map by name."
  def decode({:ok, kind, outputs}) do
    case Args.map_ok(outputs, fn {name, dtype, shape, bin} ->
           with {:ok, t} <- tensor(bin, dtype, shape), do: {:ok, {name, t}}
         end) do
      {:ok, named} when kind == :list -> {:ok, Enum.map(named, &elem(&1, 1))}
      {:ok, named} -> {:ok, Map.new(named)}
      error -> error
    end
  end

  def decode({:error, _} = error), do: error
end
