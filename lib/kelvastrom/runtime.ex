defmodule Kelvastrom.Runtime do
  @moduledoc """
  The companion native functions: live sessions, tensors of every type as
  binaries and lists, graph introspection, SavedModel loading. One stub per entry of the
  library's function table.

  These take the tensor and graph handles of `Kelvastrom.NIFs`: both
  libraries link the same core library, where the handle types live. The
  types are registered when `Kelvastrom.NIFs` loads, so loading this module
  loads that one first (a release's embedded boot loads both, in either
  order, before any call). The friendly API over them is
  `Kelvastrom.Session`, `Kelvastrom.Tensor`, `Kelvastrom.Graph` and
  `Kelvastrom.SavedModel`.
  """

  # Compiled after Kelvastrom.NIFs, whose handle types the load needs.
  require Kelvastrom.NIFs
  require Kelvastrom.Preload

  @on_load :load_nif

  @doc false
  def load_nif do
    case Code.ensure_loaded(Kelvastrom.NIFs) do
      {:error, reason} when reason != :embedded ->
        {:error, {:nifs_not_loaded, reason}}

      # Loaded, or a release's embedded boot, which runs every on_load
      # function (Kelvastrom.NIFs' too) in no fixed order before any
      # application starts: the handle types are there before any call.
      _ ->
        Kelvastrom.Preload.run()

        :kelvastrom
        |> :code.priv_dir()
        |> :filename.join(~c"libkelvastrom_runtime")
        |> :erlang.load_nif(0)
    end
  end

  def session_new(_graph, _config, _own_intra_pool), do: :erlang.nif_error(:nif_not_loaded)
  def session_run(_ref, _session, _feeds, _fetches, _targets, _timeout_ms),
    do: :erlang.nif_error(:nif_not_loaded)
  def session_close(_session), do: :erlang.nif_error(:nif_not_loaded)
  def tensor_from_binary(_binary, _dtype, _shape), do: :erlang.nif_error(:nif_not_loaded)
  def tensor_from_list(_values, _dtype, _shape), do: :erlang.nif_error(:nif_not_loaded)
  def tensor_to_binary(_tensor), do: :erlang.nif_error(:nif_not_loaded)
  def tensor_to_list(_tensor, _mode), do: :erlang.nif_error(:nif_not_loaded)
  def tensor_from_strings(_binaries, _shape), do: :erlang.nif_error(:nif_not_loaded)
  def tensor_struct(_tensor), do: :erlang.nif_error(:nif_not_loaded)
  def graph_read(_path), do: :erlang.nif_error(:nif_not_loaded)
  def graph_describe(_graph, _name), do: :erlang.nif_error(:nif_not_loaded)
  def graph_placeholders(_graph), do: :erlang.nif_error(:nif_not_loaded)
  def graph_output(_graph, _name), do: :erlang.nif_error(:nif_not_loaded)
  def graph_has_operation(_graph, _name), do: :erlang.nif_error(:nif_not_loaded)
  def execute_op(_ref, _op_name, _inputs, _attrs, _timeout_ms), do: :erlang.nif_error(:nif_not_loaded)
  def job_cancel(_job), do: :erlang.nif_error(:nif_not_loaded)
  def decode_image(_binary, _format, _options), do: :erlang.nif_error(:nif_not_loaded)
  def saved_model_load(_dir, _tags), do: :erlang.nif_error(:nif_not_loaded)
end
