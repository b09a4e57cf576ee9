defmodule Kelvastrom.SchedulingProbe do
  @moduledoc """
  Which native calls leave the normal scheduler, for test/scheduling_test.exs.
  Runs in a VM of its own with one normal scheduler (`start!/0`): changing
  the number of schedulers online in a running VM can leave a dirty job
  queued with no dirty scheduler woken for it (seen on OTP 25).
  """

  import Kelvastrom.TestHelpers

  alias Kelvastrom.NIFs

  @doc "A peer VM with one normal scheduler and this VM's code path."
  def start! do
    paths = Enum.flat_map(:code.get_path(), &[~c"-pa", &1])

    {:ok, peer, _node} =
      :peer.start_link(%{connection: :standard_io, args: [~c"+S", ~c"1:1" | paths]})

    peer
  end

  @doc """
  For each case of `group`: {function, :small | :large, whether the call was
  seen in flight, whether its reply was valid}. `paths` has the temporary
  folder (`dir`) and the test graphs' paths (`graphs`).
  """
  def probe(group, paths) do
    # Loaded beforehand: a first call that loads the module waits for the
    # code server, and the prober would see it in flight.
    Code.ensure_loaded!(NIFs)

    for {name, small, large} <- cases(group, paths),
        {size, {call, valid?}} <- [small: small, large: large] do
      {in_flight, reply} = in_flight?(call)
      {name, size, in_flight, valid?.(reply)}
    end
  end

  # Whether `call` left the normal scheduler while it was in flight. Only one
  # normal scheduler is online, so this process can look at its mailbox
  # during the call only if the caller gave that scheduler up; and the caller
  # is not preempted between announcing the call and making it, since it
  # starts on a fresh time slice.
  defp in_flight?(nil), do: {false, nil}

  defp in_flight?(call) do
    parent = self()

    spawn_link(fn ->
      :erlang.yield()
      send(parent, :calling)
      send(parent, {:returned, call.()})
    end)

    receive do: (:calling -> :ok)

    receive do
      {:returned, reply} -> {false, reply}
    after
      0 -> receive(do: ({:returned, reply} -> {true, reply}))
    end
  end

  defp values(rows, cols),
    do: NIFs.create_matrix(rows, cols, for(_ <- 1..rows, do: List.duplicate(0.5, cols)))

  defp float_tensor(rows, cols) do
    {:ok, t} = NIFs.float32_tensor(values(rows, cols), dims([rows, cols]))
    t
  end

  defp write_csv!(dir, name, lines) do
    path = Path.join(dir, name)
    File.write!(path, lines)
    path
  end

  # Noise (a large file), or one flat colour (a small file however many pixels).
  defp write_jpeg!(dir, name, width, height, content \\ :noise) do
    :rand.seed(:exsss, {width, height, 3})

    rgb =
      case content do
        :noise -> for _ <- 1..(width * height * 3), into: <<>>, do: <<:rand.uniform(256) - 1>>
        :flat -> :binary.copy(<<120, 130, 140>>, width * height)
      end

    ppm = Path.join(dir, name <> ".ppm")
    File.write!(ppm, "P6\n#{width} #{height}\n255\n" <> rgb)
    out = Path.join(dir, name)
    {_, 0} = System.cmd("cjpeg", ["-quality", "90", "-outfile", out, ppm])
    out
  end

  # Per function: a small input that stays on the normal scheduler and a
  # large one that continues on a dirty scheduler, as {call, valid?} pairs.
  # Every argument is made beforehand: the call must be the NIF alone.
  defp cases(:matrices, _paths) do
    small = values(1, 3)
    large = values(200, 200)
    small_row = [List.duplicate(1.0, 3)]
    large_row = [List.duplicate(1.0, 200)]
    matrix? = &is_reference/1

    ops = [
      {:add_scalar_to_matrix, &NIFs.add_scalar_to_matrix(&1, 1.5), matrix?},
      {:subtract_scalar_from_matrix, &NIFs.subtract_scalar_from_matrix(&1, 1.5), matrix?},
      {:multiply_matrix_with_scalar, &NIFs.multiply_matrix_with_scalar(&1, 1.5), matrix?},
      {:divide_matrix_by_scalar, &NIFs.divide_matrix_by_scalar(&1, 1.5), matrix?},
      {:add_matrices, &NIFs.add_matrices(&1, &1), matrix?},
      {:subtract_matrices, &NIFs.subtract_matrices(&1, &1), matrix?},
      {:matrix_to_lists, &NIFs.matrix_to_lists/1, &is_list/1}
    ]

    long_row = List.duplicate(1.0, 10_000)

    for(
      {name, op, valid?} <- ops,
      do: {name, {fn -> op.(small) end, valid?}, {fn -> op.(large) end, valid?}}
    ) ++
      [
        {:append_to_matrix, {fn -> NIFs.append_to_matrix(small, small_row) end, matrix?},
         {fn -> NIFs.append_to_matrix(large, large_row) end, matrix?}},
        {:create_matrix, {fn -> NIFs.create_matrix(1, 3, small_row) end, matrix?},
         {fn -> NIFs.create_matrix(1, 10_000, [long_row]) end, matrix?}}
      ]
  end

  defp cases(:tensors, _paths) do
    ok? = &match?({:ok, _}, &1)
    {small, small_dims} = {values(1, 3), dims([3])}
    {large, large_dims} = {values(200, 200), dims([200, 200])}
    huge_dims = dims([2000, 2000])
    big_binary = :binary.copy(<<7>>, 1_048_576)
    {small_tensor, large_tensor} = {float_tensor(1, 3), float_tensor(200, 200)}

    for(
      name <- [:float64_tensor, :float32_tensor, :int32_tensor],
      do:
        {name, {fn -> apply(NIFs, name, [small, small_dims]) end, ok?},
         {fn -> apply(NIFs, name, [large, large_dims]) end, ok?}}
    ) ++
      for(
        name <- [:float64_tensor_alloc, :float32_tensor_alloc, :int32_tensor_alloc],
        do:
          {name, {fn -> apply(NIFs, name, [small_dims]) end, ok?},
           {fn -> apply(NIFs, name, [huge_dims]) end, ok?}}
      ) ++
      [
        {:string_tensor, {fn -> NIFs.string_tensor("abc") end, ok?},
         {fn -> NIFs.string_tensor(big_binary) end, ok?}},
        {:tensor_to_matrix, {fn -> NIFs.tensor_to_matrix(small_tensor) end, &is_reference/1},
         {fn -> NIFs.tensor_to_matrix(large_tensor) end, &is_reference/1}}
      ]
  end

  defp cases(:graphs, %{graphs: graphs}) do
    ok? = &match?({:ok, _}, &1)
    {small_path, large_path} = {graphs.identity, graphs.identity_chain}
    {{:ok, small}, {:ok, large}} = {NIFs.read_graph(small_path), NIFs.read_graph(large_path)}

    [
      {:read_graph, {fn -> NIFs.read_graph(small_path) end, ok?},
       {fn -> NIFs.read_graph(large_path) end, ok?}},
      {:get_graph_ops, {fn -> NIFs.get_graph_ops(small) end, &(&1 == ["input", "output"])},
       {fn -> NIFs.get_graph_ops(large) end, &(length(&1) == 2002)}}
    ]
  end

  defp cases(:files, %{dir: dir}) do
    matrix? = &is_reference/1
    ok? = &match?({:ok, _}, &1)
    small_csv = write_csv!(dir, "small.csv", "1,2\n3,4\n")
    large_csv = write_csv!(dir, "large.csv", for(i <- 1..5000, do: "#{i},#{i * 0.5},#{-i}\n"))
    # A short file of many cells: short lines, then a wide last one.
    wide_csv =
      write_csv!(dir, "wide.csv", [List.duplicate("1\n", 3000), Enum.join(1..20, ","), "\n"])

    {small_jpeg, large_jpeg} =
      {write_jpeg!(dir, "small.jpg", 4, 2), write_jpeg!(dir, "large.jpg", 400, 300)}

    # A file of a few KB whose header tells of 360,000 pixels.
    flat_jpeg = write_jpeg!(dir, "flat.jpg", 600, 600, :flat)
    jpeg = fn path -> fn -> NIFs.load_image_as_tensor(path) end end

    csv = fn path -> fn -> NIFs.load_csv_as_matrix(path, false, ",") end end

    [
      {:load_csv_as_matrix, {csv.(small_csv), matrix?}, {csv.(large_csv), matrix?}},
      {:load_csv_as_matrix, {csv.(small_csv), matrix?}, {csv.(wide_csv), matrix?}},
      {:load_image_as_tensor, {jpeg.(small_jpeg), ok?}, {jpeg.(large_jpeg), ok?}},
      {:load_image_as_tensor, {jpeg.(small_jpeg), ok?}, {jpeg.(flat_jpeg), ok?}}
    ]
  end

  defp cases(:run_session, %{graphs: graphs}) do
    {:ok, graph} = NIFs.read_graph(graphs.identity)
    input = float_tensor(1, 3)
    {:ok, output} = NIFs.float32_tensor_alloc(dims([1, 3]))
    run = fn -> NIFs.run_session(graph, input, output, "input", "output") end
    [{:run_session, {nil, &is_nil/1}, {run, &(&1 == [[0.5, 0.5, 0.5]])}}]
  end
end
