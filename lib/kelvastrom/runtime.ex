defmodule Kelvastrom.Runtime do
  @moduledoc """
  The native functions of the friendly API: live sessions, tensors of
  every type as binaries and lists, graph introspection, op calls, image
  decoding, SavedModel loading. One stub per function that the native
  sources declare for this module (`NATIVE(runtime, ...)`, see
  c_src/vm/native_function.h).

  These take the tensor and graph handles of `Kelvastrom.NIFs`: both
  libraries link the same core library, where the handle types live. The
  types are registered when `Kelvastrom.NIFs` loads, so loading this module
  loads that one first (a release's embedded boot loads both, in either
  order, before any call). The friendly API over them is
  `Kelvastrom.Session`, `Kelvastrom.Tensor`, `Kelvastrom.Graph`,
  `Kelvastrom.Ops`, `Kelvastrom.Image` and `Kelvastrom.SavedModel`.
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
        |> :erlang.load_nif(%{max_job_threads: Application.get_env(:kelvastrom, :max_job_threads, 1024)})
    end
  end

  # One stub per function the native sources declare for this module.
  require Kelvastrom.NativeDeclarations
  Kelvastrom.NativeDeclarations.stubs(:runtime)
end
