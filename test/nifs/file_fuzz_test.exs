defmodule Kelvastrom.NIFs.FileFuzzTest do
  @moduledoc """
  Damaged copies of valid JPEG, CSV and graph definition files fed through
  the loaders: cut at every length up to a bound, bits flipped, byte
  windows set to extreme values, splices of two files, random bytes. Each
  load must give bad argument or an error tuple with a status atom, or a
  well-formed handle, and finish within a few seconds.

  A mutant that fails is left in the test's tmp_dir, named in the message.
  Damaged JPEG data makes libjpeg write its one warning line per decode to
  standard error; that output is expected.

  Settings (environment): `FUZZ_MUTANTS` (random mutants per valid file,
  default 150), `FUZZ_CUTS` (cuts are made at every length up to this bound,
  default 1024), `FUZZ_SEED` (by default ExUnit's).
  """
  # Not async: the fuzzing's allocations would disturb the tests that watch
  # the VM's resident memory.
  use ExUnit.Case, async: false

  # Long campaigns (make fuzz) and the sanitizer builds take their time.
  @moduletag timeout: :infinity

  alias Kelvastrom.NIFs
  alias Kelvastrom.Fuzz.{Fixtures, Replies, Terms}
  import Terms, only: [pick: 1, between: 2]

  @moduletag :tmp_dir
  @hang_ms 10_000

  setup_all do
    seed = String.to_integer(System.get_env("FUZZ_SEED") || "#{ExUnit.configuration()[:seed]}")
    mutants = String.to_integer(System.get_env("FUZZ_MUTANTS") || "150")
    cuts = String.to_integer(System.get_env("FUZZ_CUTS") || "1024")
    dir = Path.join(System.tmp_dir!(), "kelvastrom-file-fuzz-#{System.pid()}-#{System.unique_integer([:positive])}")
    on_exit(fn -> File.rm_rf!(dir) end)

    bases = %{
      jpeg: Fixtures.jpegs!(Path.join(dir, "jpg")),
      csv: Fixtures.csvs!(Path.join(dir, "csv")),
      pb: Fixtures.graphs!(Path.join(dir, "pb"), [:softmax, :fuzz_uint8_sum, :fuzz_check_numerics])
    }

    %{seed: seed, mutants: mutants, cuts: cuts, bases: Map.new(bases, fn {k, ps} -> {k, Enum.map(ps, &File.read!/1)} end)}
  end

  # Each loader, the extension its mutants get, and the calls that load them.
  defp loader(:jpeg), do: {".jpg", [&NIFs.load_image_as_tensor/1]}

  defp loader(:csv),
    do:
      {".csv",
       [
         &NIFs.load_csv_as_matrix(&1, false, ","),
         &NIFs.load_csv_as_matrix(&1, true, ", ;\t"),
         &NIFs.load_csv_as_matrix(&1, false, "\n,")
       ]}

  defp loader(:pb), do: {".pb", [&NIFs.read_graph/1]}

  defp well_formed(:jpeg, {:ok, t}), do: Replies.tensor(t, :tf_uint8)
  defp well_formed(:csv, m) when is_reference(m), do: Replies.matrix(m)
  defp well_formed(:pb, {:ok, g}), do: Replies.graph(g)
  defp well_formed(:pb, {:error, atom}) when is_atom(atom), do: if(atom in Replies.status_atoms(), do: :ok, else: {:bad, "reason #{atom}"})
  defp well_formed(_, other), do: {:bad, "reply #{inspect(other, limit: 8)}"}

  for kind <- [:jpeg, :csv, :pb], mutation <- [:cuts, :bit_flips, :extreme_bytes, :splices, :random_bytes] do
    test "#{kind} loader with #{mutation}", ctx do
      feed(unquote(kind), unquote(mutation), ctx)
    end
  end

  test "a CSV line longer than the line buffer, with and without delimiters", %{tmp_dir: dir} do
    path = Path.join(dir, "long.csv")

    for text <- [
          String.duplicate("1,", 300_000) <> "2\n3\n",
          String.duplicate("9", 600_000) <> "\n",
          "1,2\n" <> String.duplicate(",", 1_100_000) <> "\n"
        ] do
      File.write!(path, text)
      for load <- elem(loader(:csv), 1), do: assert(:ok == load(:csv, load, path))
    end
  end

  # Found by hand after the fuzzing: fopen of a FIFO waits for a writer and
  # a device such as /dev/zero never ends, either way holding a scheduler
  # (and the timers on it) for good. Here a writer turns up after 3 s to set
  # a blocked open free, so that the test fails instead of hanging.
  test "FIFOs and devices are refused at once, whatever their name", %{tmp_dir: dir} do
    for {name, load} <- [
          {"fifo.pb", &NIFs.read_graph/1},
          {"fifo.jpg", &NIFs.load_image_as_tensor/1},
          {"fifo.csv", &NIFs.load_csv_as_matrix(&1, false, ",")}
        ] do
      fifo = Path.join(dir, name)
      {_, 0} = System.cmd("mkfifo", [fifo])
      # opened read-write, the FIFO never blocks its opener
      Port.open({:spawn, "sh -c 'sleep 3; exec 3<>#{fifo}'"}, [])
      {micros, reply} = :timer.tc(fn -> Replies.badarg_or(fn -> load.(fifo) end) end)
      assert micros < 1_000_000, "#{name} blocked for #{div(micros, 1000)} ms"
      assert reply in [:badarg, {:reply, {:error, :data_loss}}], "#{name}: #{inspect(reply)}"
    end

    for device <- ["/dev/zero", "/dev/null"] do
      assert_raise ArgumentError, fn -> NIFs.load_csv_as_matrix(device, false, ",") end
    end
  end

  defp feed(kind, mutation, %{seed: seed, bases: bases, tmp_dir: dir} = ctx) do
    Terms.seed(seed, {kind, mutation})
    {ext, loads} = loader(kind)

    bases[kind]
    |> Enum.with_index()
    |> Enum.each(fn {base, b} ->
      for {mutant, i} <- Enum.with_index(mutants(mutation, base, bases[kind], ctx)) do
        path = Path.join(dir, "#{b}-#{i}#{ext}")
        File.write!(path, mutant)

        for load <- loads do
          case load(kind, load, path) do
            :ok -> :ok
            {:bad, why} -> flunk("#{mutation} mutant #{path} (FUZZ_SEED=#{seed}): #{why}")
          end
        end

        File.rm!(path)
      end
    end)
  end

  defp load(kind, load, path) do
    task =
      Task.async(fn ->
        try do
          {:reply, load.(path)}
        rescue
          ArgumentError -> :badarg
          e -> {:raised, Exception.format_banner(:error, e)}
        end
      end)

    case Task.yield(task, @hang_ms) || Task.shutdown(task, :brutal_kill) do
      {:ok, :badarg} -> :ok
      {:ok, {:reply, reply}} -> well_formed(kind, reply)
      {:ok, {:raised, banner}} -> {:bad, "raised #{banner}"}
      nil -> {:bad, "no reply within #{@hang_ms} ms"}
    end
  end

  # ---- mutations --------------------------------------------------------------

  defp mutants(:cuts, base, _, %{cuts: cuts}),
    do: for(n <- 0..min(byte_size(base) - 1, cuts)//1, do: binary_part(base, 0, n))

  defp mutants(mutation, "", _, _) when mutation in [:bit_flips, :extreme_bytes], do: []

  defp mutants(:bit_flips, base, _, %{mutants: n}) do
    for _ <- 1..n do
      Enum.reduce(1..between(1, 8), base, fn _, acc ->
        pos = between(0, byte_size(acc) - 1)
        <<pre::binary-size(pos), byte, post::binary>> = acc
        <<pre::binary, Bitwise.bxor(byte, Bitwise.bsl(1, between(0, 7))), post::binary>>
      end)
    end
  end

  # Windows of bytes set to 0x00, 0xFF, 0x7F or 0x80: sizes, counts and
  # lengths in the headers turn into extremes.
  defp mutants(:extreme_bytes, base, _, %{mutants: n}) do
    for _ <- 1..n do
      Enum.reduce(1..between(1, 3), base, fn _, acc ->
        len = min(between(1, 4), byte_size(acc))
        pos = between(0, byte_size(acc) - len)
        <<pre::binary-size(pos), _::binary-size(len), post::binary>> = acc
        <<pre::binary, :binary.copy(<<pick([0x00, 0xFF, 0x7F, 0x80])>>, len)::binary, post::binary>>
      end)
    end
  end

  # The start of one valid file with the end of another (or of itself),
  # chunks doubled or dropped.
  defp mutants(:splices, base, all, %{mutants: n}) do
    for _ <- 1..n do
      other = pick(all)
      a = between(0, byte_size(base))
      b = between(0, byte_size(other))

      case :rand.uniform(3) do
        1 -> binary_part(base, 0, a) <> binary_part(other, b, byte_size(other) - b)
        2 -> binary_part(base, 0, a) <> binary_part(base, div(a, 2), a - div(a, 2)) <> binary_part(base, a, byte_size(base) - a)
        3 -> binary_part(base, 0, div(a, 2)) <> binary_part(base, a, byte_size(base) - a)
      end
    end
  end

  defp mutants(:random_bytes, base, _, %{mutants: n}) do
    head = binary_part(base, 0, min(byte_size(base), 4))

    for _ <- 1..n do
      case :rand.uniform(3) do
        1 -> :rand.bytes(between(0, 2000))
        2 -> head <> :rand.bytes(between(0, 2000))
        3 -> for _ <- 1..between(1, 400), into: "", do: pick(["1", "2.5", ",", ";", " ", "\n", "\r", "\0", "e", "-", "nan", "\t"])
      end
    end
  end
end
