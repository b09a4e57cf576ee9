defmodule Kelvastrom.MemoryTest do
  @moduledoc """
  Native memory is visible to the garbage collector: a process that makes
  and drops large matrices, image tensors and tensors in a loop is collected
  in time, without ever collecting by hand. Not async: resident memory is
  the whole VM's.
  """
  use ExUnit.Case, async: false

  import Kelvastrom.TestHelpers

  alias Kelvastrom.{NIFs, TestGraphs}
  alias Kelvastrom.Fuzz.Fixtures

  @moduletag :tmp_dir
  @moduletag timeout: 600_000

  test "a process holding a large heap of its own stays within bound while it drops large handles",
       %{tmp_dir: dir} do
    # A heap of its own, as an application that has read some data has:
    # its collections are rare unless something says that memory is short.
    held = Enum.map(1..1_000_000, &(&1 * 0.5))
    big = NIFs.create_matrix(1000, 1000, Enum.chunk_every(Enum.map(1..1_000_000, &(&1 * 1.0)), 1000))
    dims = NIFs.create_matrix(1, 2, [[1000, 1000]])
    photo = Fixtures.jpeg!(dir, "photo.jpg", Fixtures.pnm(1920, 1080, 3))

    # One round: 3 matrices of 8 MB, 2 images of 6 MB, 2 tensors of 8 MB.
    # Each result is dropped at once (Enum.each keeps none of them).
    churn = fn rounds ->
      Enum.each(1..rounds//1, fn _ ->
        Enum.each(1..3, fn _ -> NIFs.add_scalar_to_matrix(big, 1.0) end)
        Enum.each(1..2, fn _ -> {:ok, _} = NIFs.load_image_as_tensor(photo) end)
        Enum.each(1..2, fn _ -> {:ok, _} = NIFs.float64_tensor(big, dims) end)
      end)
    end

    # Measured: 300 matrices, 200 images and 200 tensors, about 5 GB if none
    # were freed before the end. The warm-up rounds before let the VM's and
    # the C library's allocators settle: after a full suite they took up to
    # 1.8 GB more here while the VM's binary memory stayed below 25 MB.
    assert_memory_flat(churn, 50, 100, 400)
    assert length(held) == 1_000_000
  end

  # The VM's allocator ends the VM when a block cannot be had, so large
  # blocks are asked for only when they fit under every limit. In a VM of
  # its own, which puts an address-space limit (RLIMIT_AS) on itself once
  # TensorFlow's threads are up: 1.5 GiB more than it maps then, far below
  # what the machine has available.
  test "large blocks are refused under an address-space limit instead of ending the VM" do
    script = """
    import Bitwise
    alias Kelvastrom.{NIFs, Ops, Tensor}
    vm_size = fn -> [_, kb] = Regex.run(~r/VmSize:\\s+(\\d+) kB/, File.read!("/proc/self/status")); String.to_integer(kb) * 1024 end
    fill = fn n -> Ops.call("Fill", [Tensor.new!([n], type: :int32), Tensor.new!(1, type: :int32)]) end
    {:ok, _} = fill.(1)
    {_, 0} = System.cmd("prlimit", ["--pid", System.pid(), "--as=\#{vm_size.() + (3 <<< 29)}"])
    badarg = fn f -> try do f.() rescue ArgumentError -> :badarg end end
    # TensorFlow's own 1 GiB fits; a copy of it into a handle or a binary does not.
    {:ok, [filled]} = fill.(1 <<< 28)
    results = [
      filled: filled.shape,
      filled_binary: Tensor.to_binary(filled),
      alloc_1gib: badarg.(fn -> NIFs.float32_tensor_alloc(NIFs.create_matrix(1, 1, [[1 <<< 28]])) end),
      alloc_64mib: elem(NIFs.float32_tensor_alloc(NIFs.create_matrix(1, 1, [[1 <<< 24]])), 0)
    ]
    IO.puts("results: " <> inspect(results))
    """

    ebin = Path.dirname(:code.which(NIFs))
    {out, status} = System.cmd("elixir", ["-pa", ebin, "-e", script], stderr_to_stdout: true)
    assert status == 0, out

    assert out =~
             "results: [filled: {268435456}, filled_binary: {:error, :out_of_memory}, " <>
               "alloc_1gib: :badarg, alloc_64mib: :ok]"
  end

  describe "malloc as the library sets it" do
    # TensorFlow frees blocks of megabytes on every run; a new session copies
    # this network's 7 MB of weights. With malloc as the VM leaves it, each
    # such block comes back from the kernel as fresh pages on the next call:
    # about 12,000 faults per call here, against about 700 when tuned.
    @tag timeout: 300_000
    test "reuses TensorFlow's freed blocks unless the configuration turns it off" do
      faults =
        for setting <- [:unset, false], into: %{} do
          peer = Kelvastrom.TestHelpers.start_peer!()

          try do
            if setting != :unset, do: :ok = :peer.call(peer, Application, :put_env, [:kelvastrom, :tune_malloc, setting])
            path = TestGraphs.path(:dense_784_1024_1024_10)
            {setting, :peer.call(peer, Kelvastrom.TestHelpers, :run_session_faults, [path, 3], 120_000)}
          after
            :peer.stop(peer)
          end
        end

      assert faults.unset < 5_000, "#{faults.unset} page faults per call with malloc tuned"
      assert faults[false] > 5 * faults.unset, "only #{faults[false]} page faults per call with tune_malloc false, #{faults.unset} tuned"
    end

    # Once another graph has run on a thread, a new-session run of the dense
    # network no longer fits in the thread's first heap: with the VM's top
    # pad of 0, glibc unmapped the second heap as the run freed it, and
    # each next run faulted it in again (12,500 faults per call). The
    # library raises the pad while such runs are in flight (under 500
    # faults); the heaps it kept go back once the VM idles (8 processes'
    # runs left 175 MB more behind when they did not). With oneDNN's kernels
    # on, each thread that runs one keeps memory for them for good (15-19
    # MB in each thread's heap for this network after idling, the same
    # after five bursts as after one; none with them off), which the first
    # burst on 8 new threads adds once: the VM here runs without them, so
    # that only the heaps count.
    @tag timeout: 300_000
    test "new-session runs after another graph's keep their heaps while they run, and hand them back when idle" do
      peer = Kelvastrom.TestHelpers.start_peer!([{"TF_ENABLE_ONEDNN_OPTS", "0"}])

      try do
        path = TestGraphs.path(:dense_784_1024_1024_10)
        %{faults_per_call: faults, before_mb: before_mb, end_mb: end_mb, idle_mb: idle_mb} =
          :peer.call(peer, Kelvastrom.TestHelpers, :run_session_after_another, [path, 5, 8, 120, 30_000], 240_000)

        assert faults < 2_000, "#{faults} page faults per call after the digits model"

        assert idle_mb < before_mb + 120,
               "#{round(before_mb)} MB before 8 processes' runs, #{round(end_mb)} MB at their end, #{round(idle_mb)} MB after idling"
      after
        :peer.stop(peer)
      end
    end

    # 8 processes running batches of 4,096 on one session hold about 1 GB
    # of TensorFlow's temporaries; left free in the heap, it all stayed
    # resident. The library's background thread hands it back once malloc
    # has been still for four seconds; the burst is repeated so that what stays
    # behind cannot add up. What stays is the free tops of the threads' own
    # malloc arenas, which malloc_trim cannot hand back: up to 263 MB after
    # a burst in full-suite runs, against 1 GB without the trim. In a VM of
    # its own: in a full suite, the burst reused what earlier tests left free
    # in the arenas, so its peak said less (908 MB to 1,305 in one CI run).
    @tag timeout: 300_000
    test "memory goes back after bursts of large runs, with no call" do
      peer = start_peer!()

      try do
        # A wait of 30 s at most for what takes 5-6 s on a quiet machine.
        %{before_mb: before_mb, bursts: bursts} =
          :peer.call(peer, Kelvastrom.TestHelpers, :large_run_bursts,
            [TestGraphs.path(:dense_784_1024_1024_10), 3, 350, 30_000], 290_000)

        for {%{peak_mb: peak_mb, after_mb: after_mb}, burst} <- Enum.with_index(bursts, 1) do
          # The first burst shows the temporaries were resident; later ones
          # may reuse what the trim could not hand back, so their peak says
          # less, and only what stays after them is checked.
          if burst == 1 do
            assert peak_mb > before_mb + 400,
                   "#{round(before_mb)} MB before, the burst took resident memory only to #{round(peak_mb)} MB"
          end

          assert after_mb < before_mb + 350,
                 "burst #{burst}: #{round(before_mb)} MB before, #{round(peak_mb)} MB at the peak, #{round(after_mb)} MB after"
        end
      after
        :peer.stop(peer)
      end
    end
  end
end
