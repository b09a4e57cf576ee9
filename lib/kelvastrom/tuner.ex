defmodule Kelvastrom.Tuner do
  @moduledoc """
  Finds, by measurement on a model's own inputs, the session options
  (`Kelvastrom.SessionOptions`) that run it fastest without changing its
  outputs more than the caller allows.

  `tune/3` makes a session for each candidate configuration (the XLA JIT on
  and off, the precisions asked for, a few intra-op thread counts), runs the
  example inputs on it, times the runs with the number of concurrent callers
  given, and compares each candidate's outputs with those of TensorFlow's
  defaults: the largest absolute difference over every output, and for a
  classifier (`top1: true`) the share of rows whose highest score is the
  same. It returns the fastest candidate within the tolerance, with the
  table of every candidate's figures.

      iex> graph = Kelvastrom.Graph.load!("models/iris.pb")
      iex> input = Kelvastrom.Tensor.new!([[5.1, 3.5, 1.4, 0.2], [6.7, 3.0, 5.2, 2.3]])
      iex> {:ok, tuned} = Kelvastrom.Tuner.tune(graph, %{"input" => input}, fetches: ["output"], runs: 3, intra_op_threads: [nil, 1])
      iex> length(tuned.table)
      4
      iex> Enum.all?(tuned.table, &(&1.max_abs_diff <= 1.0e-4))
      true
      iex> {:ok, _session} = Kelvastrom.Session.new(graph, tuned.options)

  The candidates' sessions run in this VM, and those with a small intra-op
  pool can leave later sessions of the same model slower here, at times
  (docs/operations.md, "Known behaviours"). To tune a SavedModel that this VM also serves, tune
  it in a peer node: `{:ok, {:ok, tuned}} =
  Kelvastrom.Isolated.apply(Kelvastrom.Tuner, :tune, [dir, inputs, opts])`.

  A serving takes the result as its session options
  (`Kelvastrom.Serving.start_link(model: ..., session: tuned)`), as do
  `Kelvastrom.Session.new/2` and `Kelvastrom.SavedModel.load/2`
  (`tuned.options`).

  Nothing that changes numerics is chosen unless the caller allowed it:
  bfloat16 is tried only when `precisions:` names it, and any candidate,
  the JIT's too, is chosen only if its outputs stay within `tolerance:` of
  the defaults' (and, with `top1: true`, every row's top class is the
  same). The defaults win unless a candidate is faster by at least
  `min_gain:`, so that noise in the timings does not pick a configuration
  that only looked faster. Each candidate is timed in turns with the
  defaults, round after round, and judged by the median of its rounds'
  ratios, so that the machine's load changing meanwhile (other programs,
  cores waking) moves both sides alike; two sessions are open at a time.
  """

  alias Kelvastrom.{Args, Graph, SavedModel, Session, SessionOptions, Tensor}

  @enforce_keys [:options, :table]
  defstruct [:options, :table, :default, :tolerance, :concurrency]

  @typedoc """
  A candidate's figures: its session options, the microseconds per call
  (median of its rounds, each the median of sequential runs, or with
  `concurrency` callers the wall time over the calls made), its speed
  against the defaults (the median over the rounds of the defaults' time
  over its time: above 1 is faster), the largest absolute difference of its
  outputs from the defaults', the share of rows with the same top class
  (`nil` unless `top1: true`), whether it is within the tolerance, and the
  error if it could not be made or run (then it is never chosen).
  """
  @type row :: %{
          options: keyword(),
          us_per_call: float() | nil,
          speedup: float() | nil,
          max_abs_diff: float() | nil,
          top1: float() | nil,
          accepted: boolean(),
          error: term() | nil
        }

  @type t :: %__MODULE__{
          options: keyword(),
          table: [row()],
          default: row(),
          tolerance: float(),
          concurrency: pos_integer()
        }

  @tune_options [
    :fetches,
    :signature,
    :tags,
    :tolerance,
    :top1,
    :precisions,
    :jit,
    :intra_op_threads,
    :candidates,
    :concurrency,
    :runs,
    :rounds,
    :warm_up,
    :min_gain,
    :measure
  ]

  @doc """
  Times the candidate configurations of `model` on `inputs` and returns the
  fastest within the tolerance: `{:ok, %Kelvastrom.Tuner{options: opts,
  table: rows}}`, `options` being the session options to use (`[]` when
  TensorFlow's defaults win), `table` a row per candidate (the defaults'
  first, see `t:row/0`).

  `model` is a `Kelvastrom.Graph` (then `inputs` maps feed names to tensors
  and `fetches:` is required), or a `Kelvastrom.SavedModel` or the
  directory of one (then `inputs` maps the signature's input names to
  tensors). Every candidate gets a session of its own, closed after its
  timing.

  Options:

    * `:fetches` - for a graph, the outputs to fetch and compare
    * `:signature` - for a SavedModel, the signature (`"serving_default"`)
    * `:tags` - for a SavedModel directory, its tag set (`["serve"]`)
    * `:tolerance` - the largest absolute difference from the defaults'
      outputs that a candidate may have (default `1.0e-4`)
    * `:top1` - `true` for a classifier: a candidate must also give every
      row of every floating-point output the same highest entry along the
      last axis (default `false`)
    * `:precisions` - the precisions to try (default `[:float32]`); name
      `:bfloat16` to try it, which is still chosen only within the tolerance
    * `:jit` - the JIT settings to try (default `[false, true]`)
    * `:intra_op_threads` - the thread counts to try, `nil` being
      TensorFlow's shared pool (default `nil`, half and a quarter of the
      cores, with `concurrency` above 1 also the cores over the callers)
    * `:candidates` - instead of the grid above, the list of session
      options to try (the defaults, `[]`, are always tried first)
    * `:concurrency` - callers running the session at once while timed
      (default 1), as the model will be used
    * `:runs` - timed calls per caller in a round (default 10), `:rounds`
      - rounds per candidate (default 3), each timing the candidate and the
      defaults in turns, and `:warm_up` - untimed calls of a new session
      (default 2; the JIT compiles on the first)
    * `:min_gain` - how much faster than the defaults a candidate must be
      to be chosen (default `0.03`: 3%)
    * `:measure` - `fn options, call -> microseconds_per_call end` in place
      of the timing described above (`call` runs the inputs once)

  A candidate that cannot be made here (a precision the CPU lacks) is in
  the table with its error. Errors: those of loading the model or of
  running the defaults, and `{:invalid_argument, name, expected}`.
  """
  @spec tune(Graph.t() | SavedModel.t() | Path.t(), map(), keyword()) :: {:ok, t()} | {:error, term()}
  def tune(model, inputs, opts \\ []) do
    with :ok <- known_options(opts),
         {:ok, target} <- target(model, opts),
         :ok <- inputs_map(inputs),
         {:ok, settings} <- settings(opts),
         {:ok, candidates} <- candidates(opts, settings),
         {:ok, default} <- open_measured(target, inputs, [], settings) do
      try do
        {rows, default_times} =
          Enum.map_reduce(candidates, default.times, fn options, times ->
            {row, more} = candidate_row(target, inputs, options, default, settings)
            {row, times ++ more}
          end)

        default_row = %{
          options: [],
          us_per_call: median(default_times),
          speedup: 1.0,
          max_abs_diff: 0.0,
          top1: if(settings.top1, do: 1.0),
          accepted: true,
          error: nil
        }

        table = [default_row | rows]

        {:ok,
         %__MODULE__{
           options: choose(table, settings.min_gain).options,
           table: table,
           default: default_row,
           tolerance: settings.tolerance,
           concurrency: settings.concurrency
         }}
      after
        close(default.session)
      end
    end
  end

  @doc "Like `tune/3`, but returns the result and raises `Kelvastrom.Error` on failure."
  @spec tune!(Graph.t() | SavedModel.t() | Path.t(), map(), keyword()) :: t()
  def tune!(model, inputs, opts \\ []), do: Args.bang!(tune(model, inputs, opts))

  @doc """
  The row chosen from a table: the accepted row of the highest speedup
  against the defaults, unless that is below `1 + min_gain`: then the
  first row (the defaults'). Rows without a speedup (failed ones) are
  never chosen.

      iex> rows = [
      ...>   %{options: [], speedup: 1.0, accepted: true},
      ...>   %{options: [jit: true], speedup: 1.6, accepted: true},
      ...>   %{options: [precision: :bfloat16], speedup: 2.5, accepted: false}
      ...> ]
      iex> Kelvastrom.Tuner.choose(rows, 0.03).options
      [jit: true]
      iex> Kelvastrom.Tuner.choose(rows, 0.7).options
      []
  """
  @spec choose([map()], number()) :: map()
  def choose([default | _] = rows, min_gain) do
    best =
      rows
      |> Enum.filter(&(&1.accepted and is_number(&1.speedup)))
      |> Enum.max_by(& &1.speedup, fn -> default end)

    if best.speedup >= 1 + min_gain, do: best, else: default
  end

  @doc """
  The session options of a result, as `Kelvastrom.SessionOptions` takes
  them; a keyword list is returned as it is.
  """
  @spec session_options(t() | keyword()) :: keyword()
  def session_options(%__MODULE__{options: options}), do: options
  def session_options(options), do: options

  @doc """
  The largest absolute difference between two lists of output tensors of
  the same types and shapes, over every element (`0.0` when bit for bit
  equal; `:infinity` where a shape or type differs, or a non-number
  differs). Floating-point outputs only are compared by value; others must
  be equal byte for byte.

      iex> a = Kelvastrom.Tensor.new!([[1.0, 2.0], [3.0, 4.0]])
      iex> b = Kelvastrom.Tensor.new!([[1.0, 2.5], [3.0, 3.0]])
      iex> Kelvastrom.Tuner.max_abs_diff([a], [b])
      1.0
  """
  @spec max_abs_diff([Tensor.t()], [Tensor.t()]) :: float() | :infinity
  def max_abs_diff(expected, got) do
    if length(expected) == length(got) do
      expected |> Enum.zip(got) |> Enum.map(fn {a, b} -> tensor_diff(a, b) end) |> Enum.reduce(0.0, &max_diff/2)
    else
      :infinity
    end
  end

  @doc """
  The share of rows (along every axis but the last) of the floating-point
  outputs whose highest entry is at the same place in both lists, from 0.0
  to 1.0; `nil` when there is no floating-point output of rank 1 or more.

      iex> a = Kelvastrom.Tensor.new!([[0.1, 0.9], [0.8, 0.2]])
      iex> b = Kelvastrom.Tensor.new!([[0.2, 0.7], [0.4, 0.6]])
      iex> Kelvastrom.Tuner.top1_agreement([a], [b])
      0.5
  """
  @spec top1_agreement([Tensor.t()], [Tensor.t()]) :: float() | nil
  def top1_agreement(expected, got) do
    pairs =
      for {%Tensor{dtype: dtype, shape: shape} = a, %Tensor{shape: shape} = b} <- Enum.zip(expected, got),
          dtype in [:float32, :float64],
          tuple_size(shape) >= 1 and elem(shape, tuple_size(shape) - 1) > 0,
          {ra, rb} <- Enum.zip(rows(a), rows(b)),
          do: argmax(ra) == argmax(rb)

    if pairs == [], do: nil, else: Enum.count(pairs, & &1) / length(pairs)
  end

  # -- what is tuned ----------------------------------------------------------

  defp known_options(opts) do
    cond do
      not Keyword.keyword?(opts) ->
        Args.invalid(:opts, "a keyword list, got #{Args.short(opts)}")

      (unknown = Keyword.keys(opts) -- @tune_options) != [] ->
        Args.invalid(:opts, "only #{Enum.map_join(@tune_options, ", ", &inspect/1)}, got #{Args.short(unknown)}")

      true ->
        :ok
    end
  end

  # How to make a session under given options, and run the inputs on it:
  # {:graph, graph, fetches} or {:saved_model, dir, tags, signature}.
  defp target(%Graph{} = graph, opts) do
    case Keyword.get(opts, :fetches) do
      [_ | _] = fetches -> {:ok, {:graph, graph, fetches}}
      other -> Args.invalid(:fetches, "a non-empty list of output names for a graph, got #{Args.short(other)}")
    end
  end

  defp target(%SavedModel{dir: dir, tags: tags}, opts),
    do: {:ok, {:saved_model, dir, tags, Keyword.get(opts, :signature, "serving_default")}}

  defp target(dir, opts) when is_binary(dir),
    do: {:ok, {:saved_model, dir, Keyword.get(opts, :tags, ["serve"]), Keyword.get(opts, :signature, "serving_default")}}

  defp target(other, _opts),
    do: Args.invalid(:model, "a Kelvastrom.Graph, a Kelvastrom.SavedModel or a SavedModel's directory, got #{Args.short(other)}")

  defp inputs_map(inputs) when is_map(inputs) and map_size(inputs) > 0, do: :ok
  defp inputs_map(other), do: Args.invalid(:inputs, "a map of input names to tensors, got #{Args.short(other)}")

  defp settings(opts) do
    with {:ok, tolerance} <- number_option(opts, :tolerance, 1.0e-4),
         {:ok, min_gain} <- number_option(opts, :min_gain, 0.03),
         {:ok, concurrency} <- count_option(opts, :concurrency, 1, 1),
         {:ok, runs} <- count_option(opts, :runs, 10, 1),
         {:ok, rounds} <- count_option(opts, :rounds, 3, 1),
         {:ok, warm_up} <- count_option(opts, :warm_up, 2, 1),
         {:ok, top1} <- boolean_option(opts, :top1),
         {:ok, measure} <- measure_option(opts) do
      {:ok,
       %{
         tolerance: tolerance,
         min_gain: min_gain,
         concurrency: concurrency,
         runs: runs,
         rounds: rounds,
         warm_up: warm_up,
         top1: top1,
         measure: measure
       }}
    end
  end

  defp number_option(opts, key, default) do
    case Keyword.get(opts, key, default) do
      n when is_number(n) and n >= 0 -> {:ok, n}
      other -> Args.invalid(key, "a non-negative number, got #{Args.short(other)}")
    end
  end

  # The warm-up needs one call at least: it gives the outputs compared.
  defp count_option(opts, key, default, min) do
    case Keyword.get(opts, key, default) do
      n when is_integer(n) and n >= min -> {:ok, n}
      other -> Args.invalid(key, "an integer of at least #{min}, got #{Args.short(other)}")
    end
  end

  defp boolean_option(opts, key) do
    case Keyword.get(opts, key, false) do
      b when is_boolean(b) -> {:ok, b}
      other -> Args.invalid(key, "true or false, got #{Args.short(other)}")
    end
  end

  defp measure_option(opts) do
    case Keyword.get(opts, :measure) do
      nil -> {:ok, nil}
      f when is_function(f, 2) -> {:ok, f}
      other -> Args.invalid(:measure, "a function of the options and the call, got #{Args.short(other)}")
    end
  end

  # Every candidate's options, checked, the defaults left out (they are
  # always the first row).
  defp candidates(opts, settings) do
    with {:ok, list} <- candidate_list(opts, settings),
         :ok <- check_candidates(list) do
      {:ok, list |> Enum.map(&normalize/1) |> Enum.uniq() |> Enum.reject(&(&1 == []))}
    end
  end

  defp candidate_list(opts, settings) do
    case Keyword.fetch(opts, :candidates) do
      {:ok, list} when is_list(list) ->
        if Enum.all?(list, &Keyword.keyword?/1),
          do: {:ok, list},
          else: Args.invalid(:candidates, "a list of session option lists, got #{Args.short(list)}")

      {:ok, other} ->
        Args.invalid(:candidates, "a list of session option lists, got #{Args.short(other)}")

      :error ->
        with {:ok, precisions} <- list_option(opts, :precisions, [:float32]),
             {:ok, jits} <- list_option(opts, :jit, [false, true]),
             {:ok, threads} <- list_option(opts, :intra_op_threads, default_threads(settings.concurrency)) do
          {:ok,
           for(p <- precisions, j <- jits, t <- threads, do: [intra_op_threads: t, jit: j, precision: p])}
        end
    end
  end

  defp list_option(opts, key, default) do
    case Keyword.get(opts, key, default) do
      [_ | _] = list -> {:ok, Enum.uniq(list)}
      other -> Args.invalid(key, "a non-empty list, got #{Args.short(other)}")
    end
  end

  defp default_threads(concurrency) do
    cores = System.schedulers_online()
    per_caller = if concurrency > 1, do: [div(cores, concurrency)], else: []
    Enum.uniq([nil | Enum.filter([div(cores, 2), div(cores, 4)] ++ per_caller, &(&1 >= 1))])
  end

  # An option the session cannot take at all is the caller's mistake; one
  # that this machine cannot honour is a row with its error.
  defp check_candidates(list) do
    Enum.reduce_while(list, :ok, fn candidate, :ok ->
      case SessionOptions.new(normalize(candidate)) do
        {:ok, _} -> {:cont, :ok}
        {:error, {:unsupported_option, _, _}} -> {:cont, :ok}
        {:error, reason} -> {:halt, {:error, reason}}
      end
    end)
  end

  # TensorFlow's defaults left out, so that equal configurations compare equal.
  defp normalize(options) do
    options
    |> Enum.reject(fn {k, v} -> {k, v} in [jit: false, precision: :float32] or (k in [:intra_op_threads, :inter_op_threads] and v in [nil, 0]) end)
    |> Enum.sort()
  end

  # -- timing -----------------------------------------------------------------

  # Each candidate is timed in turns with the defaults, whose session stays
  # open through the tuning: round after round, one then the other (who
  # goes first alternates), so that a change in the machine's load between
  # candidates moves both sides of a ratio alike. A row's speedup is the
  # median of its rounds' ratios; its time the median of its rounds. Two
  # sessions at most are open at a time.
  defp candidate_row(target, inputs, options, default, settings) do
    case open_measured(target, inputs, options, settings, 0) do
      {:ok, candidate} ->
        try do
          pairs =
            for round <- 1..settings.rounds do
              sides = [default, candidate]
              [first, second] = if rem(round, 2) == 1, do: sides, else: Enum.reverse(sides)
              a = measure(first, settings)
              b = measure(second, settings)
              if first == default, do: {a, b}, else: {b, a}
            end

          {default_times, times} = Enum.unzip(pairs)
          diff = max_abs_diff(default.outputs, candidate.outputs)
          top1 = if settings.top1, do: top1_agreement(default.outputs, candidate.outputs)
          within = diff != :infinity and diff <= settings.tolerance
          accepted = within and (not settings.top1 or top1 in [nil, 1.0])
          ratios = Enum.zip_with(times, default_times, fn t, d -> if d > 0, do: t / d, else: 1.0 end)
          speedup = if median(ratios) > 0, do: 1 / median(ratios)

          {%{options: options, us_per_call: median(times), speedup: speedup, max_abs_diff: diff, top1: top1, accepted: accepted, error: nil},
           default_times}
        after
          close(candidate.session)
        end

      {:error, reason} ->
        {%{options: options, us_per_call: nil, speedup: nil, max_abs_diff: nil, top1: nil, accepted: false, error: reason}, []}
    end
  end

  # A session under `options`, warmed up, with the outputs of its first
  # call and `rounds` timings of it.
  defp open_measured(target, inputs, options, settings, rounds \\ 1) do
    with {:ok, session, call} <- open(target, inputs, options) do
      case warm_up(call, settings.warm_up) do
        {:ok, outputs} ->
          side = %{session: session, call: call, options: options, outputs: outputs}
          {:ok, Map.put(side, :times, for(_ <- 1..rounds//1, do: measure(side, settings)))}

        error ->
          close(session)
          error
      end
    end
  end

  defp measure(%{options: options, call: call}, settings) do
    if settings.measure,
      do: settings.measure.(options, call),
      else: time(call, settings.concurrency, settings.runs)
  end

  defp median(values) do
    sorted = Enum.sort(values)
    n = length(sorted)
    if rem(n, 2) == 1, do: Enum.at(sorted, div(n, 2)), else: (Enum.at(sorted, div(n, 2) - 1) + Enum.at(sorted, div(n, 2))) / 2
  end

  defp open({:graph, graph, fetches}, inputs, options) do
    with {:ok, session} <- Session.new(graph, options),
         do: {:ok, session, fn -> Session.run(session, inputs, fetches) end}
  end

  defp open({:saved_model, dir, tags, signature}, inputs, options) do
    with {:ok, model} <- SavedModel.load(dir, [tags: tags] ++ options) do
      call = fn ->
        with {:ok, outputs} <- SavedModel.run(model, signature, inputs),
             do: {:ok, outputs |> Enum.sort() |> Enum.map(&elem(&1, 1))}
      end

      {:ok, model, call}
    end
  end

  defp close(%Session{} = session), do: Session.close(session)
  defp close(%SavedModel{} = model), do: SavedModel.close(model)

  defp warm_up(call, n) do
    with {:ok, _} = first <- call.() do
      Enum.reduce_while(2..n//1, first, fn _, acc ->
        case call.() do
          {:ok, _} -> {:cont, acc}
          error -> {:halt, error}
        end
      end)
    end
  end

  defp time(call, 1, runs) do
    times = for _ <- 1..runs, do: elem(:timer.tc(fn -> {:ok, _} = call.() end), 0)
    Enum.at(Enum.sort(times), div(runs, 2)) * 1.0
  end

  defp time(call, concurrency, runs) do
    {us, _} =
      :timer.tc(fn ->
        1..concurrency
        |> Enum.map(fn _ -> Task.async(fn -> for _ <- 1..runs, do: {:ok, _} = call.() end) end)
        |> Task.await_many(:infinity)
      end)

    us / (concurrency * runs)
  end

  # -- comparing outputs --------------------------------------------------------

  defp max_diff(:infinity, _), do: :infinity
  defp max_diff(_, :infinity), do: :infinity
  defp max_diff(a, b), do: max(a, b)

  defp tensor_diff(%Tensor{dtype: dtype, shape: shape} = a, %Tensor{dtype: dtype, shape: shape} = b)
       when dtype in [:float32, :float64] do
    bits = if dtype == :float32, do: 32, else: 64
    float_diff(Tensor.to_binary!(a), Tensor.to_binary!(b), bits, 0.0)
  end

  defp tensor_diff(%Tensor{dtype: dtype, shape: shape} = a, %Tensor{dtype: dtype, shape: shape} = b) do
    if dtype != :string and Tensor.to_binary!(a) == Tensor.to_binary!(b), do: 0.0, else: :infinity
  end

  defp tensor_diff(_a, _b), do: :infinity

  # NaN and the infinities match no float pattern: equal bits there are no
  # difference, others are an infinite one.
  defp float_diff(<<>>, <<>>, _bits, acc), do: acc

  defp float_diff(a, b, bits, acc) do
    case {a, b} do
      {<<x::float-native-size(bits), ra::binary>>, <<y::float-native-size(bits), rb::binary>>} ->
        float_diff(ra, rb, bits, max(acc, abs(x - y)))

      {<<x::size(bits), ra::binary>>, <<x::size(bits), rb::binary>>} ->
        float_diff(ra, rb, bits, acc)

      _ ->
        :infinity
    end
  end

  defp rows(%Tensor{dtype: dtype, shape: shape} = t) do
    bits = if dtype == :float32, do: 32, else: 64
    width = elem(shape, tuple_size(shape) - 1)
    t |> Tensor.to_binary!() |> floats(bits) |> Enum.chunk_every(width)
  end

  # A non-finite value as nil, which no number outranks.
  defp floats(binary, bits) do
    for <<chunk::binary-size(div(bits, 8)) <- binary>> do
      case chunk do
        <<x::float-native-size(bits)>> -> x
        _ -> nil
      end
    end
  end

  defp argmax(row) do
    row
    |> Enum.with_index()
    |> Enum.reject(&is_nil(elem(&1, 0)))
    |> Enum.max_by(&elem(&1, 0), fn -> {nil, nil} end)
    |> elem(1)
  end
end
