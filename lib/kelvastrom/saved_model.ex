defmodule Kelvastrom.SavedModel do
  @moduledoc """
  SavedModel directories, as TensorFlow exports them today (Keras'
  `model.export`, `tf.saved_model.save` of a `tf.Module`, TF1 exports),
  run by their signatures. `tf.saved_model.save` of a Keras model writes
  functions that read other variables than its checkpoint restores, which
  TensorFlow's session loader leaves uninitialised: `load/2` refuses it,
  naming the way that works (`model.export(path)`).

  `load/2` restores the model's variables into a persistent
  `Kelvastrom.Session` and reads its signatures: named entry points
  (`"serving_default"` and any others the exporter wrote), each with named
  inputs and outputs. `run/3` feeds inputs and returns outputs by those
  names, so nobody has to know the graph's tensor names
  (`"serving_default_x:0"`, `"StatefulPartitionedCall:1"`).

      iex> {:ok, model} = Kelvastrom.SavedModel.load("models/saved_model")
      iex> Map.keys(Kelvastrom.SavedModel.signatures(model))
      ["double", "serving_default"]
      iex> x = Kelvastrom.Tensor.new!([[1.0, 2.0, 3.0]])
      iex> {:ok, %{"output_0" => doubled}} = Kelvastrom.SavedModel.run(model, "double", %{"x" => x})
      iex> Kelvastrom.Tensor.to_list(doubled)
      {:ok, [[1.25, 10.5]]}

  Loading, like every session run, happens on a dirty scheduler. The model
  may be run by any number of processes at once; its session is closed when
  the model is garbage-collected, or at once by `close/1`.
  """

  alias Kelvastrom.{Args, Runtime, Session, SessionOptions}

  @enforce_keys [:session, :graph, :dir, :tags, :signatures]
  defstruct [:session, :graph, :dir, :tags, :signatures]

  @typedoc """
  A tensor a signature names: the graph's tensor (`"op:index"`), its type
  and its shape (`nil` for a dimension of unknown size; the shape itself is
  `nil` when not even the rank is known).
  """
  @type tensor_info :: %{
          name: String.t(),
          dtype: Kelvastrom.Tensor.dtype() | nil,
          shape: tuple() | nil
        }

  @type signature :: %{
          method_name: String.t(),
          inputs: %{String.t() => tensor_info()},
          outputs: %{String.t() => tensor_info()}
        }

  @type t :: %__MODULE__{
          session: Session.t(),
          graph: Kelvastrom.Graph.t(),
          dir: String.t(),
          tags: [String.t()],
          signatures: %{String.t() => signature()}
        }

  @doc """
  Loads the SavedModel in directory `dir`: the MetaGraphDef whose tags are
  exactly `tags`, with its variables.

  Options:

    * `:tags` - the tag set to load, `["serve"]` by default (what
      `tf.saved_model.save` and Keras write)

  and the session's, as `Kelvastrom.Session.new/2` takes them
  (`Kelvastrom.SessionOptions`):

  #{Kelvastrom.SessionOptions.docs()}

  Any other option is refused, listing the known ones.

  Errors: `{:file_error, dir, posix}` when the directory cannot be read,
  `{:not_a_saved_model, dir}` when it holds no `saved_model.pb` (or
  `.pbtxt`), `{:not_a_regular_file, path}` when a file of it is a FIFO, a
  device or a socket (nothing of the model is opened then), `{:missing_ops,
  dir, [{op, library}]}` when the graph uses operations TensorFlow has no
  definition for (see `Kelvastrom.OpLibrary`; every one named, before
  TensorFlow reads the model), `{:unknown_tags, dir, tags, tag_sets}` when no MetaGraphDef
  has those tags (`tag_sets` lists the ones there are), and
  `{:invalid_saved_model, dir, status, message}` when TensorFlow refuses
  the model, with TensorFlow's message, or `:failed_precondition` when the
  signatures read variables that TensorFlow's loader neither restores nor
  initialises (as in Keras models written by `tf.saved_model.save`).

      iex> {:error, {:invalid_saved_model, _, :failed_precondition, message}} =
      ...>   Kelvastrom.SavedModel.load("models/keras_save")
      iex> message =~ "export a Keras model with model.export(path)"
      true

      iex> {:ok, model} = Kelvastrom.SavedModel.load("models/saved_model", tags: ["serve"])
      iex> model
      #Kelvastrom.SavedModel<models/saved_model ["serve"]>

      iex> Kelvastrom.SavedModel.load("models/saved_model", tags: ["train"])
      {:error, {:unknown_tags, "models/saved_model", ["train"], [["serve"]]}}

      iex> Kelvastrom.SavedModel.load("models")
      {:error, {:not_a_saved_model, "models"}}

      iex> Kelvastrom.SavedModel.load("models/saved_model", threads: 1)
      {:error, {:invalid_argument, :opts, "only :tags, :intra_op_threads, :inter_op_threads, :jit and :precision, got [:threads]"}}
  """
  @spec load(Path.t(), keyword()) :: {:ok, t()} | {:error, Kelvastrom.Error.reason()}
  def load(dir, opts \\ []) do
    with {:ok, options, opts} <- SessionOptions.split(opts, [:tags]),
         {:ok, tags} <- tags_option(opts),
         {:ok, dir} <- saved_model_dir(dir) do
      case Runtime.saved_model_load(dir, tags, options.config, options.own_intra_pool) do
        {:ok, session, graph, signatures} ->
          graph = %Kelvastrom.Graph{ref: graph, path: dir}

          {:ok,
           %__MODULE__{
             session: %Session{ref: session, graph: graph},
             graph: graph,
             dir: dir,
             tags: tags,
             signatures: signatures
           }}

        {:error, {:unknown_tags, tag_sets}} ->
          {:error, {:unknown_tags, dir, tags, tag_sets}}

        {:error, {:not_a_regular_file, _path}} = error ->
          error

        {:error, {:missing_ops, ops}} ->
          {:error, Kelvastrom.OpLibrary.missing(dir, ops)}

        {:error, {status, message}} ->
          {:error, {:invalid_saved_model, dir, status, message}}
      end
    end
  end

  @doc """
  Like `load/2`, but returns the model and raises `Kelvastrom.Error` on
  failure.

      iex> Kelvastrom.SavedModel.load!("models/saved_model").tags
      ["serve"]
  """
  @spec load!(Path.t(), keyword()) :: t()
  def load!(dir, opts \\ []), do: Args.bang!(load(dir, opts))

  @doc """
  The model's signatures by name, each with its method name and its named
  inputs and outputs. Signatures TensorFlow keeps for itself (named
  `__...`, such as `__saved_model_init_op`) are left out.

      iex> model = Kelvastrom.SavedModel.load!("models/saved_model")
      iex> %{"serving_default" => serve} = Kelvastrom.SavedModel.signatures(model)
      iex> serve.inputs["x"]
      %{name: "serving_default_x:0", dtype: :float32, shape: {nil, 3}}
      iex> Map.keys(serve.outputs)
      ["norm", "y"]
  """
  @spec signatures(t()) :: %{String.t() => signature()}
  def signatures(%__MODULE__{signatures: signatures}) do
    Map.reject(signatures, fn {name, _} -> String.starts_with?(name, "__") end)
  end

  @doc """
  Runs the signature `name` on `inputs`, a map of the signature's input
  names to tensors (all of them), and returns every output of the
  signature by its name. An input given as a number or nested lists is
  made into a tensor of the type the signature names (`Kelvastrom.Tensor.new/2`).

  Options: `:timeout`, TensorFlow's deadline for the run in milliseconds
  (`:infinity` by default), as `Kelvastrom.Session.run/4` takes it.

  Errors: `{:unknown_signature, name, names}` (with the names there are),
  `{:unknown_input, name, input, inputs}` for an input the signature does not
  have, `{:missing_input, name, missing}` for inputs not given,
  `{:feed_shape_mismatch, input, shape, wanted}` for a tensor of a shape the
  signature does not take (`nil` in `wanted` for a dimension it leaves
  open), and the errors of `Kelvastrom.Session.run/4` (a tensor TensorFlow
  refuses comes back with TensorFlow's own message).

      iex> model = Kelvastrom.SavedModel.load!("models/saved_model")
      iex> x = Kelvastrom.Tensor.new!([[1.0, 2.0, 3.0], [-1.0, 0.5, 0.25]])
      iex> {:ok, %{"y" => y, "norm" => norm}} =
      ...>   Kelvastrom.SavedModel.run(model, "serving_default", %{"x" => x, "shift" => 2})
      iex> {y.shape, norm.shape, norm.dtype}
      {{2, 2}, {2}, :float32}

      iex> model = Kelvastrom.SavedModel.load!("models/saved_model")
      iex> Kelvastrom.SavedModel.run(model, "predict", %{})
      {:error, {:unknown_signature, "predict", ["double", "serving_default"]}}
      iex> Kelvastrom.SavedModel.run(model, "double", %{"x" => Kelvastrom.Tensor.new!([1.0, 2.0, 3.0])})
      {:error, {:feed_shape_mismatch, "x", {3}, {nil, 3}}}
      iex> Kelvastrom.SavedModel.run(model, "double", %{"x" => Kelvastrom.Tensor.new!([[1, 2, 3]], type: :int32)})
      {:error, {:feed_dtype_mismatch, "x", :int32, :float32}}
  """
  @spec run(t(), String.t(), %{String.t() => Kelvastrom.Tensor.t() | number() | list()}, keyword()) ::
          {:ok, %{String.t() => Kelvastrom.Tensor.t()}} | {:error, Kelvastrom.Error.reason()}
  def run(model, name, inputs, opts \\ [])

  def run(%__MODULE__{} = model, name, inputs, opts) when is_map(inputs) and is_list(opts) do
    with {:ok, signature} <- fetch_signature(model, name),
         :ok <- run_options(opts),
         {:ok, feeds} <- feeds(name, signature.inputs, inputs) do
      {output_names, fetches} =
        signature.outputs |> Enum.map(fn {key, info} -> {key, info.name} end) |> Enum.unzip()

      with {:ok, tensors} <- Session.run(model.session, feeds, fetches, opts) do
        {:ok, Map.new(Enum.zip(output_names, tensors))}
      end
    end
  end

  def run(%__MODULE__{}, _name, inputs, opts) when is_list(opts),
    do: Args.invalid(:inputs, "a map of input names to tensors, got #{inspect(inputs)}")

  def run(%__MODULE__{}, _name, _inputs, opts),
    do: Args.invalid(:opts, "a keyword list, got #{inspect(opts)}")

  defp run_options(opts) do
    case Keyword.keys(opts) -- [:timeout] do
      [] -> with {:ok, _} <- Kelvastrom.Job.timeout(opts), do: :ok
      other -> Args.invalid(:opts, "only :timeout, got #{inspect(other)}")
    end
  end

  @doc """
  Like `run/3`, but returns the outputs and raises `Kelvastrom.Error` on
  failure.

      iex> model = Kelvastrom.SavedModel.load!("models/saved_model")
      iex> x = Kelvastrom.Tensor.new!([[0.0, 0.0, 4.0]])
      iex> %{"output_0" => out} = Kelvastrom.SavedModel.run!(model, "double", %{"x" => x})
      iex> Kelvastrom.Tensor.to_list(out)
      {:ok, [[-1.0, 6.0]]}
  """
  @spec run!(t(), String.t(), %{String.t() => Kelvastrom.Tensor.t() | number() | list()}, keyword()) ::
          %{String.t() => Kelvastrom.Tensor.t()}
  def run!(model, name, inputs, opts \\ []), do: Args.bang!(run(model, name, inputs, opts))

  @doc """
  Closes the model's session at once, without waiting for the collector.
  Runs afterwards answer the session's closed error.

      iex> model = Kelvastrom.SavedModel.load!("models/saved_model")
      iex> Kelvastrom.SavedModel.close(model)
      :ok
  """
  @spec close(t()) :: :ok
  def close(%__MODULE__{session: session}), do: Session.close(session)

  defp tags_option(opts) do
    case Keyword.get(opts, :tags, ["serve"]) do
      [_ | _] = tags ->
        if Enum.all?(tags, &(is_binary(&1) and not String.contains?(&1, <<0>>))),
          do: {:ok, tags},
          else: Args.invalid(:tags, "a list of tag strings, got #{inspect(tags)}")

      tags ->
        Args.invalid(:tags, "a non-empty list of tag strings, got #{inspect(tags)}")
    end
  end

  defp saved_model_dir(dir) when is_list(dir) do
    saved_model_dir(IO.chardata_to_string(dir))
  rescue
    ArgumentError -> Args.invalid(:dir, "a directory path (a string), got #{inspect(dir)}")
  end

  defp saved_model_dir(dir) do
    cond do
      not is_binary(dir) or dir == "" or String.contains?(dir, <<0>>) ->
        Args.invalid(:dir, "a directory path (a string), got #{inspect(dir)}")

      true ->
        case File.stat(dir) do
          {:ok, %File.Stat{type: :directory}} ->
            if Enum.any?(["saved_model.pb", "saved_model.pbtxt"], &File.exists?(Path.join(dir, &1))),
              do: {:ok, dir},
              else: {:error, {:not_a_saved_model, dir}}

          {:ok, _} ->
            {:error, {:not_a_saved_model, dir}}

          {:error, posix} ->
            {:error, {:file_error, dir, posix}}
        end
    end
  end

  defp fetch_signature(%__MODULE__{signatures: signatures} = model, name) do
    case signatures do
      %{^name => signature} -> {:ok, signature}
      _ -> {:error, {:unknown_signature, name, Map.keys(signatures(model))}}
    end
  end

  defp feeds(name, wanted, inputs) do
    Args.reduce_ok(inputs, %{}, fn {key, value}, acc ->
      case wanted do
        %{^key => info} ->
          with {:ok, tensor} <- to_tensor(value, info),
               :ok <- fits(key, tensor, info),
               do: {:ok, Map.put(acc, info.name, tensor)}

        _ ->
          {:error, {:unknown_input, name, key, Map.keys(wanted)}}
      end
    end)
    |> case do
      {:ok, feeds} ->
        case Enum.reject(Map.keys(wanted), &Map.has_key?(inputs, &1)) do
          [] -> {:ok, feeds}
          missing -> {:error, {:missing_input, name, missing}}
        end

      error ->
        error
    end
  end

  # The signature's type, where it names one, and its shape, where it fixes
  # one: the rank, and each dimension it does not leave open.
  defp fits(key, %Kelvastrom.Tensor{dtype: got}, %{dtype: want}) when want != nil and got != want,
    do: {:error, {:feed_dtype_mismatch, key, got, want}}

  defp fits(_key, _tensor, %{shape: nil}), do: :ok

  defp fits(key, %Kelvastrom.Tensor{shape: got}, %{shape: want}) do
    fits? =
      tuple_size(got) == tuple_size(want) and
        Enum.all?(Enum.zip(Tuple.to_list(got), Tuple.to_list(want)), fn {g, w} -> w == nil or g == w end)

    if fits?, do: :ok, else: {:error, {:feed_shape_mismatch, key, got, want}}
  end

  defp to_tensor(%Kelvastrom.Tensor{} = tensor, _info), do: {:ok, tensor}
  defp to_tensor(value, %{dtype: nil}), do: Kelvastrom.Tensor.new(value)
  defp to_tensor(value, %{dtype: dtype}), do: Kelvastrom.Tensor.new(value, type: dtype)

  defimpl Inspect do
    def inspect(model, _opts), do: "#Kelvastrom.SavedModel<#{model.dir} #{inspect(model.tags)}>"
  end
end
