defmodule Kelvastrom.Serving.Model do
  @moduledoc false
  # The model a serving runs: a frozen graph with named feeds and fetches,
  # a SavedModel signature, or the newest version of a SavedModel kept in
  # numbered directories. Knows its inputs (name, dtype, shape with `nil`
  # for an open dimension, or `nil` for an unknown rank), opens the one
  # session every partition runs (`runner`: a graph's Session or the
  # SavedModel), warms it up and runs it.

  alias Kelvastrom.{Args, Graph, SavedModel, Session, Tensor}
  alias Kelvastrom.Serving.{Request, Wire}

  defstruct [:source, :version, :kind, :inputs, :outputs, :signature, :runner]

  @type t :: %__MODULE__{}

  @doc """
  Opens `source` for a serving of `config` (its `session` options,
  `batch_size` and `warm_up`) and warms it up.
  """
  def open(source, config) do
    with {:ok, model} <- load(source, config),
         :ok <- supported(model, config.batch_size),
         :ok <- warm_up(model, config) do
      {:ok, model}
    end
  end

  @doc "Opens version `version` of a versions source, as `open/2` opens a source."
  def open_version(source, version, config) do
    with {:ok, model} <- load_version(source, version, config),
         :ok <- supported(model, config.batch_size),
         :ok <- warm_up(model, config) do
      {:ok, model}
    end
  end

  defp load_version({:saved_model_versions, base_dir, opts} = source, version, config) do
    with {:ok, model} <- load({:saved_model, Path.join(base_dir, "#{version}"), opts}, config),
         do: {:ok, %{model | source: source, version: version}}
  end

  @doc "What tells a version's files now from the same version's files at another time."
  def version_mark({:saved_model_versions, base_dir, _}, version) do
    case File.stat(Path.join([base_dir, "#{version}", "saved_model.pb"])) do
      {:ok, %{mtime: mtime, size: size}} -> {mtime, size}
      _ -> nil
    end
  end

  @doc "The newest version under a versions source now, if it is not `current`."
  def newer({:saved_model_versions, base_dir, _opts}, current) do
    with {:ok, version} <- latest(base_dir) do
      if version == current, do: :current, else: {:ok, version}
    end
  end

  def newer(_source, _current), do: :current

  defp load({:graph, path, opts}, config) when is_list(opts) do
    with {:ok, feeds} <- names(opts, :feeds),
         {:ok, fetches} <- names(opts, :fetches),
         {:ok, graph} <- Graph.load(path),
         {:ok, inputs} <- describe(graph, feeds),
         {:ok, outputs} <- describe(graph, fetches),
         :ok <- stackable(inputs ++ outputs),
         {:ok, session} <- Session.new(graph, config.session) do
      {:ok,
       %__MODULE__{
         source: {:graph, path, opts},
         kind: :list,
         inputs: inputs,
         outputs: fetches,
         runner: session
       }}
    end
  end

  defp load({:saved_model, dir, opts}, config) when is_list(opts) do
    signature = Keyword.get(opts, :signature, "serving_default")

    with {:ok, saved} <- SavedModel.load(dir, Keyword.take(opts, [:tags]) ++ config.session),
         {:ok, %{inputs: inputs, outputs: outputs}} <- signature(saved, signature),
         inputs = specs(inputs),
         :ok <- stackable(inputs ++ specs(outputs)) do
      {:ok,
       %__MODULE__{
         source: {:saved_model, dir, opts},
         kind: :map,
         inputs: inputs,
         outputs: Enum.map(specs(outputs), &elem(&1, 0)),
         signature: signature,
         runner: saved
       }}
    end
  end

  defp load({:saved_model_versions, base_dir, opts} = source, config) when is_list(opts) do
    with {:ok, version} <- latest(base_dir), do: load_version(source, version, config)
  end

  defp load(other, _config),
    do:
      {:error,
       {:invalid_argument, :model,
        "{:graph, path, feeds: [...], fetches: [...]}, {:saved_model, dir, signature: name} " <>
          "or {:saved_model_versions, base_dir, signature: name}, got #{inspect(other, limit: 5)}"}}

  # The highest numbered directory under base_dir: the layout base_dir/1,
  # base_dir/2, ... that model servers use.
  defp latest(base_dir) do
    with {:ok, names} <- ls(base_dir) do
      versions =
        for name <- names,
            {version, ""} <- [Integer.parse(name)],
            version >= 0 and File.dir?(Path.join(base_dir, name)),
            do: version

      case versions do
        [] -> {:error, {:no_versions, base_dir}}
        _ -> {:ok, Enum.max(versions)}
      end
    end
  end

  defp ls(dir) when is_binary(dir) do
    case File.ls(dir) do
      {:ok, names} -> {:ok, names}
      {:error, posix} -> {:error, {:file_error, dir, posix}}
    end
  end

  defp ls(other),
    do: {:error, {:invalid_argument, :model, "a directory of versions, got #{inspect(other)}"}}

  @doc """
  Runs `feeds` (names to tensors) on the model's session:
  `{:ok, [{output name, tensor}]}`.
  """
  def run(%__MODULE__{kind: :list, outputs: fetches, runner: session}, feeds) do
    with {:ok, tensors} <- Session.run(session, feeds, fetches),
         do: {:ok, Enum.zip(fetches, tensors)}
  end

  def run(%__MODULE__{kind: :map, outputs: names, signature: signature, runner: saved}, feeds) do
    with {:ok, tensors} <- SavedModel.run(saved, signature, feeds),
         do: {:ok, Enum.map(names, &{&1, Map.fetch!(tensors, &1)})}
  end

  @doc "Closes the model's session; runs in flight on it finish first."
  def close(%__MODULE__{kind: :list, runner: session}), do: Session.close(session)
  def close(%__MODULE__{kind: :map, runner: saved}), do: SavedModel.close(saved)

  # Batching along the first dimension needs an input that takes rows.
  defp supported(_model, 1), do: :ok

  defp supported(%__MODULE__{inputs: [{name, _, shape} | _] = inputs}, _batch_size) do
    if Enum.any?(inputs, fn {_, _, shape} -> Request.rows?(shape) end),
      do: :ok,
      else: {:error, {:not_batchable, name, shape}}
  end

  # One run of the session before the model takes requests,
  # so that no caller pays for the first run (TensorFlow places the graph
  # and makes its kernels then). By default a batch of zeros, where every
  # input's shape is known but for the rows (batch_size of them); a model
  # that refuses zeros starts cold. Feeds of the caller's own must run.
  defp warm_up(_model, %{warm_up: false}), do: :ok

  defp warm_up(model, %{warm_up: true, batch_size: batch_size}) do
    case zeros(model.inputs, batch_size) do
      {:ok, feeds} ->
        _ = run(model, feeds)
        :ok

      # A shape not known, or zeros too large to make.
      _ ->
        :ok
    end
  end

  defp warm_up(model, %{warm_up: feeds, batch_size: batch_size}) when is_map(feeds) do
    spec = %{id: nil, inputs: model.inputs, batch_size: batch_size}

    with {:ok, _, _, _} <- Request.check(feeds, spec),
         {:ok, _} <- run(model, feeds) do
      :ok
    else
      {:error, reason} -> {:error, {:warm_up_failed, reason}}
    end
  end

  defp warm_up(_model, %{warm_up: other}),
    do: {:error, {:invalid_argument, :warm_up, "true, false or a map of feeds, got #{inspect(other, limit: 5)}"}}

  defp zeros(inputs, batch_size) do
    inputs
    |> Args.map_ok(fn {name, dtype, want} ->
      shape =
        cond do
          want == nil -> nil
          batch_size > 1 and Request.rows?(want) -> put_elem(want, 0, batch_size)
          true -> want
        end

      if shape != nil and nil not in Tuple.to_list(shape) do
        bytes = Tensor.element_bytes(dtype) * Tuple.product(shape)
        with {:ok, t} <- Wire.tensor(:binary.copy(<<0>>, bytes), dtype, shape), do: {:ok, {name, t}}
      else
        :unknown
      end
    end)
    |> case do
      {:ok, named} -> {:ok, Map.new(named)}
      other -> other
    end
  end

  defp names(opts, key) do
    case Keyword.get(opts, key) do
      [_ | _] = names ->
        if Enum.all?(names, &is_binary/1),
          do: {:ok, names},
          else: {:error, {:invalid_argument, key, "a list of names (strings)"}}

      other ->
        {:error, {:invalid_argument, key, "a non-empty list of names, got #{inspect(other)}"}}
    end
  end

  # "op" or "op:i": output i of operation op, as the graph describes it.
  defp describe(graph, names) do
    Args.map_ok(names, fn name ->
      with {:ok, %{dtype: dtype, shape: shape}} <- Graph.output_info(graph, name),
           do: {:ok, {name, dtype, shape(shape)}}
    end)
  end

  defp signature(saved, name) do
    case SavedModel.signatures(saved) do
      %{^name => %{inputs: _, outputs: _} = sig} -> {:ok, sig}
      signatures -> {:error, {:unknown_signature, name, signatures |> Map.keys() |> Enum.sort()}}
    end
  end

  defp specs(named) do
    named
    |> Enum.map(fn {name, %{dtype: dtype, shape: shape}} -> {name, dtype, shape(shape)} end)
    |> Enum.sort()
  end

  defp shape(nil), do: nil
  defp shape(shape) when is_list(shape), do: List.to_tuple(shape)
  defp shape(shape) when is_tuple(shape), do: shape

  # Complex and string tensors have no bytes that Tensor.from_binary takes:
  # refused here rather than failing every batch that holds one.
  defp stackable(specs) do
    case Enum.find(specs, fn {_, dtype, _} -> not Wire.stackable?(dtype) end) do
      nil -> :ok
      {name, dtype, _} -> {:error, {:unsupported_dtype, name, dtype}}
    end
  end
end
