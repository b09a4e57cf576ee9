# Hostile and huge images of at most about a megabyte, decoded at the default
# limits: how long each decode takes and how far it raises the VM's peak
# resident memory, and what it answers.
#
#   MIX_ENV=test mix run bench/image_limits_bench.exs   (after bench/python_setup.sh,
#                                                        whose Pillow writes some inputs)
#
# The inputs go to bench/out/limits/. Each is decoded 3 times; the median
# time and the largest peak growth are shown.

import Bitwise
alias Kelvastrom.{Image, ImageFiles, NIFs}

dir = Path.expand("out/limits", __DIR__)
File.mkdir_p!(dir)
venv = System.get_env("BENCH_VENV", Path.expand("out/venv", __DIR__))
python = System.get_env("BENCH_PYTHON", Path.join(venv, "bin/python"))

pillow = fn name, code ->
  path = Path.join(dir, name)

  unless File.exists?(path) do
    File.exists?(python) || raise "no #{python}: run bench/python_setup.sh"
    script = "import sys\nfrom PIL import Image\npath = sys.argv[1]\n" <> code
    {out, 0} = System.cmd(python, ["-c", script, path], stderr_to_stdout: true)
    IO.write(out)
  end

  path
end

made = fn name, fun ->
  path = Path.join(dir, name)
  unless File.exists?(path), do: File.write!(path, fun.())
  path
end

# The file with its last scan repeated until it has `scans` in all.
with_scans = fn data, scans ->
  positions = :binary.matches(data, <<0xFF, 0xDA>>)
  {last, _} = List.last(positions)
  scan = binary_part(data, last, byte_size(data) - 2 - last)

  binary_part(data, 0, byte_size(data) - 2) <>
    String.duplicate(scan, scans - length(positions)) <> <<0xFF, 0xD9>>
end

grey_8000 = pillow.("grey_8000_progressive.jpg", ~s|Image.new("L", (8000, 8000), 128).save(path, quality=50, progressive=True)|)

colour_9000 =
  pillow.(
    "colour_9000_progressive.jpg",
    ~s|Image.linear_gradient("L").resize((9000, 9000)).convert("RGB").save(path, quality=50, progressive=True)|
  )

baseline_9000 =
  pillow.("colour_9000_baseline.jpg", ~s|Image.linear_gradient("L").resize((9000, 9000)).convert("RGB").save(path, quality=50)|)

# LZW data of `pixels` pixels of colour index `c` (code size 2), as giflib's
# encoder writes a run of one colour: codes of 1, 2, 3, ... pixels, a clear
# code when the table is full.
lzw_run = fn c, pixels ->
  {clear, eoi} = {4, 5}

  {codes, _} =
    Stream.unfold({pixels, 1}, fn
      {0, _} -> nil
      {left, len} -> {{left, len}, if(len >= 4090, do: {max(left - len, 0), 1}, else: {max(left - len, 0), len + 1})}
    end)
    |> Enum.flat_map_reduce(nil, fn {left, len}, acc ->
      take = min(left, len)
      code = if take == 1, do: c, else: 6 + take - 2
      if len >= 4090 and left > len, do: {[code, clear], acc}, else: {[code], acc}
    end)

  # Widths as the decoder follows them: 3 bits after a clear, one more each
  # time the next table entry no longer fits.
  {sized, _} =
    Enum.map_reduce([clear | codes] ++ [eoi], {6, 3, true}, fn code, {next, width, fresh} ->
      cond do
        code == clear -> {{code, width}, {6, 3, true}}
        fresh -> {{code, width}, {next, width, false}}
        true ->
          next = next + 1
          {{code, width}, {next, if(next >= 1 <<< width and width < 12, do: width + 1, else: width), false}}
      end
    end)

  # GIF packs each code from the least significant bit.
  {bytes, acc, n} =
    Enum.reduce(sized, {[], 0, 0}, fn {code, width}, {out, acc, n} ->
      flush = fn flush, out, acc, n ->
        if n >= 8, do: flush.(flush, [acc &&& 0xFF | out], acc >>> 8, n - 8), else: {out, acc, n}
      end

      flush.(flush, out, acc ||| code <<< n, n + width)
    end)

  :erlang.list_to_binary(Enum.reverse(if n > 0, do: [acc &&& 0xFF | bytes], else: bytes))
end

gif_40 =
  made.("gif_9000_40_frames.gif", fn ->
    frames =
      for i <- 0..39 do
        %{left: 0, top: 0, width: 9000, height: 9000, index: nil, data: lzw_run.(rem(i, 4), 9000 * 9000)}
      end

    ImageFiles.gif({9000, 9000}, frames)
  end)

scans_499 = made.("grey_8000_499_scans.jpg", fn -> with_scans.(File.read!(grey_8000), 499) end)
# As many scans as the default budget allows: 16 samples per pixel of the
# limit are 22.4 million blocks, 22 passes over the 1 million of this image.
scans_22 = made.("grey_8000_22_scans.jpg", fn -> with_scans.(File.read!(grey_8000), 22) end)

