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
end
