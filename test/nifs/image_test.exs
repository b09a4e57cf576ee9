defmodule Kelvastrom.JpegFixtures do
  @moduledoc false
  # JPEG files for the tests, made at test time from PPM/PGM bytes with
  # cjpeg and jpegtran (libjpeg-turbo-progs); the CMYK file is committed
  # (test/fixtures/make_jpegs.sh). djpeg, decoding with the same library and
  # its default settings, tells which samples a decode must give.

  # 4 x 2: top scanline red, green, blue, white; bottom black, grey, yellow, cyan.
  @top [{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}]
  @bottom [{0, 0, 0}, {128, 128, 128}, {255, 255, 0}, {0, 255, 255}]
  def colour_pixels, do: {@top, @bottom}

  def colour_ppm do
    pixels = for {r, g, b} <- @top ++ @bottom, into: <<>>, do: <<r, g, b>>
    ppm(4, 2, pixels)
  end

  def ppm(width, height, rgb), do: "P6\n#{width} #{height}\n255\n" <> rgb
  def pgm(width, height, grey), do: "P5\n#{width} #{height}\n255\n" <> grey

  # Smooth gradients with some noise, so that scans have real content.
  def textured(width, height, channels) do
    :rand.seed(:exsss, {width, height, channels})

    for y <- 0..(height - 1), x <- 0..(width - 1), c <- 1..channels, into: <<>> do
      <<rem(x * 3 * c + y * 5 + :rand.uniform(24), 256)>>
    end
  end

  def cjpeg!(dir, name, netpbm, args \\ []) do
    src = Path.join(dir, name <> ".pnm")
    out = Path.join(dir, name)
    File.write!(src, netpbm)
    {_, 0} = System.cmd("cjpeg", args ++ ["-outfile", out, src])
    out
  end

  def progressive_twin!(baseline, out) do
    {_, 0} = System.cmd("jpegtran", ["-progressive", "-copy", "none", "-outfile", out, baseline])
    out
  end

  # The samples djpeg decodes from `file`, in memory order, with its width
  # and height.
  def djpeg!(file) do
    # Its warnings on damaged files kept out of the test log.
    {pnm, _} = System.cmd("sh", ["-c", ~s(djpeg -pnm "$1" 2>/dev/null), "djpeg", file])
    [_, w, h] = Regex.run(~r/\AP[56]\n(\d+) (\d+)\n255\n/, pnm)
    header_size = byte_size(hd(Regex.run(~r/\AP[56]\n\d+ \d+\n255\n/, pnm)))

    {String.to_integer(w), String.to_integer(h),
     binary_part(pnm, header_size, byte_size(pnm) - header_size)}
  end

  def committed(name), do: Path.expand(Path.join(["..", "fixtures", name]), __DIR__)

  # The SOF0 segment of a baseline file: {offset of the marker, length}.
  def sof0(jpeg) do
    {pos, _} = :binary.match(jpeg, <<0xFF, 0xC0>>)
    <<_::binary-size(pos + 2), len::16, _::binary>> = jpeg
    {pos, len + 2}
  end

  # The file with the first frame header (baseline or progressive) claiming
  # width x height.
  def patch_frame(jpeg, width, height) do
    {pos, 2} = :binary.match(jpeg, [<<0xFF, 0xC0>>, <<0xFF, 0xC2>>])
    <<head::binary-size(pos + 5), _::32, rest::binary>> = jpeg
    head <> <<height::16, width::16>> <> rest
  end

  # The file with the SOF0 marker and frame fields replaced by `fun`.
  def patch_sof0(jpeg, fun) do
    {pos, _} = sof0(jpeg)

    <<head::binary-size(pos), 0xFF, 0xC0, len::16, precision, height::16, width::16,
      rest::binary>> = jpeg

    {marker, precision, height, width} = fun.({0xC0, precision, height, width})
    head <> <<0xFF, marker, len::16, precision, height::16, width::16>> <> rest
  end
end

