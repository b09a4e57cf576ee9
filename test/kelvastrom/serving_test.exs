defmodule Kelvastrom.ServingTest do
  @moduledoc """
  Servings of real graphs: batches split back exactly, the paths on which
  a caller must get an error instead of a hang or someone else's rows, and
  a cluster of peer nodes on the loopback address.

  Most servings here wait #{60_000} ms for a batch to fill (`@wait`), which
  no test waits out: their batches run exactly when they are full, so what
  a batch holds does not depend on timing.
  """
  use ExUnit.Case, async: false

  import Kelvastrom.ServingHelpers

  alias Kelvastrom.{Graph, Image, Serving, Session, Tensor, TestGraphs}

  @wait 60_000
  @iris Path.expand("models/iris.pb")
  @digits Path.expand("models/digits.pb")

  # A serving of `graph` (a path) feeding "input", fetching "output".
  defp serve(graph, opts) do
    name = :"serving_#{System.unique_integer([:positive])}"
    model = {:graph, graph, feeds: ["input"], fetches: ["output"]}
    start_supervised!({Serving, [name: name, model: model] ++ opts})
    name
  end

  # The same input run on its own, through a session of its own.
  defp alone(graph, input) do
    {:ok, session} = Session.new(Graph.load!(graph), [])
    Session.run(session, %{"input" => input}, ["output"])
  end

  defp results(count) do
    for _ <- 1..count do
      receive do
        {:result, i, result} -> {i, result}
      after
        10_000 -> flunk("a caller got no answer")
      end
    end
    |> Enum.sort()
    |> Enum.map(&elem(&1, 1))
  end

  defp stats!(name) do
    {:ok, stats} = Serving.stats(name)
    stats
  end

  defp queued(name, n), do: eventually(fn -> stats!(name).queue_length == n end)

  # Float32 results of a batch against those of a run alone, which may sum
  # in another order.
  defp close?(a, b),
    do: length(a) == length(b) and Enum.all?(Enum.zip(a, b), fn {x, y} -> abs(x - y) <= 1.0e-6 * max(1.0, abs(y)) end)

  # The dense test graph: x W + b, exact in float32 for these inputs.
  defp dense([a, b]), do: [a + 3 * b + 0.5, -2 * a + 0.25 * b - 0.5, 0.5 * a - b + 2]

  describe "run/3 batching" do
    test "requests arriving together run as one batch, each caller gets its own rows" do
      # Seven callers, one with two rows: eight rows, one full batch.
      inputs = [[[1.0, 2.0]], [[-3.0, 0.5]], [[0.0, 0.0]], [[4.0, -1.5]], [[2.5, 2.5]]] ++
                 [[[-1.0, 8.0], [6.0, 0.25]], [[10.0, -10.0]]]

      name = serve(TestGraphs.path(:dense), batch_size: 8, batch_timeout: @wait)
      start_callers(name, inputs, self())

      for {input, result} <- Enum.zip(inputs, results(length(inputs))) do
        expected = Enum.flat_map(input, &dense/1)
        assert {:ok, [{{rows, 3}, values}]} = result
        assert rows == length(input)
        assert values == expected
        assert result == plain(alone(TestGraphs.path(:dense), rows(input)))
      end

      assert %{batches: 1, requests: 7, mean_batch_size: 8.0} = stats!(name)
    end

    test "several feeds and fetches, an output index among them, stack and split together" do
      name = :"serving_#{System.unique_integer([:positive])}"
      model = {:graph, TestGraphs.path(:multi_io), feeds: ["a", "b"], fetches: ["sum", "halves:1", "product"]}
      start_supervised!({Serving, name: name, model: model, batch_size: 4, batch_timeout: @wait})
      pairs = [{[1.0, 2.0], [0.5, 4.0]}, {[-3.0, 0.25], [2.0, 2.0]}, {[8.0, -1.0], [0.0, 3.0]}, {[6.0, 6.0], [-0.5, 1.5]}]
      parent = self()

      for {{a, b}, i} <- Enum.with_index(pairs) do
        spawn(fn ->
          result = Serving.run(name, %{"a" => rows([a]), "b" => rows([b])})
          send(parent, {:result, i, plain(result)})
        end)
      end

      for {{[a0, a1] = a, b}, result} <- Enum.zip(pairs, results(4)) do
        sum = Enum.zip_with(a, b, &(&1 + &2))
        product = Enum.zip_with(a, b, &(&1 * &2))
        assert result == {:ok, [{{1, 2}, sum}, {{1, 1}, [a1]}, {{1, 2}, product}]}, inspect(a0)
      end

      assert stats!(name).batches == 1
    end

    test "a SavedModel signature: an input fed whole keeps apart requests of different values" do
      dir = Path.expand("models/saved_model")
      name = :"serving_#{System.unique_integer([:positive])}"
      model = {:saved_model, dir, signature: "serving_default"}
      # with session options, which a SavedModel takes as a graph does
      start_supervised!(
        {Serving, name: name, model: model, batch_size: 4, batch_timeout: 20, session: [intra_op_threads: 2]}
      )

      saved = Kelvastrom.SavedModel.load!(dir)
      parent = self()

      feeds =
        for i <- 1..8 do
          shift = Tensor.from_binary!(<<2 + rem(i, 2) * 3::signed-native-64>>, :int64, {})
          %{"x" => rows([[i * 0.5, 1.0 - i, 2.0]]), "shift" => shift}
        end

      for {f, i} <- Enum.with_index(feeds),
          do: spawn(fn -> send(parent, {:result, i, plain(Serving.run(name, f))}) end)

      for {f, result} <- Enum.zip(feeds, results(8)) do
        {:ok, %{"y" => {{1, 2}, y}, "norm" => {{1}, norm}}} =
          plain(Kelvastrom.SavedModel.run(saved, "serving_default", f))

        assert {:ok, %{"y" => {{1, 2}, got_y}, "norm" => {{1}, got_norm}}} = result
        assert close?(got_y, y) and close?(got_norm, norm), inspect({result, y, norm})
      end
    end

    test "a real model's rows come back to their callers" do
      inputs = for i <- 1..16, do: [[4.0 + i / 8, 3.0 - i / 16, 1.0 + i / 4, i / 10]]
      name = serve(@iris, batch_size: 16, batch_timeout: @wait)
      start_callers(name, inputs, self())

      for {input, result} <- Enum.zip(inputs, results(16)) do
        {:ok, [{{1, 3}, expected}]} = plain(alone(@iris, rows(input)))
        assert {:ok, [{{1, 3}, values}]} = result
        assert close?(values, expected), "#{inspect(values)} against #{inspect(expected)}"
      end

      assert stats!(name).batches == 1
    end

    test "a half-full batch runs batch_timeout after its first request" do
      name = serve(TestGraphs.path(:dense), batch_size: 32, batch_timeout: 10)
      inputs = [[[1.0, 1.0]], [[2.0, -2.0]], [[0.5, 0.0]]]
      start_callers(name, inputs, self())

      for {[row], result} <- Enum.zip(inputs, results(3)) do
        assert result == {:ok, [{{1, 3}, dense(row)}]}
      end

      assert stats!(name).mean_batch_size <= 3
    end

    test "batch_size 1 runs each request as sent, for a model without a batch dimension" do
      name = serve(@digits, batch_size: 1)
      image = Image.load!("examples/images/digit_3_idx1086.jpg")
      assert {:ok, [probabilities]} = Serving.run(name, %{"input" => image})
      assert Tensor.shape(probabilities) == {1, 10}
      assert plain({:ok, [probabilities]}) == plain(alone(@digits, image))
    end
  end

  describe "run/3 refusals" do
    setup do
      %{name: serve(@iris, batch_size: 4, batch_timeout: @wait)}
    end

    test "an input that does not fit the model is refused to its caller alone", %{name: name} do
      good = rows([[5.0, 3.0, 1.5, 0.2]])
      {:ok, empty} = Tensor.from_binary(<<>>, :float32, {0, 4})

      cases = [
        {%{"input" => Tensor.new!([[5.0, 3.0, 1.5, 0.2]], type: :float64)},
         {:feed_dtype_mismatch, "input", :float64, :float32}},
        {%{"input" => rows([[5.0, 3.0, 1.5]])}, {:feed_shape_mismatch, "input", {1, 3}, {nil, 4}}},
        {%{"input" => Tensor.new!([5.0, 3.0, 1.5, 0.2])}, {:feed_shape_mismatch, "input", {4}, {nil, 4}}},
        {%{}, {:missing_feed, "input"}},
        {%{"input" => good, "extra" => good}, {:unknown_feed, "extra"}},
        {%{"input" => rows(List.duplicate([5.0, 3.0, 1.5, 0.2], 5))}, :invalid_argument},
        {%{"input" => empty}, :invalid_argument},
        {[good], :invalid_argument},
        {%{"input" => [[5.0, 3.0, 1.5, 0.2]]}, :invalid_argument}
      ]

      # A good request waits for its batch while the others are refused;
      # a second one fills the batch of two.
      [first] = start_callers(name, [[[5.0, 3.0, 1.5, 0.2]]], self())
      queued(name, 1)

      for {feeds, reason} <- cases do
        case {Serving.run(name, feeds), reason} do
          {{:error, {:invalid_argument, _, _}}, :invalid_argument} -> :ok
          {result, _} -> assert result == {:error, reason}, "#{inspect(feeds)}"
        end
      end

      assert stats!(name).queue_length == 1
      assert Process.alive?(first)
      assert {:ok, [_]} = Serving.run(name, %{"input" => rows(List.duplicate([6.0, 3.0, 4.5, 1.5], 3))})
      assert [{:ok, [{{1, 3}, _}]}] = results(1)
    end

    test "a serving that cannot serve its model does not start" do
      Process.flag(:trap_exit, true)
      image_model = {:graph, TestGraphs.path(:run_count_image), feeds: ["input"], fetches: ["output"]}

      cases = [
        {{:graph, @iris, feeds: ["input"], fetches: ["absent"]}, [], :absent},
        {{:graph, TestGraphs.path(:identity_string), feeds: ["input"], fetches: ["output"]}, [],
         {:unsupported_dtype, "input", :string}},
        {{:graph, TestGraphs.path(:complex_identity), feeds: ["input"], fetches: ["output"]}, [],
         {:unsupported_dtype, "input", :complex64}},
        {{:graph, TestGraphs.path(:to_complex), feeds: ["input"], fetches: ["output"]}, [],
         {:unsupported_dtype, "output", :complex64}},
        {{:graph, @iris, feeds: ["input"], fetches: ["output"]}, [warm_up: %{"input" => Tensor.new!([[1.0]])}],
         {:warm_up_failed, {:feed_shape_mismatch, "input", {1, 1}, {nil, 4}}}},
        {image_model, [warm_up: [sequence_length: 8]],
         {:warm_up_failed, {:open_dimensions, "input", {nil, nil, nil, 3}}}},
        {image_model, [warm_up: [image_size: {0, 4}]], :invalid_argument},
        {image_model, [warm_up: [image_size: 5]], :invalid_argument},
        {image_model, [warm_up: [colours: 3]], :invalid_argument},
        {{:graph, TestGraphs.path(:fuzz_check_numerics), feeds: ["input"], fetches: ["output"]},
         [warm_up: %{"input" => Tensor.from_binary!(<<0, 0, 192, 127>>, :float32, {1, 1})}], :warm_up_failed},
        {{:saved_model_versions, Path.expand("models"), signature: "serving_default"}, [],
         {:no_versions, Path.expand("models")}},
        {{:graph, @iris, feeds: [], fetches: ["output"]}, [], :invalid_argument},
        {{:saved_model, Path.expand("models/saved_model"), signature: "predict"}, [],
         {:unknown_signature, "predict", ["double", "serving_default"]}},
        {{:onnx, "model.onnx"}, [], :invalid_argument},
        {{:graph, @iris, feeds: ["input"], fetches: ["output"]}, [batch_size: 0], :invalid_argument},
        {{:graph, @iris, feeds: ["input"], fetches: ["output"]}, [isolat: true], :invalid_argument},
        {{:graph, @iris, feeds: ["input"], fetches: ["output"]}, [batch_timeout: -1],
         :invalid_argument},
        {{:saved_model, Path.expand("models/saved_model")}, [session: [threads: 2]],
         {:invalid_argument, :session, "only :intra_op_threads, :inter_op_threads, :jit and :precision, got [:threads]"}},
        {{:graph, @iris, feeds: ["input"], fetches: ["output"]}, [session: [intra_op_threads: -1]],
         {:invalid_argument, :intra_op_threads, "an integer from 0 to 1024, got -1"}}
      ]

      for {model, opts, reason} <- cases do
        result = Serving.start_link([name: :never_started, model: model] ++ opts)

        case {result, reason} do
          {{:error, {:invalid_argument, _, _}}, :invalid_argument} -> :ok
          {{:error, {:unknown_operation, "absent"}}, :absent} -> :ok
          {{:error, {:warm_up_failed, {:run_failed, :invalid_argument, _}}}, :warm_up_failed} -> :ok
          {result, _} -> assert result == {:error, reason}, inspect(model)
        end
      end

      refute Process.whereis(:never_started)
    end

    test "a serving needs the :kelvastrom application" do
      Application.stop(:kelvastrom)
      on_exit(fn -> {:ok, _} = Application.ensure_all_started(:kelvastrom) end)
      model = {:graph, @iris, feeds: ["input"], fetches: ["output"]}

      assert Serving.start_link(name: :never_started, model: model) ==
               {:error, {:not_started, :kelvastrom}}

      assert Kelvastrom.Error.message({:not_started, :kelvastrom}) =~
               "Application.ensure_all_started(:kelvastrom)"
    end

    test "an unknown serving" do
      assert Serving.run(:no_such_serving, %{"input" => rows([[1.0]])}) ==
               {:error, {:no_serving, :no_such_serving}}

      assert Serving.stats(:no_such_serving) == {:error, {:no_serving, :no_such_serving}}
    end
  end

  describe "run/3 failures" do
    test "a failed run answers every caller of its batch with the run's error" do
      name = serve(TestGraphs.path(:fuzz_check_numerics), batch_size: 3, batch_timeout: @wait)
      {:ok, nan} = Tensor.from_binary(<<0, 0, 192, 127>>, :float32, {1, 1})

      start_callers(name, [[[1.0]], [[2.0]]], self())
      queued(name, 2)
      bad = Serving.run(name, %{"input" => nan})

      assert {:error, _} = bad
      assert results(2) == [bad, bad]
      assert bad == alone(TestGraphs.path(:fuzz_check_numerics), nan)
      # The serving goes on.
      assert {:ok, [_]} = Serving.run(name, %{"input" => rows([[3.0], [4.0], [5.0]])})
    end

    test "outputs without a row per row fed cannot be split back" do
      name = serve(TestGraphs.path(:total), batch_size: 2, batch_timeout: @wait)
      start_callers(name, [[[1.0, 2.0]], [[3.0, 4.0]]], self())
      assert results(2) == List.duplicate({:error, {:unbatchable_output, "output", :float32, {}}}, 2)

      # Alone in its batch, a request gets the output whole.
      name = serve(TestGraphs.path(:total), batch_size: 2, batch_timeout: 0)
      assert plain(Serving.run(name, %{"input" => rows([[1.0, 2.0]])})) == {:ok, [{{}, [3.0]}]}
    end
  end

  describe "callers that go away" do
    test "a request whose caller died or gave up is not run, nor does it hold a batch's place" do
      for leave <- [:dies, :times_out] do
        name = serve(TestGraphs.path(:dense), batch_size: 2, batch_timeout: @wait)

        case leave do
          :dies ->
            [caller] = start_callers(name, [[[9.0, 9.0]]], self())
            queued(name, 1)
            Process.exit(caller, :kill)

          :times_out ->
            assert Serving.run(name, %{"input" => rows([[9.0, 9.0]])}, 20) == {:error, :timeout}
        end

        queued(name, 0)

        # The next batch holds the two live callers only: two rows run.
        start_callers(name, [[[1.0, 0.0]], [[0.0, 1.0]]], self())
        assert results(2) == [{:ok, [{{1, 3}, dense([1.0, 0.0])}]}, {:ok, [{{1, 3}, dense([0.0, 1.0])}]}]
        assert %{batches: 1, requests: 2, mean_batch_size: 2.0} = stats!(name), inspect(leave)
      end
    end

    test "a full batch waiting for a busy worker runs without requests given up meanwhile" do
      for leave <- [:dies, :times_out] do
        name = serve(TestGraphs.path(:dense), batch_size: 2, batch_timeout: @wait, partitions: 1)
        [worker] = MapSet.to_list(:sys.get_state(name).workers)
        # Suspended, the worker holds its batch, and the next full one waits for it.
        :erlang.suspend_process(worker)
        start_callers(name, [[[1.0, 0.0]], [[0.0, 1.0]]], self())
        eventually(fn -> stats!(name).in_flight == 1 end)

        # The third request's caller goes once its batch has gone ahead.
        [leaving] =
          case leave do
            :dies ->
              start_callers(name, [[[9.0, 9.0]]], self())

            :times_out ->
              [spawn(fn -> Serving.run(name, %{"input" => rows([[9.0, 9.0]])}, 200) end)]
          end

        start_callers(name, [[[2.0, 0.0]]], self())
        eventually(fn -> stats!(name).in_flight == 2 end)

        case leave do
          :dies -> Process.exit(leaving, :kill)
          :times_out -> eventually(fn -> not Process.alive?(leaving) end)
        end

        :erlang.resume_process(worker)

        assert Enum.sort(results(3)) ==
                 Enum.sort(
                   Enum.map([[1.0, 0.0], [0.0, 1.0], [2.0, 0.0]], &{:ok, [{{1, 3}, dense(&1)}]})
                 )

        # The second batch ran its one wanted row.
        assert %{batches: 2, requests: 3, mean_batch_size: 1.5} = stats!(name), inspect(leave)
      end
    end

    test "a request already running when its caller gives up replies to no one" do
      name = serve(TestGraphs.path(:dense), batch_size: 1, partitions: 1)
      [worker] = MapSet.to_list(:sys.get_state(name).workers)
      # Suspended, the worker holds the batch without running it.
      :erlang.suspend_process(worker)
      assert Serving.run(name, %{"input" => rows([[1.0, 1.0]])}, 50) == {:error, :timeout}
      assert stats!(name).in_flight == 1
      :erlang.resume_process(worker)

      eventually(fn -> stats!(name).requests == 1 end)
      assert {:messages, []} = Process.info(self(), :messages)
    end
  end

  describe "crashes" do
    test "callers waiting on a serving that crashes get an error; the restarted one serves" do
      name = serve(TestGraphs.path(:dense), batch_size: 8, batch_timeout: @wait)
      pid = Process.whereis(name)
      start_callers(name, [[[1.0, 2.0]], [[3.0, 4.0]], [[5.0, 6.0]]], self())
      queued(name, 3)
      Process.exit(pid, :kill)

      assert results(3) == List.duplicate({:error, {:serving_down, :killed}}, 3)

      eventually(fn -> Process.whereis(name) not in [nil, pid] end)
      start_callers(name, List.duplicate([[1.0, 2.0]], 8), self())
      assert results(8) == List.duplicate({:ok, [{{1, 3}, dense([1.0, 2.0])}]}, 8)
    end

    test "a worker killed in the middle of a batch answers its callers, and those of the batch sent ahead to it" do
      name = serve(TestGraphs.path(:dense), batch_size: 2, batch_timeout: @wait, partitions: 1)
      [worker] = MapSet.to_list(:sys.get_state(name).workers)
      # Suspended, the worker holds the batch without running it.
      :erlang.suspend_process(worker)
      start_callers(name, [[[1.0, 2.0]], [[3.0, 4.0]], [[5.0, 6.0]], [[7.0, 8.0]]], self())
      eventually(fn -> stats!(name).in_flight == 2 end)
      Process.exit(worker, :kill)

      assert results(4) == List.duplicate({:error, {:worker_crashed, :killed}}, 4)
      start_callers(name, [[[1.0, 2.0]], [[3.0, 4.0]]], self())
      assert results(2) == [{:ok, [{{1, 3}, dense([1.0, 2.0])}]}, {:ok, [{{1, 3}, dense([3.0, 4.0])}]}]
    end

    test "a serving that stops, even normally, takes its workers with it" do
      model = {:graph, TestGraphs.path(:dense), feeds: ["input"], fetches: ["output"]}
      # Two partitions by default.
      {:ok, pid} = Serving.start_link(name: :stopping, model: model)
      workers = MapSet.to_list(:sys.get_state(pid).workers)
      assert length(workers) == 2
      :ok = GenServer.stop(pid, :normal)
      refute Enum.any?(workers, &Process.alive?/1)
    end
  end

  describe "max_queue" do
    test "a full queue answers :overloaded" do
      name = serve(TestGraphs.path(:dense), batch_size: 8, batch_timeout: @wait, max_queue: 2)
      start_callers(name, [[[1.0, 2.0]], [[3.0, 4.0]]], self())
      queued(name, 2)
      assert Serving.run(name, %{"input" => rows([[5.0, 6.0]])}) == {:error, :overloaded}
      assert stats!(name).queue_length == 2
    end
  end

  describe "stats/1" do
    test "batches, requests, mean batch size, queue and latency percentiles" do
      name = serve(TestGraphs.path(:dense), batch_size: 4, batch_timeout: @wait)

      assert stats!(name) == %{
               batches: 0,
               requests: 0,
               mean_batch_size: 0.0,
               queue_length: 0,
               in_flight: 0,
               p50_ms: nil,
               p99_ms: nil,
               version: nil,
               reload_error: nil
             }

      start_callers(name, List.duplicate([[1.0, 2.0]], 4), self())
      results(4)
      start_callers(name, [[[1.0, 2.0], [3.0, 4.0]]], self())
      queued(name, 1)

      assert %{batches: 1, requests: 4, mean_batch_size: 4.0, queue_length: 1, in_flight: 0} =
               stats = stats!(name)

      assert is_float(stats.p50_ms) and stats.p50_ms <= stats.p99_ms
    end
  end

  describe "session options" do
    test "a tuning's result stands for the options it chose" do
      graph = Graph.load!(@iris)
      input = rows([[5.1, 3.5, 1.4, 0.2], [6.7, 3.0, 5.2, 2.3]])
      measure = fn options, call -> {:ok, _} = call.(); if options == [], do: 100.0, else: 10.0 end

      tuned =
        Kelvastrom.Tuner.tune!(graph, %{"input" => input}, fetches: ["output"], candidates: [[intra_op_threads: 1, jit: true]], measure: measure)

      assert tuned.options == [intra_op_threads: 1, jit: true]
      name = serve(@iris, batch_size: 4, session: tuned)
      assert :sys.get_state(name).config.session == tuned.options
      {:ok, [{_, got}]} = plain(Serving.run(name, %{"input" => input}))
      {:ok, [{_, expected}]} = plain(alone(@iris, input))
      assert Enum.zip(got, expected) |> Enum.all?(fn {a, b} -> abs(a - b) <= 1.0e-5 end)
    end
  end

  describe "warm_up" do
    # The run_count graph adds the k-th value of a seeded generator of its
    # session's own: a fresh session's first and second runs tell whether a
    # run came before the first request.
    defp first_runs(graph, zero) do
      {:ok, session} = Session.new(Graph.load!(TestGraphs.path(graph)), [])
      for _ <- 1..4, do: plain(Session.run(session, %{"input" => zero}, ["output"]))
    end

    # Serves `graph` with `opts` and checks that its session ran
    # `runs_before` times before the first request, and nothing more.
    defp assert_runs_before(graph, zero, cases) do
      runs = first_runs(graph, zero)

      for {opts, runs_before} <- cases do
        name = serve(TestGraphs.path(graph), [batch_size: 4, batch_timeout: 0] ++ opts)
        assert plain(Serving.run(name, %{"input" => zero})) == Enum.at(runs, runs_before), inspect(opts)

        # The partitions share the session: it had the warm-up runs and the
        # request's, and nothing more.
        session = :sys.get_state(name).model.runner
        assert plain(Session.run(session, %{"input" => zero}, ["output"])) == Enum.at(runs, runs_before + 1)
      end
    end

    test "the model's one session runs once before the first request, whatever the partitions, unless told not to" do
      assert_runs_before(:run_count, rows([[0.0, 0.0]]), [
        {[], 1},
        {[warm_up: true, partitions: 3], 1},
        # An example: run as it is, then as a full batch of its rows.
        {[warm_up: %{"input" => rows([[5.0, 5.0], [1.0, 2.0]])}], 2},
        {[warm_up: %{"input" => rows([[5.0, 5.0], [1.0, 2.0], [0.0, 1.0], [2.0, 2.0]])}], 1},
        {[warm_up: false], 0}
      ])
    end

    test "with open image dimensions, an example or the image size warms up; nothing else can" do
      image = Tensor.new!([List.duplicate(List.duplicate([0.0, 0.0, 0.0], 4), 5)])

      assert_runs_before(:run_count_image, image, [
        {[], 0},
        {[warm_up: [image_size: {5, 4}]], 1},
        {[warm_up: %{"input" => image}], 2}
      ])
    end

    test "a model whose input shape is not known starts cold" do
      name = serve(TestGraphs.path(:dense), batch_size: 4, batch_timeout: 0)
      assert %{batches: 0} = stats!(name)
      assert {:ok, [{{1, 3}, _}]} = plain(Serving.run(name, %{"input" => rows([[1.0, 2.0]])}))
    end
  end

  describe "reload" do
    setup do
      dir = Path.join(System.tmp_dir!(), "kelvastrom-versions-#{System.pid()}-#{System.unique_integer([:positive])}")
      File.mkdir_p!(dir)
      on_exit(fn -> File.rm_rf!(dir) end)
      %{dir: dir}
    end

    test "requests during a reload all get replies, each from one model or the other" do
      name = serve(TestGraphs.path(:dense), batch_size: 8, batch_timeout: 1, partitions: 2)
      other = {:graph, TestGraphs.path(:dense_other), feeds: ["input"], fetches: ["output"]}
      inputs = for i <- 1..400, do: [[i / 10, 1.0 - i / 20]]
      parent = self()

      # Callers one after another in each of 8 processes, before, during
      # and after the reload.
      callers =
        for chunk <- Enum.chunk_every(Enum.with_index(inputs), 50) do
          spawn_link(fn ->
            for {input, i} <- chunk do
              send(parent, {:result, i, run(name, input)})
              Process.sleep(1)
            end
          end)
        end

      assert Serving.reload(name, other) == :ok
      assert length(callers) == 8
      other_of = fn [[a, b]] -> [2 * a + 1, b + 1, a - b + 1] end

      origins =
        for {input, result} <- Enum.zip(inputs, results(length(inputs))) do
          assert {:ok, [{{1, 3}, values}]} = result

          cond do
            close?(values, dense(hd(input))) -> :old
            close?(values, other_of.(input)) -> :new
            true -> flunk("#{inspect(values)} is from neither model")
          end
        end

      assert :new in origins
      # After the reload, only the new model answers.
      assert run(name, [[1.0, 1.0]]) == {:ok, [{{1, 3}, [3.0, 2.0, 1.0]}]}
      assert %{reload_error: nil, in_flight: 0} = stats!(name)
    end

    test "versions: the highest serves; a new one is picked up; one that does not load leaves the old one serving",
         %{dir: dir} do
      File.cp_r!(Path.expand("models/saved_model"), Path.join(dir, "1"))
      File.mkdir_p!(Path.join(dir, "not_a_version"))
      model = {:saved_model_versions, dir, signature: "serving_default"}
      name = :"serving_#{System.unique_integer([:positive])}"
      start_supervised!({Serving, name: name, model: model, batch_size: 4, batch_timeout: 0, poll: 20})
      v1 = %{"x" => rows([[1.0, 2.0, 3.0]]), "shift" => Tensor.from_binary!(<<2::signed-native-64>>, :int64, {})}
      assert %{version: 1, reload_error: nil} = stats!(name)
      assert {:ok, %{"y" => {{1, 2}, _}}} = plain(Serving.run(name, v1))

      # A version that fails to load: reported, the old one serves on, and
      # polls do not load it again as it is.
      File.mkdir_p!(Path.join(dir, "3"))
      File.write!(Path.join([dir, "3", "saved_model.pb"]), "not a SavedModel")
      assert {:error, {:invalid_saved_model, _, _, _} = reason} = Serving.reload(name)
      assert %{version: 1, reload_error: %{version: 3, reason: ^reason}} = stats!(name)
      assert {:ok, %{"y" => _}} = Serving.run(name, v1)

      # A version with other inputs (x of two columns, no shift), found by
      # polling: the old requests' inputs are refused from then on.
      File.rm_rf!(Path.join(dir, "3"))
      File.cp_r!(Path.expand("models/saved_model_tags"), Path.join(dir, "4"))
      eventually(fn -> stats!(name).version == 4 end)
      assert %{reload_error: nil} = stats!(name)
      assert plain(Serving.run(name, %{"x" => rows([[3.0, 1.0]])})) == {:ok, %{"y" => {{1, 1}, [2.0]}}}
      assert {:error, {:unknown_feed, "shift"}} = Serving.run(name, v1)

      # Back to version 1 when it is the highest left.
      File.rm_rf!(Path.join(dir, "4"))
      assert Serving.reload(name) == :ok
      assert %{version: 1} = stats!(name)
      assert {:ok, %{"y" => _}} = Serving.run(name, v1)
    end

    # Such versions loaded, and the serving switched to them: every request
    # failed "Could not find variable" while reload answered :ok.
    test "a version whose variables cannot be restored never serves, by poll or reload", %{dir: dir} do
      File.cp_r!(Path.expand("models/saved_model"), Path.join(dir, "1"))
      model = {:saved_model_versions, dir, signature: "serving_default"}
      name = :"serving_#{System.unique_integer([:positive])}"
      start_supervised!({Serving, name: name, model: model, batch_size: 4, batch_timeout: 0, poll: 20})
      v1 = %{"x" => rows([[1.0, 2.0, 3.0]]), "shift" => Tensor.from_binary!(<<2::signed-native-64>>, :int64, {})}

      for {version, spoil} <- [
            {2, fn d -> File.rm!(Path.join(d, "variables/variables.index")) end},
            {3, fn d -> File.rm_rf!(Path.join(d, "variables")); File.ln_s!("variables", Path.join(d, "variables")) end}
          ] do
        v = Path.join(dir, "#{version}")
        File.cp_r!(Path.expand("models/saved_model"), v)
        spoil.(v)
        # The poll finds it and records why it keeps the old version.
        eventually(fn -> match?(%{reload_error: %{version: ^version}}, stats!(name)) end)
        assert %{version: 1, reload_error: %{reason: {:invalid_saved_model, ^v, :not_found, message}}} = stats!(name)
        assert message =~ "variables/variables.index cannot be read"
        assert {:error, {:invalid_saved_model, ^v, :not_found, _}} = Serving.reload(name)
        assert %{version: 1} = stats!(name)
        assert {:ok, %{"y" => {{1, 2}, _}}} = plain(Serving.run(name, v1))
        File.rm_rf!(v)
      end
    end
  end

  describe "across nodes" do
    @describetag :distributed
    @describetag timeout: 120_000

    setup do
      {a_peer, a} = start_peer(:serving_a)
      {b_peer, b} = start_peer(:serving_b)
      true = :erpc.call(b, Node, :connect, [a])

      on_exit(fn ->
        for peer <- [a_peer, b_peer], do: catch_exit(:peer.stop(peer))
      end)

      %{a: a, b: b, a_peer: a_peer}
    end

    defp serve_on(peer, name, graph, opts) do
      model = {:graph, graph, feeds: ["input"], fetches: ["output"]}
      :ok = :erpc.call(peer, Kelvastrom.ServingHelpers, :start_serving, [[name: name, model: model] ++ opts])
    end

    defp members(peer, name),
      do: :erpc.call(peer, :pg, :get_members, [Serving.scope(), name])

    defp peer_stats(peer, name) do
      {:ok, stats} = :erpc.call(peer, Serving, :stats, [name])
      stats
    end

    test "callers reach servings on other nodes, with the same results and errors", ctx do
      %{a: a, b: b} = ctx
      dense = TestGraphs.path(:dense)
      serve_on(a, :remote_dense, dense, batch_size: 4, batch_timeout: 5)
      serve_on(a, :remote_iris, @iris, batch_size: 4, batch_timeout: 5)
      eventually(fn -> members(b, :remote_dense) != [] and members(b, :remote_iris) != [] end)

      # Served on a, called from b: the same as a serving here.
      local = serve(dense, batch_size: 4, batch_timeout: 5)
      local_iris = serve(@iris, batch_size: 4, batch_timeout: 5)

      for input <- [[[1.0, 2.0]], [[-0.5, 4.0], [3.0, 3.0]]] do
        assert :erpc.call(b, Kelvastrom.ServingHelpers, :run, [:remote_dense, input]) ==
                 Kelvastrom.ServingHelpers.run(local, input)
      end

      refused = [[1.0, 2.0, 3.0]]

      assert {:error, {:feed_shape_mismatch, _, _, _}} =
               :erpc.call(b, Kelvastrom.ServingHelpers, :run, [:remote_iris, refused])

      assert :erpc.call(b, Kelvastrom.ServingHelpers, :run, [:remote_iris, refused]) ==
               Kelvastrom.ServingHelpers.run(local_iris, refused)

      assert peer_stats(a, :remote_dense).requests == 2
    end

    test "a caller on another node checks against the new inputs after a reload", ctx do
      %{a: a, b: b} = ctx
      serve_on(a, :reloaded, TestGraphs.path(:dense), batch_size: 4, batch_timeout: 0)
      eventually(fn -> members(b, :reloaded) != [] end)
      remote_run = fn input -> :erpc.call(b, Kelvastrom.ServingHelpers, :run, [:reloaded, input]) end
      assert {:ok, [{{1, 3}, _}]} = remote_run.([[1.0, 2.0]])

      iris = {:graph, @iris, feeds: ["input"], fetches: ["output"]}
      assert :erpc.call(a, Serving, :reload, [:reloaded, iris]) == :ok
      assert {:ok, [{{1, 3}, _}]} = remote_run.([[5.0, 3.0, 1.5, 0.2]])
      assert remote_run.([[1.0, 2.0]]) == {:error, {:feed_shape_mismatch, "input", {1, 2}, {nil, 4}}}
    end

    test "a node with a serving of its own uses it; one without spreads over the others", ctx do
      %{a: a, b: b} = ctx
      for peer <- [a, b], do: serve_on(peer, :everywhere, TestGraphs.path(:dense), batch_size: 1)
      eventually(fn -> length(members(b, :everywhere)) == 2 end)

      for _ <- 1..10,
          do: {:ok, _} = :erpc.call(b, Kelvastrom.ServingHelpers, :run, [:everywhere, [[1.0, 1.0]]])

      assert {peer_stats(a, :everywhere).requests, peer_stats(b, :everywhere).requests} == {0, 10}

      # This node has none: its calls go to both peers.
      eventually(fn -> length(:pg.get_members(Serving.scope(), :everywhere)) == 2 end)

      for _ <- 1..40,
          do: {:ok, _} = Kelvastrom.ServingHelpers.run(:everywhere, [[1.0, 1.0]])

      assert peer_stats(a, :everywhere).requests > 0
      assert peer_stats(b, :everywhere).requests > 10
    end

    test "a node stopped in the middle of a request gives its callers an error", ctx do
      %{a: a, b: b, a_peer: a_peer} = ctx
      serve_on(a, :doomed, TestGraphs.path(:dense), batch_size: 64, batch_timeout: @wait)
      eventually(fn -> members(b, :doomed) != [] end)

      inputs = for i <- 1..5, do: [[i * 1.0, 0.0]]
      :erpc.call(b, Kelvastrom.ServingHelpers, :start_callers, [:doomed, inputs, self()])
      eventually(fn -> peer_stats(a, :doomed).queue_length == 5 end)
      :peer.stop(a_peer)

      assert results(5) == List.duplicate({:error, {:serving_down, :noconnection}}, 5)
      eventually(fn ->
        :erpc.call(b, Kelvastrom.ServingHelpers, :run, [:doomed, [[1.0, 0.0]]]) ==
          {:error, {:no_serving, :doomed}}
      end)
    end
  end
end
