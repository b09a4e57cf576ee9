defmodule Kelvastrom.NIFs do
  @moduledoc """
  The native functions, one stub per entry of the library's function table.

  Every stub raises until the native library is loaded; `load_nif/0` loads
  it from the application's `priv` directory when this module is loaded.
  """

  # Kelvastrom.Preload compiled before this module's on_load runs.
  require Kelvastrom.Preload

  @on_load :load_nif

  for source <- Path.wildcard(Path.join([__DIR__, "..", "..", "c_src", "**", "*.{cc,h}"])) do
    @external_resource source
  end

  # The settings that the load callback reads: from config/config.exs in a
  # release (its runtime configuration is read after the modules load).
  @doc false
  def load_nif do
    Kelvastrom.Preload.run()

    :kelvastrom
    |> :code.priv_dir()
    |> :filename.join(~c"libkelvastrom")
    |> :erlang.load_nif(%{tune_malloc: Application.get_env(:kelvastrom, :tune_malloc, true), top_pad: Kelvastrom.Preload.vm_top_pad()})
  end

  def create_matrix(_nrows, _ncols, _rows), do: :erlang.nif_error(:nif_not_loaded)
  def matrix_pos(_matrix, _row, _col), do: :erlang.nif_error(:nif_not_loaded)
  def append_to_matrix(_matrix, _row), do: :erlang.nif_error(:nif_not_loaded)
  def size_of_matrix(_matrix), do: :erlang.nif_error(:nif_not_loaded)
  def matrix_to_lists(_matrix), do: :erlang.nif_error(:nif_not_loaded)
  def version, do: :erlang.nif_error(:nif_not_loaded)
  def read_graph(_path), do: :erlang.nif_error(:nif_not_loaded)
  def get_graph_ops(_graph), do: :erlang.nif_error(:nif_not_loaded)
  def float64_tensor(_values, _dims), do: :erlang.nif_error(:nif_not_loaded)
  def float64_tensor(_number), do: :erlang.nif_error(:nif_not_loaded)
  def float32_tensor(_values, _dims), do: :erlang.nif_error(:nif_not_loaded)
  def float32_tensor(_number), do: :erlang.nif_error(:nif_not_loaded)
  def int32_tensor(_values, _dims), do: :erlang.nif_error(:nif_not_loaded)
  def int32_tensor(_number), do: :erlang.nif_error(:nif_not_loaded)
  def string_tensor(_binary), do: :erlang.nif_error(:nif_not_loaded)
  def tensor_datatype(_tensor), do: :erlang.nif_error(:nif_not_loaded)
  def float64_tensor_alloc(_dims), do: :erlang.nif_error(:nif_not_loaded)
  def float32_tensor_alloc(_dims), do: :erlang.nif_error(:nif_not_loaded)
  def int32_tensor_alloc(_dims), do: :erlang.nif_error(:nif_not_loaded)
  def run_session(_graph, _input, _output, _input_op, _output_op), do: :erlang.nif_error(:nif_not_loaded)
  def load_image_as_tensor(_path), do: :erlang.nif_error(:nif_not_loaded)
  def load_csv_as_matrix(_path, _header, _delimiter), do: :erlang.nif_error(:nif_not_loaded)
  def add_scalar_to_matrix(_matrix, _scalar), do: :erlang.nif_error(:nif_not_loaded)
  def subtract_scalar_from_matrix(_matrix, _scalar), do: :erlang.nif_error(:nif_not_loaded)
  def multiply_matrix_with_scalar(_matrix, _scalar), do: :erlang.nif_error(:nif_not_loaded)
  def divide_matrix_by_scalar(_matrix, _scalar), do: :erlang.nif_error(:nif_not_loaded)
  def add_matrices(_a, _b), do: :erlang.nif_error(:nif_not_loaded)
  def subtract_matrices(_a, _b), do: :erlang.nif_error(:nif_not_loaded)
  def tensor_to_matrix(_tensor), do: :erlang.nif_error(:nif_not_loaded)
end
