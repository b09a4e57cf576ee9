defmodule Kelvastrom.Serving.Model do
  @moduledoc false
  # The model a serving runs: a frozen graph with named feeds and fetches,
  # or a SavedModel signature. Knows its inputs (name, dtype, shape with
  # `nil` for an open dimension, or `nil` for an unknown rank), opens the
  # session that every partition runs, and runs it.

  alias Kelvastrom.{Graph, SavedModel, Session}
  alias Kelvastrom.Serving.Batch

  defstruct [:kind, :inputs, :outputs, :signature]

  @type t :: %__MODULE__{}

  @doc false
  def open({:graph, path, opts}, session_opts) when is_list(opts) do
    with {:ok, feeds} <- names(opts, :feeds),
         {:ok, fetches} <- names(opts, :fetches),
         {:ok, graph} <- Graph.load(path),
         {:ok, inputs} <- describe(graph, feeds),
         {:ok, outputs} <- describe(graph, fetches),
         :ok <- stackable(inputs ++ outputs),
         {:ok, session} <- Session.new(graph, session_opts) do
      model = %__MODULE__{
        kind: :list,
        inputs: inputs,
        outputs: fetches
      }

      {:ok, model, session}
    end
  end

  def open({:saved_model, dir, opts}, _session_opts) when is_list(opts) do
    signature = Keyword.get(opts, :signature, "serving_default")

    with {:ok, saved} <- SavedModel.load(dir, Keyword.take(opts, [:tags])),
         {:ok, %{inputs: inputs, outputs: outputs}} <-
           signature(SavedModel.signatures(saved), signature),
         inputs = specs(inputs),
         :ok <- stackable(inputs ++ specs(outputs)) do
      model = %__MODULE__{
        kind: :map,
        inputs: inputs,
        outputs: Enum.map(specs(outputs), &elem(&1, 0)),
        signature: signature
      }

      {:ok, model, saved}
    end
  end

  def open(other, _session_opts),
    do:
      {:error,
       {:invalid_argument, :model,
        "{:graph, path, feeds: [...], fetches: [...]} or {:saved_model, dir, signature: name}, " <>
          "got #{inspect(other, limit: 5)}"}}

  @doc "Runs `feeds` (names to tensors): `{:ok, [{output name, tensor}]}`."
  def run(%__MODULE__{kind: :list, outputs: fetches}, session, feeds) do
    with {:ok, tensors} <- Session.run(session, feeds, fetches),
         do: {:ok, Enum.zip(fetches, tensors)}
  end

  def run(%__MODULE__{kind: :map, outputs: names, signature: signature}, saved, feeds) do
    with {:ok, tensors} <- SavedModel.run(saved, signature, feeds),
         do: {:ok, Enum.map(names, &{&1, Map.fetch!(tensors, &1)})}
  end

  @doc "Batching along the first dimension needs an input that takes rows."
  def batchable(%__MODULE__{inputs: [{name, _, shape} | _] = inputs}) do
    if Enum.any?(inputs, fn {_, _, shape} -> Batch.rows?(shape) end),
      do: :ok,
      else: {:error, {:not_batchable, name, shape}}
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
    Enum.reduce_while(names, {:ok, []}, fn name, {:ok, acc} ->
      {op, index} = split_name(name)

      case Graph.describe(graph, op) do
        {:ok, %{outputs: outputs}} when index < length(outputs) ->
          %{dtype: dtype, shape: shape} = Enum.at(outputs, index)
          {:cont, {:ok, [{name, dtype, shape(shape)} | acc]}}

        {:ok, %{outputs: outputs}} ->
          {:halt, {:error, {:bad_output_index, name, length(outputs)}}}

        {:error, _} = error ->
          {:halt, error}
      end
    end)
    |> case do
      {:ok, acc} -> {:ok, Enum.reverse(acc)}
      error -> error
    end
  end

  defp split_name(name) do
    case Regex.run(~r/^(.*):(\d+)$/, name) do
      [_, op, index] -> {op, String.to_integer(index)}
      nil -> {name, 0}
    end
  end

  defp signature(signatures, name) do
    case signatures do
      %{^name => %{inputs: _, outputs: _} = sig} -> {:ok, sig}
      _ -> {:error, {:unknown_signature, name, signatures |> Map.keys() |> Enum.sort()}}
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

  defp stackable(specs) do
    case Enum.find(specs, fn {_, dtype, _} -> not Batch.stackable?(dtype) end) do
      nil -> :ok
      {name, dtype, _} -> {:error, {:unsupported_dtype, name, dtype}}
    end
  end
end
