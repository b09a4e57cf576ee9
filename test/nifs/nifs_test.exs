defmodule Kelvastrom.NIFsTest do
  use ExUnit.Case, async: true

  alias Kelvastrom.NIFs

  # The library's function table, in its order.
  @table [
    create_matrix: 3, matrix_pos: 3, append_to_matrix: 2, size_of_matrix: 1,
    matrix_to_lists: 1, version: 0, read_graph: 1, get_graph_ops: 1,
    float64_tensor: 2, float64_tensor: 1, float32_tensor: 2, float32_tensor: 1,
    int32_tensor: 2, int32_tensor: 1, string_tensor: 1, tensor_datatype: 1,
    float64_tensor_alloc: 1, float32_tensor_alloc: 1, int32_tensor_alloc: 1,
    run_session: 5, load_image_as_tensor: 1, load_csv_as_matrix: 3,
    add_scalar_to_matrix: 2, subtract_scalar_from_matrix: 2,
    multiply_matrix_with_scalar: 2, divide_matrix_by_scalar: 2, add_matrices: 2,
    subtract_matrices: 2, tensor_to_matrix: 1
  ]

  describe "module" do
    test "loads its native library" do
      assert {:module, NIFs} = Code.ensure_loaded(NIFs)
      # A second load into the same module instance is refused by the VM, not crashed.
      assert {:error, {:reload, _}} = NIFs.load_nif()
    end

    test "has exactly the stubs of the function table, which the native sources declare" do
      exported = NIFs.__info__(:functions) -- [load_nif: 0]
      assert length(@table) == 29
      assert Enum.sort(exported) == Enum.sort(@table)
      assert Kelvastrom.NativeDeclarations.functions(:fixed) == Enum.sort(@table)
    end
  end

  describe "version/0" do
    test "is TensorFlow's version as a charlist" do
      version = NIFs.version()
      assert is_list(version) and Enum.all?(version, &is_integer/1)
      expected = File.read!("scripts/tensorflow.pin") |> then(&Regex.run(~r/^TF_VERSION=(\S+)$/m, &1)) |> List.last()
      if System.get_env("TENSORFLOW_ROOT") in [nil, ""] do
        assert List.to_string(version) == expected
      else
        assert List.to_string(version) =~ ~r/^\d+\.\d+/
      end
    end
  end
end