defmodule Kelvastrom.NIFs.ImageTest do
  use ExUnit.Case, async: true

  import Kelvastrom.JpegFixtures
  alias Kelvastrom.{NIFs, TestGraphs}

  @moduletag :tmp_dir

  setup %{tmp_dir: dir} do
    %{colour: cjpeg!(dir, "colour.jpg", colour_ppm(), ~w(-quality 100 -sample 1x1))}
  end

  # What a graph of test/tools/graphs_image.cc makes of a uint8 tensor, as
  # integers. The output handle's tensor is replaced by the run, so any
  # tensor handle serves.
  defp run(graph, tensor) do
    {:ok, out} = NIFs.load_image_as_tensor(committed("cmyk.jpg"))
    [row] = NIFs.run_session(TestGraphs.load!(graph), tensor, out, "input", "output")
    Enum.map(row, &trunc/1)
  end

  defp shape(tensor), do: run(:uint8_shape, tensor)
  defp bytes(tensor), do: run(:uint8_bytes, tensor)

  defp place(dir, relative, source) do
    path = Path.join(dir, relative)
    File.mkdir_p!(Path.dirname(path))
    File.cp!(source, path)
    path
  end

  describe "load_image_as_tensor/1 paths" do
    @accepted ["photo.jpg", "photo.jpeg", "dir/photo.jpg", "a.b/photo.jpeg", "dir/.jpg"]
    @refused [".jpg", ".jpeg", "photo.JPG", "photo.Jpeg", "photo.jpe", "photo.jpgx"] ++
               ["photo.jpg.bak", "photo.jpg.", "photo", "shots.old/photo", ""]

    for {relative, accepted?} <-
          Enum.map(@accepted, &{&1, true}) ++ Enum.map(@refused, &{&1, false}) do
      if accepted? do
        test "accepts #{relative}", %{tmp_dir: dir, colour: colour} do
          assert {:ok, tensor} = NIFs.load_image_as_tensor(place(dir, unquote(relative), colour))
          assert is_reference(tensor)
        end
      else
        # A valid JPEG sits at each refused path that can be made in the
        # test's folder: bad argument shows the loader never opened it. The
        # bare names (".jpg", ...) are relative to the working directory,
        # where nothing of that name lies.
        test "refuses #{inspect(relative)} before opening anything", %{
          tmp_dir: dir,
          colour: colour
        } do
          assert_raise ArgumentError, fn -> NIFs.load_image_as_tensor(unquote(relative)) end

          unless unquote(relative) in [".jpg", ".jpeg", ""] do
            path = place(dir, unquote(relative), colour)
            assert_raise ArgumentError, fn -> NIFs.load_image_as_tensor(path) end
          end
        end
      end
    end

    # Cut at the NUL, either path would name another file.
    test "refuses a path holding a NUL byte", %{tmp_dir: dir, colour: colour} do
      no_extension = place(dir, "photo", colour)

      for bad <- [colour <> <<0>> <> "ignored.txt", no_extension <> <<0>> <> ".jpg", <<0>> <> colour] do
        assert_raise ArgumentError, fn -> NIFs.load_image_as_tensor(bad) end
      end
    end

    test "refuses paths that are not binaries", %{colour: colour} do
      for bad <- [
            String.to_charlist(colour),
            String.to_atom(colour),
            42,
            {colour},
            [colour],
            <<1::3>>
          ] do
        assert_raise ArgumentError, fn -> NIFs.load_image_as_tensor(bad) end
      end
    end

    # Opening a FIFO waits for a writer; reading /dev/zero never ends.
    test "refuses a missing file and what is no regular file", %{tmp_dir: dir} do
      File.mkdir_p!(Path.join(dir, "folder.jpg"))
      fifo = Path.join(dir, "fifo.jpg")
      {_, 0} = System.cmd("mkfifo", [fifo])
      File.ln_s!("/dev/zero", Path.join(dir, "zero.jpg"))

      for name <- ["absent.jpg", "folder.jpg", "fifo.jpg", "zero.jpg"] do
        assert_raise ArgumentError, fn -> NIFs.load_image_as_tensor(Path.join(dir, name)) end
      end
    end
  end

  describe "load_image_as_tensor/1 tensors" do
    test "a 4 x 2 colour image is (4, 2, 3), scanline by scanline in R, G, B", %{colour: colour} do
      assert {:ok, tensor} = NIFs.load_image_as_tensor(colour)
      assert {:ok, :tf_uint8} = NIFs.tensor_datatype(tensor)
      assert shape(tensor) == [4, 2, 3]

      data = bytes(tensor)
      {_, _, expected} = djpeg!(colour)
      assert data == :binary.bin_to_list(expected)

      # The encode is nearly lossless: the samples are the pixels drawn.
      {top, bottom} = colour_pixels()
      drawn = for {r, g, b} <- top ++ bottom, c <- [r, g, b], do: c

      for {got, want} <- Enum.zip(data, drawn) do
        assert abs(got - want) <= 3, "decoded #{inspect(data)}, drawn #{inspect(drawn)}"
      end
    end

    test "greyscale, CMYK and progressive images", %{tmp_dir: dir} do
      grey = cjpeg!(dir, "grey.jpg", pgm(5, 3, textured(5, 3, 1)))
      baseline = cjpeg!(dir, "base.jpg", ppm(37, 21, textured(37, 21, 3)))
      progressive = progressive_twin!(baseline, Path.join(dir, "prog.jpeg"))
      assert File.read!(progressive) =~ <<0xFF, 0xC2>>

      cases = [
        {grey, [5, 3, 1], elem(djpeg!(grey), 2)},
        {committed("cmyk.jpg"), [4, 2, 4], nil},
        {baseline, [37, 21, 3], elem(djpeg!(baseline), 2)},
        {progressive, [37, 21, 3], elem(djpeg!(baseline), 2)}
      ]

      for {file, dims, expected} <- cases do
        assert {:ok, tensor} = NIFs.load_image_as_tensor(file)
        assert shape(tensor) == dims, file
        data = bytes(tensor)
        assert length(data) == Enum.product(dims), file
        if expected, do: assert(data == :binary.bin_to_list(expected), file)
      end
    end

    test "two loads give two tensors with equal contents", %{colour: colour} do
      {:ok, a} = NIFs.load_image_as_tensor(colour)
      {:ok, b} = NIFs.load_image_as_tensor(colour)
      assert a != b
      assert {:ok, :tf_uint8} = NIFs.tensor_datatype(b)
      assert bytes(a) == bytes(b)
    end

    test "a graph sums the image's bytes", %{tmp_dir: dir} do
      file = cjpeg!(dir, "sum.jpg", ppm(64, 48, textured(64, 48, 3)), ~w(-quality 90))
      {64, 48, samples} = djpeg!(file)
      {:ok, tensor} = NIFs.load_image_as_tensor(file)
      assert run(:uint8_sum, tensor) == [Enum.sum(:binary.bin_to_list(samples))]
    end
  end

  describe "load_image_as_tensor/1 damaged files" do
    test "fatal decoder errors give bad argument and the VM goes on", %{
      tmp_dir: dir,
      colour: colour
    } do
      good = File.read!(colour)
      {sof_pos, sof_size} = sof0(good)
      sof = binary_part(good, sof_pos, sof_size)
      # An SOI marker would make the noise a (broken) JPEG; keep it out.
      noise = <<0>> <> :crypto.strong_rand_bytes(4096)

      cases = [
        {"empty.jpg", ""},
        {"noise.jpg", noise},
        {"netpbm.jpg", colour_ppm()},
        {"soi_only.jpg", <<0xFF, 0xD8>>},
        {"header_cut.jpg", binary_part(good, 0, sof_pos + 4)},
        {"tables_cut.jpg", binary_part(good, 0, div(sof_pos, 2))},
        # Decoded in full, then a second frame header before the end marker:
        # the error comes while finishing, with the tensor buffer filled.
        {"two_frames.jpg", binary_part(good, 0, byte_size(good) - 2) <> sof <> <<0xFF, 0xD9>>},
        {"twelve_bit.jpg", patch_sof0(good, fn {m, _, h, w} -> {m, 12, h, w} end)},
        {"lossless.jpg", patch_sof0(good, fn {_, p, h, w} -> {0xC3, p, h, w} end)},
        {"zero_width.jpg", patch_sof0(good, fn {m, p, h, _} -> {m, p, h, 0} end)},
        # 65500 x 65500 x 3 samples: more than 2^31 - 1 bytes.
        {"huge.jpg", patch_sof0(good, fn {m, p, _, _} -> {m, p, 65500, 65500} end)},
        # 9460 x 9459: past the pixel limit of 89,478,485 (Pillow's), though
        # within 2^31 - 1 bytes.
        {"past_pixel_limit.jpg", patch_sof0(good, fn {m, p, _, _} -> {m, p, 9459, 9460} end)}
      ]

      for {name, contents} <- cases do
        path = Path.join(dir, name)
        File.write!(path, contents)
        assert_raise ArgumentError, fn -> NIFs.load_image_as_tensor(path) end
        assert {:ok, _} = NIFs.load_image_as_tensor(colour), "after #{name}"
      end
    end

    test "a file cut inside its image data decodes with the lines it has", %{tmp_dir: dir} do
      whole = cjpeg!(dir, "whole.jpg", ppm(64, 64, textured(64, 64, 3)))
      contents = File.read!(whole)
      cut = Path.join(dir, "cut.jpg")
      File.write!(cut, binary_part(contents, 0, div(byte_size(contents) * 3, 4)))

      # djpeg works past the same warning and shows what the decode gives.
      {64, 64, expected} = djpeg!(cut)
      assert {:ok, tensor} = NIFs.load_image_as_tensor(cut)
      assert shape(tensor) == [64, 64, 3]
      assert bytes(tensor) == :binary.bin_to_list(expected)
    end
  end
