defmodule Kelvastrom.Serving.Reload do
  @moduledoc false
  # The models of a serving process's state: the one served, those being
  # retired while batches run on them, and reloads, each loaded and warmed
  # up in a process of its own so that the serving goes on queueing and
  # dispatching meanwhile. Every function takes and returns the serving's
  # state and runs in the serving process.

  alias Kelvastrom.Serving.{Directory, Model, Queue}

  @doc """
  The model that runs requests checked against `spec_id`: the one served,
  or one being retired while requests checked against its inputs wait.
  """
  def model_for(%{spec: %{id: id}, model: model}, id), do: model

  def model_for(s, spec_id),
    do: Enum.find_value(s.retired, fn {id, model} -> if id == spec_id, do: model end)

  @doc "Closes the retired models on which no batch runs and no request waits."
  def close_retired(%{retired: []} = s), do: s

  def close_retired(s) do
    running = for {_, batches} <- s.in_flight, {model, _} <- batches, do: model
    waiting = Queue.spec_ids(s.queue)

    {idle, busy} =
      Enum.split_with(s.retired, fn {id, model} -> model not in running and id not in waiting end)

    for {_, model} <- idle, do: Model.close(model)
    %{s | retired: busy}
  end

  @doc "Starts the next reload asked for, if none is loading."
  def next(%{loading: nil, reloads: [{what, from} | rest]} = s), do: start(%{s | reloads: rest}, what, from)
  def next(s), do: s

  @doc "Starts loading `what` (`:same`, `:poll` or `{:model, source}`), to answer `from`."
  def start(s, what, from) do
    %{model: current, config: config, failed: failed} = s
    parent = self()

    {pid, mon} =
      spawn_monitor(fn ->
        send(parent, {:"$kelvastrom_loaded", self(), load(what, current, config, failed)})
      end)

    %{s | loading: {pid, mon, from}}
  end

  # In the loader: `{:ok, model}`, `:current` (nothing to load), or
  # `{:error, reason, failed}` with `failed` naming a version that did not
  # load as its files are now (nil for other failures). A poll loads only
  # versions it has not seen fail.
  defp load({:model, source}, _current, config, _failed), do: opened(Model.open(source, config), nil)

  defp load(how, %{source: {:saved_model_versions, _, _} = source} = current, config, failed) do
    case Model.newer(source, current.version) do
      :current ->
        :current

      {:ok, version} ->
        mark = {version, Model.version_mark(source, version)}

        if how == :poll and failed == mark,
          do: :current,
          else: opened(Model.open_version(source, version, config), mark)

      {:error, reason} ->
        {:error, reason, nil}
    end
  end

  defp load(:poll, _current, _config, _failed), do: :current
  defp load(:same, current, config, _failed), do: opened(Model.open(current.source, config), nil)

  defp opened({:ok, model}, _mark), do: {:ok, model}
  defp opened({:error, reason}, mark), do: {:error, reason, mark}

  @doc "The loader's `result`: the new model swapped in, or the failure kept."
  def loaded(%{loading: {_, mon, from}} = s, result) do
    Process.demonitor(mon, [:flush])
    s = %{s | loading: nil}

    s =
      case result do
        {:ok, model} ->
          reply(from, :ok)
          %{swap(s, model) | reload_error: nil, failed: nil}

        :current ->
          reply(from, :ok)
          s

        {:error, reason, mark} ->
          reply(from, {:error, reason})
          version = with {version, _} <- mark, do: version
          %{s | reload_error: %{version: version, reason: reason}, failed: mark || s.failed}
      end

    s |> next() |> close_retired()
  end

  defp reply(nil, _), do: :ok
  defp reply(from, message), do: GenServer.reply(from, message)

  # Requests not yet running go to the new model; if its inputs differ,
  # those checked against the old ones still run on it, and new ones are
  # checked against the new inputs (their callers learn them from the
  # directory, or from the reply to a request checked against the old).
  defp swap(s, model) do
    old = {s.spec.id, s.model}

    s =
      if model.inputs == s.model.inputs do
        # No request needs the old model but those already running on it.
        %{s | model: model, retired: [{nil, s.model} | s.retired]}
      else
        spec = %{id: System.unique_integer(), inputs: model.inputs, batch_size: s.config.batch_size}
        Directory.put(self(), spec)
        %{s | model: model, spec: spec, retired: [old | s.retired]}
      end

    %{s | config: %{s.config | model: model.source}}
  end
end
