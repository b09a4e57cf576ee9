defmodule Kelvastrom.Fuzz.Fixtures do
  @moduledoc """
  Valid input files (JPEG, CSV, graph definitions) and a pool of live handles
  of every kind, made through every constructor of the library, for the
  fuzz, concurrency and soak tests.

  Files are written under the folder given; JPEGs are encoded with `cjpeg`
  from libjpeg-turbo's tools (installed by scripts/setup.sh).
  """
  alias Kelvastrom.{NIFs, TestGraphs}

  @doc "A colour (P6) or greyscale (P5) netpbm image of known pixels."
  def pnm(width, height, components) do
    magic = if components == 3, do: "P6", else: "P5"

    pixels =
      for y <- 0..(height - 1), x <- 0..(width - 1), c <- 0..(components - 1), into: <<>> do
        <<rem(x * 37 + y * 11 + c * 101, 256)>>
      end

    "#{magic}\n#{width} #{height}\n255\n" <> pixels
  end

  @doc "Encodes a netpbm image with cjpeg; `opts` are cjpeg's switches."
  def jpeg!(dir, name, pnm, opts \\ []) do
    src = Path.join(dir, name <> ".pnm")
    File.write!(src, pnm)
    out = Path.join(dir, name)
    {msg, status} = System.cmd("cjpeg", opts ++ ["-outfile", out, src], stderr_to_stdout: true)
    if status != 0, do: raise("cjpeg #{inspect(opts)} failed: #{msg}")
    File.rm!(src)
    out
  end

  @doc "Valid JPEG files of each kind the decoder meets: baseline, progressive, greyscale, restart markers."
  def jpegs!(dir) do
    File.mkdir_p!(dir)

    [
      jpeg!(dir, "colour.jpg", pnm(4, 2, 3)),
      jpeg!(dir, "wide.jpeg", pnm(40, 24, 3), ["-quality", "90"]),
      jpeg!(dir, "progressive.jpg", pnm(17, 9, 3), ["-progressive"]),
      jpeg!(dir, "grey.jpg", pnm(9, 5, 1)),
      jpeg!(dir, "restart.jpg", pnm(32, 16, 3), ["-restart", "1B", "-optimize"])
    ]
  end

  @csv [
    {"plain.csv", "1,2,3\n4,5,6\n"},
    {"header.csv", "a,b,c\n1,2,3\n4.5,-6,7e1\n"},
    {"crlf.csv", "1;2\r\n3;4\r\n"},
    {"specials.csv", "nan,inf,-inf\n0x10,abc, 7\n"},
    {"empty.csv", ""},
    {"ragged.csv", "1,2\n3,4,5,6\n7,8\n"},
    {"blank_last.csv", "1,2\n\n"},
    {"no_newline.csv", "1,2\n3,4"}
  ]

  @doc "Valid CSV files with the delimiter each is meant for."
  def csvs!(dir) do
    File.mkdir_p!(dir)

    for {name, text} <- @csv do
      path = Path.join(dir, name)
      File.write!(path, text)
      path
    end
  end

  @doc "The graph definitions of the test tool, copied under `dir`."
  def graphs!(dir, names) do
    File.mkdir_p!(dir)

    for name <- names do
      path = Path.join(dir, "#{name}.pb")
      File.cp!(TestGraphs.path(name), path)
      path
    end
  end

  @graphs [:empty, :identity, :softmax, :log, :fuzz_check_numerics, :fuzz_to_int64, :fuzz_uint8_sum]
  def graph_names, do: @graphs

  @doc """
  Paths of every sort the loaders can meet, all inside `dir`: valid files,
  missing ones, folders with a loader's extension, empty and garbage files,
  wrong extensions, NUL bytes inside the path.
  """
  def paths!(dir) do
    jpgs = jpegs!(Path.join(dir, "jpg"))
    csvs = csvs!(Path.join(dir, "csv"))
    pbs = graphs!(Path.join(dir, "pb"), @graphs)
    odd = Path.join(dir, "odd")
    File.mkdir_p!(odd)

    odd_files =
      for {name, content} <- [
            {"empty.pb", ""},
            {"empty.jpg", ""},
            {"garbage.pb", :rand.bytes(300)},
            {"garbage.jpg", :rand.bytes(300)},
            {"garbage.csv", :rand.bytes(300)},
            {"soi_only.jpeg", <<0xFF, 0xD8>>},
            {"text.jpg", "1,2,3\n"}
          ] do
        path = Path.join(odd, name)
        File.write!(path, content)
        path
      end

    folders =
      for name <- ["folder.pb", "folder.jpg", "folder.csv"] do
        path = Path.join(odd, name)
        File.mkdir_p!(path)
        path
      end

    missing = for ext <- ["pb", "jpg", "jpeg", "csv"], do: Path.join(odd, "absent.#{ext}")
    valid = jpgs ++ csvs ++ pbs

    tricky =
      Enum.flat_map(Enum.take(valid, 6), fn p ->
        [p <> <<0>> <> "ignored", p <> ".bak", String.upcase(Path.extname(p)) |> then(&(Path.rootname(p) <> &1))]
      end)

    %{jpg: jpgs, csv: csvs, pb: pbs, other: odd_files ++ folders ++ missing ++ tricky}
  end

  @doc """
  Live handles made through every constructor, keyed by how they were made;
  a constructor that refuses (not built, or a fault) leaves its key out.
  """
  def handles!(paths) do
    try_make = fn f ->
      try do
        f.()
      rescue
        ArgumentError -> nil
      end
    end

    ok = fn
      {:ok, h} -> h
      _ -> nil
    end

    m = fn rows -> NIFs.create_matrix(length(rows), length(hd(rows)), rows) end
    [plain_csv, header_csv, _crlf, specials_csv, empty_csv | _] = paths.csv
    [colour_jpg | _] = paths.jpg

    base = [
      matrix_1x1: fn -> m.([[1.5]]) end,
      matrix_2x3: fn -> m.([[1, 2, 3], [4, 5, 6]]) end,
      dims_2x3: fn -> m.([[2, 3]]) end,
      dims_1x6: fn -> m.([[1, 6]]) end,
      dims_fractional: fn -> m.([[2.9, 3.9]]) end,
      dims_zero: fn -> m.([[0, 4]]) end,
      dims_negative: fn -> m.([[-1, 3]]) end,
      dims_huge: fn -> m.([[1.0e10, 1.0e10]]) end,
      dims_column: fn -> m.([[2], [3]]) end,
      matrix_appended: fn -> NIFs.append_to_matrix(m.([[1, 2]]), [[3, 4]]) end,
      matrix_add_scalar: fn -> NIFs.add_scalar_to_matrix(m.([[1, 2]]), 0.5) end,
      matrix_sub_scalar: fn -> NIFs.subtract_scalar_from_matrix(m.([[1, 2]]), 0.5) end,
      matrix_mul_scalar: fn -> NIFs.multiply_matrix_with_scalar(m.([[1.0e308, 2]]), 10.0) end,
      matrix_div_scalar: fn -> NIFs.divide_matrix_by_scalar(m.([[1, 2]]), 3.0) end,
      matrix_add: fn -> NIFs.add_matrices(m.([[1, 2]]), m.([[3, 4]])) end,
      matrix_sub: fn -> NIFs.subtract_matrices(m.([[1, 2]]), m.([[3, 4]])) end,
      csv_plain: fn -> NIFs.load_csv_as_matrix(plain_csv, false, ",") end,
      csv_header_only_rows: fn -> NIFs.load_csv_as_matrix(header_csv, true, ",") end,
      csv_specials: fn -> NIFs.load_csv_as_matrix(specials_csv, false, ",") end,
      csv_empty: fn -> NIFs.load_csv_as_matrix(empty_csv, false, ",") end,
      csv_one_row_no_column: fn -> NIFs.load_csv_as_matrix(plain_csv, true, "\n,123456") end,
      graph_empty: fn -> ok.(NIFs.read_graph(TestGraphs.path(:empty))) end,
      graph_identity: fn -> ok.(NIFs.read_graph(TestGraphs.path(:identity))) end,
      graph_softmax: fn -> ok.(NIFs.read_graph(TestGraphs.path(:softmax))) end,
      graph_log: fn -> ok.(NIFs.read_graph(TestGraphs.path(:log))) end,
      graph_check_numerics: fn -> ok.(NIFs.read_graph(TestGraphs.path(:fuzz_check_numerics))) end,
      graph_to_int64: fn -> ok.(NIFs.read_graph(TestGraphs.path(:fuzz_to_int64))) end,
      graph_uint8_sum: fn -> ok.(NIFs.read_graph(TestGraphs.path(:fuzz_uint8_sum))) end,
      tensor_f64_scalar: fn -> ok.(NIFs.float64_tensor(2.5)) end,
      tensor_f32_scalar: fn -> ok.(NIFs.float32_tensor(0.1)) end,
      tensor_i32_scalar: fn -> ok.(NIFs.int32_tensor(7)) end,
      tensor_string_short: fn -> ok.(NIFs.string_tensor("short")) end,
      tensor_string_long: fn -> ok.(NIFs.string_tensor(String.duplicate("long string ", 20))) end,
      tensor_image: fn -> ok.(NIFs.load_image_as_tensor(colour_jpg)) end
    ]

    made = Enum.reduce(base, %{}, fn {key, f}, acc -> put_made(acc, key, try_make.(f)) end)

    with_matrices = [
      tensor_f64_2x3: fn -> ok.(NIFs.float64_tensor(made[:matrix_2x3], made[:dims_2x3])) end,
      tensor_f32_2x3: fn -> ok.(NIFs.float32_tensor(made[:matrix_2x3], made[:dims_2x3])) end,
      tensor_i32_2x3: fn -> ok.(NIFs.int32_tensor(made[:matrix_2x3], made[:dims_2x3])) end,
      tensor_f32_1x6: fn -> ok.(NIFs.float32_tensor(made[:matrix_2x3], made[:dims_1x6])) end,
      tensor_f32_0x4: fn -> ok.(NIFs.float32_tensor(made[:matrix_1x1], made[:dims_zero])) end,
      tensor_f32_vector: fn -> ok.(NIFs.float32_tensor(made[:matrix_2x3], m.([[6]]))) end,
      tensor_f64_alloc: fn -> ok.(NIFs.float64_tensor_alloc(made[:dims_2x3])) end,
      tensor_f32_alloc: fn -> ok.(NIFs.float32_tensor_alloc(made[:dims_1x6])) end,
      tensor_i32_alloc: fn -> ok.(NIFs.int32_tensor_alloc(made[:dims_2x3])) end
    ]

    made = Enum.reduce(with_matrices, made, fn {key, f}, acc -> put_made(acc, key, try_make.(f)) end)

    from_tensors = [
      matrix_from_tensor: fn -> NIFs.tensor_to_matrix(made[:tensor_f32_2x3]) end,
      matrix_from_empty_tensor: fn -> NIFs.tensor_to_matrix(made[:tensor_f32_0x4]) end,
      tensor_run_output: fn ->
        # softmax takes [N, 2] inputs: the six values as 3 x 2.
        {:ok, input} = NIFs.float32_tensor(made[:matrix_2x3], m.([[3, 2]]))
        {:ok, out} = NIFs.float32_tensor_alloc(made[:dims_2x3])
        [_ | _] = NIFs.run_session(made[:graph_softmax], input, out, "input", "output")
        out
      end
    ]

    Enum.reduce(from_tensors, made, fn {key, f}, acc -> put_made(acc, key, try_make.(f)) end)
  end

  defp put_made(acc, _key, nil), do: acc
  defp put_made(acc, key, h) when is_reference(h), do: Map.put(acc, key, h)
  defp put_made(acc, _key, _other), do: acc

  @doc "Every kind of handle the pool is meant to hold; `handles!/1` leaves out what could not be made."
  def kinds do
    ~w(matrix_1x1 matrix_2x3 matrix_appended matrix_add_scalar matrix_sub_scalar matrix_mul_scalar
       matrix_div_scalar matrix_add matrix_sub csv_plain csv_header_only_rows csv_specials csv_empty
       csv_one_row_no_column matrix_from_tensor matrix_from_empty_tensor
       graph_empty graph_identity graph_softmax graph_log graph_check_numerics graph_to_int64 graph_uint8_sum
       tensor_f64_scalar tensor_f32_scalar tensor_i32_scalar tensor_string_short tensor_string_long
       tensor_image tensor_f64_2x3 tensor_f32_2x3 tensor_i32_2x3 tensor_f32_1x6 tensor_f32_0x4 tensor_f32_vector
       tensor_f64_alloc tensor_f32_alloc tensor_i32_alloc tensor_run_output)a
  end

  @doc "Splits the pool into matrices, tensors and graphs by the key's prefix."
  def by_type(handles) do
    Enum.group_by(handles, fn {k, _} ->
      case Atom.to_string(k) do
        "tensor" <> _ -> :tensor
        "graph" <> _ -> :graph
        _ -> :matrix
      end
    end, fn {_, h} -> h end)
    |> then(&Map.merge(%{matrix: [], tensor: [], graph: []}, &1))
  end
end
