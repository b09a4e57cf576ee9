# Matrices: CSV loading, element-wise arithmetic, list conversion.
#
#   MIX_ENV=test mix run bench/matrix_bench.exs
#
# The native half (_build/test/native/bench_matrix, from bench/native/matrix.cc)
# generates the CSV file once and runs the plain C++ loops over the same arrays
# the NIFs get. Both sides take turns in the same run; figures are medians.
# If bench/out/venv/bin/python has pandas, its C parser reads the same file
# in the same turns. Results also go to bench/out/matrix_bench.txt.

defmodule MatrixBench do
  alias Kelvastrom.NIFs

  @out "bench/out"
  @native Path.expand("_build/test/native/bench_matrix")
  @csv_rows 1_000_000
  @csv_cols 10
  @side 1000
  @rounds 5
  @calls 15

  def run do
    File.mkdir_p!(@out)
    unless File.exists?(@native), do: raise("#{@native} is missing: run MIX_ENV=test mix compile")

    csv = csv_file()
    csv_bytes = File.stat!(csv).size
    pandas = pandas_python()

    {a_rows, b_rows} = {rows(fn r, c -> r * 0.001 + c * 1.0e-6 end), rows(fn r, c -> (r - c) * 0.5 end)}
    a = NIFs.create_matrix(@side, @side, a_rows)
    b = NIFs.create_matrix(@side, @side, b_rows)
    write_doubles(Path.join(@out, "matrix_a.f64"), a_rows)
    write_doubles(Path.join(@out, "matrix_b.f64"), b_rows)
    n = @side * @side

    rounds =
      for round <- 1..@rounds do
        IO.puts("round #{round}/#{@rounds}")

        csv_s = median(for _ <- 1..3, do: seconds(fn -> NIFs.load_csv_as_matrix(csv, false, ",") end))
        pandas_s = if pandas, do: pandas_seconds(pandas, csv), else: nil

        add = per_element(n, fn -> NIFs.add_matrices(a, b) end)
        mul = per_element(n, fn -> NIFs.multiply_matrix_with_scalar(a, 1.0000001) end)
        create = per_element(n, fn -> NIFs.create_matrix(@side, @side, a_rows) end, 5)
        to_lists = per_element(n, fn -> NIFs.matrix_to_lists(a) end, 5)
        plain = native_loops()

        %{csv_mb_s: csv_bytes / 1.0e6 / csv_s, pandas_mb_s: pandas_s && csv_bytes / 1.0e6 / pandas_s,
          add: add, mul: mul, create: create, to_lists: to_lists,
          plain_add: plain["add"], plain_mul: plain["mul"],
          plain_add_fresh: plain["add_fresh"], plain_mul_fresh: plain["mul_fresh"]}
      end

    m = fn key -> rounds |> Enum.map(& &1[key]) |> median() end

    lines = [
      "matrix benchmark (medians of #{@rounds} alternating rounds)",
      "load_csv_as_matrix  #{@csv_rows} x #{@csv_cols}, #{Float.round(csv_bytes / 1.0e6, 1)} MB: #{f(m.(:csv_mb_s))} MB/s",
      if(pandas,
        do: "pandas read_csv (C parser, same file): #{f(m.(:pandas_mb_s))} MB/s; ratio NIF/pandas #{f(m.(:csv_mb_s) / m.(:pandas_mb_s))}x",
        else: "pandas: not available (no bench/out/venv/bin/python with pandas), no comparison"),
      "add_matrices 1000x1000: #{f(m.(:add))} ns/element; plain loop #{f(m.(:plain_add))} (into a fresh malloc block #{f(m.(:plain_add_fresh))}); ratio #{f(m.(:add) / m.(:plain_add))}x (#{f(m.(:add) / m.(:plain_add_fresh))}x vs fresh)",
      "multiply_matrix_with_scalar 1000x1000: #{f(m.(:mul))} ns/element; plain loop #{f(m.(:plain_mul))} (fresh #{f(m.(:plain_mul_fresh))}); ratio #{f(m.(:mul) / m.(:plain_mul))}x (#{f(m.(:mul) / m.(:plain_mul_fresh))}x vs fresh)",
      "create_matrix 1000x1000: #{f(m.(:create))} ns/element",
      "matrix_to_lists 1000x1000: #{f(m.(:to_lists))} ns/element"
    ]

    text = Enum.join(lines, "\n") <> "\n"
    IO.write(text)
    File.write!(Path.join(@out, "matrix_bench.txt"), text)
  end

  defp f(x), do: :erlang.float_to_binary(x * 1.0, decimals: 3)

  defp rows(fun), do: for(r <- 0..(@side - 1), do: for(c <- 0..(@side - 1), do: fun.(r, c)))

  defp write_doubles(path, rows) do
    File.write!(path, for(row <- rows, x <- row, into: <<>>, do: <<x::float-little-64>>))
  end

  defp csv_file do
    path = Path.join(@out, "matrix_#{@csv_rows}x#{@csv_cols}.csv")

    unless File.exists?(path) do
      IO.puts("generating #{path}")
      {_, 0} = System.cmd(@native, ["gen-csv", path <> ".part", "#{@csv_rows}", "#{@csv_cols}"])
      File.rename!(path <> ".part", path)
    end

    path
  end

  defp pandas_python do
    python = Path.join(System.get_env("BENCH_VENV", "bench/out/venv"), "bin/python")

    with true <- File.exists?(python),
         {_, 0} <- System.cmd(python, ["-c", "import pandas"], stderr_to_stdout: true) do
      python
    else
      _ -> nil
    end
  end

  # Median of three reads inside one Python process, parse only (the
  # interpreter's start and the import are not timed).
  defp pandas_seconds(python, csv) do
    script = """
    import sys, time, statistics, pandas as pd
    ts = []
    for _ in range(3):
        t = time.perf_counter()
        df = pd.read_csv(sys.argv[1], header=None, engine="c")
        ts.append(time.perf_counter() - t)
    assert df.shape == (#{@csv_rows}, #{@csv_cols})
    print(statistics.median(ts))
    """

    {out, 0} = System.cmd(python, ["-c", script, csv])
    out |> String.trim() |> String.to_float()
  end

  defp native_loops do
    {out, 0} = System.cmd(@native, ["loops", Path.join(@out, "matrix_a.f64"), Path.join(@out, "matrix_b.f64"), "#{@calls}"])

    for line <- String.split(out, "\n", trim: true), into: %{} do
      [name, value] = String.split(line)
      value = if name == "sink", do: "0.0", else: value
      {name, String.to_float(value)}
    end
  end

  defp seconds(fun) do
    :erlang.garbage_collect()
    {us, _} = :timer.tc(fun)
    us / 1.0e6
  end

  # Median ns per element of `calls` calls, each timed on its own; the
  # garbage of the previous call is collected outside the timing.
  defp per_element(n, fun, calls \\ @calls) do
    times =
      for _ <- 1..calls do
        :erlang.garbage_collect()
        {us, _} = :timer.tc(fun)
        us * 1000 / n
      end

    median(times)
  end

  defp median(xs) do
    sorted = Enum.sort(xs)
    Enum.at(sorted, div(length(sorted), 2))
  end
end

MatrixBench.run()
