defmodule Kelvastrom.OpsTest do
  use ExUnit.Case, async: true

  alias Kelvastrom.{Ops, Tensor}

  doctest Kelvastrom.Ops

  @fixtures Path.expand("../fixtures/resize", __DIR__)

  defp t(list, type \\ :float32), do: Tensor.new!(list, type: type)

  describe "the named operations" do
    test "give TensorFlow's values, types and shapes" do
      m = t([[1, 2, 3], [4, 5, 6]])

      for {label, result, dtype, shape, values} <- [
            {"cast to uint8", Ops.cast(t([1.9, 255.0]), :uint8), :uint8, {2}, [1, 255]},
            {"cast to float64", Ops.cast(t([1, -2], :int32), :float64), :float64, {2}, [1.0, -2.0]},
            {"reshape", Ops.reshape(m, {3, 2}), :float32, {3, 2}, [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]},
            {"reshape to a scalar", Ops.reshape(t([7]), {}), :float32, {}, 7.0},
            {"stack on axis 1", Ops.stack([t([1, 2]), t([3, 4])], 1), :float32, {2, 2},
             [[1.0, 3.0], [2.0, 4.0]]},
            {"concat on axis 1", Ops.concat([m, m], 1), :float32, {2, 6},
             [[1.0, 2.0, 3.0, 1.0, 2.0, 3.0], [4.0, 5.0, 6.0, 4.0, 5.0, 6.0]]},
            {"slice", Ops.slice(m, {1, 0}, {1, 2}), :float32, {1, 2}, [[4.0, 5.0]]},
            {"transpose with perm", Ops.transpose(t([[[1, 2]]]), {2, 0, 1}), :float32, {2, 1, 1},
             [[[1.0]], [[2.0]]]},
            {"softmax", Ops.softmax(t([[0.0, 0.0, 0.0, 0.0]])), :float32, {1, 4}, [[0.25, 0.25, 0.25, 0.25]]},
            {"argmax axis 0", Ops.argmax(m, 0), :int64, {3}, [1, 1, 1]},
            {"normalize per channel", Ops.normalize(t([[10, 20]], :int32), [10, 10], [1, 5]),
             :float32, {1, 2}, [[0.0, 2.0]]}
          ] do
        assert {:ok, %Tensor{dtype: ^dtype, shape: ^shape} = out} = result, label
        assert Tensor.to_list!(out) == values, label
      end
    end

    test "top_k gives values and indices, largest first" do
      {values, indices} = Ops.top_k!(t([[3, 1, 4, 1, 5]]), 3)
      assert {Tensor.to_list!(values), Tensor.to_list!(indices)} == {[[5.0, 4.0, 3.0]], [[4, 2, 0]]}
      assert indices.dtype == :int32
    end

    test "resize matches tf.image.resize, for one image and a batch" do
      # The 5 x 7 x 3 image the fixtures were resized from.
      pixels = for i <- 0..(5 * 7 * 3 - 1), into: <<>>, do: <<rem(i * 37, 256)>>
      {:ok, image} = Tensor.from_binary(pixels, :uint8, {5, 7, 3})
      batch = Ops.stack!([image, image])

      for method <- [:bilinear, :bicubic, :area, :nearest], {h, w} <- [{3, 4}, {9, 11}] do
        expected = File.read!(Path.join(@fixtures, "#{method}_#{h}x#{w}.bin"))
        one = Ops.resize!(image, {h, w}, method: method)
        both = Ops.resize!(batch, {h, w}, method: method)
        assert one.shape == {h, w, 3}
        assert both.shape == {2, h, w, 3}
        assert one.dtype == if(method == :nearest, do: :uint8, else: :float32)
        assert Tensor.to_binary!(one) == expected, "#{method} #{h}x#{w}"
        assert Tensor.to_binary!(both) == expected <> expected, "#{method} #{h}x#{w}, batch"
      end
    end
  end

  describe "call/3" do
    test "runs any operation with attributes of every kind" do
      x = t([[1, 2], [3, 4]])

      for {op, inputs, attrs, check} <- [
            {"MatMul", [x, x], [transpose_b: true], &(&1 == [[[5.0, 11.0], [11.0, 25.0]]])},
            {"Cast", [x], %{"DstT" => :int64}, &(&1 == [[[1, 2], [3, 4]]])},
            {"Fill", [Tensor.new!([2], type: :int32), t(1.5)], [], &(&1 == [[1.5, 1.5]])},
            {"Unpack", [x], [num: 2], &(&1 == [[1.0, 2.0], [3.0, 4.0]])},
            {"Max", [x, Tensor.new!(1, type: :int32)], [keep_dims: true], &(&1 == [[[2.0], [4.0]]])},
            {"EnsureShape", [x], [shape: {2, -1}], &(&1 == [[[1.0, 2.0], [3.0, 4.0]]])},
            {"StringJoin", [[Tensor.string!("a"), Tensor.string!("bc")]], [separator: "-"],
             &(&1 == ["a-bc"])}
          ] do
        assert {:ok, outputs} = Ops.call(op, inputs, attrs), op
        assert check.(Enum.map(outputs, &Tensor.to_list!/1)), op
      end
    end

    test "TensorFlow's refusals keep its message" do
      x = t([[1, 2, 3]])

      for {op, inputs, attrs, code, fragment} <- [
            {"NoSuchOp", [], [], :not_found, "NoSuchOp"},
            {"Reshape", [x, Tensor.new!([4], type: :int32)], [], :invalid_argument, "4"},
            {"MatMul", [x, x], [], :invalid_argument, "Matrix size-incompatible"},
            {"Cast", [x], [DstT: :string], :unimplemented, "Cast float to string"}
          ] do
        assert {:error, {:op_failed, ^op, got_code, message}} = Ops.call(op, inputs, attrs), op
        if code, do: assert(got_code == code, "#{op}: #{inspect(got_code)}")
        assert message =~ fragment, "#{op}: #{message}"
      end
    end

    # Each of these reached TensorFlow once, and some ended the VM there (an
    # input too many, an empty list where the op reads the first item) or
    # had it allocate without bound (two billion outputs).
    test "calls that do not fit the op's definition are refused before TensorFlow sees them" do
      a = t([1.0])
      i = Tensor.new!(1, type: :int32)
      threads = 4 * :erlang.system_info(:logical_processors_online)
      batch_attrs = &Keyword.merge([num_batch_threads: 1, max_batch_size: 1, batch_timeout_micros: 1, grad_timeout_micros: 1, T: [:float32]], &1)

      for {op, inputs, attrs, fragment} <- [
            {"AddV2", [a, a, a], [], "takes 2 inputs (x, y), got 3"},
            {"NoOp", [a], [], "takes 0 inputs, got 1"},
            {"AddV2", [[a], a], [], "input x: one tensor expected, got a list"},
            {"Pack", [a], [], "input values: a list of tensors expected, got one tensor"},
            {"Pack", [[]], [axis: 0], "input values: at least 1 tensors expected, got 0"},
            {"AddV2", [a, i], [], "input y: float32 expected (the type of T), got int32"},
            {"Pack", [[a, i]], [], "input values: float32 expected (the type of T), got int32"},
            {"Reshape", [a, a], [], "attribute Tshape: one of int32, int64 expected, got float32"},
            {"Split", [i, a], [num_split: 2_147_483_647], "gives 2147483647 outputs, more than the 65536"},
            {"Split", [i, a], [num_split: 0], "attribute num_split: at least 1 expected, got 0"},
            {"Unpack", [t([[1.0]])], [num: -1], "attribute num: at least 0 expected, got -1"},
            {"Cast", [a], [], "attribute DstT is required"},
            {"Cast", [a], [DstT: 3.5], "attribute DstT: a tensor type expected"},
            {"Cast", [a], [NoSuchAttr: 1], "has no attribute NoSuchAttr (its attributes: SrcT, DstT, Truncate)"},
            {"Cast", [a], %{"DstT" => :int32, DstT: :int64}, "attribute DstT is given twice"},
            {"Pack", [[a, a]], [N: 3], "attribute N: 2 (the length of its input list) expected, got 3"},
            {"Conv2D", [a, a], [strides: [1, 1, 1, 1], padding: "SOME"], "attribute padding: one of SAME, VALID, EXPLICIT"},
            {"MaxPool", [a], [ksize: [1], strides: [1, 1, 1, 1], padding: "SAME"], "attribute ksize: at least 4 items expected, got 1"},
            {"EnsureShape", [a], [shape: {-2}], "attribute shape: dimensions of -1 (unknown) or more expected"},
            {"EnsureShape", [a], [shape: List.to_tuple(List.duplicate(1, 255))], "at most 254 dimensions"},
            {"EnsureShape", [a], [shape: {4_611_686_018_427_387_904, 3, 0}], "running product fits int64"},
            {"Placeholder", [], [dtype: :float32, shape: {3_037_000_500, 3_037_000_500}], "running product fits int64"},
            {"PartitionedCall", [[a]], [f: "g", Tout: [:float32]], "attribute f: functions cannot be given"},
            # Threads until pthread_create failed, then a CHECK ended the VM.
            {"Batch", [[a]], batch_attrs.(num_batch_threads: 2_147_483_647), "attribute num_batch_threads: at most #{threads} threads"},
            {"ThreadPoolHandle", [], [num_threads: threads + 1, display_name: "p"], "attribute num_threads: at most #{threads} threads (4 per processor) expected, got #{threads + 1}"}
          ] do
        assert {:error, {:invalid_op_call, ^op, reason}} = Ops.call(op, inputs, attrs), op
        assert reason =~ fragment, "#{op}: #{reason}"
      end
    end

    # They were read as 32-bit integers, and wrapped around: a shape of
    # 4294967300 was one of 4.
    test "shapes, starts and sizes past the int32 range are not wrapped around" do
      v = t([1, 2, 3, 4])
      m = t([[1, 2], [3, 4]])

      for {label, result, want} <- [
            {"reshape", Ops.reshape(v, {4_294_967_300}), {:op_failed, "Reshape", :invalid_argument}},
            {"slice", Ops.slice(v, {0}, {4_294_967_298}), {:op_failed, "Slice", :invalid_argument}},
            {"transpose", Ops.transpose(m, {4_294_967_297, 0}), {:invalid_argument, :perm}},
            {"past int64", Ops.reshape(v, {2 ** 64}), {:invalid_argument, :shape}}
          ] do
        assert {:error, reason} = result, label
        assert Tuple.delete_at(reason, tuple_size(reason) - 1) == want, "#{label}: #{inspect(reason)}"
      end

      assert Ops.reshape(v, {2, 2}) |> elem(1) |> Tensor.to_list!() == [[1.0, 2.0], [3.0, 4.0]]
      assert Ops.slice(v, {1}, {-1}) |> elem(1) |> Tensor.to_list!() == [2.0, 3.0, 4.0]
    end

    test "arguments that are no tensors or attributes are named before TensorFlow sees them" do
      for {result, arg} <- [
            {Ops.call("Identity", [1.0]), :inputs},
            {Ops.call("Identity", :x), :inputs},
            {Ops.call("Identity", [[t(1), :y]]), :inputs},
            {Ops.call("Identity", [t(1)], [:flag]), :attrs},
            {Ops.call(:Identity, [t(1)]), :op_name},
            {Ops.resize(t([1, 2]), {1, 1}), :images},
            {Ops.resize(t([[[1]]]), {0, 1}), :size},
            {Ops.resize(t([[[1]]]), {1, 1}, method: :cubic), :method},
            {Ops.stack([]), :tensors},
            {Ops.cast(t(1), :float8), :type},
            {Ops.reshape(t(1), [1]), :shape},
            {Ops.normalize(t(1), :zero, 1), :mean}
          ] do
        assert {:error, {:invalid_argument, ^arg, _}} = result, inspect(arg)
      end
    end
  end

  # An empty list where the op's number attribute counts the items ended
  # the VM in TensorFlow's attribute inference (it read the first item of
  # the list); the same calls with one item worked. Each in a VM of its own.
  describe "call/4 with an empty list for a counted input" do
    @s "Kelvastrom.Tensor.new!"
    for {label, call, want} <- [
          {"ParseExample without sparse keys",
           ~s|Ops.call("ParseExample", [#{@s}([""], type: :string), #{@s}([""], type: :string), [], [#{@s}("x", type: :string)], [#{@s}([5.0])]], sparse_types: [], dense_shapes: [{1}])|,
           {:values, [[[5.0]]]}},
          {"RaggedTensorToVariant without splits",
           ~s|Ops.call("RaggedTensorToVariant", [[], #{@s}([1.0, 2.0])], RAGGED_RANK: 0, batched_input: false)|,
           :variant},
          {"SparseCross without sparse inputs",
           ~s|Ops.call("SparseCross", [[], [], [], [#{@s}([["a"]], type: :string)]], hashed_output: false, num_buckets: 0, hash_key: 0, out_type: :string, internal_type: :string)|,
           {:values, [[[0, 0]], ["a"], [1, 1]]}},
          {"SparseCrossHashed without sparse inputs",
           ~s|Ops.call("SparseCrossHashed", [[], [], [], [#{@s}([["a"]], type: :string)], #{@s}(10, type: :int64), #{@s}(false, type: :bool), #{@s}([1, 2], type: :int64)])|,
           {:hashed, [[0, 0]], [1, 1]}},
          {"SparseCrossV2 without sparse inputs",
           ~s|Ops.call("SparseCrossV2", [[], [], [], [#{@s}([["a"]], type: :string)], #{@s}("_X_", type: :string)])|,
           {:values, [[[0, 0]], ["a"], [1, 1]]}},
          {"RaggedCross without sparse inputs",
           ~s|Ops.call("RaggedCross", [[], [], [], [], [], [#{@s}([["a"]], type: :string)]], input_order: "D", hashed_output: false, num_buckets: 0, hash_key: 0, out_values_type: :string, out_row_splits_type: :int64)|,
           {:values, [["a"], [0, 1]]}}
        ] do
      test label do
        peer = Kelvastrom.TestHelpers.start_peer!()

        reply =
          Kelvastrom.TestHelpers.peer_eval(peer, """
          alias Kelvastrom.{Ops, Tensor}
          case #{unquote(call)} do
            {:ok, outputs} -> {:ok, Enum.map(outputs, fn t -> if t.dtype == :variant, do: t.dtype, else: Tensor.to_list!(t) end)}
            other -> other
          end
          """)

        assert answers?(unquote(Macro.escape(want)), reply), "#{unquote(label)}: #{inspect(reply)}"
      end
    end

    # What Python's eager call gives: the dense input crossed with nothing
    # is itself; a hash's value is TensorFlow's own.
    defp answers?({:values, values}, {:ok, got}), do: got == values
    defp answers?({:hashed, indices, shape}, {:ok, [i, [hash], s]}), do: i == indices and s == shape and is_integer(hash)
    defp answers?(:variant, {:ok, got}), do: got == [:variant]
    defp answers?(_, _), do: false
  end

  # In a VM of its own: when ops ran on dirty schedulers, fifteen callers
  # waiting on an empty queue held all of them, and every op, image and
  # session call of the VM waited with them, for good.
  describe "an op that waits for good" do
    test "holds no scheduler: other calls answer, the caller's timeout ends it, an exit cancels it" do
      peer = Kelvastrom.TestHelpers.start_peer!()

      observed =
        Kelvastrom.TestHelpers.peer_eval(peer, """
        alias Kelvastrom.{Graph, Image, NIFs, Ops, Session, Tensor}
        timed = fn f -> {us, reply} = :timer.tc(f); {div(us, 1000), reply} end
        {:ok, [queue]} = Ops.call("FIFOQueueV2", [], component_types: [:float32])
        dequeue = fn opts -> Ops.call("QueueDequeueV2", [queue], [component_types: [:float32]], opts) end
        waiting = for _ <- 1..20, do: spawn(fn -> dequeue.([]) end)
        Process.sleep(100)
        a = Tensor.new!([1.0, 2.0])
        session = Session.new!(Graph.load!("models/iris.pb"))
        {:ok, graph} = NIFs.read_graph("models/iris.pb")
        {:ok, input} = NIFs.float32_tensor(NIFs.create_matrix(1, 4, [[5.1, 3.5, 1.4, 0.2]]), NIFs.create_matrix(1, 2, [[1, 4]]))
        {:ok, output} = NIFs.float32_tensor(0.0)
        others = [
          op: timed.(fn -> elem(Ops.call("AddV2", [a, a]), 0) end),
          session: timed.(fn -> elem(Session.run(session, %{"input" => Tensor.new!([[1, 2, 3, 4]])}, ["output"]), 0) end),
          fixed_run: timed.(fn -> length(NIFs.run_session(graph, input, output, "input", "output")) end),
          image: timed.(fn -> elem(Image.load("examples/images/#{hd(File.ls!("examples/images"))}"), 0) end)
        ]
        {timeout_ms, timed_out} = timed.(fn -> dequeue.(timeout: 100) end)
        Enum.each(waiting, &Process.exit(&1, :kill))
        Process.sleep(100)
        # Had the killed callers' dequeues lived on, one would take this.
        {:ok, []} = Ops.call("QueueEnqueueV2", [queue, [a]])
        {:ok, [got]} = dequeue.(timeout: 5000)
        %{others: others, timed_out: timed_out, timeout_ms: timeout_ms, after_exits: Tensor.to_list!(got)}
        """)

      for {call, {ms, reply}} <- observed.others do
        assert reply in [:ok, 1], "#{call}: #{inspect(reply)}"
        assert ms < 5000, "#{call} took #{ms} ms"
      end

      assert {:error, {:op_failed, "QueueDequeueV2", :deadline_exceeded, _}} = observed.timed_out
      assert observed.timeout_ms in 100..2000
      assert observed.after_exits == [1.0, 2.0]
    end

    # 400 callers of 5 ms dequeues on an empty queue left hundreds of waits
    # in TensorFlow (a cancellation found another job's old attempt), and
    # the items enqueued after them vanished.
    test "callers that timed out or were killed leave every later item to a later caller" do
      peer = Kelvastrom.TestHelpers.start_peer!()

      observed =
        Kelvastrom.TestHelpers.peer_eval(peer, """
        alias Kelvastrom.{Ops, Tensor}
        {:ok, [q]} = Ops.call("FIFOQueueV2", [], component_types: [:float32])
        dequeue = fn opts -> Ops.call("QueueDequeueV2", [q], [component_types: [:float32]], opts) end
        timed_out =
          1..400
          |> Enum.map(fn _ -> Task.async(fn -> for _ <- 1..5, do: dequeue.(timeout: 5) end) end)
          |> Enum.flat_map(&Task.await(&1, 60_000))
        killed = for _ <- 1..50, do: spawn(fn -> dequeue.([]) end)
        Process.sleep(200)
        Enum.each(killed, &Process.exit(&1, :kill))
        Process.sleep(200)
        for i <- 1..20, do: {:ok, []} = Ops.call("QueueEnqueueV2", [q, [Tensor.new!([i * 1.0])]])
        later = for _ <- 1..20, do: dequeue.(timeout: 2000)
        %{timed_out: Enum.frequencies_by(timed_out, &elem(elem(&1, 1), 2)),
          later: for({:ok, [t]} <- later, do: hd(Tensor.to_list!(t)))}
        """, 120_000)

      assert observed.timed_out == %{deadline_exceeded: 2000}
      assert observed.later == Enum.map(1..20, &(&1 * 1.0))
    end

    test "a wait TensorFlow cannot cancel takes no timeout" do
      for {op, inputs, attrs} <- [
            {"Unstage", [], [dtypes: [:float32]]},
            {"MapUnstageNoKey", [Tensor.new!([0], type: :int32)], [dtypes: [:float32]]},
            {"OrderedMapPeek", [Tensor.new!(1, type: :int64), Tensor.new!([0], type: :int32)], [dtypes: [:float32]]}
          ] do
        assert {:error, {:invalid_op_call, ^op, reason}} = Ops.call(op, inputs, attrs, timeout: 100)
        assert reason =~ "takes no timeout", reason
      end
    end

    # With every thread of the bound running a job, a call waited until one
    # ended (for good here).
    test "a call that finds every job thread taken is refused as busy" do
      peer = Kelvastrom.TestHelpers.start_peer!()

      observed =
        Kelvastrom.TestHelpers.peer_eval(peer, """
        Application.put_env(:kelvastrom, :max_job_threads, 8)
        alias Kelvastrom.{Ops, Tensor}
        {:ok, [q]} = Ops.call("FIFOQueueV2", [], component_types: [:float32])
        waiters = for _ <- 1..8, do: spawn(fn -> Ops.call("QueueDequeueV2", [q], [component_types: [:float32]]) end)
        Process.sleep(300)
        busy = [
          dequeue: Ops.call("QueueDequeueV2", [q], [component_types: [:float32]], timeout: 100),
          enqueue: Ops.call("QueueEnqueueV2", [q, [Tensor.new!([0.0])]]),
          pure_op_with_timeout: Ops.call("AddV2", [Tensor.new!(1.0), Tensor.new!(1.0)], [], timeout: 100)
        ]
        # An op that computes from its inputs alone needs no job thread.
        pure = elem(Ops.call("AddV2", [Tensor.new!(1.0), Tensor.new!(1.0)]), 0)
        # The waiters' exits give their threads back, and their waits take nothing.
        Enum.each(waiters, &Process.exit(&1, :kill))
        Process.sleep(300)
        enqueued = for i <- 1..8, do: Ops.call("QueueEnqueueV2", [q, [Tensor.new!([i * 1.0])]])
        got = for _ <- 1..8, do: elem(Ops.call("QueueDequeueV2", [q], [component_types: [:float32]], timeout: 2000), 1)
        %{busy: busy, pure: pure, enqueued: Enum.uniq(enqueued), got: Enum.map(got, &hd(Tensor.to_list!(hd(&1))))}
        """)

      assert observed.busy == [dequeue: {:error, :busy}, enqueue: {:error, :busy}, pure_op_with_timeout: {:error, :busy}]
      assert observed.pure == :ok
      assert observed.enqueued == [{:ok, []}]
      assert observed.got == Enum.map(1..8, &(&1 * 1.0))
    end

    # TensorFlow's TensorArray allocates its two billion slots and fails:
    # std::bad_alloc, which ended the VM before the barrier.
    test "an exception inside TensorFlow is the call's error" do
      peer = Kelvastrom.TestHelpers.start_peer!()

      assert {:error, :out_of_memory} ==
               Kelvastrom.TestHelpers.peer_eval(peer, """
               alias Kelvastrom.{Ops, Tensor}
               Ops.call("TensorArrayV3", [Tensor.new!(2_147_483_647, type: :int32)], dtype: :float32)
               """)
    end
  end
end
