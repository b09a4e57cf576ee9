defmodule Kelvastrom.Fuzz.Terms do
  @moduledoc """
  Random terms of every kind for the fuzz tests, drawn from the calling
  process's `:rand` state, so that a seed given to `seed/2` repeats a run.

  Integers that can end up as counts stay small most of the time, with the
  boundaries of the 32- and 64-bit ranges and bignums mixed in, so that the
  library sees every edge without being asked for gigabytes in a loop.
  """
  import Bitwise

  @int_edges [
    0,
    1,
    (1 <<< 31) - 1,
    1 <<< 31,
    (1 <<< 32) - 1,
    1 <<< 32,
    1 <<< 53,
    (1 <<< 53) + 1,
    (1 <<< 63) - 1,
    1 <<< 63,
    (1 <<< 64) - 1,
    1 <<< 64
  ]

  @float_edges [
    0.0,
    -0.0,
    1.0,
    -1.0,
    0.5,
    2.9,
    -2.7,
    1.0e308,
    -1.0e308,
    5.0e-324,
    2.2250738585072014e-308,
    2_147_483_647.0,
    2_147_483_648.0,
    -2_147_483_649.0,
    4_294_967_296.0,
    1.0e10,
    3.4028234663852886e38,
    3.5e38,
    9.007199254740993e15
  ]

  @atoms [
    true,
    false,
    nil,
    :ok,
    :error,
    :"",
    :tf_float,
    :matrix,
    :True,
    :TRUE,
    :"true ",
    :"ünïcödé",
    :"\0",
    :"a.pb",
    :"a.jpg"
  ]

  @texts [
    "",
    "input",
    "output",
    "W",
    "logits",
    "1,2,3\n",
    ",",
    ", ",
    ";",
    "\n",
    "\r\n",
    "é",
    "x.pb",
    "x.jpg",
    "x.jpeg",
    ".pb",
    "..",
    "."
  ]

  @doc "Seeds the process's generator from a run seed and a salt (the function under test)."
  def seed(seed, salt), do: :rand.seed(:exsss, {seed, :erlang.phash2(salt), 0x5EED})

  def pick(list) when is_list(list) and list != [], do: Enum.at(list, :rand.uniform(length(list)) - 1)
  def chance(p), do: :rand.uniform() < p
  def between(lo, hi), do: lo + :rand.uniform(hi - lo + 1) - 1

  @doc "An integer of any size; mostly small, often at a range boundary."
  def int do
    case :rand.uniform(10) do
      n when n <= 5 -> between(-3, 9)
      6 -> between(-1000, 1000)
      7 -> pick(@int_edges)
      8 -> -pick(@int_edges) - between(0, 1)
      9 -> pick([1, -1]) * ((1 <<< between(64, 300)) + between(0, 1000))
      10 -> pick([1, -1]) * :rand.uniform(1 <<< 62)
    end
  end

  @doc "A count as a caller would pass it: mostly 0..5, sometimes any integer."
  def count, do: if(chance(0.85), do: between(0, 5), else: int())

  def float do
    case :rand.uniform(4) do
      1 -> pick(@float_edges)
      2 -> :rand.uniform() * 200 - 100
      3 -> :rand.normal() * :math.pow(10, between(-300, 300))
      4 -> between(-5, 5) * 1.0
    end
  end

  def number, do: if(chance(0.5), do: int(), else: float())
  def atom, do: pick(@atoms)

  @doc "Bytes, with and without NUL, heap-sized and reference-counted, as sub-binaries."
  def binary do
    case :rand.uniform(6) do
      1 -> pick(@texts)
      2 -> :rand.bytes(between(0, 40))
      3 -> :rand.bytes(between(0, 30)) <> <<0>> <> :rand.bytes(between(0, 10))
      4 -> :rand.bytes(between(65, 300))
      5 -> sub_binary()
      6 -> for _ <- 1..between(1, 20), into: "", do: <<between(32, 126)>>
    end
  end

  def sub_binary do
    whole = :rand.bytes(between(80, 200))
    off = between(0, 40)
    binary_part(whole, off, between(0, byte_size(whole) - off))
  end

  @doc "A bitstring whose length is not a whole number of bytes."
  def bitstring, do: <<:rand.uniform(255)::size(between(1, 7)), :rand.bytes(between(0, 4))::binary>>

  def charlist do
    if chance(0.5),
      do: String.to_charlist(pick(@texts)),
      else: for(_ <- 1..between(0, 12), do: between(0, 0x10FFFF) |> min(0xD7FF))
  end

  @doc "Rows of numbers near the shape rows x cols, sometimes wrong in one place."
  def rows(nrows, ncols) do
    rows = for _ <- 1..nrows//1, do: for(_ <- 1..ncols//1, do: number())

    if chance(0.2), do: damage(rows), else: rows
  end

  defp damage([]), do: pick([[[]], [1], :rows, [[1] | 2]])

  defp damage(rows) do
    i = between(0, length(rows) - 1)

    case :rand.uniform(6) do
      1 -> List.update_at(rows, i, &[number() | &1])
      2 -> List.update_at(rows, i, &Enum.drop(&1, 1))
      3 -> List.update_at(rows, i, fn row -> if row == [], do: [atom()], else: List.replace_at(row, 0, any(1)) end)
      4 -> rows ++ [hd(rows)]
      5 -> tl(rows)
      6 -> improper(rows)
    end
  end

  defp improper([]), do: [[] | :tail]
  defp improper(list), do: Enum.reduce(Enum.reverse(list), any(0), &[&1 | &2])

  @doc """
  Any term at most `depth` levels deep; `pool` is a list of handles of every
  kind that may appear anywhere.
  """
  def any(depth, pool \\ []) do
    kinds = [:int, :int, :float, :float, :atom, :binary, :binary, :bitstring, :charlist, :pid, :ref, :fun, :port] ++
      if(pool == [], do: [], else: [:handle, :handle, :handle]) ++
      if(depth > 0, do: [:list, :list, :improper, :deep, :tuple, :map, :rows], else: [])

    case pick(kinds) do
      :int -> int()
      :float -> float()
      :atom -> atom()
      :binary -> binary()
      :bitstring -> bitstring()
      :charlist -> charlist()
      :pid -> pick([self(), :erlang.list_to_pid(~c"<0.0.0>"), dead_pid()])
      :ref -> make_ref()
      :fun -> pick([&Enum.map/2, fn x -> x end, &:erlang.self/0])
      :port -> pick(Port.list() ++ [make_ref()])
      :handle -> pick(pool)
      :list -> for _ <- 1..between(0, 4)//1, do: any(depth - 1, pool)
      :improper -> improper(for _ <- 1..between(1, 3), do: any(depth - 1, pool))
      :deep -> Enum.reduce(1..between(5, 60), any(0, pool), fn _, acc -> [acc] end)
      :tuple -> List.to_tuple(for _ <- 1..between(0, 4)//1, do: any(depth - 1, pool))
      :map -> big_or_small_map(depth, pool)
      :rows -> rows(between(0, 3), between(0, 3))
    end
  end

  defp big_or_small_map(depth, pool) do
    n = if chance(0.2), do: 40, else: between(0, 3)
    Map.new(1..n//1, fn i -> {if(chance(0.5), do: i, else: any(0)), any(depth - 1, pool)} end)
  end

  defp dead_pid do
    case Process.get({__MODULE__, :dead_pid}) do
      nil ->
        pid = spawn(fn -> :ok end)
        Process.put({__MODULE__, :dead_pid}, pid)
        pid

      pid ->
        pid
    end
  end

  @doc "A short printable description of a term for failure messages."
  def describe(term), do: inspect(term, limit: 12, printable_limit: 60, structs: false)
end
