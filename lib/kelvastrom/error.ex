defmodule Kelvastrom.Error do
  @moduledoc """
  The exception that the `!` functions raise, and the reasons that the
  other functions return as `{:error, reason}`.

  A reason is a plain term to match on; `message/1` turns it into text.

  | reason | when |
  |---|---|
  | `{:invalid_argument, name, expected}` | the argument `name` is not what the function takes; `expected` says what it takes |
  | `{:unsupported_option, name, why}` | the option `name` (of `Kelvastrom.SessionOptions`) needs what the loaded TensorFlow library or this CPU lacks; `why` says what |
  | `{:wrong_extension, path, extensions}` | the file name does not end in one of `extensions` (lower case) |
  | `{:file_error, path, posix}` | the file cannot be read (`:enoent`, `:eacces`, `:eisdir`, ...) |
  | `{:not_a_regular_file, path}` | the path names a FIFO, a device or a socket, which is never opened |
  | `{:invalid_graph, path, status}` | TensorFlow could not import the file as a graph; `status` is its status atom |
  | `{:unknown_image_format, prefix}` | the data is none of the image formats read (JPEG, PNG, GIF, BMP); `prefix` is its first bytes |
  | `{:invalid_image, format, message}` | the decoder refused the image; `message` is its own |
  | `{:too_many_pixels, pixels, max}` | the image's header claims more pixels than the `:max_pixels` limit |
  | `{:op_failed, op, status, message}` | TensorFlow refused to run the operation `op`; `message` is its own |
  | `{:invalid_csv, path}` | the file's lines do not form a matrix (a line with more fields than the last line) |
  | `{:unknown_operation, name}` | the graph has no operation `name` |
  | `{:bad_output_index, name, outputs}` | `"op:index"` names an output past the operation's `outputs` |
  | `{:run_failed, status, message}` | TensorFlow refused the run; its status atom and its own message |
  | `:closed_session` | the session was closed (`Kelvastrom.Session.close/1`) |
  | `:busy` | every one of the library's job threads (at most `max_job_threads`, 1,024 by default) runs a call, so this op call or run cannot have one now |
  | `{:invalid_op_call, op, reason}` | the call does not fit the operation's definition (inputs, attributes), so TensorFlow never saw it |
  | `{:non_finite_output, operation}` | the output holds NaN or an infinity, which has no Elixir float |
  | `{:unsupported_output, operation, dtype}` | the output's type cannot be turned into floats |
  | `{:shape_mismatch, shape, other_shape}` | two matrices of different shapes were combined |
  | `{:out_of_range, {row, column}, shape}` | an index lies outside the matrix |
  | `:non_finite_value` | a matrix holds NaN or an infinity, which has no Elixir float |
  | `:out_of_memory` | the memory for a result cannot be had (the machine's, or under the process's or its cgroup's limit) |
  | `{:internal, message}` | a fault of the library's own code, with what it said |
  | `{:tensorflow_error, status}` | any other TensorFlow failure, with its status atom |
  | `{:tensorflow_error, status, message}` | the same with TensorFlow's own message |
  | `{:not_a_saved_model, dir}` | the directory holds no `saved_model.pb` (nor `.pbtxt`) |
  | `{:no_metadata, dir}` | the directory holds no `kelvastrom_model.term`, the metadata `mix kelvastrom.export` writes |
  | `{:invalid_metadata, path, detail}` | the metadata file cannot be read as Erlang terms, or lacks what its task needs; `detail` says what |
  | `{:unknown_tags, dir, tags, tag_sets}` | the SavedModel has no MetaGraphDef tagged exactly `tags`; `tag_sets` are the ones it has |
  | `{:missing_ops, path, ops}` | the graph or SavedModel at `path` uses operations TensorFlow has no definition for (none was loaded, `Kelvastrom.load_op_library/1`): `ops` pairs each op with the library known to provide it (`"tensorflow-text"`), or `nil` |
  | `{:invalid_op_library, path, status, message}` | TensorFlow could not load the op library at `path`; `message` is its own |
  | `{:invalid_saved_model, dir, status, message}` | TensorFlow could not load the SavedModel; `message` is TensorFlow's, or (`:failed_precondition`) names the variables its signatures read that TensorFlow's loader neither restores nor initialises, and `model.export` |
  | `{:unknown_signature, name, names}` | the SavedModel has no signature `name`; `names` are the ones it has |
  | `{:unknown_input, signature, input, inputs}` | the signature has no input `input`; `inputs` are the ones it has |
  | `{:missing_input, signature, inputs}` | the signature's `inputs` were not given |
  | `{:feed_dtype_mismatch, name, dtype, expected}` | the input `name` got a tensor of `dtype` where the graph, the signature or the model takes `expected` |
  | `{:feed_shape_mismatch, name, shape, expected}` | the input `name` got a tensor of `shape` where the graph, the signature or the model declares `expected` (`nil` for an open dimension) |
  | `{:missing_feed, name}`, `{:unknown_feed, name}` | a serving's request lacks the input `name`, or names one the model does not have |
  | `{:unbatchable_output, name, dtype, shape}` | the output `name` has no row for each row fed, so a batch cannot be split back |
  | `{:not_batchable, name, shape}` | no input of the model has an open first dimension to stack requests along (`name` is the first input): serve it with `batch_size: 1` |
  | `{:unsupported_dtype, name, dtype}` | a serving cannot stack or split tensors of this type (strings, complex numbers) |
  | `{:not_started, :kelvastrom}` | a serving needs the `:kelvastrom` application started |
  | `{:no_versions, dir}` | the directory holds no numbered version directories (`dir/1`, `dir/2`, ...) |
  | `{:warm_up_failed, reason}` | the serving's `warm_up` feeds or sizes did not run; `reason` is the run's error |
  | `{:open_dimensions, name, shape}` | the warm-up sizes leave open dimensions of the input `name` (`shape`) |
  | `{:reload_crashed, reason}` | loading a new model for a serving crashed |
  | `:overloaded` | the serving's queue is full (`max_queue`) |
  | `:timeout` | the serving did not answer within the caller's timeout |
  | `{:serving_down, reason}` | the serving stopped, crashed or became unreachable while the request waited |
  | `{:no_serving, name}` | no node in reach runs a serving named `name` |
  | `{:worker_crashed, reason}` | the process running the request's batch crashed |

  Status atoms are TensorFlow's status codes in lower case without the
  `TF_` prefix, such as `:invalid_argument` or `:not_found`.

      iex> Kelvastrom.Error.message({:unknown_operation, "logits"})
      "the graph has no operation named \\"logits\\" (Kelvastrom.Graph.operations/1 lists them)"
  """

  defexception [:reason]

  @type reason :: term()
  @type t :: %__MODULE__{reason: reason()}

  @impl true
  def exception(reason: reason), do: %__MODULE__{reason: reason}
  def exception(reason), do: %__MODULE__{reason: reason}

  @doc """
  The text for an exception or for an error reason.

      iex> Kelvastrom.Error.message({:wrong_extension, "model.pbtxt", [".pb"]})
      "model.pbtxt: expected a file name ending in .pb"

      iex> Kelvastrom.Error.message(%Kelvastrom.Error{reason: {:file_error, "absent.pb", :enoent}})
      "cannot read absent.pb: no such file or directory"
  """
  @impl true
  @spec message(t() | reason()) :: String.t()
  def message(%__MODULE__{reason: reason}), do: format(reason)
  def message(reason), do: format(reason)

  defp format({:invalid_argument, name, expected}),
    do: "invalid argument #{name}: expected #{expected}"

  defp format({:unsupported_option, name, why}),
    do: "the session option #{inspect(name)} cannot be honoured here: #{why}"

  defp format({:wrong_extension, path, extensions}),
    do: "#{path}: expected a file name ending in #{Enum.join(extensions, " or ")}"

  defp format({:file_error, path, posix}),
    do: "cannot read #{path}: #{:file.format_error(posix)}"

  defp format({:not_a_regular_file, path}),
    do: "#{path} is not a regular file (a FIFO, a device or a socket): it is not opened"

  defp format({:invalid_graph, path, status}),
    do:
      "TensorFlow cannot import #{path} as a graph (#{status}); " <>
        "expected a binary GraphDef (a frozen graph .pb) made by a compatible TensorFlow"

  defp format({:unknown_image_format, prefix}),
    do: "not an image in a format that can be read (JPEG, PNG, GIF or BMP); it starts #{inspect(prefix)}"

  defp format({:invalid_image, format, message}),
    do: "the #{format} image cannot be decoded: #{message}"

  defp format({:too_many_pixels, pixels, max}),
    do: "the image has #{pixels} pixels, more than the limit of #{max} (option :max_pixels)"

  defp format({:op_failed, op, status, message}),
    do: "TensorFlow could not run #{op} (#{status}): #{message}"

  defp format({:invalid_csv, path}),
    do:
      "#{path} does not form a matrix: a line has more fields than the last line " <>
        "(expected the same number of fields on every line)"

  defp format({:unknown_operation, name}),
    do:
      "the graph has no operation named #{inspect(name)} (Kelvastrom.Graph.operations/1 lists them)"

  defp format({:bad_output_index, name, outputs}),
    do:
      "#{inspect(name)} names an output the operation lacks: it has #{outputs} " <>
        "(Kelvastrom.Graph.describe/2 lists them)"

  defp format({:run_failed, status, message}),
    do: "TensorFlow refused the run (#{status}): #{message}"

  defp format(:closed_session), do: "the session is closed"

  defp format(:busy),
    do: "every job thread of the library is running a call (config :kelvastrom, max_job_threads: n)"

  defp format({:invalid_op_call, op, reason}),
    do: "the call of #{op} does not fit its definition: #{reason}"

  defp format({:non_finite_output, operation}),
    do:
      "the output of #{inspect(operation)} holds NaN or an infinity, which Elixir floats cannot hold"

  defp format({:unsupported_output, operation, dtype}),
    do: "the output of #{inspect(operation)} is a #{dtype} tensor, which cannot be read as floats"

  defp format({:shape_mismatch, shape, other}),
    do: "the matrices differ in shape: #{inspect(shape)} and #{inspect(other)}"

  defp format({:out_of_range, index, shape}),
    do:
      "index #{inspect(index)} is outside a matrix of shape #{inspect(shape)} (indices count from 0)"

  defp format(:non_finite_value),
    do: "the matrix holds NaN or an infinity, which Elixir floats cannot hold"

  defp format(:out_of_memory),
    do: "no memory for the result (what the machine, the process's limits or its cgroup leave)"

  defp format({:internal, message}), do: "internal error of Kelvastrom: #{message}"

  defp format({:tensorflow_error, status}), do: "TensorFlow reported #{status}"

  defp format({:tensorflow_error, status, message}),
    do: "TensorFlow reported #{status}: #{message}"

  defp format({:not_a_saved_model, dir}),
    do: "#{dir} is not a SavedModel directory (it holds no saved_model.pb or saved_model.pbtxt)"

  defp format({:no_metadata, dir}),
    do:
      "#{dir} holds no kelvastrom_model.term (export hub models with mix kelvastrom.export; " <>
        "load other SavedModels with Kelvastrom.SavedModel.load/2)"

  defp format({:invalid_metadata, path, detail}),
    do: "the model metadata #{path} is not valid: #{detail}"

  defp format({:unknown_tags, dir, tags, tag_sets}),
    do:
      "the SavedModel #{dir} has no MetaGraphDef tagged #{inspect(tags)}; " <>
        "its tag sets: #{Enum.map_join(tag_sets, ", ", &inspect/1)}"

  defp format({:missing_ops, path, ops}) do
    listed =
      Enum.map_join(ops, ", ", fn
        {op, nil} ->
          op

        {op, package} ->
          case Kelvastrom.OpLibrary.known(op) do
            {^package, file} -> "#{op} (#{package}, #{file})"
            _ -> "#{op} (#{package})"
          end
      end)

    "#{path} uses operations TensorFlow has no definition for: #{listed}; load the libraries " <>
      "that define them first (Kelvastrom.load_op_library/1, or config :kelvastrom, op_libraries: [...])"
  end

  defp format({:invalid_op_library, path, status, message}),
    do: "TensorFlow cannot load the op library #{path} (#{status}): #{message}"

  defp format({:invalid_saved_model, dir, status, message}),
    do: "TensorFlow cannot load the SavedModel #{dir} (#{status}): #{message}"

  defp format({:unknown_signature, name, names}),
    do: "the SavedModel has no signature #{inspect(name)}; its signatures: #{inspect(names)}"

  defp format({:unknown_input, signature, input, inputs}),
    do: "the signature #{inspect(signature)} has no input #{inspect(input)}; its inputs: #{inspect(inputs)}"

  defp format({:missing_input, signature, inputs}),
    do: "the signature #{inspect(signature)} also needs the inputs #{inspect(inputs)}"

  defp format({:feed_dtype_mismatch, name, dtype, want}),
    do: "the input #{inspect(name)} takes #{want} tensors, got #{dtype}"

  defp format({:feed_shape_mismatch, name, shape, want}),
    do: "the input #{inspect(name)} takes tensors #{shape_text(want)}, got #{inspect(shape)}"

  defp format({:missing_feed, name}), do: "the request has no tensor for the input #{inspect(name)}"
  defp format({:unknown_feed, name}), do: "the model has no input #{inspect(name)}"

  defp format({:unbatchable_output, name, dtype, shape}),
    do:
      "the output #{inspect(name)} (#{dtype} #{inspect(shape)}) has no row for each row fed, " <>
        "so a batch of requests cannot be split back"

  defp format({:not_batchable, name, shape}),
    do:
      "no input of the model has an open first dimension to stack requests along " <>
        "(#{inspect(name)} takes #{shape_text(shape)}); serve it with batch_size: 1"

  defp format({:unsupported_dtype, name, dtype}),
    do: "#{inspect(name)} is a #{dtype} tensor, which a serving cannot stack or split"

  defp format({:not_started, :kelvastrom}),
    do:
      "a serving needs the :kelvastrom application: start it " <>
        "(Application.ensure_all_started(:kelvastrom), or list :kelvastrom as a dependency)"

  defp format({:no_versions, dir}),
    do: "#{dir} holds no numbered version directories (#{dir}/1, #{dir}/2, ...)"

  defp format({:warm_up_failed, reason}), do: "the warm-up run failed: #{message(reason)}"
  defp format({:open_dimensions, name, shape}),
    do: "the warm-up sizes leave #{inspect(name)} #{shape_text(shape)} open: give an example input instead"

  defp format({:reload_crashed, reason}), do: "loading the new model crashed: #{inspect(reason)}"

  defp format(:overloaded), do: "the serving's queue is full (max_queue); try again later"
  defp format(:timeout), do: "the serving did not answer in time"
  defp format({:serving_down, reason}), do: "the serving went down: #{inspect(reason)}"
  defp format({:no_serving, name}), do: "no connected node runs a serving named #{inspect(name)}"
  defp format({:worker_crashed, reason}), do: "the run of the batch crashed: #{inspect(reason)}"

  defp format(other), do: "Kelvastrom error: #{inspect(other)}"

  defp shape_text(nil), do: "of any shape"

  defp shape_text(shape),
    do: "of shape {" <> Enum.map_join(Tuple.to_list(shape), ", ", &(&1 || "_")) <> "}"
end
