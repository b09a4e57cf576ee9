defmodule Kelvastrom.SavedModelTest do
  use ExUnit.Case, async: true

  alias Kelvastrom.{GraphDefFixtures, SavedModel, Tensor}

  doctest Kelvastrom.SavedModel

  @dir "models/saved_model"

  # The fixed input of models/train.py and what TensorFlow computed for it
  # there (models/README.md).
  @x [[1.0, 2.0, 3.0], [-1.0, 0.5, 0.25]]
  @shift 2
  @expected %{
    "serving_default" => %{
      "y" => [[2.7249999046325684, 7.050000190734863], [1.6937499046325684, 3.987499952316284]],
      "norm" => [57.12812805175781, 18.768943786621094]
    },
    "double" => %{"output_0" => [[1.25, 10.5], [-0.8125, 4.375]]}
  }

  setup_all do
    {:ok, model: SavedModel.load!(@dir)}
  end

  defp x, do: Tensor.new!(@x)
  defp shift(value \\ @shift), do: Tensor.from_binary!(<<value::signed-native-64>>, :int64, {})

  defp inputs("serving_default"), do: %{"x" => x(), "shift" => shift()}
  defp inputs("double"), do: %{"x" => x()}

  defp assert_close(actual, expected) when is_list(expected) do
    assert length(actual) == length(expected)
    Enum.zip_with(actual, expected, &assert_close/2)
  end

  defp assert_close(actual, expected),
    do: assert_in_delta(actual, expected, 1.0e-6 * abs(expected))

  describe "load/2" do
    test "takes the serve tag by default and makes the graph's operations visible", %{
      model: model
    } do
      assert model.tags == ["serve"]
      assert model.dir == @dir
      assert Kelvastrom.Graph.has_operation?(model.graph, "StatefulPartitionedCall_1")
      assert {:ok, again} = SavedModel.load(@dir, tags: ["serve"])
      assert again.signatures == model.signatures
    end

    test "the tags choose the MetaGraphDef, and with it the signatures and what they compute" do
      dir = "models/saved_model_tags"
      x = Tensor.new!([[3.0, 1.0]])

      for {tags, signature, output, expected} <- [
            {["serve"], "serving_default", "y", [[2.0]]},
            {["serve", "gpu"], "tenfold", "z", [[20.0]]},
            {["gpu", "serve", "gpu"], "tenfold", "z", [[20.0]]}
          ] do
        model = SavedModel.load!(dir, tags: tags)
        assert Map.keys(SavedModel.signatures(model)) == [signature], inspect(tags)
        assert %{^output => out} = SavedModel.run!(model, signature, %{"x" => x})
        assert Tensor.to_list!(out) == expected
      end

      assert SavedModel.load(dir, tags: ["gpu"]) ==
               {:error, {:unknown_tags, dir, ["gpu"], [["serve"], ["serve", "gpu"]]}}
    end

    @tag :tmp_dir
    test "refuses what is not a SavedModel, with the reason", %{tmp_dir: tmp} do
      damaged = Path.join(tmp, "damaged")
      File.mkdir_p!(damaged)
      File.write!(Path.join(damaged, "saved_model.pb"), "not a protocol buffer")

      cases = [
        {"models/absent", [], {:file_error, "models/absent", :enoent}},
        {"models", [], {:not_a_saved_model, "models"}},
        {"models/iris.pb", [], {:not_a_saved_model, "models/iris.pb"}},
        {@dir, [tags: ["train"]], {:unknown_tags, @dir, ["train"], [["serve"]]}},
        {@dir, [tags: ["serve", "gpu"]], {:unknown_tags, @dir, ["serve", "gpu"], [["serve"]]}},
        {@dir, [tags: []], {:invalid_argument, :tags, "a non-empty list of tag strings, got []"}},
        {@dir, [tags: "serve"],
         {:invalid_argument, :tags, "a non-empty list of tag strings, got \"serve\""}},
        {@dir, [tags: [:serve]],
         {:invalid_argument, :tags, "a list of tag strings, got [:serve]"}},
        {42, [], {:invalid_argument, :dir, "a directory path (a string), got 42"}},
        {[:models], [], {:invalid_argument, :dir, "a directory path (a string), got [:models]"}},
        {~c"models", [], {:not_a_saved_model, "models"}},
        {@dir, [threads: 1],
         {:invalid_argument, :opts, "only :tags, :intra_op_threads, :inter_op_threads, :jit and :precision, got [:threads]"}},
        {@dir, [intra_op_threads: -2], {:invalid_argument, :intra_op_threads, "an integer from 0 to 1024, got -2"}},
        {@dir, :serve, {:invalid_argument, :opts, "a keyword list, got :serve"}}
      ]

      for {dir, opts, reason} <- cases do
        assert SavedModel.load(dir, opts) == {:error, reason}, inspect({dir, opts})
        assert_raise Kelvastrom.Error, fn -> SavedModel.load!(dir, opts) end
      end

      assert {:error, {:invalid_saved_model, ^damaged, status, message}} =
               SavedModel.load(damaged)

      assert is_atom(status) and is_binary(message) and message != ""
    end

    # No op library is loaded in this VM (see graph_test.exs).
    @tag :tmp_dir
    test "refuses a model whose ops TensorFlow has no definition for, naming each with its library", %{tmp_dir: tmp} do
      text_graph =
        GraphDefFixtures.graph_def(
          [{"split", "RegexSplitWithOffsets"}, {"fold", "CaseFoldUTF8"}, {"call", "tokenize"}, {"id", "Identity"}],
          [{"tokenize", [{"w", "FastWordpieceTokenizeWithOffsets"}, {"t", "TFText>RoundRobinTrim"}]}]
        )

      dir =
        GraphDefFixtures.write_saved_model!(Path.join(tmp, "text"), [
          {["serve"], text_graph},
          {["train", "serve"], GraphDefFixtures.graph_def([{"x", "NoSuchOp"}])}
        ])

      text = Enum.map(~w(CaseFoldUTF8 FastWordpieceTokenizeWithOffsets RegexSplitWithOffsets TFText>RoundRobinTrim), &{&1, "tensorflow-text"})

      # Only the graph of the tag set asked for counts, whatever the tags' order.
      for {opts, missing} <- [
            {[], text},
            {[tags: ["serve", "train"]], [{"NoSuchOp", nil}]},
            {[tags: ["train", "serve", "train"]], [{"NoSuchOp", nil}]}
          ] do
        assert SavedModel.load(dir, opts) == {:error, {:missing_ops, dir, missing}}, inspect(opts)
      end

      assert SavedModel.load(dir, tags: ["gpu"]) ==
               {:error, {:unknown_tags, dir, ["gpu"], [["serve"], ["train", "serve"]]}}

      assert_raise Kelvastrom.Error, ~r/CaseFoldUTF8 \(tensorflow-text, _normalize_ops.so\)/, fn ->
        SavedModel.load!(dir)
      end
    end

    @tag :tmp_dir
    test "a model with ops nobody registered writes nothing to stderr", %{tmp_dir: tmp} do
      # as a Keras export has them: in a function that a node calls
      graph = GraphDefFixtures.graph_def([{"call", "tokenize"}], [{"tokenize", [{"a", "CaseFoldUTF8"}]}])
      dir = GraphDefFixtures.write_saved_model!(tmp, [{["serve"], graph}])

      assert Kelvastrom.TestHelpers.output_of_vm("""
             {:error, {:missing_ops, _, [{"CaseFoldUTF8", "tensorflow-text"}]}} = Kelvastrom.SavedModel.load(#{inspect(dir)})
             IO.puts(:stderr, "refused")
             """) == {"refused\n", 0}
    end

    # Pools start with their session and stop when it is closed: the
    # threads a model's close takes away are its own pools'. Counted in a
    # VM of its own, where no other test makes or closes sessions.
    test "takes the session options, giving the model's session pools of the size asked" do
      peer = Kelvastrom.TestHelpers.start_peer!()

      gone =
        Kelvastrom.TestHelpers.peer_eval(peer, """
        alias Kelvastrom.{SavedModel, Tensor}
        threads = fn -> length(File.ls!("/proc/self/task")) end
        inputs = %{"x" => Tensor.new!([[1.0, 2.0, 3.0]]), "shift" => 1}
        # TensorFlow's process-wide pools start with the first session.
        SavedModel.run!(SavedModel.load!("#{@dir}"), "serving_default", inputs)

        for opts <- [[], [intra_op_threads: 3], [inter_op_threads: 2], [intra_op_threads: 2, inter_op_threads: 4]] do
          model = SavedModel.load!("#{@dir}", opts)
          %{"y" => _} = SavedModel.run!(model, "serving_default", inputs)
          open = threads.()
          :ok = SavedModel.close(model)
          {opts, open - threads.()}
        end
        """)

      :peer.stop(peer)
      assert gone == [{[], 0}, {[intra_op_threads: 3], 3}, {[inter_op_threads: 2], 2}, {[intra_op_threads: 2, inter_op_threads: 4], 6}]
    end


    # Each of these loaded ({:ok, _}) with none of its variables set, every
    # run failing "Could not find variable": TensorFlow's loader skips the
    # restore when variables.index cannot be looked at. The files of the
    # second group were refused as "a graph constant whose tensor has
    # another type than its dtype", the sparse 3 GB one after 10 s and
    # 6.5 GB of memory.
    @tag :tmp_dir
    test "refuses a model whose variables cannot be restored, or whose graph file is broken", %{tmp_dir: tmp} do
      pb = File.read!(Path.join(@dir, "saved_model.pb"))

      damage = [
        {"no index", fn d -> File.rm!(Path.join(d, "variables/variables.index")) end, :not_found, "variables/variables.index cannot be read"},
        # A shard the index names is missing: TensorFlow's restore fails.
        {"no shard", fn d -> File.rm!(Path.join(d, "variables/variables.data-00000-of-00001")) end, :not_found, "variables.data-00000-of-00001; No such file"},
        {"variables a symlink loop",
         fn d ->
           File.rm_rf!(Path.join(d, "variables"))
           File.ln_s!("variables", Path.join(d, "variables"))
         end, :not_found, "variables/variables.index cannot be read"},
        {"truncated", fn d -> File.write!(Path.join(d, "saved_model.pb"), binary_part(pb, 0, div(byte_size(pb), 2))) end,
         :invalid_argument, "not a SavedModel: saved_model.pb is no SavedModel protocol buffer"},
        {"absurd length prefix", fn d -> File.write!(Path.join(d, "saved_model.pb"), <<0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F>> <> pb) end,
         :invalid_argument, "not a SavedModel: saved_model.pb is no SavedModel protocol buffer"},
        {"3 GB, sparse",
         fn d ->
           {:ok, f} = :file.open(Path.join(d, "saved_model.pb"), [:write, :raw])
           :ok = :file.pwrite(f, 3 * 1024 * 1024 * 1024, "x")
           :ok = :file.close(f)
         end, :invalid_argument, "not a SavedModel: saved_model.pb is 3221225473 bytes, more than protobuf's limit of 2 GB"}
      ]

      for {label, spoil, status, fragment} <- damage do
        dir = Path.join(tmp, String.replace(label, " ", "_"))
        File.cp_r!(@dir, dir)
        spoil.(dir)
        assert {:error, {:invalid_saved_model, ^dir, ^status, message}} = SavedModel.load(dir), label
        assert message =~ fragment, "#{label}: #{message}"
      end
    end

    # TensorFlow opens the graph, the variables' shards and the assets
    # itself: a FIFO in their place would hold the load for good.
    @tag :tmp_dir
    test "refuses a model with a FIFO or a device among its files, opening none", %{tmp_dir: tmp} do
      for file <- ["saved_model.pb", "variables/variables.index", "assets/vocab.txt"] do
        dir = Path.join(tmp, String.replace(file, "/", "_"))
        File.cp_r!(@dir, dir)
        path = Path.join(dir, file)
        File.mkdir_p!(Path.dirname(path))
        File.rm(path)
        Kelvastrom.TestHelpers.fifo!(path)
        assert SavedModel.load(dir) == {:error, {:not_a_regular_file, path}}, file
      end

      dir = Path.join(tmp, "device")
      File.cp_r!(@dir, dir)
      File.ln_s!("/dev/zero", Path.join(dir, "variables/zero"))
      assert SavedModel.load(dir) == {:error, {:not_a_regular_file, Path.join(dir, "variables/zero")}}
    end
  end

  # Protobuf's wire format: length-delimited fields and varints.
  defp pb_varint(v) when v < 128, do: <<v>>
  defp pb_varint(v), do: <<1::1, rem(v, 128)::7>> <> pb_varint(div(v, 128))

  defp pb_field(number, bytes),
    do: pb_varint(number * 8 + 2) <> pb_varint(byte_size(bytes)) <> bytes

  defp pb_attr(key, value), do: pb_field(5, pb_field(1, key) <> pb_field(2, value))
  defp pb_type(dtype), do: pb_varint(6 * 8) <> pb_varint(dtype)

  defp pb_node(name, op, inputs, attrs) do
    pb_field(
      1,
      pb_field(1, name) <> pb_field(2, op) <> Enum.map_join(inputs, &pb_field(3, &1)) <> attrs
    )
  end

  # TensorFlow's import reads a constant as its dtype attribute says: an
  # int32 ConcatV2 axis whose tensor is qint8 (11) failed a type check in
  # shape inference, which aborted the VM.
  @tag :tmp_dir
  test "load/2 refuses a graph constant whose tensor has another type than its dtype", %{
    tmp_dir: tmp
  } do
    graph =
      pb_node("x", "Placeholder", [], pb_attr("dtype", pb_type(1))) <>
        pb_node(
          "axis",
          "Const",
          [],
          pb_attr("dtype", pb_type(3)) <>
            pb_attr("value", pb_field(8, pb_varint(8) <> pb_varint(11) <> pb_field(2, "")))
        ) <>
        pb_node(
          "concat",
          "ConcatV2",
          ["x", "x", "axis"],
          pb_attr("T", pb_type(1)) <>
            pb_attr("Tidx", pb_type(3)) <> pb_attr("N", pb_varint(3 * 8) <> pb_varint(2))
        )

    meta_graph = pb_field(1, pb_field(4, "serve")) <> pb_field(2, graph)

    File.write!(
      Path.join(tmp, "saved_model.pb"),
      pb_varint(8) <> pb_varint(1) <> pb_field(2, meta_graph)
    )

    assert {:error, {:invalid_saved_model, ^tmp, :invalid_argument, message}} =
             SavedModel.load(tmp)

    assert message =~ "constant"
  end

  # The Keras model of models/train.py saved both ways, and what Keras
  # computed for @x (models/README.md).
  @keras_y [[0.7250000238418579, 5.050000190734863], [-0.3062500059604645, 1.9874999523162842]]

  describe "load/2 of Keras models" do
    test "refuses what tf.saved_model.save wrote, naming its variables and model.export" do
      dir = "models/keras_save"

      assert {:error, {:invalid_saved_model, ^dir, :failed_precondition, message}} =
               SavedModel.load(dir)

      assert message =~ "neither restores nor initialises (affine/bias, affine/kernel)"
      assert message =~ "tf.saved_model.save"
      assert message =~ "model.export(path)"
    end

    test "runs what model.export wrote, as Keras computed it" do
      model = SavedModel.load!("models/keras_export")

      for signature <- ["serve", "serving_default"] do
        assert %{"output_0" => y} = SavedModel.run!(model, signature, %{"x" => x()})
        assert_close(Tensor.to_list!(y), @keras_y)
      end
    end
  end

  # A SavedModel without a checkpoint whose one signature reads variable
  # `v`, with an init op that assigns it 4.0 (`init`, a NoOp after the
  # assignment) named where `init_by` says, or nowhere.
  defp variable_model(dir, init_by) do
    float = pb_attr("dtype", pb_type(1))
    scalar = pb_attr("shape", pb_field(7, ""))
    four = pb_field(8, pb_varint(8) <> pb_varint(1) <> pb_field(5, <<4.0::float-little-32>>))

    graph =
      pb_node("v", "VarHandleOp", [], float <> scalar <> pb_attr("shared_name", pb_field(2, "v"))) <>
        pb_node("four", "Const", [], float <> pb_attr("value", four)) <>
        pb_node("assign", "AssignVariableOp", ["v", "four"], float) <>
        pb_node("init", "NoOp", ["^assign"], "") <>
        pb_node("read", "ReadVariableOp", ["v"], float)

    tensor = fn name -> pb_field(1, name) <> pb_varint(2 * 8) <> pb_varint(1) end

    # A signature of one output, `key` => `tensor`.
    signature = fn name, key, tensor ->
      outputs = pb_field(2, pb_field(1, key) <> pb_field(2, tensor))
      pb_field(5, pb_field(1, name) <> pb_field(2, outputs))
    end

    init =
      case init_by do
        :collection ->
          node_list = pb_field(1, pb_field(1, "init"))
          pb_field(4, pb_field(1, "saved_model_main_op") <> pb_field(2, node_list))

        :signature ->
          signature.("__saved_model_init_op", "__saved_model_init_op", tensor.("init"))

        :nothing ->
          ""
      end

    meta_graph =
      pb_field(1, pb_field(4, "serve")) <>
        pb_field(2, graph) <> signature.("serving_default", "y", tensor.("read:0")) <> init

    File.mkdir_p!(dir)
    File.write!(Path.join(dir, "saved_model.pb"), pb_varint(8) <> pb_varint(1) <> pb_field(2, meta_graph))
    dir
  end

  @tag :tmp_dir
  test "load/2 takes variables an init op gives their values, and refuses those nothing does", %{
    tmp_dir: tmp
  } do
    for init_by <- [:collection, :signature] do
      model = SavedModel.load!(variable_model(Path.join(tmp, "#{init_by}"), init_by))
      assert %{"y" => y} = SavedModel.run!(model, "serving_default", %{})
      assert Tensor.to_list!(y) == 4.0, inspect(init_by)
    end

    dir = variable_model(Path.join(tmp, "nothing"), :nothing)
    assert {:error, {:invalid_saved_model, ^dir, :failed_precondition, message}} =
             SavedModel.load(dir)

    assert message =~ "neither restores nor initialises (v)"
  end

  describe "signatures/1" do
    test "lists each signature's inputs and outputs with tensor name, dtype and shape",
         %{model: model} do
      predict = "tensorflow/serving/predict"

      assert SavedModel.signatures(model) == %{
               "serving_default" => %{
                 method_name: predict,
                 inputs: %{
                   "x" => %{name: "serving_default_x:0", dtype: :float32, shape: {nil, 3}},
                   "shift" => %{name: "serving_default_shift:0", dtype: :int64, shape: {}}
                 },
                 outputs: %{
                   "y" => %{name: "StatefulPartitionedCall_1:1", dtype: :float32, shape: {nil, 2}},
                   "norm" => %{name: "StatefulPartitionedCall_1:0", dtype: :float32, shape: {nil}}
                 }
               },
               "double" => %{
                 method_name: predict,
                 inputs: %{"x" => %{name: "double_x:0", dtype: :float32, shape: {nil, 3}}},
                 outputs: %{
                   "output_0" => %{
                     name: "StatefulPartitionedCall:0",
                     dtype: :float32,
                     shape: {nil, 2}
                   }
                 }
               }
             }

      # TensorFlow's own entry stays in the struct, typeless and of unknown rank.
      assert %{outputs: %{"__saved_model_init_op" => %{name: "NoOp", dtype: nil, shape: nil}}} =
               model.signatures["__saved_model_init_op"]
    end
  end

  describe "run/3" do
    test "gives the values TensorFlow computed, by the signature's own names", %{model: model} do
      for {signature, outputs} <- @expected do
        assert {:ok, result} = SavedModel.run(model, signature, inputs(signature))
        assert Map.keys(result) |> Enum.sort() == Map.keys(outputs) |> Enum.sort()

        for {name, values} <- outputs do
          assert result[name].dtype == :float32
          assert_close(Tensor.to_list!(result[name]), values)
        end
      end
    end

    test "makes numbers and lists into tensors of the signature's types", %{model: model} do
      assert {:ok, %{"y" => y, "norm" => norm}} =
               SavedModel.run(model, "serving_default", %{"x" => @x, "shift" => @shift})

      assert_close(Tensor.to_list!(y), @expected["serving_default"]["y"])
      assert_close(Tensor.to_list!(norm), @expected["serving_default"]["norm"])

      # What Tensor.new/2 refuses comes back as its reason.
      assert {:error, {:invalid_argument, _, _}} =
               SavedModel.run(model, "serving_default", %{"x" => @x, "shift" => 2.5})
    end

    test "takes any batch size the signature allows", %{model: model} do
      x = Tensor.new!([[0.0, 0.0, 0.0]])
      out = SavedModel.run!(model, "serving_default", %{"x" => x, "shift" => shift(-1)})
      # 0 * w + b + shift
      assert_close(Tensor.to_list!(out["y"]), [[0.1 - 1, -0.2 - 1]])
      assert out["norm"].shape == {1}
    end

    test "is refused with a reason naming what is wrong", %{model: model} do
      int_x = Tensor.new!([[1, 2, 3]], type: :int32)

      cases = [
        {"predict", %{}, {:unknown_signature, "predict", ["double", "serving_default"]}},
        {"serving_default", %{"x" => x(), "shift" => shift(), "z" => x()},
         {:unknown_input, "serving_default", "z", ["shift", "x"]}},
        {"serving_default", %{"x" => x()}, {:missing_input, "serving_default", ["shift"]}},
        {"double", %{}, {:missing_input, "double", ["x"]}},
        {"double", %{"x" => int_x}, {:feed_dtype_mismatch, "x", :int32, :float32}},
        {"serving_default", %{"x" => x(), "shift" => Tensor.new!(2.0)},
         {:feed_dtype_mismatch, "shift", :float32, :int64}}
      ]

      for {signature, inputs, reason} <- cases do
        assert SavedModel.run(model, signature, inputs) == {:error, reason}, inspect(reason)
        assert_raise Kelvastrom.Error, fn -> SavedModel.run!(model, signature, inputs) end
      end

      assert {:error, {:invalid_argument, :inputs, _}} = SavedModel.run(model, "double", [x()])
    end

    test "many processes run one model at once, each getting its own result", %{model: model} do
      1..16
      |> Task.async_stream(fn i ->
        x = Tensor.new!([[i * 1.0, 0.0, 0.0]])
        {i, SavedModel.run!(model, "double", %{"x" => x})}
      end)
      |> Enum.each(fn {:ok, {i, %{"output_0" => out}}} ->
        assert Tensor.to_list!(out) == [[i * 1.0, i * -2.0]]
      end)
    end

    test "after close/1, runs answer the closed session's error" do
      model = SavedModel.load!(@dir)
      assert SavedModel.close(model) == :ok
      assert {:error, _closed} = SavedModel.run(model, "double", %{"x" => x()})
    end
  end
end
