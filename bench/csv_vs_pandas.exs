# load_csv_as_matrix against pandas.read_csv (C engine) on one numeric CSV,
# alternating the two, medians of several runs.
#   MIX_ENV=test mix run bench/csv_vs_pandas.exs [csv] [python] [reps]
alias Kelvastrom.NIFs

[csv, py, reps] =
  case System.argv() do
    [c, p, r] -> [c, p, String.to_integer(r)]
    [c, p] -> [c, p, 7]
    [c] -> [c, "bench/out/venv/bin/python", 7]
    [] -> ["bench/out/csv_100mb.csv", "bench/out/venv/bin/python", 7]
  end

pandas = """
import sys, time, numpy, pandas
t = time.perf_counter()
a = pandas.read_csv(sys.argv[1], header=None, dtype=numpy.float64, engine="c").to_numpy()
print(time.perf_counter() - t)
"""

median = fn xs -> Enum.at(Enum.sort(xs), div(length(xs), 2)) end

{ours, theirs} =
  Enum.reduce(1..reps, {[], []}, fn _, {o, t} ->
    {us, m} = :timer.tc(fn -> NIFs.load_csv_as_matrix(csv, false, ",") end)
    _ = NIFs.size_of_matrix(m)
    {out, 0} = System.cmd(py, ["-c", pandas, csv])
    {[us / 1000 | o], [String.to_float(String.trim(out)) * 1000 | t]}
  end)

IO.puts("ours   ms: #{inspect(Enum.map(Enum.reverse(ours), &Float.round(&1, 1)))}")
IO.puts("pandas ms: #{inspect(Enum.map(Enum.reverse(theirs), &Float.round(&1, 1)))}")
mo = median.(ours)
mp = median.(theirs)
IO.puts("median ours #{Float.round(mo, 1)} ms, pandas #{Float.round(mp, 1)} ms, ratio ours/pandas #{Float.round(mo / mp, 2)}")
