defmodule Kelvastrom.NativeDeclarations do
  @moduledoc false
  # The native functions as the C++ sources declare them, beside their
  # bodies (`NATIVE(module, name, arity, flags)`, c_src/vm/native_function.h):
  # the one list that both the native tables and the Elixir stubs come from.
  # Read when the stub modules compile.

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
end
