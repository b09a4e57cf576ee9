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

  # One run of the session before the model takes requests, so that no
  # caller pays for the first run (TensorFlow places the graph and makes
  # its kernels then). By default a batch of zeros, batch_size rows, where
  # every input's shape is known but for the rows, open image and sequence
  # dimensions taken from the model's metadata file; a model that refuses
  # zeros starts cold. Sizes or an example of the caller's own must run.
  defp warm_up(_model, %{warm_up: false}), do: :ok

  defp warm_up(model, %{warm_up: true, batch_size: batch_size}) do
    case zeros(model.inputs, batch_size, metadata_sizes(model)) do
      {:ok, feeds} ->
        _ = run(model, feeds)
        :ok

      # A shape not known, or zeros too large to make.
      _ ->
        :ok
    end
  end

  defp warm_up(model, %{warm_up: [_ | _] = sizes, batch_size: batch_size}) do
    with {:ok, sizes} <- sizes(sizes),
         {:ok, feeds} <- zeros(model.inputs, batch_size, Map.merge(metadata_sizes(model), sizes)),
         {:ok, _} <- run(model, feeds) do
      :ok
    else
      {:error, {:invalid_argument, _, _}} = error -> error
      {:error, reason} -> {:error, {:warm_up_failed, reason}}
      {:open, name, shape} -> {:error, {:warm_up_failed, {:open_dimensions, name, shape}}}
    end
  end

  # An example request: run as it is, and as a full batch of its rows
  # repeated, the two shapes the serving runs most.
  defp warm_up(model, %{warm_up: feeds, batch_size: batch_size}) when is_map(feeds) do
    spec = %{id: nil, inputs: model.inputs, batch_size: batch_size}

    with {:ok, rows, _, _} <- Request.check(feeds, spec),
         {:ok, _} <- run(model, feeds),
         {:ok, full} <- full_batch(model.inputs, feeds, rows, batch_size),
         {:ok, _} <- if(full == nil, do: {:ok, nil}, else: run(model, full)) do
      :ok
    else
      {:error, reason} -> {:error, {:warm_up_failed, reason}}
    end
  end

  defp warm_up(_model, %{warm_up: other}),
    do:
      {:error,
       {:invalid_argument, :warm_up,
        "true, false, a map of feeds or sizes (image_size: {height, width}, sequence_length: n), " <>
          "got #{inspect(other, limit: 5)}"}}

  defp sizes(sizes) do
    Enum.reduce_while(sizes, {:ok, %{}}, fn
      {:image_size, {h, w}}, {:ok, acc} when is_integer(h) and h > 0 and is_integer(w) and w > 0 ->
        {:cont, {:ok, Map.put(acc, :image_size, {h, w})}}

      {:sequence_length, n}, {:ok, acc} when is_integer(n) and n > 0 ->
        {:cont, {:ok, Map.put(acc, :sequence_length, n)}}

      other, _ ->
        {:halt,
         {:error,
          {:invalid_argument, :warm_up,
           "image_size: {height, width} or sequence_length: n (positive integers), got #{inspect(other, limit: 5)}"}}}
    end)
  end

  # The sizes a model exported from a hub (`mix kelvastrom.export`) states
  # in the metadata file beside its SavedModel.
  @metadata "kelvastrom_model.term"

  defp metadata_sizes(%__MODULE__{source: {:saved_model, dir, _}}), do: metadata_sizes(dir)

  defp metadata_sizes(%__MODULE__{source: {:saved_model_versions, base_dir, _}, version: version}),
    do: metadata_sizes(Path.join(base_dir, "#{version}"))

  defp metadata_sizes(dir) when is_binary(dir) do
    case :file.consult(Path.join(dir, @metadata)) do
      {:ok, terms} ->
        stated = for {key, value} <- terms, key in [:image_size, :sequence_length], do: {key, value}

        case sizes(stated) do
          {:ok, sizes} -> sizes
          {:error, _} -> %{}
        end

      {:error, _} ->
        %{}
    end
  end

  defp metadata_sizes(_model), do: %{}

  # Zeros for every input: rows as the batch, open image dimensions
  # ({rows, nil, nil, channels} or {rows, channels, nil, nil}) and open
  # sequence dimensions ({rows, nil}) from `sizes`.
  defp zeros(inputs, batch_size, sizes) do
    inputs
    |> Args.map_ok(fn {name, dtype, want} ->
      shape =
        cond do
          want == nil -> nil
          batch_size > 1 and Request.rows?(want) -> want |> put_elem(0, batch_size) |> fill(sizes)
          true -> fill(want, sizes)
        end

      if shape != nil and nil not in Tuple.to_list(shape) do
        bytes = Tensor.element_bytes(dtype) * Tuple.product(shape)
        with {:ok, t} <- Wire.tensor(:binary.copy(<<0>>, bytes), dtype, shape), do: {:ok, {name, t}}
      else
        {:open, name, want}
      end
    end)
    |> case do
      {:ok, named} -> {:ok, Map.new(named)}
      other -> other
    end
  end

  defp fill({n, nil, nil, c}, %{image_size: {h, w}}) when c != nil, do: {n, h, w, c}
  defp fill({n, c, nil, nil}, %{image_size: {h, w}}) when c != nil, do: {n, c, h, w}
  defp fill({n, nil}, %{sequence_length: len}), do: {n, len}
  defp fill(shape, _sizes), do: shape

  # The example's rows repeated to batch_size, for the inputs that take
  # rows; nil when the serving runs no larger batch than the example.
  defp full_batch(inputs, feeds, rows, batch_size) do
    if rows < 1 or batch_size <= rows or not Enum.any?(inputs, fn {_, _, want} -> Request.rows?(want) end) do
      {:ok, nil}
    else
      inputs
      |> Args.map_ok(fn {name, dtype, want} ->
        t = Map.fetch!(feeds, name)

        if Request.rows?(want) and tuple_size(Tensor.shape(t)) >= 1 do
          bin = Wire.bytes(t)
          row = div(byte_size(bin), rows)
          tiled = bin |> :binary.copy(div(batch_size + rows - 1, rows)) |> binary_part(0, row * batch_size)
          with {:ok, t} <- Wire.tensor(tiled, dtype, put_elem(Tensor.shape(t), 0, batch_size)), do: {:ok, {name, t}}
        else
          {:ok, {name, t}}
        end
      end)
      |> case do
        {:ok, named} -> {:ok, Map.new(named)}
        error -> error
      end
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
