# The cost of the handles themselves: tiny calls that do little more than make
# or read a handle, and what a new handle of 8 MB costs, copied from a matrix
# (the price of copying a large numeric output into a handle of its own, where
# the collector sees its size) and zeroed.
#
#   MIX_ENV=test mix run bench/handles_bench.exs
#
# Figures are medians of 7 batches, nanoseconds per call, also written to
# bench/out/handles_bench.txt.

defmodule HandlesBench do
  alias Kelvastrom.NIFs

  @batches 7
  @calls 200_000

  def run do
    File.mkdir_p!("bench/out")
    one = NIFs.create_matrix(1, 1, [[1.5]])
    dims = NIFs.create_matrix(1, 2, [[1, 1]])
    {:ok, t} = NIFs.float32_tensor(one, dims)

    cases = [
      {"add_scalar_to_matrix 1x1", fn -> NIFs.add_scalar_to_matrix(one, 1.0) end},
      {"float32_tensor(1.5)", fn -> NIFs.float32_tensor(1.5) end},
      {"float32_tensor 1x1 matrix", fn -> NIFs.float32_tensor(one, dims) end},
      {"float32_tensor_alloc [1, 1]", fn -> NIFs.float32_tensor_alloc(dims) end},
      {"tensor_datatype", fn -> NIFs.tensor_datatype(t) end},
      {"tensor_to_matrix 1x1", fn -> NIFs.tensor_to_matrix(t) end}
    ]

    big = NIFs.create_matrix(1000, 1000, for(_ <- 1..1000, do: List.duplicate(0.5, 1000)))
    big_dims = NIFs.create_matrix(1, 2, [[1000, 1000]])

    large = [
      {"float64_tensor 1000x1000", fn -> NIFs.float64_tensor(big, big_dims) end},
      {"float64_tensor_alloc 1000x1000", fn -> NIFs.float64_tensor_alloc(big_dims) end}
    ]

    lines =
      for {name, f, calls} <- Enum.map(cases, &Tuple.append(&1, @calls)) ++ Enum.map(large, &Tuple.append(&1, 300)) do
        "#{String.pad_trailing(name, 32)} #{:erlang.float_to_binary(median_ns(f, calls), decimals: 1)} ns"
      end

    text = Enum.join(["ns per call, median of #{@batches} batches of #{@calls}" | lines], "\n") <> "\n"
    IO.write(text)
    File.write!("bench/out/handles_bench.txt", text)
  end

  defp median_ns(f, calls) do
    for(_ <- 1..@batches, do: batch_ns(f, calls)) |> Enum.sort() |> Enum.at(div(@batches, 2))
  end

  defp batch_ns(f, calls) do
    {us, :ok} = :timer.tc(fn -> loop(f, calls) end)
    us * 1000 / calls
  end

  defp loop(_f, 0), do: :ok
  defp loop(f, n) do
    f.()
    loop(f, n - 1)
  end
end

HandlesBench.run()
