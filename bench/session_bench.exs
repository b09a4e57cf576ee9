# Session runs: run_session on a 784-256-10 dense network, batch 1 and 64.
#
#   MIX_ENV=test mix run bench/session_bench.exs
#
# The native half (_build/test/native/bench_session, from
# bench/native/session.cc) times TF_NewSession, TF_SessionRun, the reading of
# the result and the session's clean-up on the same graph and input shape.
# The two sides take turns, round after round; figures are medians over the
# rounds of per-round medians. The library's own time is run_session's time
# minus TF_NewSession + TF_SessionRun; since the first run of a session
# varies by milliseconds from call to call, it is also given from its parts.
# Result conversion per value is the
# slope of run_session over the identity graph between a small and a large
# fetched tensor (the identity hands the fed buffer back, so TensorFlow's
# part does not grow with the size). Results also go to
# bench/out/session_bench.txt.

defmodule SessionBench do
  alias Kelvastrom.NIFs

  @out "bench/out"
  @graphs "bench/out/graphs"
  @native Path.expand("_build/test/native/bench_session")
  @tool Path.expand("_build/test/native/make_test_graphs")
  @rounds 5
  @calls 25
  @small {64, 10}
  @large {64, 20_000}

  def run do
    for exe <- [@native, @tool], not File.exists?(exe), do: raise("#{exe} is missing: run MIX_ENV=test mix compile")
    File.mkdir_p!(@graphs)
    {_, 0} = System.cmd(@tool, [@graphs])
    dense_path = Path.join(@graphs, "dense_784_256_10.pb")
    {:ok, dense} = NIFs.read_graph(dense_path)
    {:ok, identity} = NIFs.read_graph(Path.join(@graphs, "identity.pb"))

    inputs = for batch <- [1, 64], into: %{}, do: {batch, input(batch, 784)}
    small = input(elem(@small, 0), elem(@small, 1))
    large = input(elem(@large, 0), elem(@large, 1))
    {:ok, out} = NIFs.float32_tensor_alloc(NIFs.create_matrix(1, 1, [[1]]))

    rounds =
      for round <- 1..@rounds do
        IO.puts("round #{round}/#{@rounds}")

        per_batch =
          for batch <- [1, 64], into: %{} do
            native = native_run(dense_path, batch)
            nif = median_ns(@calls, fn -> NIFs.run_session(dense, inputs[batch], out, "input", "output") end)
            {batch, Map.put(native, :nif_ns, nif)}
          end

        fixed =
          median_ns(@calls, fn ->
            try do
              NIFs.run_session(dense, inputs[1], out, "input", "absent")
            rescue
              ArgumentError -> :ok
            end
          end)

        t_small = median_ns(@calls, fn -> NIFs.run_session(identity, small, out, "input", "output") end)
        t_large = median_ns(@calls, fn -> NIFs.run_session(identity, large, out, "input", "output") end)
        values = fn {r, c} -> r * c end
        convert = (t_large - t_small) / (values.(@large) - values.(@small))

        align = native_align()
        Map.merge(per_batch, %{convert_ns_per_value: convert, align: align, fixed_ns: fixed})
      end

    report(rounds)
  end

  defp input(rows, cols) do
    values = for r <- 1..rows, do: for(c <- 1..cols, do: rem(r * 31 + c * 37, 256) / 255)
    {:ok, t} = NIFs.float32_tensor(NIFs.create_matrix(rows, cols, values), NIFs.create_matrix(1, 2, [[rows, cols]]))
    t
  end

  defp median_ns(calls, fun) do
    :erlang.garbage_collect()
    fun.()
    times =
      for _ <- 1..calls do
        t0 = System.monotonic_time(:nanosecond)
        fun.()
        System.monotonic_time(:nanosecond) - t0
      end

    median(times)
  end

  defp median(list) do
    sorted = Enum.sort(list)
    Enum.at(sorted, div(length(sorted), 2))
  end

  defp native_lines(args) do
    {text, 0} = System.cmd(@native, args, stderr_to_stdout: false)

    for line <- String.split(text, "\n", trim: true), into: %{} do
      [key, value] = String.split(line)
      {String.to_atom(key), String.to_integer(value)}
    end
  end

  defp native_run(path, batch), do: native_lines(["run", path, "#{batch}", "#{@calls}"])

  defp native_align do
    for bytes <- [4096, 262_144, 4_194_304], into: %{}, do: {bytes, native_lines(["align", "#{bytes}", "200"])}
  end

  defp report(rounds) do
    med = fn path -> rounds |> Enum.map(&get_in(&1, path)) |> median() end
    us = fn ns -> :erlang.float_to_binary(ns / 1000, decimals: 1) end

    lines =
      ["run_session on dense_784_256_10 (#{@rounds} rounds of #{@calls} calls; medians; µs per call)"] ++
        Enum.flat_map([1, 64], fn batch ->
          nif = med.([batch, :nif_ns])
          new = med.([batch, :new_session_ns])
          run = med.([batch, :session_run_ns])
          conv = med.([batch, :convert_ns])
          close = med.([batch, :close_delete_ns])
          native_total = med.([batch, :total_ns])
          second = med.([batch, :second_run_ns])
          own = nif - new - run
          # The same, from its parts: argument handling (a call refused at the
          # operation lookup), TensorFlow's session clean-up, and the result's
          # terms at the measured cost per value.
          parts = med.([:fixed_ns]) + close + med.([:convert_ns_per_value]) * batch * 10

          [
            "batch #{batch}: run_session #{us.(nif)} (#{:erlang.float_to_binary(1.0e9 / nif, decimals: 1)} calls/s)",
            "  TF_NewSession #{us.(new)}, TF_SessionRun #{us.(run)}, reading floats #{us.(conv)}, " <>
              "close + delete #{us.(close)} (native total #{us.(native_total)})",
            "  library's own time (run_session - TF_NewSession - TF_SessionRun): #{us.(own)} = " <>
              "#{:erlang.float_to_binary(100 * own / (new + run), decimals: 2)}% of TF_NewSession + TF_SessionRun",
            "  the same from its parts (argument handling + close + delete + #{batch * 10} values converted): " <>
              "#{us.(parts)} = #{:erlang.float_to_binary(100 * parts / (new + run), decimals: 2)}%",
            "  for comparison, a second run in the same session: #{us.(second)}"
          ]
        end) ++
        [
          "result conversion: #{:erlang.float_to_binary(med.([:convert_ns_per_value]), decimals: 1)} ns per value " <>
            "(identity graph, #{inspect(@small)} vs #{inspect(@large)} fetched)",
          "TF_NewTensor (ns per call, and whether TensorFlow kept the block or copied it):"
        ] ++
        for bytes <- [4096, 262_144, 4_194_304] do
          a = med.([:align, bytes, :offset_0_ns])
          u = med.([:align, bytes, :offset_8_ns])

          "  #{bytes} bytes: 64-byte aligned #{a} (kept #{med.([:align, bytes, :offset_0_kept])}), " <>
            "8 bytes off #{u} (kept #{med.([:align, bytes, :offset_8_kept])}), ratio #{:erlang.float_to_binary(u / max(a, 1), decimals: 1)}"
        end

    text = Enum.join(lines, "\n") <> "\n"
    IO.write(text)
    File.write!(Path.join(@out, "session_bench.txt"), text)
  end
end

SessionBench.run()
