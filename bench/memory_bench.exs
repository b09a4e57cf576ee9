# Resident memory of a process that holds a heap of its own (1M floats as
# lists) while it makes and drops large handles, collected only by the VM:
# 300 add_scalar_to_matrix results of 1000 x 1000, 200 1080p images, 200
# float64_tensor results of 1000 x 1000 (test/memory_test.exs checks the
# bound).
#
#   MIX_ENV=test mix run bench/memory_bench.exs
#
# Prints resident memory at the start and every 20 rounds; also written to
# bench/out/memory_bench.txt.

defmodule MemoryBench do
  alias Kelvastrom.NIFs
  alias Kelvastrom.Fuzz.Fixtures

  def run do
    dir = Path.expand("bench/out")
    File.mkdir_p!(dir)
    photo = Fixtures.jpeg!(dir, "memory_bench.jpg", Fixtures.pnm(1920, 1080, 3))
    held = Enum.map(1..1_000_000, &(&1 * 0.5))
    big = NIFs.create_matrix(1000, 1000, Enum.chunk_every(Enum.map(1..1_000_000, &(&1 * 1.0)), 1000))
    dims = NIFs.create_matrix(1, 2, [[1000, 1000]])

    lines =
      Enum.map(0..100//20, fn round ->
        if round > 0 do
          Enum.each(1..20, fn _ ->
            Enum.each(1..3, fn _ -> NIFs.add_scalar_to_matrix(big, 1.0) end)
            Enum.each(1..2, fn _ -> {:ok, _} = NIFs.load_image_as_tensor(photo) end)
            Enum.each(1..2, fn _ -> {:ok, _} = NIFs.float64_tensor(big, dims) end)
          end)
        end

        line = "after #{round * 3} matrices, #{round * 2} images, #{round * 2} tensors: VmRSS #{rss_mb()} MB"
        IO.puts(line)
        line
      end)

    true = length(held) == 1_000_000
    File.write!(Path.join(dir, "memory_bench.txt"), Enum.join(lines, "\n") <> "\n")
  end

  defp rss_mb do
    [_, kb] = Regex.run(~r/VmRSS:\s+(\d+) kB/, File.read!("/proc/self/status"))
    div(String.to_integer(kb), 1024)
  end
end

MemoryBench.run()
