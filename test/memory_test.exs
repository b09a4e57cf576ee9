defmodule Kelvastrom.MemoryTest do
  @moduledoc """
  Native memory is visible to the garbage collector: a process that makes
  and drops large matrices, image tensors and tensors in a loop is collected
  in time, without ever collecting by hand. Not async: resident memory is
  the whole VM's.
  """
  use ExUnit.Case, async: false

  import Kelvastrom.TestHelpers

  alias Kelvastrom.NIFs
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
end
