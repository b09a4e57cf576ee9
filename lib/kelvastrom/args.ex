defmodule Kelvastrom.Args do
  @moduledoc false
  # Argument checks shared by the API modules. Each returns :ok / {:ok, value}
  # or {:error, reason} with a reason of Kelvastrom.Error.

  @int64_min -0x8000000000000000
  @int64_max 0x7FFFFFFFFFFFFFFF

  @doc false
  def invalid(name, expected), do: {:error, {:invalid_argument, name, expected}}

  @doc false
  def bang!({:ok, value}), do: value
  def bang!({:error, reason}), do: raise(Kelvastrom.Error, reason: reason)

  # Folds `fun` over `enumerable` while it answers {:ok, acc}: {:ok, acc} at
  # the end, or the first answer that is not {:ok, _}, as it is.
  @doc false
  def reduce_ok(enumerable, acc, fun) do
    Enum.reduce_while(enumerable, {:ok, acc}, fn item, {:ok, acc} ->
      case fun.(item, acc) do
        {:ok, _} = ok -> {:cont, ok}
        other -> {:halt, other}
      end
    end)
  end

  # Maps `fun` over `enumerable` while it answers {:ok, value}: {:ok, values}
  # in order, or the first answer that is not {:ok, _}.
  @doc false
  def map_ok(enumerable, fun) do
    with {:ok, reversed} <-
           reduce_ok(enumerable, [], fn item, acc ->
             with {:ok, value} <- fun.(item), do: {:ok, [value | acc]}
           end),
         do: {:ok, Enum.reverse(reversed)}
  end

  # A number that the native matrix code reads: a float, or an integer in the
  # signed 64-bit range.
  @doc false
  def matrix_number?(x) when is_float(x), do: true
  def matrix_number?(x) when is_integer(x), do: x >= @int64_min and x <= @int64_max
  def matrix_number?(_), do: false

  @doc false
  def describe_number(x) when is_integer(x),
    do: "a number (integers within the signed 64-bit range), got #{inspect(x)}"

  def describe_number(x), do: "a number, got #{short(x)}"

  # An operation name: a string without NUL bytes.
  @doc false
  def operation_name(name, arg) do
    cond do
      not is_binary(name) ->
        invalid(arg, "an operation name as a string, got #{short(name)}")

      String.contains?(name, <<0>>) ->
        invalid(arg, "an operation name without NUL bytes, got #{inspect(name)}")

      true ->
        :ok
    end
  end

  # A path to a file that exists, whose name ends in one of `extensions`
  # (exactly, lower case) as the native loaders require: the text after the
  # last "." of the whole path, where that dot is not the path's first
  # character. `extensions: :any` skips the name test.
  @doc false
  def file_path(path, arg, extensions) do
    with {:ok, path} <- to_path(path, arg),
         :ok <- extension(path, extensions),
         :ok <- regular_file(path) do
      {:ok, path}
    end
  end

  defp to_path(path, arg) do
    path =
      if is_list(path) do
        try do
          IO.chardata_to_string(path)
        rescue
          _ -> path
        end
      else
        path
      end

    cond do
      not is_binary(path) ->
        invalid(arg, "a file path (a string), got #{short(path)}")

      String.contains?(path, <<0>>) ->
        invalid(arg, "a file path without NUL bytes, got #{inspect(path)}")

      path == "" ->
        invalid(arg, "a file path, got an empty string")

      true ->
        {:ok, path}
    end
  end

  defp extension(_path, :any), do: :ok

  defp extension(path, extensions) do
    ok =
      case :binary.matches(path, ".") do
        [] ->
          false

        matches ->
          {dot, 1} = List.last(matches)
          dot > 0 and binary_part(path, dot, byte_size(path) - dot) in extensions
      end

    if ok, do: :ok, else: {:error, {:wrong_extension, path, extensions}}
  end

  # Only regular files: a FIFO would hold whoever opens it until a writer
  # comes, and a device such as /dev/zero never ends.
  defp regular_file(path) do
    case File.stat(path) do
      {:ok, %File.Stat{type: :regular}} -> :ok
      {:ok, %File.Stat{type: :directory}} -> {:error, {:file_error, path, :eisdir}}
      {:ok, _} -> {:error, {:not_a_regular_file, path}}
      {:error, posix} -> {:error, {:file_error, path, posix}}
    end
  end

  # Why a file that passed file_path/3 still could not be read, if it cannot.
  @doc false
  def unreadable(path) do
    case File.open(path, [:read, :binary]) do
      {:ok, io} ->
        File.close(io)
        :ok

      {:error, posix} ->
        {:error, {:file_error, path, posix}}
    end
  end

  @doc false
  def short(term), do: inspect(term, limit: 5, printable_limit: 40, charlists: :as_lists)
end
