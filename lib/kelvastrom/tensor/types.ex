defmodule Kelvastrom.Tensor.Types do
  @moduledoc false
  # Kelvastrom.Tensor's view of the table of types
  # (Kelvastrom.NativeDeclarations.dtypes/0), read when it compiles.

  import Bitwise

  @doc "The types Kelvastrom.Tensor names, in the table's order."
  def named, do: Enum.reject(Kelvastrom.NativeDeclarations.dtypes(), &(&1.api == :unnamed))

  def names, do: Enum.map(named(), & &1.name)

  @doc "`{name, bytes or nil, list values or nil, from_binary?}` of each named type."
  def rows do
    for row <- named(), do: {row.name, row.size, list_values(row), row.api == :bytes}
  end

  defp list_values(%{elements: :real}), do: :float
  defp list_values(%{elements: :boolean}), do: :bool
  defp list_values(%{elements: :string}), do: :string
  defp list_values(%{elements: :signed_int, size: n}), do: {:integer, -(1 <<< (8 * n - 1)), (1 <<< (8 * n - 1)) - 1}
  defp list_values(%{elements: :unsigned_int, size: n}), do: {:integer, 0, (1 <<< (8 * n)) - 1}
  defp list_values(_), do: nil

  @doc "The names of the named types that `keep?` keeps, for docs: \"`:a`, `:b` and `:c`\"."
  def doc_list(keep?) do
    words = for row <- named(), keep?.(row), do: "`#{inspect(row.name)}`"

    case words do
      [one] -> one
      _ -> Enum.join(Enum.drop(words, -1), ", ") <> " and " <> List.last(words)
    end
  end

  @doc "A typespec union of atoms."
  def union(atoms), do: atoms |> Enum.reverse() |> Enum.reduce(&{:|, [], [&1, &2]})
end
