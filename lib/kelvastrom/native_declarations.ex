defmodule Kelvastrom.NativeDeclarations do
  @moduledoc false
  # What the C++ sources declare once for both languages, read when the
  # Elixir modules compile: the native functions, beside their bodies
  # (`NATIVE(module, name, arity, flags)`, c_src/vm/native_function.h), the
  # one list that both the native tables and the Elixir stubs come from; the
  # options of Kelvastrom.Image (c_src/nif/image.cc), which the native side
  # reads and checks and Kelvastrom.Image documents; and the table of data
  # types (c_src/vm/dtype_table.h), which Kelvastrom.Tensor's types follow.

  @c_src Path.expand("../../c_src", __DIR__)
  @declaration ~r/^NATIVE(?:_ARITY)?\((fixed|runtime), (\w+), (\d+),/m

  @doc "The C++ sources the declarations are read from."
  def sources, do: Path.wildcard(Path.join(@c_src, "**/*.cc"))

  @doc "`[{name, arity}]` of a module's table (`:fixed` or `:runtime`), sorted."
  def functions(module) when module in [:fixed, :runtime] do
    wanted = Atom.to_string(module)

    for path <- sources(),
        [_, ^wanted, name, arity] <- Regex.scan(@declaration, File.read!(path)) do
      {String.to_atom(name), String.to_integer(arity)}
    end
    |> Enum.sort()
  end

  @doc """
  Defines a stub for each function of `module`'s table, raising until the
  library is loaded, and recompiles the caller when a source changes.
  """
  defmacro stubs(module) do
    quote bind_quoted: [module: module] do
      for source <- Kelvastrom.NativeDeclarations.sources(), do: @external_resource(source)

      for {name, arity} <- Kelvastrom.NativeDeclarations.functions(module) do
        args = Macro.generate_unique_arguments(arity, __MODULE__)
        @doc false
        def unquote(name)(unquote_splicing(args)), do: :erlang.nif_error(:nif_not_loaded)
      end
    end
  end

  @image_options Path.join(@c_src, "nif/image.cc")
  @string_literals ~S/((?:"[^"\\]*"\s*)+)/
  @option_row Regex.compile!(
                ~S/^\s+(CHOICE|LIMIT|SIZE)_OPTION\((\w+),\s*/ <>
                  ~S/(?:("[^"]*"|\w+),\s*)?/ <> @string_literals <> ",",
                "m"
              )

  @doc "The sources the image options are read from: their table and the headers of their constants."
  def image_option_sources, do: [@image_options | Path.wildcard(Path.join(@c_src, "**/*.h"))]

  @doc """
  The options of `Kelvastrom.Image.decode/2` in the table's order:
  `%{name:, kind: :choice | :limit | :size, values:, default:, doc:}`, with
  a choice's values as terms (`nil`, integers, atoms), a limit's default
  its number (a constant of the C++ sources, looked up by name).
  """
  def image_options do
    source = File.read!(@image_options)

    for [_, kind, name, arg, doc] <- Regex.scan(@option_row, source) do
      kind = kind |> String.downcase() |> String.to_atom()
      doc = Regex.scan(~r/"([^"]*)"/, doc) |> Enum.map_join(fn [_, part] -> part end)
      option = %{name: String.to_atom(name), kind: kind, doc: doc}

      case kind do
        :choice ->
          values = arg |> String.trim(~S(")) |> String.split() |> Enum.map(&choice_term/1)
          Map.merge(option, %{values: values, default: hd(values)})

        :limit ->
          Map.merge(option, %{values: nil, default: constant(arg)})

        :size ->
          Map.merge(option, %{values: nil, default: nil})
      end
    end
  end

  defp choice_term("nil"), do: nil

  defp choice_term(text) do
    case Integer.parse(text) do
      {n, ""} -> n
      _ -> String.to_atom(text)
    end
  end

  # An integer constant of the C++ headers, `constexpr <type> <name> = <digits>;`.
  defp constant(name) do
    found =
      for path <- Path.wildcard(Path.join(@c_src, "**/*.h")),
          [_, digits] <- Regex.scan(~r/constexpr \w+ #{name} = (\d+)\w*;/, File.read!(path)),
          do: String.to_integer(digits)

    case found do
      [value] -> value
      _ -> raise "the constant #{name} of an image option's default is not found once in c_src"
    end
  end

  @dtype_table Path.join(@c_src, "vm/dtype_table.h")
  @dtype_row ~r/^\s+\{TF_\w+, "(\w+)", (?:"\w+"|nullptr), (\d+), Elements::(\w+), TensorApi::(\w+)\},$/m

  @doc "The source file of the table of data types."
  def dtype_source, do: @dtype_table

  @doc """
  The data types, in the table's order (c_src/vm/dtype_table.h):
  `%{name:, size:, elements:, api:}`, with `size` nil for the types without
  a fixed size, `elements` how they become terms (`:real`, `:half`,
  `:bfloat16`, `:signed_int`, `:unsigned_int`, `:boolean`, `:string`,
  `:none`), and `api` what Kelvastrom.Tensor does with them (`:unnamed`,
  `:named`, `:bytes`).
  """
  def dtypes do
    for [_, name, size, elements, api] <- Regex.scan(@dtype_row, File.read!(@dtype_table)) do
      size = String.to_integer(size)

      %{
        name: String.to_atom(name),
        size: if(size == 0, do: nil, else: size),
        elements: String.to_atom(elements),
        api: String.to_atom(api)
      }
    end
  end
end
