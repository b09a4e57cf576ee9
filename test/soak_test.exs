defmodule Kelvastrom.SoakTest do
  @moduledoc """
  Creates and drops every kind of handle, and makes every kind of failing
  call, round after round, and checks that the resident memory of the VM
  stays flat once warmed up. Nothing collects by hand: the handles' sizes
  alone must make the VM collect in time.

  Excluded by default; run it with

      MIX_ENV=test mix test --only soak test/soak_test.exs

  Each round makes about 2 MB of native objects (matrices of 100 x 100,
  tensors of 10,000 values, 64 x 64 images, graphs, session runs), so a
  leak of any one of them in every round would grow the VM by far more
  than the bound over the measured rounds.
  """
  use ExUnit.Case, async: false

  import Kelvastrom.TestHelpers

  alias Kelvastrom.{NIFs, TestGraphs}
  alias Kelvastrom.Fuzz.Fixtures

  @moduletag :soak
  @moduletag :tmp_dir
  @moduletag timeout: 900_000

  @warmup_rounds 300
  @rounds 3_000
  @bound_mb 40

  defp badarg(f) do
    f.()
    flunk("expected bad argument")
  rescue
    ArgumentError -> :ok
  end

  setup %{tmp_dir: dir} do
    rows = for i <- 1..100, do: for(j <- 1..100, do: i * 0.5 + j)
    csv = Path.join(dir, "numbers.csv")
    File.write!(csv, Enum.map_join(1..100, "", fn i -> Enum.map_join(1..50, ",", &"#{i}.#{&1}") <> "\n" end))
    ragged = Path.join(dir, "ragged.csv")
    File.write!(ragged, "1,2\n3,4,5,6,7\n8,9\n")
    jpeg = Fixtures.jpeg!(dir, "photo.jpg", Fixtures.pnm(64, 64, 3))
    cut_jpeg = Path.join(dir, "cut.jpg")
    File.write!(cut_jpeg, binary_part(File.read!(jpeg), 0, 200))
    not_jpeg = Path.join(dir, "not.jpg")
    File.write!(not_jpeg, String.duplicate("not a jpeg ", 100))
    bad_pb = Path.join(dir, "bad.pb")
    File.write!(bad_pb, <<0xFF, 0xFF, 0xFF, 0x0F, 1, 2, 3>>)
    m = NIFs.create_matrix(100, 100, rows)
    values = NIFs.create_matrix(1, 200, [Enum.to_list(1..200)])
    {:ok, input} = NIFs.float32_tensor(values, NIFs.create_matrix(1, 2, [[100, 2]]))
    {:ok, negative} = NIFs.float32_tensor(NIFs.multiply_matrix_with_scalar(values, -1.0), NIFs.create_matrix(1, 2, [[100, 2]]))

    %{
      rows: rows,
      bad_rows: List.replace_at(rows, 99, [:x | tl(List.last(rows))]),
      m: m,
      dims: NIFs.create_matrix(1, 2, [[100, 100]]),
      dims_input: NIFs.create_matrix(1, 2, [[100, 2]]),
      input: input,
      negative_input: negative,
      csv: csv,
      ragged: ragged,
      jpeg: jpeg,
      cut_jpeg: cut_jpeg,
      not_jpeg: not_jpeg,
      bad_pb: bad_pb,
      softmax: TestGraphs.path(:softmax),
      log: TestGraphs.load!(:log),
      long_string: String.duplicate("x", 1000)
    }
  end

  # One of everything: each handle made here is dropped when the round ends.
  defp soak_round(s) do
    # matrices, by every constructor
    m = NIFs.create_matrix(100, 100, s.rows)
    _ = NIFs.append_to_matrix(m, [hd(s.rows)])
    _ = NIFs.add_scalar_to_matrix(m, 1.0)
    _ = NIFs.subtract_scalar_from_matrix(m, 1.0)
    _ = NIFs.multiply_matrix_with_scalar(m, 2.0)
    _ = NIFs.divide_matrix_by_scalar(m, 2.0)
    _ = NIFs.add_matrices(m, s.m)
    _ = NIFs.subtract_matrices(m, s.m)
    _ = NIFs.load_csv_as_matrix(s.csv, false, ",")
    _ = NIFs.matrix_to_lists(m)

    # tensors, by every constructor
    {:ok, _} = NIFs.float64_tensor(1.5)
    {:ok, _} = NIFs.float32_tensor(1.5)
    {:ok, _} = NIFs.int32_tensor(3)
    {:ok, t64} = NIFs.float64_tensor(m, s.dims)
    {:ok, _} = NIFs.float32_tensor(m, s.dims)
    {:ok, _} = NIFs.int32_tensor(m, s.dims)
    {:ok, _} = NIFs.float64_tensor_alloc(s.dims)
    {:ok, _} = NIFs.float32_tensor_alloc(s.dims)
    {:ok, _} = NIFs.int32_tensor_alloc(s.dims)
    {:ok, _} = NIFs.string_tensor("short")
    {:ok, _} = NIFs.string_tensor(s.long_string)
    {:ok, image} = NIFs.load_image_as_tensor(s.jpeg)
    _ = NIFs.tensor_to_matrix(t64)

    # graphs and runs; the second run into the same output replaces its tensor
    {:ok, g} = NIFs.read_graph(s.softmax)
    {:ok, out} = NIFs.float32_tensor_alloc(s.dims_input)
    [_ | _] = NIFs.run_session(g, s.input, out, "input", "output")
    [_ | _] = NIFs.run_session(g, s.input, out, "input", "output")
    _ = NIFs.tensor_to_matrix(out)

    # failing calls of each kind, after they have allocated what they could
    badarg(fn -> NIFs.create_matrix(100, 100, s.bad_rows) end)
    badarg(fn -> NIFs.append_to_matrix(m, [[1, 2]]) end)
    badarg(fn -> NIFs.load_csv_as_matrix(s.ragged, false, ",") end)
    badarg(fn -> NIFs.load_image_as_tensor(s.cut_jpeg) end)
    badarg(fn -> NIFs.load_image_as_tensor(s.not_jpeg) end)
    {:error, _} = NIFs.read_graph(s.bad_pb)
    {:error, _} = NIFs.run_session(g, image, out, "input", "output")
    badarg(fn -> NIFs.run_session(g, s.input, out, "input", "no such op") end)
    # the log of a negative input is NaN: the run succeeds, its reply cannot be made
    badarg(fn -> NIFs.run_session(s.log, s.negative_input, out, "input", "output") end)
    badarg(fn -> NIFs.float32_tensor(NIFs.create_matrix(1, 1, [[1]]), s.dims) end)
    badarg(fn -> NIFs.tensor_to_matrix(image) end)
    badarg(fn -> NIFs.string_tensor(~c"not a binary") end)
    badarg(fn -> NIFs.matrix_to_lists(NIFs.multiply_matrix_with_scalar(m, 1.0e308)) end)
    :ok
  end

  test "resident memory stays flat while handles of every kind come and go", s do
    churn = fn rounds -> Enum.each(1..rounds, fn _ -> soak_round(s) end) end
    assert_memory_flat(churn, @warmup_rounds, @rounds, @bound_mb)
  end
end
