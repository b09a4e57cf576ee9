# Decoding a 1920 x 1080 colour JPEG, in one run, rounds alternating:
#
#   MIX_ENV=test mix run bench/jpeg_bench.exs
#   BENCH_JPEG=bench/out/photo_1920x1080.jpg MIX_ENV=test mix run bench/jpeg_bench.exs
#
#   nif          load_image_as_tensor (file read, decode, tensor), timed
#                around the call in this VM
#   djpeg-like   bench_jpeg (bench/native/jpeg.cc): libjpeg decoding the way
#                djpeg does (stdio source, scanlines to a one-row buffer),
#                timed inside its own process, file opening included
#   djpeg        `djpeg -outfile /dev/null FILE`, wall time of the whole
#                process, shown also less the same command on an 8 x 8 file
#   decode       Image.decode of the file's bytes (accurate transform), and
#                with dct_method: :fast
#   full+resize  Image.decode, then Ops.resize to 224 x 224 (bilinear)
#   fit          Image.decode(data, fit: {224, 224}): decoded at 1/4 by
#                libjpeg's DCT scaling (480 x 270), then the same resize
#
# Each call's result is held until the next call has made its own, as a
# loop over images holds it. Medians over all rounds; results also go to
# bench/out/jpeg_bench.txt.

alias Kelvastrom.{Image, NIFs, Ops}

out_dir = Path.expand("out", __DIR__)
File.mkdir_p!(out_dir)
{width, height} = {1920, 1080}
megapixels = width * height / 1.0e6

make_jpeg = fn name, w, h ->
  path = Path.join(out_dir, name)

  unless File.exists?(path) do
    # Gradients with noise: photo-like detail rather than flat colour or
    # pure noise.
    :rand.seed(:exsss, {w, h, 1})

    rgb =
      for y <- 0..(h - 1), x <- 0..(w - 1), into: <<>> do
        n = :rand.uniform(32)
        <<rem(x + n, 256), rem(y + 2 * n, 256), rem(div(x * y, 64) + n, 256)>>
      end

    ppm = path <> ".ppm"
    File.write!(ppm, "P6\n#{w} #{h}\n255\n" <> rgb)
    {_, 0} = System.cmd("cjpeg", ["-quality", "90", "-outfile", path, ppm])
    File.rm!(ppm)
  end

  path
end

# BENCH_JPEG=path times another 1920 x 1080 file instead (bench/compare.exs's
# photo-like bench/out/photo_1920x1080.jpg, say: this one's noise is in
# every pixel, so entropy decoding, which no DCT scale saves, dominates).
jpeg = System.get_env("BENCH_JPEG") || make_jpeg.("jpeg_1920x1080.jpg", width, height)
tiny = make_jpeg.("jpeg_8x8.jpg", 8, 8)
data = File.read!(jpeg)
native = Path.join([Mix.Project.build_path(), "native", "bench_jpeg"])
File.exists?(native) || raise "no #{native}: run `MIX_ENV=test mix compile` first"

per_round = 10
rounds = 7

time_ns = fn fun ->
  t0 = System.monotonic_time(:nanosecond)
  result = fun.()
  ns = System.monotonic_time(:nanosecond) - t0
  Process.put(:held, result)
  ns
end

in_vm = fn fun ->
  fn ->
    for _ <- 1..per_round do
      ns = time_ns.(fun)
      # Frees what the call before made now, outside the timing.
      :erlang.garbage_collect()
      ns
    end
  end
end

djpeg_like = fn ->
  {lines, 0} = System.cmd(native, [jpeg, "#{per_round}"])
  lines |> String.split() |> Enum.map(&String.to_integer/1)
end

djpeg_cmd = fn file ->
  fn ->
    for _ <- 1..per_round do
      time_ns.(fn -> {_, 0} = System.cmd("djpeg", ["-outfile", "/dev/null", file]) end)
    end
  end
end

runners = [
  nif: in_vm.(fn -> {:ok, _} = NIFs.load_image_as_tensor(jpeg) end),
  djpeg_like: djpeg_like,
  djpeg: djpeg_cmd.(jpeg),
  djpeg_8x8: djpeg_cmd.(tiny),
  decode: in_vm.(fn -> {:ok, _} = Image.decode(data) end),
  decode_fast: in_vm.(fn -> {:ok, _} = Image.decode(data, dct_method: :fast) end),
  full_resize: in_vm.(fn -> {:ok, _} = Ops.resize(Image.decode!(data), {224, 224}) end),
  fit: in_vm.(fn -> {:ok, _} = Image.decode(data, fit: {224, 224}) end)
]

# Warm-up: page cache, the TensorFlow library, the VM's allocators.
Enum.each(runners, fn {_, run} -> run.() end)

samples =
  Enum.reduce(1..rounds, %{}, fn round, acc ->
    # Alternate the order from round to round.
    order = if rem(round, 2) == 0, do: Enum.reverse(runners), else: runners

    Enum.reduce(order, acc, fn {name, run}, acc ->
      Map.update(acc, name, run.(), &(&1 ++ run.()))
    end)
  end)

median = fn list ->
  sorted = Enum.sort(list)
  n = length(sorted)

  if rem(n, 2) == 1,
    do: Enum.at(sorted, div(n, 2)),
    else: (Enum.at(sorted, div(n, 2) - 1) + Enum.at(sorted, div(n, 2))) / 2
end

m = Map.new(samples, fn {name, list} -> {name, median.(list) / 1.0e6} end)
djpeg_decode = m.djpeg - m.djpeg_8x8

row = fn label, ms ->
  :io_lib.format("~-40s ~8.2f ms  ~7.1f MP/s~n", [label, ms, megapixels / (ms / 1000)])
end

ratio = fn label, a, b -> :io_lib.format("~-48s ~.2f~n", [label, a / b]) end
[load1, load5] = File.read!("/proc/loadavg") |> String.split() |> Enum.take(2) |> Enum.map(&String.to_float/1)

report =
  IO.iodata_to_binary([
    :io_lib.format("~s: ~wx~w, ~w bytes; ~w rounds x ~w calls each, medians; load ~.1f / ~.1f~n", [
      Path.basename(jpeg),
      width,
      height,
      File.stat!(jpeg).size,
      rounds,
      per_round,
      load1,
      load5
    ]),
    row.("load_image_as_tensor", m.nif),
    row.("djpeg-like, in process", m.djpeg_like),
    row.("djpeg command", m.djpeg),
    row.("djpeg command less 8x8 command", djpeg_decode),
    row.("Image.decode (accurate)", m.decode),
    row.("Image.decode, dct_method: :fast", m.decode_fast),
    row.("Image.decode + Ops.resize to 224 x 224", m.full_resize),
    row.("Image.decode fit: {224, 224}", m.fit),
    ratio.("ratio nif / djpeg-like", m.nif, m.djpeg_like),
    ratio.("ratio nif / (djpeg less its start)", m.nif, djpeg_decode),
    ratio.("ratio fast / accurate", m.decode_fast, m.decode),
    ratio.("ratio fit / (decode + resize), aim <= 0.3", m.fit, m.full_resize)
  ])

IO.write(report)
File.write!(Path.join(out_dir, "jpeg_bench.txt"), report)
