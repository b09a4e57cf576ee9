defmodule Kelvastrom.Session do
  @moduledoc """
  A TensorFlow session that lives: made once for a graph, then run as often
  as needed. The session's set-up (placing the graph, building its kernels)
  is paid by the first run only, so repeated runs cost what the graph's
  arithmetic costs, plus a few microseconds.

      iex> graph = Kelvastrom.Graph.load!("models/iris.pb")
      iex> {:ok, session} = Kelvastrom.Session.new(graph)
      iex> input = Kelvastrom.Tensor.new!([[5.1, 3.5, 1.4, 0.2], [6.7, 3.0, 5.2, 2.3]])
      iex> {:ok, [probabilities]} = Kelvastrom.Session.run(session, %{"input" => input}, ["output"])
      iex> probabilities
      #Kelvastrom.Tensor<float32 {2, 3}>

  Inputs and outputs are named as in TensorFlow: `"op"` is output 0 of the
  operation `op`, `"op:1"` its output 1. `Kelvastrom.Graph.placeholders/1`
  lists a graph's inputs and `Kelvastrom.Graph.describe/2` any operation's
  outputs with their types and shapes.

  Any number of processes may run one session at the same time; each run
  goes to one of the library's own threads and the caller waits for its
  message, so a long run (or one that waits for good) holds up no
  scheduler. `close/1` frees the session at once (runs still in flight are
  cancelled); otherwise it is freed when its last reference is
  garbage-collected. The graph stays alive as long as a session on it
  does.
  """

  alias Kelvastrom.{Args, Graph, Job, Runtime, SessionOptions, Tensor}

  @enforce_keys [:ref, :graph]
  defstruct [:ref, :graph]

  @type t :: %__MODULE__{ref: reference(), graph: Graph.t() | nil}

  @typedoc "`\"op\"` (output 0 of the operation) or `\"op:index\"`."
  @type name :: String.t()

  @type error :: {:error, Kelvastrom.Error.reason()}

  @doc """
  Creates a session for `graph`.

  Options, those of `Kelvastrom.SessionOptions` (TensorFlow's own
  defaults when left out or 0):

  #{Kelvastrom.SessionOptions.docs()}

  Without them, a session shares TensorFlow's two process-wide pools, each
  with a thread per core, with every other session of the VM that was made
  without them; with them, it has pools of its own of the size asked
  (`Kelvastrom.SessionOptions`).

      iex> graph = Kelvastrom.Graph.load!("models/digits.pb")
      iex> {:ok, session} = Kelvastrom.Session.new(graph, intra_op_threads: 2)
      iex> session
      #Kelvastrom.Session<models/digits.pb>
      iex> Kelvastrom.Session.new(graph, threads: 2)
      {:error, {:invalid_argument, :opts, "only :intra_op_threads, :inter_op_threads, :jit and :precision, got [:threads]"}}
  """
  @spec new(Graph.t(), keyword()) :: {:ok, t()} | error()
  def new(graph, opts \\ [])

  def new(%Graph{ref: graph_ref} = graph, opts) do
    with {:ok, options} <- SessionOptions.new(opts) do
      case Runtime.session_new(graph_ref, options.config, options.own_intra_pool) do
        {:ok, ref} -> {:ok, %__MODULE__{ref: ref, graph: graph}}
        {:error, reason} -> {:error, reason}
      end
    end
  end

  def new(other, _opts), do: Args.invalid(:graph, "a Kelvastrom.Graph, got #{Args.short(other)}")

  @doc """
  Like `new/2`, but returns the session and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Session.new!(Kelvastrom.Graph.load!("models/iris.pb"))
      #Kelvastrom.Session<models/iris.pb>
  """
  @spec new!(Graph.t(), keyword()) :: t()
  def new!(graph, opts \\ []), do: Args.bang!(new(graph, opts))

  @doc """
  Runs the session: feeds each tensor of `feeds` (a map of names to
  tensors) and returns the tensors named by `fetches`, in their order, each
  with its type and full shape.

  Options:

    * `:targets` - operations to run that have no output to fetch (an
      initialiser, an update), by name
    * `:timeout` - TensorFlow's deadline for the run in milliseconds
      (RunOptions `timeout_in_ms`), `:infinity` by default. A run past it
      is cancelled and answers `{:error, {:run_failed, :deadline_exceeded,
      message}}`; the call returns within a few milliseconds of the
      deadline even if an operation TensorFlow cannot interrupt is still
      under way, except for a graph with operations that wait (a queue's
      dequeue): its caller takes the run's reply, which comes when
      TensorFlow's deadline ends the run, so that outputs the run had
      already taken from a queue are answered rather than lost.

  Arguments of the wrong kind (`{:invalid_argument, argument, expected}`),
  operation names that the graph lacks, output indices past an
  operation's outputs, a feed of another type than the graph's
  (`{:feed_dtype_mismatch, name, dtype, wanted}`), a feed whose shape the
  graph does not take (`{:feed_shape_mismatch, name, shape, wanted}`, where
  `wanted` has `nil` for each dimension the graph leaves open) and a closed
  session are reported before anything runs; what TensorFlow refuses (a
  missing feed, shapes an operation cannot combine) comes back as
  `{:run_failed, status, message}` with TensorFlow's own message.

  The run takes place on one of the library's own threads, never on a
  scheduler: a run that waits for good (on a queue nothing fills) holds one
  of those threads and leaves every other call working. It ends at its
  timeout or when the session is closed; a caller that exits stops waiting
  for it, but TensorFlow cannot cancel a single run (its C API has no way
  to: only the deadline or closing the session ends one), so a run without
  a timeout whose caller exited still takes the next item its queue gets,
  for nobody. Give runs that may wait a `:timeout`. When every job thread
  is taken (see `Kelvastrom.Ops.call/4`), the run is refused with
  `{:error, :busy}`.

      iex> graph = Kelvastrom.Graph.load!("models/iris.pb")
      iex> session = Kelvastrom.Session.new!(graph)
      iex> input = Kelvastrom.Tensor.new!([[5.1, 3.5, 1.4, 0.2]])
      iex> {:ok, [output]} = Kelvastrom.Session.run(session, %{"input:0" => input}, ["output:0"])
      iex> Kelvastrom.Tensor.shape(output)
      {1, 3}
      iex> Kelvastrom.Session.run(session, %{"input" => input}, ["output:1"])
      {:error, {:bad_output_index, "output:1", 1}}
      iex> Kelvastrom.Session.run(session, %{"input" => Kelvastrom.Tensor.new!([[1.0, 2.0, 3.0]])}, ["output"])
      {:error, {:feed_shape_mismatch, "input", {1, 3}, {nil, 4}}}
      iex> Kelvastrom.Session.run(session, %{"input" => Kelvastrom.Tensor.new!([[5, 3, 1, 0]], type: :int64)}, ["output"])
      {:error, {:feed_dtype_mismatch, "input", :int64, :float32}}
      iex> {:error, {:run_failed, :invalid_argument, message}} = Kelvastrom.Session.run(session, %{}, ["output"])
      iex> message =~ "You must feed a value for placeholder tensor 'input'"
      true
  """
  @spec run(t(), %{optional(name()) => Tensor.t()}, [name()], keyword()) ::
          {:ok, [Tensor.t()]} | error()
  def run(session, feeds, fetches, opts \\ [])

  def run(%__MODULE__{ref: ref}, feeds, fetches, opts) do
    with {:ok, targets, timeout} <- run_options(opts) do
      start = &Runtime.session_run(&1, ref, feeds, fetches, targets, deadline_ms(timeout))

      # TensorFlow's deadline answers first, with its own message.
      case Job.await(start, wait_ms(timeout)) do
        :timeout -> {:error, {:run_failed, :deadline_exceeded, "no outputs within #{timeout} ms"}}
        reply -> reply
      end
    end
  end

  def run(session, _feeds, _fetches, _opts),
    do: Args.invalid(:session, "a Kelvastrom.Session, got #{Args.short(session)}")

  @doc """
  Like `run/4`, but returns the tensors and raises `Kelvastrom.Error` on failure.

      iex> session = Kelvastrom.Session.new!(Kelvastrom.Graph.load!("models/iris.pb"))
      iex> [output] = Kelvastrom.Session.run!(session, %{"input" => Kelvastrom.Tensor.new!([[1, 2, 3, 4]])}, ["output"])
      iex> output.dtype
      :float32
  """
  @spec run!(t(), %{optional(name()) => Tensor.t()}, [name()], keyword()) :: [Tensor.t()]
  def run!(session, feeds, fetches, opts \\ []),
    do: Args.bang!(run(session, feeds, fetches, opts))

  @doc """
  Closes the session and frees it at once. Runs still in flight are
  cancelled and answer `{:error, :closed_session}`, as do later runs.
  Closing again does nothing.

      iex> session = Kelvastrom.Session.new!(Kelvastrom.Graph.load!("models/iris.pb"))
      iex> Kelvastrom.Session.close(session)
      :ok
      iex> Kelvastrom.Session.run(session, %{}, ["output"])
      {:error, :closed_session}
  """
  @spec close(t()) :: :ok
  def close(%__MODULE__{ref: ref}), do: Runtime.session_close(ref)

  # The native run checks the feeds, fetches and targets, and answers their
  # refusals itself.
  defp run_options([]), do: {:ok, [], :infinity}

  defp run_options(opts) do
    with true <- Keyword.keyword?(opts) || Args.invalid(:opts, "a keyword list, got #{Args.short(opts)}"),
         [] <- Keyword.keys(opts) -- [:targets, :timeout],
         {:ok, timeout} <- Job.timeout(opts) do
      {:ok, Keyword.get(opts, :targets, []), timeout}
    else
      {:error, _} = error -> error
      unknown -> Args.invalid(:opts, "only :targets and :timeout, got #{Args.short(unknown)}")
    end
  end

  # TensorFlow's deadline in whole milliseconds (0 for none); the wait
  # here a little longer, so that TensorFlow's reply comes first.
  defp deadline_ms(:infinity), do: 0
  defp deadline_ms(0), do: 1
  defp deadline_ms(ms), do: ms

  defp wait_ms(:infinity), do: :infinity
  defp wait_ms(ms), do: ms + 20

  defimpl Inspect do
    def inspect(%{graph: %{path: path}}, _opts), do: "#Kelvastrom.Session<#{path}>"
    def inspect(_session, _opts), do: "#Kelvastrom.Session<>"
  end
end
