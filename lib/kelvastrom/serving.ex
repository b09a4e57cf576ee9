defmodule Kelvastrom.Serving do
  @moduledoc """
  A model served to many processes at once, with dynamic batching.

  Processes that each hold one item (or a few) call `run/3`; requests that
  arrive together are stacked along their first dimension, run as one
  batch and split back, so each caller gets its own rows. A batch runs
  when it holds `batch_size` rows, or `batch_timeout` milliseconds after
  its first request arrived, whichever comes first.

  A serving is a supervised process, and needs the `:kelvastrom`
  application started (a Mix dependency starts it):

      children = [
        {Kelvastrom.Serving,
         name: Iris,
         model: {:graph, "models/iris.pb", feeds: ["input"], fetches: ["output"]},
         batch_size: 32,
         batch_timeout: 5}
      ]

      Supervisor.start_link(children, strategy: :one_for_one)

      {:ok, [probabilities]} = Kelvastrom.Serving.run(Iris, %{"input" => tensor})

  Options:

    * `:name` (required) - an atom; the serving is registered under it on
      its node and joins the `:pg` group of that name (see below)
    * `:model` (required) - what to serve:
      * `{:graph, path, feeds: names, fetches: names}`, a frozen graph
        (names are `"op"` or `"op:index"`; results come back as
        `Kelvastrom.Session.run/3` gives them, a list in the order of
        `fetches`)
      * `{:saved_model, dir, signature: "serving_default"}` (optionally
        `tags:`; results come back as `Kelvastrom.SavedModel.run/3` gives
        them, a map of the signature's output names)
      * `{:saved_model_versions, base_dir, signature: ...}`, the highest
        numbered version of a SavedModel kept as `base_dir/1`,
        `base_dir/2`, ... (the layout model servers use); see
        "New models without downtime" below
    * `:batch_size` - most rows in one run (default 32). With `1`, every
      request runs on its own exactly as sent, which suits models without
      a batch dimension (such as `models/digits.pb`, whose input is one
      image of any size)
    * `:batch_timeout` - milliseconds a batch waits for more requests after
      its first one (default 5)
    * `:partitions` - batches run at the same time (default 2), each by a
      worker process of its own, all on the model's one session (for a
      graph, with TensorFlow's process-wide thread pool unless `:session`
      says): one batch runs beside another, or is stacked and answered
      while the other runs, and a batch that runs alone has all the cores.
      The model's kernels and weights are held once, whatever the partitions
    * `:max_queue` - requests waiting to be batched at most (default
      1024); more are answered `{:error, :overloaded}`
    * `:session` - the model's session options (`Kelvastrom.SessionOptions`:
      #{Enum.map_join(Kelvastrom.SessionOptions.known(), ", ", &"`#{inspect(&1)}`")}), such as
      `intra_op_threads: 4`, or what `Kelvastrom.Tuner.tune/3` chose for the
      model (its result)
    * `:warm_up` - what to run on the model's session before the serving (or a
      new model, see `reload/2`) takes requests, so that no caller pays for
      TensorFlow's first run of a session (placing the graph, making its
      kernels: a large share of a second for a MobileNet). `true` (the
      default) runs a batch of `batch_size` rows of zeros when every input's
      shape is known but for its rows, taking open image and sequence
      dimensions from the metadata file (`kelvastrom_model.term`) of a model
      exported by `mix kelvastrom.export`, and runs nothing otherwise;
      `[image_size: {height, width}]` or `[sequence_length: n]` fills those
      dimensions itself (inputs `{nil, nil, nil, channels}`, `{nil,
      channels, nil, nil}` and `{nil, nil}`, as Keras exports them); a map
      of feeds is an example request, run as it is and as a full batch of
      its rows repeated. Sizes and examples must run, or the serving does
      not start (`{:warm_up_failed, reason}`); `false` runs nothing
    * `:poll` - for `:saved_model_versions`, milliseconds between looks for
      a new version (default: no polling; `reload/1` looks once)
    * `:isolate` - `false` (the default), or `true` or a keyword list to
      run the model in a peer node of its own, so that a crash inside
      TensorFlow ends that OS process only; see "Isolation" below

  Any other option is refused (`{:invalid_argument, :opts, ...}`, listing
  the known ones).

  ## What each caller gets

  Each request is checked in its caller's process before it is sent,
  against the model's inputs: the same names, the same types, and
  dimensions after the first that fit the model's (with `batch_size: 1`,
  the whole shape). A request that does not fit is refused to its caller
  alone (`{:error, {:feed_shape_mismatch, name, shape, expected_shape}}`,
  `{:error, {:feed_dtype_mismatch, name, dtype, expected_dtype}}` and the
  like) and never joins a batch. An input
  without an open first dimension (a scalar, say) is fed once per batch:
  requests run together only when they carry the same value for it. A run
  that fails answers every caller of its batch with the run's error. An
  output without one row per row fed cannot be split back: with more than
  one request in the batch, its callers get `{:error, {:unbatchable_output,
  name, dtype, shape}}`. Models with complex or string inputs or outputs
  are refused when the serving starts (`{:unsupported_dtype, name,
  dtype}`): their tensors cannot be stacked as bytes.

  A request whose caller has died, or whose `timeout` has passed, is not
  run: it is dropped when its batch is formed, and a reply to a caller that
  stopped waiting is discarded by the VM, never left in its mailbox.
  Callers waiting on a serving that stops or crashes get `{:error,
  {:serving_down, reason}}`.

  The serving process itself only queues: checking and encoding happen in
  the caller, stacking, splitting and replying in the partition's worker,
  so that batching pays where it matters most, under many callers.

  ## New models without downtime

  `reload(serving, model)` moves a serving to another model and
  `reload(serving)` reloads its own (for `:saved_model_versions`, the
  highest numbered version, if it is not the one served; with `:poll`,
  this happens by itself). The new model is loaded and warmed up beside
  the old one, which serves meanwhile; then requests that have not started
  go to the new model, batches already running finish on the old one, and
  the old one is closed once they have. No request fails or is dropped for
  it. A model that fails to load leaves the old one serving: `reload`
  returns the error, and `stats/1` reports it as `reload_error`.

  ## Isolation

  With `isolate: true` the model, the batching and the workers run in a
  peer node (OTP's `:peer`, an OS process on this machine with this VM's
  code path), and this VM keeps a front process under the serving's name:
  callers use it exactly as any serving. A failed check in a TensorFlow
  kernel, a segfault in a custom op library or any other end of that
  process answers every request in flight `{:error, {:serving_down,
  {:peer_down, reason}}}` (`:exited` when the OS process ended); requests
  that arrive meanwhile wait (within their timeout and `max_queue`) for the
  next peer, which loads and warms up the model again. More than
  `max_restarts` deaths within `max_seconds` stop the serving with
  `{:shutdown, {:crash_loop, deaths, reason}}`, and its child spec is then
  `:transient`, so its supervisor leaves it stopped. Options, as
  `isolate: [...]`:

    * `:connection` - `:auto` (default: `:distribution` when this VM is a
      distributed node, `:loopback` otherwise), `:loopback` (:peer's own
      connection over a TCP socket on 127.0.0.1; this VM does not become a
      distributed node), `:standard_io` (the peer's standard input and
      output: no socket, but 10 to 30 times slower under load) or `:distribution`
    * `:max_restarts` (default 3) and `:max_seconds` (default 60)
    * `:backoff` and `:max_backoff` - milliseconds before a restart: none
      after a first death, then `backoff` doubled with each death within
      `max_seconds`, at most `max_backoff` (defaults 100 and 5000)
    * `:standby` - keep a second peer booted, with TensorFlow's libraries
      loaded, to take over after a crash (default `true`): the next answer
      then waits for the model's load and warm-up only

  See docs/serving.md for what isolation costs. `Kelvastrom.Isolated` does
  the same for one-off work.

  ## More than one node

  Every serving joins the `:pg` group named after it in the scope
  `:kelvastrom_serving` (started by the `:kelvastrom` application). `run/3`
  uses a serving on its own node when there is one, otherwise one picked
  at random among the group's members on the connected nodes; results and
  errors are the same. A node that goes away with a request gives its
  caller `{:error, {:serving_down, :noconnection}}`.
  """

  alias Kelvastrom.Serving.{Caller, Directory, Isolated, Options, Server}

  @scope :kelvastrom_serving

  @typedoc "A serving's name (an atom) or its pid."
  @type serving :: atom() | pid()

  @typedoc "What `stats/1` returns."
  @type stats :: %{
          batches: non_neg_integer(),
          requests: non_neg_integer(),
          mean_batch_size: float(),
          queue_length: non_neg_integer(),
          in_flight: non_neg_integer(),
          p50_ms: float() | nil,
          p99_ms: float() | nil,
          version: non_neg_integer() | nil,
          reload_error: nil | %{version: non_neg_integer() | nil, reason: Kelvastrom.Error.reason()}
        }

  @doc false
  def scope, do: @scope

  @doc false
  def child_spec(opts) do
    spec = %{id: {__MODULE__, Keyword.get(opts, :name)}, start: {__MODULE__, :start_link, [opts]}}
    # An isolated serving that stopped for crashing over and over stays
    # stopped ({:shutdown, {:crash_loop, ...}}) instead of being started again.
    if Keyword.get(opts, :isolate, false) != false, do: Map.put(spec, :restart, :transient), else: spec
  end

  @doc """
  Starts a serving linked to the caller, with the options above. Loading
  the model, making its sessions and warming them up happen here, so a
  model that cannot be served makes this return `{:error, reason}`, and so
  does a VM where the `:kelvastrom` application is not started
  (`{:error, {:not_started, :kelvastrom}}`).
  """
  @spec start_link(keyword()) :: GenServer.on_start()
  def start_link(opts) do
    with {:ok, config} <- Options.parse(opts),
         :ok <- started() do
      case config.isolate do
        false -> Server.start_link(config)
        iso -> Isolated.start_link(%{config | isolate: false}, iso)
      end
    end
  end

  defp started do
    if Directory.running?() and Process.whereis(@scope) != nil,
      do: :ok,
      else: {:error, {:not_started, :kelvastrom}}
  end

  @doc """
  Runs `feeds` (a map of input names to `Kelvastrom.Tensor`s whose first
  dimension holds this caller's rows) on the serving `serving` and returns
  this caller's results.

  `serving` is a name or a pid. A name finds the serving on this node, or
  else one on a connected node. Errors are `{:error, reason}`: the
  request's refusal, the run's error, `:overloaded`, `:timeout` (after
  `timeout` milliseconds), `{:serving_down, reason}`, or
  `{:no_serving, name}` when no node has one.
  """
  @spec run(serving(), %{String.t() => Kelvastrom.Tensor.t()}, timeout()) ::
          {:ok, [Kelvastrom.Tensor.t()] | %{String.t() => Kelvastrom.Tensor.t()}}
          | {:error, Kelvastrom.Error.reason()}
  def run(serving, feeds, timeout \\ 5_000) do
    Caller.run(serving, feeds, timeout)
  end

  @doc """
  Like `run/3`, but returns the results and raises `Kelvastrom.Error` on
  failure.
  """
  @spec run!(serving(), %{String.t() => Kelvastrom.Tensor.t()}, timeout()) ::
          [Kelvastrom.Tensor.t()] | %{String.t() => Kelvastrom.Tensor.t()}
  def run!(serving, feeds, timeout \\ 5_000), do: Kelvastrom.Args.bang!(run(serving, feeds, timeout))

  @doc """
  How the serving has done: `batches` run and `requests` answered since it
  started, `mean_batch_size` (rows per batch), `queue_length` (requests
  waiting), `in_flight` (batches running now or
  handed to a busy worker to run next), `p50_ms`/`p99_ms`, the
  median and 99th percentile of the last #{Server.latency_window()} requests' time
  from arrival at the serving to their reply (`nil` before the first),
  `version` (the version served, for `:saved_model_versions`; `nil`
  otherwise) and `reload_error` (the last reload's failure, `nil` since
  one succeeded).
  """
  @spec stats(serving()) :: {:ok, stats()} | {:error, Kelvastrom.Error.reason()}
  def stats(serving), do: Caller.control(serving, :stats, 5_000)

  @doc """
  Reloads the serving's model: for `:saved_model_versions`, moves to the
  highest numbered version if it is not the one served (`:ok` if it is);
  for the others, loads the model again from its files. See "New models
  without downtime" above. Returns once the new model serves, or with the
  error that kept it from loading (the old one serving on).
  """
  @spec reload(serving()) :: :ok | {:error, Kelvastrom.Error.reason()}
  def reload(serving), do: Caller.control(serving, {:reload, :same}, :infinity)

  @doc """
  Moves the serving to `model` (as the `:model` option takes it), without
  downtime; as `reload/1`, but later reloads load `model`.
  """
  @spec reload(serving(), term()) :: :ok | {:error, Kelvastrom.Error.reason()}
  def reload(serving, model), do: Caller.control(serving, {:reload, {:model, model}}, :infinity)
end
