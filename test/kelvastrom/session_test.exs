defmodule Kelvastrom.SessionTest do
  # Not async: the memory check reads the whole VM's resident memory.
  use ExUnit.Case, async: false

  alias Kelvastrom.{Error, Graph, Session, Tensor, TestGraphs}

  doctest Kelvastrom.Session

  defp test_graph(name), do: Graph.load!(TestGraphs.path(name))
  defp session(name, opts \\ []), do: Session.new!(test_graph(name), opts)

  defp f32(rows), do: Tensor.new!(rows)
  defp values(%Tensor{} = t), do: Tensor.to_list!(t)

  describe "Session.new/2" do
    test "takes TensorFlow's thread counts, and runs with them" do
      for opts <- [[], [intra_op_threads: 1], [inter_op_threads: 2], [intra_op_threads: 3, inter_op_threads: 1], [intra_op_threads: 300]] do
        s = session(:multi_io, opts)
        a = f32([[1.0, 2.0]])
        assert {:ok, [sum]} = Session.run(s, %{"a" => a, "b" => a}, ["sum"])
        assert values(sum) == [[2.0, 4.0]], inspect(opts)
      end
    end

    # The options that change how TensorFlow computes: the JIT keeps
    # float32 (rounding order aside); bfloat16 loses digits, which shows
    # that the rewrite ran. Where the CPU cannot, bfloat16 is refused.
    test "jit and precision run the graph, within what each costs in precision" do
      graph = test_graph(:dense_784_256_10)
      input = Tensor.new!(for i <- 0..7, do: for(j <- 0..783, do: :math.sin(i * 784 + j)))
      run = fn s -> s |> Session.run!(%{"input" => input}, ["output"]) |> hd() |> values() |> List.flatten() end
      expected = run.(Session.new!(graph))

      for {opts, tolerance} <- [{[jit: true], 1.0e-5}, {[precision: :bfloat16], 5.0e-2}, {[jit: true, precision: :bfloat16], 5.0e-2}] do
        case Session.new(graph, opts) do
          {:ok, s} ->
            got = run.(s)
            diff = expected |> Enum.zip(got) |> Enum.map(fn {a, b} -> abs(a - b) end) |> Enum.max()
            assert diff <= tolerance, "#{inspect(opts)}: #{diff}"
            if opts[:precision], do: assert(diff > 0, "#{inspect(opts)}: no bfloat16 rounding seen")

          {:error, {:unsupported_option, :precision, _}} ->
            assert opts[:precision] == :bfloat16
        end
      end
    end

    # Pools start with their session and stop when it is closed, so the
    # threads an open session adds to the VM are the ones that its close
    # takes away. The process-wide pools exist already (the session above).
    # Sessions of earlier tests may be collected meanwhile, taking their
    # pools with them: garbage is collected first, and a count that others'
    # threads disturbed is taken again.
    test "gives each session that asks pools of its own, of the size asked, whatever came before" do
      # The library's own threads (kelvastrom_job) come and go with the runs.
      threads = fn ->
        Enum.count(File.ls!("/proc/self/task"), fn task ->
          not String.starts_with?(File.read!("/proc/self/task/#{task}/comm"), "kelvastrom_job")
        end)
      end
      a = f32([[1.0, 2.0]])
      for pid <- Process.list(), do: :erlang.garbage_collect(pid)

      closing = fn opts ->
        s = session(:multi_io, opts)
        # Another session beside it, running: its pools must not change.
        other = session(:multi_io, intra_op_threads: 1)

        for session <- [s, other],
            do: assert({:ok, [_]} = Session.run(session, %{"a" => a, "b" => a}, ["sum"]))

        open = threads.()
        :ok = Session.close(s)
        gone = open - threads.()
        :ok = Session.close(other)
        gone
      end

      for {opts, own} <- [
            {[intra_op_threads: 3], 3},
            {[intra_op_threads: 5], 5},
            {[inter_op_threads: 2], 2},
            {[intra_op_threads: 2, inter_op_threads: 4], 6},
            {[intra_op_threads: 0, inter_op_threads: 0], 0},
            {[], 0}
          ] do
        counts = Enum.reduce_while(1..3, [], fn _, seen ->
          gone = closing.(opts)
          if gone == own, do: {:halt, [gone | seen]}, else: {:cont, [gone | seen]}
        end)

        assert hd(counts) == own, "#{inspect(opts)}: #{inspect(Enum.reverse(counts))} threads went"
      end
    end

    test "refuses what it cannot use" do
      graph = test_graph(:multi_io)

      for {graph, opts, name, fragment} <- [
            {:graph, [], :graph, "a Kelvastrom.Graph"},
            {graph, [threads: 2], :opts, "only :intra_op_threads, :inter_op_threads, :jit and :precision"},
            {graph, [intra_op_threads: -1], :intra_op_threads, "an integer from 0 to 1024"},
            {graph, [intra_op_threads: 1025], :intra_op_threads, "an integer from 0 to 1024"},
            {graph, [inter_op_threads: 1.5], :inter_op_threads, "an integer from 0 to 1024"},
            {graph, :fast, :opts, "a keyword list"}
          ] do
        assert {:error, {:invalid_argument, ^name, expected}} = Session.new(graph, opts)
        assert expected =~ fragment
      end
    end

    test "keeps its graph alive after the graph's last reference is gone" do
      s = Session.new!(test_graph(:multi_io)) |> Map.put(:graph, nil)
      :erlang.garbage_collect()
      a = f32([[1.0, 2.0]])
      assert {:ok, [product]} = Session.run(s, %{"a" => a, "b" => a}, ["product"])
      assert values(product) == [[1.0, 4.0]]
    end
  end

  describe "Session.run/4" do
    @a [[1.0, 2.0], [3.0, -4.0]]
    @b [[0.5, 0.25], [-1.0, 2.0]]

    # {feeds, fetches, expected values of each fetch}
    @cases [
      {%{"a" => @a, "b" => @b}, ["sum"], [[[1.5, 2.25], [2.0, -2.0]]]},
      {%{"a:0" => @a, "b:0" => @b}, ["sum:0", "product"], [[[1.5, 2.25], [2.0, -2.0]], [[0.5, 0.5], [-3.0, -8.0]]]},
      {%{"a" => @a, "b" => @b}, ["product", "sum", "product"],
       [[[0.5, 0.5], [-3.0, -8.0]], [[1.5, 2.25], [2.0, -2.0]], [[0.5, 0.5], [-3.0, -8.0]]]},
      {%{"a" => @a}, ["halves:1", "halves:0"], [[[2.0], [-4.0]], [[1.0], [3.0]]]},
      {%{"a" => @a, "b" => @b}, ["total"], [3.75]},
      # A fed intermediate output replaces what the graph would compute.
      {%{"sum" => [[1.0, 1.0]]}, ["total"], [2.0]},
      # Feeds that no fetch needs are allowed.
      {%{"a" => @a, "b" => @b, "mask" => [1.0]}, ["product"], [[[0.5, 0.5], [-3.0, -8.0]]]},
      {%{"a" => @a}, [], []}
    ]

    for {{feeds, fetches, expected}, i} <- Enum.with_index(@cases) do
      test "feeds #{inspect(Map.keys(feeds))} and fetches #{inspect(fetches)} (case #{i})" do
        feeds = Map.new(unquote(Macro.escape(feeds)), fn {k, v} -> {k, f32(v)} end)
        assert {:ok, outputs} = Session.run(session(:multi_io), feeds, unquote(fetches))
        assert Enum.map(outputs, &values/1) == unquote(Macro.escape(expected))
      end
    end

    test "results carry their type and full shape" do
      s = session(:multi_io)
      ids = Tensor.new!([1, 2, 3], type: :int32)
      mask = Tensor.new!([0.5, 0.0, 2.0])

      assert {:ok, [masked, total, halves]} =
               Session.run(s, %{"ids" => ids, "mask" => mask, "a" => f32(@a), "b" => f32(@b)}, [
                 "masked",
                 "total",
                 "halves:1"
               ])

      assert {masked.dtype, masked.shape, values(masked)} == {:float32, {3}, [0.5, 0.0, 6.0]}
      assert {total.dtype, total.shape} == {:float32, {}}
      assert {halves.dtype, halves.shape} == {:float32, {2, 1}}
    end

    test "passes every element type through, bytes unchanged" do
      s = session(:identities)

      for {type, bytes, shape} <- [
            {:float32, <<1.5::float-32-native, -0.0::float-32-native>>, {2}},
            {:float64, <<1.0e300::float-64-native>>, {1, 1}},
            {:int8, <<-128::8, 127::8, 0::8>>, {3}},
            {:int16, <<-32768::16-native, 5::16-native>>, {2, 1}},
            {:int32, <<-1::32-native>>, {}},
            {:int64, <<-(2 ** 63)::64-native, 2 ** 62::64-native>>, {2}},
            {:uint8, <<255, 0, 7, 9>>, {2, 2}},
            {:uint16, <<65535::16-native>>, {1}},
            {:uint32, <<4_294_967_295::32-native>>, {1}},
            {:uint64, <<2 ** 64 - 1::64-native>>, {1}},
            {:bool, <<1, 0, 1>>, {3}},
            {:float16, <<0x3C00::16-native, 0x7E00::16-native>>, {2}},
            {:bfloat16, <<0x3F80::16-native>>, {1}},
            {:uint8, <<>>, {0, 3}}
          ] do
        input = Tensor.from_binary!(bytes, type, shape)
        assert {:ok, [out]} = Session.run(s, %{"in_#{type}" => input}, ["out_#{type}"])
        assert {out.dtype, out.shape, Tensor.to_binary!(out)} == {type, shape, bytes}
      end

      strings = Tensor.new!([["a", ""], ["bc", <<0, 255>>]], type: :string)
      assert {:ok, [out]} = Session.run(s, %{"in_string" => strings}, ["out_string"])
      assert {out.dtype, out.shape, values(out)} == {:string, {2, 2}, [["a", ""], ["bc", <<0, 255>>]]}
    end

    test "targets run operations that have no output" do
      s = session(:counter)
      assert Session.run(s, %{}, [], targets: ["init"]) == {:ok, []}

      for _ <- 1..3, do: assert({:ok, []} = Session.run(s, %{}, [], targets: ["increment"]))

      assert {:ok, [value]} = Session.run(s, %{}, ["value"])
      assert values(value) == 3.0
      # The variable belongs to this session alone.
      other = session(:counter)
      assert {:ok, []} = Session.run(other, %{}, [], targets: ["init"])
      assert {:ok, [value]} = Session.run(other, %{}, ["value"])
      assert values(value) == 0.0
    end

    test "names what the graph lacks before anything runs" do
      s = session(:multi_io)
      a = f32(@a)

      for {feeds, fetches, opts, reason} <- [
            {%{"a" => a}, ["nope"], [], {:unknown_operation, "nope"}},
            {%{"nope:0" => a}, ["sum"], [], {:unknown_operation, "nope:0"}},
            {%{"a" => a}, ["sum:x"], [], {:unknown_operation, "sum:x"}},
            {%{"a" => a}, ["sum:"], [], {:unknown_operation, "sum:"}},
            {%{"a" => a}, [""], [], {:unknown_operation, ""}},
            {%{"a" => a}, ["su\0m"], [], {:unknown_operation, "su\0m"}},
            {%{"a" => a}, ["sum:1"], [], {:bad_output_index, "sum:1", 1}},
            {%{"a" => a}, ["halves:2"], [], {:bad_output_index, "halves:2", 2}},
            {%{"a" => a}, ["halves:99999999999"], [], {:unknown_operation, "halves:99999999999"}},
            {%{"a:1" => a}, ["sum"], [], {:bad_output_index, "a:1", 1}},
            {%{}, [], [targets: ["nope"]], {:unknown_operation, "nope"}}
          ] do
        assert Session.run(s, feeds, fetches, opts) == {:error, reason}
      end

      assert_raise Error, ~s["sum:1" names an output the operation lacks: it has 1 (Kelvastrom.Graph.describe/2 lists them)], fn ->
        Session.run!(s, %{}, ["sum:1"])
      end
    end

    test "keeps TensorFlow's own message when it refuses the run" do
      s = session(:multi_io)

      for {feeds, fetches, fragment} <- [
            {%{"a" => f32(@a)}, ["sum"], "You must feed a value for placeholder tensor 'b'"},
            {%{"a" => f32(@a), "b" => f32(List.duplicate([1.0, 2.0], 3))}, ["sum"], "Incompatible shapes"}
          ] do
        assert {:error, {:run_failed, :invalid_argument, message}} = Session.run(s, feeds, fetches)
        assert message =~ fragment

        assert_raise Error, ~r/TensorFlow refused the run \(invalid_argument\): .*#{Regex.escape(fragment)}/s, fn ->
          Session.run!(s, feeds, fetches)
        end
      end

      # The session still runs afterwards.
      a = f32(@a)
      assert {:ok, [_]} = Session.run(s, %{"a" => a, "b" => a}, ["sum"])
    end

    test "names the argument of the wrong kind" do
      s = session(:multi_io)
      a = f32(@a)

      for {args, name, fragment} <- [
            {[:session, %{}, []], :session, "a Kelvastrom.Session"},
            {[s, [{"a", a}], []], :feeds, "a map of names to tensors"},
            {[s, %{"a" => [[1.0]]}, []], :feeds, "names (strings) to tensors"},
            {[s, %{a: a}, []], :feeds, "names (strings) to tensors"},
            {[s, %{"a" => a}, "sum"], :fetches, "a list of names"},
            {[s, %{"a" => a}, [:sum]], :fetches, "a list of names"},
            {[s, %{}, [], [target: ["init"]]], :opts, "only :targets"},
            {[s, %{}, [], [targets: [:init]]], :targets, "a list of operation names"},
            {[s, %{}, [], [targets: "init"]], :targets, "a list of operation names"},
            {[s, %{"a" => a, "b" => :b}, ["sum"]], :feeds, ~s(got no tensor for "b")},
            {[s, %{"a" => a}, ["sum" | "product"]], :fetches, "a list of names"},
            {[s, %{}, [], :targets], :opts, "a keyword list"},
            {[s, %{}, [], [timeout: -1]], :timeout, "milliseconds"}
          ] do
        assert {:error, {:invalid_argument, ^name, expected}} = apply(Session, :run, args)
        assert expected =~ fragment
      end
    end

    test "32 processes on one session each get their own result" do
      s = session(:multi_io)

      results =
        1..32
        |> Task.async_stream(
          fn i ->
            a = f32(for r <- 1..50, do: [i * 1.0, r * 1.0])
            b = f32(for _ <- 1..50, do: [1.0, -1.0])

            for _ <- 1..20 do
              {:ok, [sum, total]} = Session.run(s, %{"a" => a, "b" => b}, ["sum", "total"])
              {i, values(sum), values(total)}
            end
          end,
          max_concurrency: 32,
          timeout: 60_000
        )
        |> Enum.flat_map(fn {:ok, runs} -> runs end)

      assert length(results) == 32 * 20

      for {i, sum, total} <- results do
        assert sum == for(r <- 1..50, do: [i + 1.0, r - 1.0])
        assert total == 50 * (i + 1.0) + Enum.sum(0..49) * 1.0
      end
    end
  end

  describe "Session.run/4 feeds" do
    test "a feed of another type than the graph's is refused, naming the input and both types" do
      for {graph, feeds, fetches, reason} <- [
            {:multi_io, %{"a" => Tensor.new!([[1, 2]], type: :int32), "b" => f32([[1.0, 2.0]])}, ["sum"],
             {:feed_dtype_mismatch, "a", :int32, :float32}},
            {:multi_io, %{"a" => f32([[1.0, 2.0]]), "b:0" => Tensor.new!([[1.0, 2.0]], type: :float64)}, ["sum"],
             {:feed_dtype_mismatch, "b:0", :float64, :float32}},
            {:identity_string, %{"input" => f32([1.0])}, ["output"], {:feed_dtype_mismatch, "input", :float32, :string}},
            {:to_int64, %{"input" => Tensor.new!([1], type: :int64)}, ["output"],
             {:feed_dtype_mismatch, "input", :int64, :float32}},
            # an inner tensor, fed in place of what the graph computes
            {:to_int64, %{"output" => f32([1.0])}, ["output"], {:feed_dtype_mismatch, "output", :float32, :int64}},
            {:counter, %{"counter" => f32(1.0)}, ["value"], {:feed_dtype_mismatch, "counter", :float32, :resource}}
          ] do
        assert Session.run(session(graph), feeds, fetches) == {:error, reason}
      end
    end

    # TensorFlow ran such feeds and returned what the graph made of them:
    # [[1.0, 2.0, 3.0, 4.0]] through a [?, 3] placeholder came back {1, 4}.
    test "a feed of a shape the graph does not take is refused, naming both shapes" do
      s = session(:shaped)

      for {feeds, fetch, want} <- [
            {%{"input" => [[1, 2, 3, 4]]}, "output", {:feed_shape_mismatch, "input", {1, 4}, {nil, 3}}},
            {%{"input" => [1, 2, 3]}, "output", {:feed_shape_mismatch, "input", {3}, {nil, 3}}},
            {%{"input:0" => [[[1, 2, 3]]]}, "output", {:feed_shape_mismatch, "input:0", {1, 1, 3}, {nil, 3}}},
            {%{"scalar" => [1]}, "scalar_output", {:feed_shape_mismatch, "scalar", {1}, {}}},
            # an inner tensor, whose shape the graph inferred
            {%{"output" => [[1, 2]]}, "output", {:feed_shape_mismatch, "output", {1, 2}, {nil, 3}}},
            {%{"input" => [[1, 2, 3], [4, 5, 6]]}, "output", {2, 3}},
            {%{"input" => Tensor.new!([], shape: {0, 3})}, "output", {0, 3}},
            {%{"scalar" => 1.5}, "scalar_output", {}},
            {%{"any" => [[[1]], [[2]]]}, "any_output", {2, 1, 1}}
          ] do
        feeds = Map.new(feeds, fn {name, value} -> {name, if(is_struct(value), do: value, else: Tensor.new!(value))} end)

        case Session.run(s, feeds, [fetch]) do
          {:ok, [out]} -> assert out.shape == want, inspect(feeds)
          {:error, reason} -> assert reason == want, inspect(feeds)
        end
      end
    end
  end

  describe "Session.run/4 :timeout" do
    test "is TensorFlow's deadline for the run" do
      s = session(:while_matmul)
      iterations = fn n -> %{"iterations" => Tensor.new!(n, type: :int32)} end
      assert {:ok, [_]} = Session.run(s, iterations.(2), ["output"], timeout: 60_000)

      {us, reply} = :timer.tc(fn -> Session.run(s, iterations.(1_000_000_000), ["output"], timeout: 100) end)
      assert {:error, {:run_failed, :deadline_exceeded, message}} = reply
      assert is_binary(message)
      assert div(us, 1000) in 100..5000

      for bad <- [-1, 1.5, :soon] do
        assert {:error, {:invalid_argument, :timeout, _}} = Session.run(s, iterations.(1), ["output"], timeout: bad)
      end
    end
  end

  # In a VM of its own: when runs took dirty schedulers, runs waiting on a
  # queue nothing filled held them, and every other run of the VM waited.
  describe "a run that waits for good" do
    test "holds no scheduler, ends at its timeout, and a close cancels it" do
      peer = Kelvastrom.TestHelpers.start_peer!()

      observed =
        Kelvastrom.TestHelpers.peer_eval(peer, """
        alias Kelvastrom.{Graph, Ops, Session, Tensor}
        queue = Session.new!(Graph.load!(#{inspect(TestGraphs.path(:queue))}))
        waiting = for _ <- 1..20, do: Task.async(fn -> Session.run(queue, %{}, ["dequeue"]) end)
        Process.sleep(100)
        iris = Session.new!(Graph.load!("models/iris.pb"))
        a = Tensor.new!([1.0])
        others = [
          run: elem(Session.run(iris, %{"input" => Tensor.new!([[1, 2, 3, 4]])}, ["output"]), 0),
          op: elem(Ops.call("AddV2", [a, a]), 0),
          timed_out: Session.run(queue, %{}, ["dequeue"], timeout: 100)
        ]
        Session.close(queue)
        %{others: others, closed: Enum.map(waiting, &Task.await(&1, 10_000))}
        """)

      assert [run: :ok, op: :ok, timed_out: {:error, {:run_failed, :deadline_exceeded, _}}] = observed.others
      assert Enum.uniq(observed.closed) == [{:error, :closed_session}]
    end

    # Runs with a timeout whose callers timed out, or were killed, took
    # items enqueued later for nobody when their replies were dropped.
    test "callers that gave up or were killed leave every later item to a later caller" do
      peer = Kelvastrom.TestHelpers.start_peer!()

      observed =
        Kelvastrom.TestHelpers.peer_eval(peer, """
        alias Kelvastrom.{Graph, Session, Tensor}
        s = Session.new!(Graph.load!(#{inspect(TestGraphs.path(:queue))}))
        dequeue = fn -> Session.run(s, %{}, ["dequeue"], timeout: 300) end
        # 200 callers of 3 short waits each while items arrive: each item is
        # answered to exactly one caller.
        feeder = Task.async(fn ->
          for i <- 1..40 do
            Process.sleep(2)
            {:ok, []} = Session.run(s, %{"value" => Tensor.new!([i * 1.0, 0.0])}, [], targets: ["enqueue"])
          end
        end)
        replies = 1..200 |> Enum.map(fn _ -> Task.async(fn -> for _ <- 1..3, do: dequeue.() end) end) |> Enum.flat_map(&Task.await(&1, 60_000))
        Task.await(feeder, 60_000)
        got = for {:ok, [t]} <- replies, do: hd(Tensor.to_list!(t))
        # Killed callers: their runs end at TensorFlow's deadline, and take nothing after it.
        killed = for _ <- 1..20, do: spawn(fn -> Session.run(s, %{}, ["dequeue"], timeout: 200) end)
        Process.sleep(50)
        Enum.each(killed, &Process.exit(&1, :kill))
        Process.sleep(400)
        for i <- 1..5, do: {:ok, []} = Session.run(s, %{"value" => Tensor.new!([100.0 + i, 0.0])}, [], targets: ["enqueue"])
        later = for _ <- 1..5, do: Session.run(s, %{}, ["dequeue"], timeout: 2000)
        %{got: got, later: for({:ok, [t]} <- later, do: hd(Tensor.to_list!(t)))}
        """, 120_000)

      assert Enum.sort(observed.got) == Enum.map(1..40, &(&1 * 1.0))
      assert observed.later == [101.0, 102.0, 103.0, 104.0, 105.0]
    end

    test "is fed by another run" do
      s = session(:queue)
      waiting = Task.async(fn -> Session.run(s, %{}, ["dequeue"], timeout: 10_000) end)
      assert {:ok, []} = Session.run(s, %{"value" => f32([1.0, 2.0])}, [], targets: ["enqueue"])
      assert {:ok, [got]} = Task.await(waiting, 15_000)
      assert values(got) == [1.0, 2.0]
    end
  end

  describe "Session.close/1" do
    test "a closed session answers an error, also to a second close" do
      s = session(:multi_io)
      a = f32(@a)
      assert Session.close(s) == :ok
      assert Session.close(s) == :ok
      assert Session.run(s, %{"a" => a, "b" => a}, ["sum"]) == {:error, :closed_session}
      assert_raise Error, "the session is closed", fn -> Session.run!(s, %{}, []) end
    end

    test "runs in flight while another process closes finish or answer closed, never crash" do
      for _round <- 1..5 do
        s = session(:dense_784_1024_1024_10)
        input = Tensor.from_binary!(:binary.copy(<<0.5::float-32-native>>, 64 * 784), :float32, {64, 784})

        runners =
          for _ <- 1..8 do
            Task.async(fn ->
              Enum.map(1..10, fn _ -> Session.run(s, %{"input" => input}, ["output"]) end)
            end)
          end

        Process.sleep(5)
        assert Session.close(s) == :ok

        for result <- Enum.flat_map(runners, &Task.await(&1, 60_000)) do
          case result do
            {:ok, [out]} -> assert out.shape == {64, 10}
            {:error, :closed_session} -> :ok
          end
        end

        assert Session.run(s, %{"input" => input}, ["output"]) == {:error, :closed_session}
      end
    end

    test "sessions dropped without a close are freed" do
      # Each session holds its own copy of the graph's 800 KB of weights.
      graph = test_graph(:dense_784_256_10)
      input = Tensor.from_binary!(:binary.copy(<<0.0::float-32-native>>, 784), :float32, {1, 784})

      Kelvastrom.TestHelpers.assert_memory_flat(
        fn rounds ->
          for i <- 1..rounds do
            {:ok, [_]} = graph |> Session.new!() |> Session.run(%{"input" => input}, ["output"])
            # Handles are small on the heap: collect now and then, as a
            # busy process would.
            if rem(i, 10) == 0, do: :erlang.garbage_collect()
          end
        end,
        20,
        150,
        60
      )
    end
  end
end
