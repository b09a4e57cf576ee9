defmodule Mix.Tasks.Kelvastrom.ExportTest do
  # What the task refuses; the exports themselves are in
  # Kelvastrom.HubModelTest, which runs them within the test run.
  use ExUnit.Case, async: false

  alias Mix.Tasks.Kelvastrom.Export

  @moduletag :hub
  @moduletag :tmp_dir
  @moduletag timeout: 900_000

  # The task's progress lines come to the test process instead of the output.
  setup do
    Mix.shell(Mix.Shell.Process)
    on_exit(fn -> Mix.shell(Mix.Shell.IO) end)
  end

  describe "run/1" do
    test "refuses what it cannot export, in one line", %{tmp_dir: tmp} do
      cases = [
        {["timm/resnet18.a1_in1k", tmp], "expected a hub name as hf://ORG/NAME"},
        {["hf://timm/resnet18.a1_in1k"], "usage: mix kelvastrom.export"},
        {["hf://timm/resnet18.a1_in1k", tmp, "--colour", "red"],
         "unknown or invalid option --colour"},
        # Not served by the hub: a 403 or 404.
        {["hf://kelvastrom-tests/no-such-model", Path.join(tmp, "a")],
         "is not available from the hub (HTTP 4"},
        # Served, but no architecture keras-hub converts.
        {["hf://openai/whisper-tiny", Path.join(tmp, "b")],
         "keras-hub cannot convert hf://openai/whisper-tiny"},
        {["hf://timm/resnet18.a1_in1k", Path.join(tmp, "c"), "--reference", "no/such.png"],
         "no file 'no/such.png'"}
      ]

      for {args, fragment} <- cases do
        error = assert_raise Mix.Error, fn -> Export.run(args) end
        assert error.message =~ fragment, "#{inspect(args)}: #{error.message}"
        refute error.message =~ "\n", "#{inspect(args)}: more than one line"
      end

      # Nothing is left behind by a refusal.
      assert File.ls!(tmp) == []
    end

    test "keeps what a directory holds unless --force", %{tmp_dir: tmp} do
      File.write!(Path.join(tmp, "notes.txt"), "mine")
      error = assert_raise Mix.Error, fn -> Export.run(["hf://timm/resnet18.a1_in1k", tmp]) end
      assert error.message =~ "is not empty; give --force"
      assert File.read!(Path.join(tmp, "notes.txt")) == "mine"
    end

    test "passes its environment on to Python: HF_HUB_OFFLINE=1 keeps it off the hub", %{
      tmp_dir: tmp
    } do
      before = System.get_env("HF_HUB_OFFLINE")
      System.put_env("HF_HUB_OFFLINE", "1")

      try do
        error =
          assert_raise Mix.Error, fn ->
            Export.run(["hf://kelvastrom-tests/no-such-model", Path.join(tmp, "a")])
          end

        assert error.message =~ "cannot reach the hub for hf://kelvastrom-tests/no-such-model"
        assert error.message =~ "HF_HUB_OFFLINE"
      after
        if before,
          do: System.put_env("HF_HUB_OFFLINE", before),
          else: System.delete_env("HF_HUB_OFFLINE")
      end
    end
  end

  describe "packages/0" do
    test "pins TensorFlow to scripts/tensorflow.pin's release, and tensorflow-text to the same" do
      [_, tf] = Regex.run(~r/^TF_VERSION=(\S+)$/m, File.read!("scripts/tensorflow.pin"))
      [deps, own] = Export.packages()
      assert "tensorflow-cpu==#{tf}" in deps and "keras==3.15.1" in deps
      assert own == ["--no-deps", "keras-hub==0.32.0", "tensorflow-text==#{tf}"]
    end
  end
end
