defmodule Kelvastrom.Fuzz.Replies do
  @moduledoc """
  What a well-formed reply of each function looks like. Each check returns
  `:ok` or `{:bad, why}`; handles in replies are followed into the library
  (their size, type and contents read back), so a reply that only looks
  right on the outside does not pass.
  """
  alias Kelvastrom.NIFs

  @status_atoms ~w(cancelled unknown invalid_argument deadline_exceeded not_found already_exists
                   permission_denied resource_exhausted failed_precondition aborted out_of_range
                   unimplemented internal unavailable data_loss unauthenticated unlisted_code)a
  @datatype_atoms ~w(unlisted_datatype tf_float tf_double tf_int32 tf_uint8 tf_int16 tf_int8
                     tf_string tf_complex64 tf_int64 tf_bool tf_qint8 tf_quint8 tf_qint32
                     tf_bfloat16 tf_qint16 tf_quint16 tf_uint16 tf_complex128 tf_half
                     tf_resource tf_variant)a

  def status_atoms, do: @status_atoms
  def datatype_atoms, do: @datatype_atoms

  defp check(true, _why), do: :ok
  defp check(false, why), do: {:bad, why}

  defp all([]), do: :ok
  defp all([:ok | rest]), do: all(rest)
  defp all([bad | _]), do: bad

  @doc "Calls `f`; a bad argument is `:badarg`, anything else raised is returned for the caller to report."
  def badarg_or(f) do
    try do
      {:reply, f.()}
    rescue
      ArgumentError -> :badarg
    end
  end

  @doc "A matrix handle: its size is two non-negative integers and its lists have that shape."
  def matrix(m) do
    with :ok <- check(is_reference(m), "not a reference"),
         {:reply, {r, c}} when is_integer(r) and r >= 0 and is_integer(c) and c >= 0 <-
           badarg_or(fn -> NIFs.size_of_matrix(m) end) do
      case badarg_or(fn -> NIFs.matrix_to_lists(m) end) do
        # a value that is not finite has no float term
        :badarg -> :ok
        {:reply, lists} -> lists(lists, r, c)
      end
    else
      {:bad, _} = bad -> bad
      other -> {:bad, "size_of_matrix gave #{inspect(other)}"}
    end
  end

  @doc "Exactly `r` lists of exactly `c` floats each."
  def lists(lists, r, c) do
    check(
      is_list(lists) and length(lists) == r and
        Enum.all?(lists, &(is_list(&1) and length(&1) == c and Enum.all?(&1, fn v -> is_float(v) end))),
      "lists are not #{r} x #{c} floats: #{inspect(lists, limit: 8)}"
    )
  end

  @doc "A tensor handle: its type is a datatype atom, and converting it gives a matrix or bad argument."
  def tensor(t, dtype \\ nil) do
    with :ok <- check(is_reference(t), "not a reference"),
         {:reply, {:ok, dt}} <- badarg_or(fn -> NIFs.tensor_datatype(t) end),
         :ok <- check(dt in @datatype_atoms, "datatype #{inspect(dt)}"),
         :ok <- check(dtype == nil or dt == dtype, "datatype #{dt}, expected #{dtype}") do
      case badarg_or(fn -> NIFs.tensor_to_matrix(t) end) do
        :badarg -> :ok
        {:reply, m} -> matrix(m)
      end
    else
      {:bad, _} = bad -> bad
      other -> {:bad, "tensor_datatype gave #{inspect(other)}"}
    end
  end

  @doc "A graph handle: its operations are a list of binaries."
  def graph(g) do
    case badarg_or(fn -> NIFs.get_graph_ops(g) end) do
      {:reply, ops} when is_list(ops) -> check(Enum.all?(ops, &is_binary/1), "ops #{inspect(ops)}")
      other -> {:bad, "get_graph_ops gave #{inspect(other)}"}
    end
  end

  defp ok_tensor({:ok, t}, dtype), do: tensor(t, dtype)
  defp ok_tensor(other, _), do: {:bad, "expected {:ok, tensor}, got #{inspect(other)}"}

  defp status({:error, atom}) when atom in @status_atoms, do: :ok
  defp status(other), do: {:bad, "expected an error tuple with a status atom, got #{inspect(other)}"}

  @doc "Checks `reply` of `name` called with `args`."
  def check_reply(name, args, reply)

  def check_reply(:create_matrix, [_, _, rows], m) do
    with :ok <- matrix(m) do
      expected = Enum.map(rows, fn row -> Enum.map(row, &to_float/1) end)
      same_values(NIFs.matrix_to_lists(m), expected)
    end
  end

  def check_reply(:matrix_pos, [m, r, c], v) do
    with :ok <- check(is_float(v), "not a float: #{inspect(v)}") do
      case badarg_or(fn -> NIFs.matrix_to_lists(m) end) do
        {:reply, l} -> check(Enum.at(Enum.at(l, r - 1), c - 1) == v, "value is not at #{r}, #{c}")
        :badarg -> :ok
      end
    end
  end

  def check_reply(:size_of_matrix, [m], {r, c}) when is_integer(r) and is_integer(c) and r >= 0 and c >= 0 do
    case badarg_or(fn -> NIFs.matrix_to_lists(m) end) do
      {:reply, l} -> lists(l, r, c)
      # the lists of a matrix holding a value that is not finite cannot be made
      :badarg -> :ok
    end
  end

  def check_reply(:matrix_to_lists, [m], lists) do
    {r, c} = NIFs.size_of_matrix(m)
    lists(lists, r, c)
  end

  def check_reply(:append_to_matrix, [src, [row]], m) do
    with :ok <- matrix(m) do
      expected = with {:reply, l} <- badarg_or(fn -> NIFs.matrix_to_lists(src) end), do: l ++ [Enum.map(row, &to_float/1)]
      same_values_unless_nonfinite(m, expected)
    end
  end

  def check_reply(:version, [], v), do: check(is_list(v) and v != [] and List.ascii_printable?(v), "version #{inspect(v)}")
  def check_reply(:read_graph, [_], {:ok, g}), do: graph(g)
  def check_reply(:read_graph, [_], reply), do: status(reply)

  def check_reply(:get_graph_ops, [_], ops),
    do: check(is_list(ops) and Enum.all?(ops, &is_binary/1), "ops #{inspect(ops)}")

  def check_reply(name, [_ | _], reply) when name in [:float64_tensor, :float32_tensor, :int32_tensor],
    do: ok_tensor(reply, tensor_type(name))

  def check_reply(name, [_], reply) when name in [:float64_tensor_alloc, :float32_tensor_alloc, :int32_tensor_alloc],
    do: ok_tensor(reply, tensor_type(name))

  def check_reply(:string_tensor, [_], {:ok, _} = reply), do: ok_tensor(reply, :tf_string)
  def check_reply(:string_tensor, [_], reply), do: status(reply)
  def check_reply(:tensor_datatype, [_], {:ok, dt}), do: check(dt in @datatype_atoms, "datatype #{inspect(dt)}")

  def check_reply(:run_session, [_, _, out, _, _], rows) when is_list(rows) do
    with :ok <- tensor(out) do
      n = rows |> Enum.map(&length_or_nil/1) |> Enum.uniq()

      check(
        Enum.all?(rows, fn row -> is_list(row) and Enum.all?(row, &is_float/1) end) and length(n) <= 1,
        "rows #{inspect(rows, limit: 8)}"
      )
    end
  end

  def check_reply(:run_session, [_, _, out, _, _], reply), do: all([status(reply), tensor(out)])
  def check_reply(:load_image_as_tensor, [_], reply), do: ok_tensor(reply, :tf_uint8)
  def check_reply(:load_csv_as_matrix, [_, _, _], m), do: matrix(m)
  def check_reply(:tensor_to_matrix, [_], m), do: matrix(m)

  def check_reply(name, [a, b], m)
      when name in [:add_scalar_to_matrix, :subtract_scalar_from_matrix, :multiply_matrix_with_scalar,
                    :divide_matrix_by_scalar, :add_matrices, :subtract_matrices] do
    with :ok <- matrix(m), :ok <- check(NIFs.size_of_matrix(m) == NIFs.size_of_matrix(a), "shape changed") do
      same_values_unless_nonfinite(m, expected(name, a, b))
    end
  end

  def check_reply(name, args, reply),
    do: {:bad, "#{name} with #{length(args)} arguments gave #{inspect(reply, limit: 8)}"}

  defp length_or_nil(l) when is_list(l), do: length(l)
  defp length_or_nil(_), do: nil

  defp tensor_type(:float64_tensor), do: :tf_double
  defp tensor_type(:float32_tensor), do: :tf_float
  defp tensor_type(:int32_tensor), do: :tf_int32
  defp tensor_type(:float64_tensor_alloc), do: :tf_double
  defp tensor_type(:float32_tensor_alloc), do: :tf_float
  defp tensor_type(:int32_tensor_alloc), do: :tf_int32

  # The values Elixir's own double arithmetic gives; :unknown where it cannot
  # (a value or result that is not finite).
  defp expected(name, a, b) do
    with {:reply, la} <- badarg_or(fn -> NIFs.matrix_to_lists(a) end),
         {:reply, lb} <- other_operand(b) do
      try do
        op = op(name)

        case lb do
          s when is_float(s) -> Enum.map(la, fn row -> Enum.map(row, &op.(&1, s)) end)
          lb -> Enum.zip_with(la, lb, fn ra, rb -> Enum.zip_with(ra, rb, op) end)
        end
      rescue
        ArithmeticError -> :unknown
      end
    else
      _ -> :unknown
    end
  end

  defp other_operand(s) when is_float(s), do: {:reply, s}
  defp other_operand(b), do: badarg_or(fn -> NIFs.matrix_to_lists(b) end)

  defp op(:add_scalar_to_matrix), do: &+/2
  defp op(:subtract_scalar_from_matrix), do: &-/2
  defp op(:multiply_matrix_with_scalar), do: &*/2
  defp op(:divide_matrix_by_scalar), do: &//2
  defp op(:add_matrices), do: &+/2
  defp op(:subtract_matrices), do: &-/2

  defp same_values_unless_nonfinite(_m, :unknown), do: :ok
  defp same_values_unless_nonfinite(_m, :badarg), do: :ok

  defp same_values_unless_nonfinite(m, expected) do
    case badarg_or(fn -> NIFs.matrix_to_lists(m) end) do
      {:reply, got} -> same_values(got, expected)
      :badarg -> {:bad, "a matrix of finite values cannot be listed"}
    end
  end

  # Integers beyond 2^53 are rounded by the library in one step; Erlang's
  # own conversion of bignums may differ in the last bit.
  defp same_values(got, expected) do
    close = fn
      a, b when is_float(a) and is_float(b) -> a == b or abs(a - b) <= abs(b) * 4.5e-16
      _, _ -> false
    end

    check(
      length(got) == length(expected) and
        Enum.all?(Enum.zip(got, expected), fn {g, e} -> length(g) == length(e) and Enum.all?(Enum.zip(g, e), fn {x, y} -> close.(x, y) end) end),
      "values #{inspect(got, limit: 8)}, expected #{inspect(expected, limit: 8)}"
    )
  end

  defp to_float(n) when is_float(n), do: n
  defp to_float(n) when is_integer(n), do: n * 1.0
end
