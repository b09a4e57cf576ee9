# Times run_session on the bench graphs in this VM and prints one line per
# graph: "KEY MEDIAN_US". bench/compare.exs runs it in a VM started with a
# different glibc malloc setting (GLIBC_TUNABLES) to show what that changes.
#   MIX_ENV=test mix run bench/malloc_probe.exs GRAPH INPUT SHAPE KEY [GRAPH INPUT SHAPE KEY ...]
# INPUT is a JPEG file (SHAPE "-") or float32 values of the given shape.
alias Kelvastrom.NIFs

System.argv()
|> Enum.chunk_every(4)
|> Enum.each(fn [graph_path, input_path, shape, key] ->
  {:ok, graph} = NIFs.read_graph(graph_path)

  {:ok, input} =
    if shape == "-" do
      NIFs.load_image_as_tensor(input_path)
    else
      [b, n] = shape |> String.split(",") |> Enum.map(&String.to_integer/1)
      values = for <<v::float-little-32 <- File.read!(input_path)>>, do: v
      NIFs.float32_tensor(NIFs.create_matrix(b, n, Enum.chunk_every(values, n)), NIFs.create_matrix(1, 2, [[b, n]]))
    end

  {:ok, output} = NIFs.float32_tensor_alloc(NIFs.create_matrix(1, 2, [[1, 10]]))
  NIFs.run_session(graph, input, output, "input", "output")

  times =
    for _ <- 1..9 do
      {t, _} = :timer.tc(fn -> NIFs.run_session(graph, input, output, "input", "output") end)
      t
    end

  IO.puts("#{key} #{Enum.at(Enum.sort(times), 4)}")
end)
