# How long the VM's normal schedulers stall, measured as a neighbour sees
# it: processes waiting on 1 ms timers record how late each one fires.
#
#   1. Loading Kelvastrom.NIFs in a running VM (TensorFlow's libraries load
#      then), in fresh VMs, the default settings, twice as many neighbours
#      as schedulers; against rounds that only sleep.
#   2. Native calls given 20-million-cell lists (refused, after the hop
#      where there is one), in a VM with one normal scheduler (`+S 1:1`, so
#      that the neighbour shares the caller's scheduler).
#
#   MIX_ENV=test mix run --no-start bench/stall_bench.exs [rounds]
#
# Not a test: timing only.

rounds = String.to_integer(List.first(System.argv()) || "6")

neighbours = """
say = fn x -> IO.puts(inspect(x)) end
watch = fn n, work ->
  parent = self()
  pids = for _ <- 1..n do
    spawn(fn ->
      loop = fn loop, worst ->
        t0 = System.monotonic_time(:microsecond)
        receive do
          :stop -> send(parent, {:worst, worst})
        after 1 -> loop.(loop, max(worst, System.monotonic_time(:microsecond) - t0 - 1000))
        end
      end
      loop.(loop, 0)
    end)
  end
  Process.sleep(300)
  work.()
  Process.sleep(300)
  Enum.each(pids, &send(&1, :stop))
  Enum.max(for _ <- pids, do: (receive do {:worst, w} -> w end)) / 1000
end
"""

child = fn code, env ->
  path = Path.join(System.tmp_dir!(), "kelvastrom_stall_#{System.unique_integer([:positive])}.exs")
  File.write!(path, neighbours <> code)
  {out, 0} = System.cmd("mix", ["run", "--no-start", path], env: env, stderr_to_stdout: true)
  File.rm!(path)
  out |> String.split("\n", trim: true) |> List.last() |> Code.eval_string() |> elem(0)
end

median = fn xs -> Enum.at(Enum.sort(xs), div(length(xs), 2)) end
row = fn label, xs -> IO.puts("#{String.pad_trailing(label, 34)} median #{median.(xs)} ms, range #{Enum.min(xs)}-#{Enum.max(xs)} ms") end

n = "System.schedulers_online() * 2"
sleep = for _ <- 1..rounds, do: child.("say.(watch.(#{n}, fn -> Process.sleep(300) end))", [])
load = for _ <- 1..rounds, do: child.("say.(watch.(#{n}, fn -> Code.ensure_loaded(Kelvastrom.NIFs) end))", [])
IO.puts("Worst lateness of a 1 ms timer, #{rounds} fresh VMs each:")
row.("nothing (a 300 ms sleep)", sleep)
row.("loading Kelvastrom.NIFs", load)

lists = child.("""
alias Kelvastrom.Runtime
Code.ensure_loaded(Runtime)
cells = List.duplicate(<<>>, 20_000_000)
values = List.duplicate(1.0, 20_000_000)
# Collected once now, so that no collection walks them meanwhile.
:erlang.garbage_collect()
calls = [
  tensor_from_list: fn -> Runtime.tensor_from_list(values, :float32, {1}) end,
  tensor_from_binary: fn -> Runtime.tensor_from_binary(cells, :float32, {1}) end,
  tensor_from_strings: fn -> Runtime.tensor_from_strings(cells, {1}) end
]
say.(for {name, f} <- calls, do: {name, watch.(1, fn -> for _ <- 1..5, do: (try do f.() rescue _ -> :refused end) end)})
""", [{"ELIXIR_ERL_OPTIONS", "+S 1:1"}])

IO.puts("Worst lateness of a 1 ms timer beside 5 calls given 20M-cell lists (+S 1:1):")
for {name, ms} <- lists, do: IO.puts("  #{name}: #{ms} ms")