# 100 x 100 RGB, its compressed data followed in the same stream by 1 GB of
# zeros (about 1 MB compressed).
png_bomb =
  made.("png_100_then_1gb.png", fn ->
    ImageFiles.png(100, 100, 2, 8,
      idat: fn raw ->
        z = :zlib.open()
        :ok = :zlib.deflateInit(z, 9)
        head = :zlib.deflate(z, raw)
        zeros = :binary.copy(<<0>>, 1 <<< 20)
        body = for _ <- 1..1024, do: :zlib.deflate(z, zeros)
        tail = :zlib.deflate(z, <<>>, :finish)
        :zlib.close(z)
        [IO.iodata_to_binary([head, body, tail])]
      end
    )
  end)

# 9000 x 9000 RGBA of 16-bit samples, all zero: 648 MB of rows, 0.6 MB of file.
png_16 =
  made.("png_9000_rgba16.png", fn ->
    row = <<0>> <> :binary.copy(<<0>>, 9000 * 8)
    z = :zlib.open()
    :ok = :zlib.deflateInit(z, 9)
    body = for _ <- 1..9000, do: :zlib.deflate(z, row)
    tail = :zlib.deflate(z, <<>>, :finish)
    :zlib.close(z)
    data = IO.iodata_to_binary([body, tail])
    ImageFiles.png(1, 1, 6, 16, idat: fn _ -> [data] end) |> ImageFiles.png_claiming(9000, 9000)
  end)

gif_frame = Path.expand("../test/fixtures/gif_huge_frame.gif", __DIR__)

claim_26000 =
  made.("claim_26000.jpg", fn ->
    {_, 0} = System.cmd("sh", ["-c", "printf 'P5\\n64 64\\n255\\n' > #{dir}/s.pgm; head -c 4096 /dev/urandom >> #{dir}/s.pgm; cjpeg -outfile #{dir}/s.jpg #{dir}/s.pgm"])
    data = File.read!(Path.join(dir, "s.jpg"))
    {pos, 2} = :binary.match(data, <<0xFF, 0xC0>>)
    <<head::binary-size(pos + 5), _::32, rest::binary>> = data
    head <> <<26000::16, 26000::16>> <> rest
  end)

peak_growth_mb = fn fun ->
  File.write!("/proc/self/clear_refs", "5")
  [_, before] = Regex.run(~r/VmRSS:\s+(\d+) kB/, File.read!("/proc/self/status"))
  result = fun.()
  [_, peak] = Regex.run(~r/VmHWM:\s+(\d+) kB/, File.read!("/proc/self/status"))
  {result, (String.to_integer(peak) - String.to_integer(before)) / 1024}
end

cases = [
  {"JPEG 8000 x 8000 grey, 499 progressive scans", scans_499, :decode},
  {"JPEG 8000 x 8000 grey, 22 progressive scans", scans_22, :decode},
  {"JPEG 9000 x 9000 colour, progressive (10 scans)", colour_9000, :decode},
  {"JPEG 9000 x 9000 colour, baseline", baseline_9000, :decode},
  {"GIF 9000 x 9000, 40 frames", gif_40, :decode},
  {"GIF 1 x 1 screen, one 20000 x 20000 frame", gif_frame, :decode},
  {"PNG 100 x 100, then 1 GB of zlib data", png_bomb, :decode},
  {"PNG 9000 x 9000 RGBA, 16-bit", png_16, :decode},
  {"JPEG claiming 26000 x 26000, load_image_as_tensor", claim_26000, :load}
]

[load1, load5] = File.read!("/proc/loadavg") |> String.split() |> Enum.take(2) |> Enum.map(&String.to_float/1)
IO.puts("load #{load1} / #{load5}; default limits (max_pixels 89,478,485)\n")
IO.puts(String.pad_trailing("input", 52) <> String.pad_leading("KB", 8) <> String.pad_leading("ms", 10) <> String.pad_leading("peak MB", 10) <> "  answer")

for {label, path, how} <- cases do
  data = File.read!(path)

  call = fn ->
    case how do
      :decode -> Image.decode(data)
      :load ->
        try do
          NIFs.load_image_as_tensor(path)
        rescue
          ArgumentError -> :badarg
        end
    end
  end

  runs =
    for _ <- 1..3 do
      :erlang.garbage_collect()
      t0 = System.monotonic_time(:microsecond)
      {result, peak} = peak_growth_mb.(call)
      ms = (System.monotonic_time(:microsecond) - t0) / 1000
      answer =
        case result do
          {:ok, t} -> "ok #{inspect(t.shape)}"
          {:error, reason} -> inspect(reason, limit: 4, printable_limit: 60)
          other -> inspect(other)
        end

      {ms, peak, answer}
    end

  ms = runs |> Enum.map(&elem(&1, 0)) |> Enum.sort() |> Enum.at(1)
  peak = runs |> Enum.map(&elem(&1, 1)) |> Enum.max()
  {_, _, answer} = hd(runs)

  IO.puts(
    String.pad_trailing(label, 52) <>
      String.pad_leading("#{div(byte_size(data), 1024)}", 8) <>
      String.pad_leading(:erlang.float_to_binary(ms, decimals: 1), 10) <>
      String.pad_leading(:erlang.float_to_binary(peak, decimals: 0), 10) <> "  " <> answer
  )
end