end

defmodule Kelvastrom.NIFs.ImageMemoryTest do
  # Not async: resident memory is the whole VM's.
  use ExUnit.Case, async: false

  import Kelvastrom.JpegFixtures
  import Kelvastrom.TestHelpers, only: [assert_memory_flat: 4]
  alias Kelvastrom.NIFs

  @moduletag :tmp_dir

  # Each failed load below holds 100 KiB of file contents, and the second
  # also a decoder and a 192 KiB tensor buffer when it fails: a leak of any
  # of them grows resident memory by hundreds of megabytes over the loop.
  test "failed loads leave resident memory flat", %{tmp_dir: dir} do
    noise = Path.join(dir, "noise.jpg")
    File.write!(noise, <<0>> <> :crypto.strong_rand_bytes(100 * 1024))

    good =
      File.read!(cjpeg!(dir, "base.jpg", ppm(256, 256, textured(256, 256, 3)), ~w(-quality 95)))

    {sof_pos, sof_size} = sof0(good)
    two_frames = Path.join(dir, "two_frames.jpg")
    sof = binary_part(good, sof_pos, sof_size)
    File.write!(two_frames, binary_part(good, 0, byte_size(good) - 2) <> sof <> <<0xFF, 0xD9>>)

    load_all = fn times ->
      for _ <- 1..times, path <- [noise, two_frames] do
        assert_raise ArgumentError, fn -> NIFs.load_image_as_tensor(path) end
      end
    end

    assert_memory_flat(load_all, 200, 2000, 16)
  end

  # The VM's peak resident memory while `fun` runs, above its resident
  # memory before, in MB (writing 5 to clear_refs resets the peak).
  defp peak_growth_mb(fun) do
    File.write!("/proc/self/clear_refs", "5")
    [_, before] = Regex.run(~r/VmRSS:\s+(\d+) kB/, File.read!("/proc/self/status"))
    fun.()
    [_, peak] = Regex.run(~r/VmHWM:\s+(\d+) kB/, File.read!("/proc/self/status"))
    (String.to_integer(peak) - String.to_integer(before)) / 1024
  end

  # A progressive decoder allocates every coefficient of the frame when it
  # starts: for 30000 x 40000 in colour, 3.6 GB. Refused after the header,
  # the file costs nothing of the kind.
  test "a small progressive file claiming a huge frame is refused before decoding", %{
    tmp_dir: dir
  } do
    small = cjpeg!(dir, "small.jpg", ppm(16, 16, textured(16, 16, 3)), ["-progressive"])
    huge = Path.join(dir, "huge.jpg")
    File.write!(huge, patch_frame(File.read!(small), 30_000, 40_000))
    assert byte_size(File.read!(huge)) < 1536

    growth =
      peak_growth_mb(fn ->
        for _ <- 1..3, do: assert_raise(ArgumentError, fn -> NIFs.load_image_as_tensor(huge) end)
      end)

    assert growth < 100, "peak resident memory grew by #{growth} MB"
  end
end
