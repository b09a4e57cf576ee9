defmodule Kelvastrom.ImageTest do
  use ExUnit.Case, async: true

  alias Kelvastrom.{Error, Image, Tensor}

  @moduletag :tmp_dir

  doctest Kelvastrom.Image

  @fixtures Path.expand("../fixtures", __DIR__)

  # Writes a binary PPM (colour) or PGM (grey) image, converts it with cjpeg
  # and returns the JPEG's path and the pixels djpeg decodes from it.
  defp jpeg(dir, name, width, height, components, cjpeg_args \\ []) do
    pixels = for i <- 1..(width * height * components), into: <<>>, do: <<rem(i * 37, 256)>>
    magic = if components == 1, do: "P5", else: "P6"
    source = Path.join(dir, name <> ".pnm")
    File.write!(source, "#{magic}\n#{width} #{height}\n255\n" <> pixels)
    path = Path.join(dir, name)
    {_, 0} = System.cmd("cjpeg", cjpeg_args ++ ["-outfile", path, source], stderr_to_stdout: true)
    {pnm, 0} = System.cmd("djpeg", ["-pnm", path])
    {path, pnm_pixels(pnm)}
  end

  # The samples after a PNM header of three lines.
  defp pnm_pixels(pnm) do
    [_magic, _size, _max, pixels] = String.split(pnm, "\n", parts: 4)
    pixels
  end

  # Channel c at column x, row y of the PNG fixtures.
  defp fixture_pixels(width, height, channels) do
    for y <- 0..(height - 1),
        x <- 0..(width - 1),
        c <- 0..(channels - 1),
        into: <<>>,
        do: <<rem(x * 40 + y * 70 + c * 90, 256)>>
  end

  describe "load/2" do
    test "height first, with djpeg's pixels, whatever the file is called", %{tmp_dir: dir} do
      for {name, w, h, c, args} <- [
            {"wide.jpg", 4, 2, 3, []},
            {"tall.JPG", 3, 5, 3, []},
            {"grey", 6, 2, 1, []},
            {"progressive.jpeg", 9, 4, 3, ["-progressive"]},
            {"restarts.bin", 40, 24, 3, ["-restart", "1", "-optimize"]}
          ] do
        {path, pixels} = jpeg(dir, name, w, h, c, args)
        assert {:ok, %Tensor{dtype: :uint8, shape: shape} = t} = Image.load(path)
        assert shape == {h, w, c}, name
        assert Tensor.to_binary!(t) == pixels, name
      end
    end

    test "PNG files give their pixels" do
      for {file, w, h, c} <- [
            {"rgb_5x3.png", 5, 3, 3},
            {"grey_4x3.png", 4, 3, 1},
            {"rgba_3x2.png", 3, 2, 4}
          ] do
        t = Image.load!(Path.join(@fixtures, file))
        assert t.shape == {h, w, c}, file
        assert Tensor.to_binary!(t) == fixture_pixels(w, h, c), file
      end
    end

    test "files that cannot be read say why", %{tmp_dir: dir} do
      missing = Path.join(dir, "absent.jpg")
      assert Image.load(missing) == {:error, {:file_error, missing, :enoent}}

      assert_raise Error, ~r/absent.jpg: no such file or directory/, fn ->
        Image.load!(missing)
      end
    end
  end

  describe "decode/2" do
    test "channels: 1 and 3 convert, nil keeps the image's own", %{tmp_dir: dir} do
      {colour, _} = jpeg(dir, "c.jpg", 8, 6, 3)
      {grey, grey_pixels} = jpeg(dir, "g.jpg", 8, 6, 1)

      for {path, channels, shape} <- [
            {colour, nil, {6, 8, 3}},
            {colour, 1, {6, 8, 1}},
            {colour, 3, {6, 8, 3}},
            {grey, 3, {6, 8, 3}},
            {Path.join(@fixtures, "rgba_3x2.png"), 3, {2, 3, 3}},
            {Path.join(@fixtures, "cmyk.jpg"), 3, {2, 4, 3}}
          ] do
        assert {:ok, t} = Image.decode(File.read!(path), channels: channels)
        assert t.shape == shape, "#{path} channels #{inspect(channels)}"
      end

      # A grey image as RGB repeats each value three times.
      rgb = Image.decode!(File.read!(grey), channels: 3) |> Tensor.to_binary!()
      assert rgb == for(<<v <- grey_pixels>>, into: <<>>, do: <<v, v, v>>)
    end

    test "images past max_pixels are refused before decoding", %{tmp_dir: dir} do
      {path, _} = jpeg(dir, "small.jpg", 16, 16, 3, ["-progressive"])
      data = File.read!(path)
      # The frame header's height and width, patched to claim 30000 x 40000.
      [{sof, _}] = :binary.matches(data, <<0xFF, 0xC2>>) |> Enum.take(1)
      <<head::binary-size(sof + 5), _h::16, _w::16, rest::binary>> = data
      huge = <<head::binary, 30000::16, 40000::16, rest::binary>>
      png = File.read!(Path.join(@fixtures, "rgb_5x3.png"))
      <<png_head::binary-size(16), _::64, png_rest::binary>> = png

      for {data, max, pixels} <- [
            {huge, nil, 1_200_000_000},
            {png, 14, 15},
            {<<png_head::binary, 65_535::32, 65_535::32, png_rest::binary>>, nil, 65_535 * 65_535}
          ] do
        opts = if max, do: [max_pixels: max], else: []
        assert {:error, {:too_many_pixels, ^pixels, limit}} = Image.decode(data, opts)
        assert limit == max || limit == 89_478_485
      end

      assert {:ok, _} = Image.decode(png, max_pixels: 15)
      assert {:ok, _} = Image.decode(png, max_pixels: :infinity)
    end

    # Each progressive scan is a pass over the whole image: a small file of
    # thousands of near-empty scans kept TensorFlow's decoder busy for
    # minutes. Past 500 scans neither decoder starts.
    test "progressive JPEGs of more than 500 scans are refused", %{tmp_dir: dir} do
      {path, _} = jpeg(dir, "progressive.jpg", 16, 16, 3, ["-progressive"])
      data = File.read!(path)
      # cjpeg writes 10 scans; the last one repeated (the decoders warn of it).
      {last, _} = :binary.matches(data, <<0xFF, 0xDA>>) |> List.last()
      scan = binary_part(data, last, byte_size(data) - 2 - last)

      with_scans = fn n ->
        binary_part(data, 0, byte_size(data) - 2) <>
          String.duplicate(scan, n - 10) <> <<0xFF, 0xD9>>
      end

      for channels <- [nil, 1] do
        assert {:ok, %Tensor{shape: {16, 16, _}}} =
                 Image.decode(with_scans.(500), channels: channels)

        assert Image.decode(with_scans.(501), channels: channels) ==
                 {:error, {:invalid_image, :jpeg, "more than 500 scans (progressive JPEG)"}}
      end
    end

    test "what is no image, or a broken one, is an error with the decoder's word", %{tmp_dir: dir} do
      {good, _} = jpeg(dir, "good.jpg", 8, 8, 3)
      jpeg_head = binary_part(File.read!(good), 0, 40)
      png_head = binary_part(File.read!(Path.join(@fixtures, "rgb_5x3.png")), 0, 30)

      assert Image.decode("") == {:error, {:unknown_image_format, ""}}
      assert Image.decode("not an image") == {:error, {:unknown_image_format, "not an i"}}

      for {data, format} <- [{jpeg_head, :jpeg}, {png_head, :png}] do
        assert {:error, {:invalid_image, ^format, message}} = Image.decode(data)
        assert is_binary(message) and message != ""
      end
    end

    test "bad options are named" do
      for {opts, arg} <- [
            {[channels: 2], :channels},
            {[max_pixels: 0], :max_pixels},
            {[max_pixels: 1.0e6], :max_pixels},
            {[size: 3], :opts},
            {:fast, :opts}
          ] do
        assert {:error, {:invalid_argument, ^arg, _}} = Image.decode("x", opts)
      end

      assert {:error, {:invalid_argument, :data, _}} = Image.decode(:photo)
    end
  end
end
