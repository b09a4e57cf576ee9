defmodule Kelvastrom.ImageTest do
  use ExUnit.Case, async: true

  alias Kelvastrom.{Error, Image, ImageFiles, Ops, Tensor}

  @moduletag :tmp_dir

  doctest Kelvastrom.Image

  @fixtures Path.expand("../fixtures", __DIR__)

  defp fixture(name), do: File.read!(Path.join(@fixtures, name))

  # Writes a binary PPM (colour) or PGM (grey) image, converts it with cjpeg
  # and returns the JPEG's path and the pixels djpeg decodes from it.
  defp jpeg(dir, name, width, height, components, cjpeg_args \\ []) do
    pixels = for i <- 1..(width * height * components), into: <<>>, do: <<rem(i * 37, 256)>>
    magic = if components == 1, do: "P5", else: "P6"
    source = Path.join(dir, name <> ".pnm")
    File.write!(source, "#{magic}\n#{width} #{height}\n255\n" <> pixels)
    path = Path.join(dir, name)
    {_, 0} = System.cmd("cjpeg", cjpeg_args ++ ["-outfile", path, source], stderr_to_stdout: true)
    {path, djpeg(path)}
  end

  # The samples djpeg decodes (its warnings on damaged files kept out of the
  # test log), after a PNM header of three lines.
  defp djpeg(path, args \\ []) do
    {pnm, _} = System.cmd("sh", ["-c", ~s(djpeg -pnm "$@" 2>/dev/null), "djpeg" | args ++ [path]])
    [_magic, _size, _max, pixels] = String.split(pnm, "\n", parts: 4)
    pixels
  end

  # A photo-like JPEG (gradients and noise) made with cjpeg.
  defp photo(dir, name, width, height, cjpeg_args) do
    :rand.seed(:exsss, {width, height, 7})

    rgb =
      for y <- 0..(height - 1), x <- 0..(width - 1), c <- 0..2, into: <<>> do
        <<rem(x * 3 * (c + 1) + y * 5 + :rand.uniform(40), 256)>>
      end

    source = Path.join(dir, name <> ".ppm")
    File.write!(source, "P6\n#{width} #{height}\n255\n" <> rgb)
    path = Path.join(dir, name)
    {_, 0} = System.cmd("cjpeg", cjpeg_args ++ ["-outfile", path, source])
    File.read!(path)
  end

  # Channel c at column x, row y of the PNG fixtures.
  defp fixture_pixels(width, height, channels) do
    for y <- 0..(height - 1),
        x <- 0..(width - 1),
        c <- 0..(channels - 1),
        into: <<>>,
        do: <<rem(x * 40 + y * 70 + c * 90, 256)>>
  end

  defp pixels({:ok, %Tensor{} = t}), do: {:ok, t.shape, Tensor.to_binary!(t)}
  defp pixels(other), do: other

  # What TensorFlow's own decoder op makes of the data: {:ok, shape, bytes}
  # or :error.
  defp tensorflow(op, data, attrs) do
    case Ops.call(op, [Tensor.string!(data)], attrs) do
      {:ok, [image]} -> pixels({:ok, image})
      {:error, {:op_failed, _, _, _}} -> :error
    end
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

    # A FIFO would block the read until a writer came; /dev/zero never ends.
    test "what cannot be read, or is no regular file, is refused before it is opened", %{
      tmp_dir: dir
    } do
      missing = Path.join(dir, "absent.jpg")
      fifo = Path.join(dir, "fifo.jpg")
      {_, 0} = System.cmd("mkfifo", [fifo])

      for {path, reason} <- [
            {missing, {:file_error, missing, :enoent}},
            {dir, {:file_error, dir, :eisdir}},
            {fifo, {:not_a_regular_file, fifo}},
            {"/dev/zero", {:not_a_regular_file, "/dev/zero"}}
          ] do
        assert Image.load(path) == {:error, reason}
      end

      assert_raise Error, ~r/absent.jpg: no such file or directory/, fn -> Image.load!(missing) end
      assert_raise Error, ~r/fifo.jpg is not a regular file/, fn -> Image.load!(fifo) end
    end
  end

  describe "decode/2 options" do
    test "are a keyword list or a map, each option its default when not given, the last of a key given twice" do
      png = ImageFiles.png(9, 10, 2, 8)
      grey = pixels(Image.decode(png, channels: 1))

      for opts <- [%{channels: 1}, [channels: 3, channels: 1], [channels: 1, max_pixels: 90, fit: nil, crop: :none]] do
        assert pixels(Image.decode(png, opts)) == grey, inspect(opts)
      end

      for opts <- [[], %{}, [channels: nil, dct_method: :accurate, fit_method: :bilinear, truncated: :refuse]] do
        assert pixels(Image.decode(png, opts)) == pixels(Image.decode(png)), inspect(opts)
      end
    end

    test "the docs list every option of the native side's table, with its default" do
      {:docs_v1, _, _, _, _, _, docs} = Code.fetch_docs(Image)
      [doc] = for {{:function, :decode, 2}, _, _, %{"en" => doc}, _} <- docs, do: doc

      for option <- Kelvastrom.NativeDeclarations.image_options() do
        assert doc =~ "* `#{inspect(option.name)}` - ", inspect(option.name)
        assert doc =~ inspect(option.default), inspect(option.name)
      end

      assert doc =~ "(default 89478485)"
    end
  end

  describe "decode/2 pixels" do
    test "channels: 1 and 3 convert, nil keeps the image's own", %{tmp_dir: dir} do
      {colour, _} = jpeg(dir, "c.jpg", 8, 6, 3)
      {grey, grey_pixels} = jpeg(dir, "g.jpg", 8, 6, 1)

      for {path, channels, shape} <- [
            {colour, nil, {6, 8, 3}},
            {colour, 1, {6, 8, 1}},
            {colour, 3, {6, 8, 3}},
            {grey, 3, {6, 8, 3}},
            {Path.join(@fixtures, "rgba_3x2.png"), 3, {2, 3, 3}},
            {Path.join(@fixtures, "cmyk.jpg"), nil, {2, 4, 4}},
            {Path.join(@fixtures, "cmyk.jpg"), 3, {2, 4, 3}}
          ] do
        assert {:ok, t} = Image.decode(File.read!(path), channels: channels)
        assert t.shape == shape, "#{path} channels #{inspect(channels)}"
      end

      # A grey image as RGB repeats each value three times.
      rgb = Image.decode!(File.read!(grey), channels: 3) |> Tensor.to_binary!()
      assert rgb == for(<<v <- grey_pixels>>, into: <<>>, do: <<v, v, v>>)
    end

    # The accurate transform is djpeg's (the load test above) and
    # TensorFlow's INTEGER_ACCURATE; the fast one is TensorFlow's default,
    # what tf.io.decode_image gives.
    test "JPEG: dct_method matches TensorFlow's accurate and default transforms", %{tmp_dir: dir} do
      files =
        for {name, args} <- [
              {"420.jpg", []},
              {"444.jpg", ~w(-sample 1x1)},
              {"422.jpg", ~w(-sample 2x1)},
              {"progressive.jpg", ["-progressive"]},
              {"grey.jpg", ["-grayscale"]}
            ],
            do: {name, photo(dir, name, 67, 45, ["-quality", "85" | args])}

      for {name, data} <- files, channels <- [nil, 1, 3] do
        tf = fn dct -> tensorflow("DecodeJpeg", data, channels: channels || 0, dct_method: dct) end
        accurate = pixels(Image.decode(data, channels: channels))
        fast = pixels(Image.decode(data, channels: channels, dct_method: :fast))
        assert accurate == tf.("INTEGER_ACCURATE"), "#{name} channels #{inspect(channels)}"
        assert fast == tf.(""), "#{name} channels #{inspect(channels)}"
        assert fast != accurate, name
      end
    end

    # Adobe's CMYK files store the inks inverted; without its marker the
    # decoder takes them as they are.
    test "JPEG: CMYK as RGB is TensorFlow's conversion, with and without Adobe's marker" do
      adobe = fixture("cmyk.jpg")
      {at, 2} = :binary.match(adobe, <<0xFF, 0xEE>>)
      <<head::binary-size(at), 0xFF, 0xEE, len::16, _::binary-size(len - 2), rest::binary>> = adobe

      for data <- [adobe, head <> rest], dct <- [:accurate, :fast] do
        tf_dct = if dct == :fast, do: "INTEGER_FAST", else: "INTEGER_ACCURATE"

        assert pixels(Image.decode(data, channels: 3, dct_method: dct)) ==
                 tensorflow("DecodeJpeg", data, channels: 3, dct_method: tf_dct)
      end

      assert {:error, {:invalid_image, :jpeg, "Unsupported color conversion request"}} =
               Image.decode(adobe, channels: 1)
    end

    test "PNG: TensorFlow's pixels for every colour type, depth, palette, transparency and interlace" do
      gamma = [before_idat: [{"gAMA", <<100_000::32>>}]]

      variants = [
        {0, 1, []},
        {0, 2, []},
        {0, 4, []},
        {0, 8, []},
        {0, 16, []},
        {0, 8, trns: <<0, 11>>},
        {0, 16, trns: <<0, 11>>},
        {4, 8, []},
        {4, 16, []},
        {2, 8, []},
        {2, 16, []},
        {2, 8, trns: <<0, 11, 0, 64, 0, 117>>},
        {6, 8, []},
        {6, 16, []},
        {3, 1, []},
        {3, 2, []},
        {3, 4, []},
        {3, 8, []},
        {3, 8, palette: 5},
        {3, 4, trns: <<0, 128, 255, 7>>},
        {3, 8, trns: <<10, 200>>},
        # Grey from colour is converted in linear light when the file says
        # its gamma.
        {2, 8, gamma},
        {6, 8, gamma},
        {2, 8, interlace: true},
        {0, 2, interlace: true},
        {3, 4, interlace: true, trns: <<0, 128>>},
        {6, 16, interlace: true}
      ]

      for {w, h} <- [{7, 5}, {1, 1}, {9, 10}],
          {color_type, depth, opts} <- variants,
          channels <- [nil, 1, 3] do
        png = ImageFiles.png(w, h, color_type, depth, opts)
        label = "#{w}x#{h} type #{color_type}/#{depth} #{inspect(opts)} channels #{inspect(channels)}"
        assert {:ok, _, _} = ours = pixels(Image.decode(png, channels: channels)), label

        assert ours == tensorflow("DecodePng", png, channels: channels || 0, dtype: :uint8),
               label
      end
    end

    test "GIF: TensorFlow's first frame" do
      index = fn n -> fn x, y -> rem(x * 3 + y * 5, n) end end
      frame = fn w, h, extra -> Map.merge(%{left: 0, top: 0, width: w, height: h, index: index.(4)}, extra) end

      for {screen, frames, opts} <- [
            {{7, 5}, [frame.(7, 5, %{})], []},
            {{7, 5}, [frame.(7, 5, %{transparent: 2})], []},
            {{7, 5}, [frame.(7, 5, %{palette: 8, index: index.(8)})], []},
            {{7, 10}, [frame.(7, 10, %{interlace: true})], []},
            {{9, 9}, [frame.(9, 9, %{index: index.(256)})], [colours: 256]},
            {{7, 5}, [frame.(7, 5, %{}), frame.(3, 2, %{index: index.(3)})], []},
            {{1, 1}, [frame.(1, 1, %{})], []}
          ],
          channels <- [nil, 3] do
        gif = ImageFiles.gif(screen, frames, opts)
        {:ok, {_frames, h, w, 3}, all} = tensorflow("DecodeGif", gif, [])
        label = "#{inspect(screen)} #{inspect(opts)} #{length(frames)} frames"
        assert pixels(Image.decode(gif, channels: channels)) == {:ok, {h, w, 3}, binary_part(all, 0, h * w * 3)}, label
      end
    end

    # TensorFlow's decoder draws a frame off the screen's corner on a canvas
    # of the frame's size, shifted, so that it loses pixels; the canvas here
    # is the screen made large enough, as Pillow makes it.
    test "GIF: a first frame off the corner or past the screen lands on a canvas that holds it" do
      one = fn _, _ -> 1 end
      colour = binary_part(ImageFiles.palette(4), 3, 3)

      for {screen, {left, top, w, h}, {canvas_h, canvas_w}} <- [
            {{4, 3}, {1, 1, 2, 1}, {3, 4}},
            {{4, 3}, {3, 2, 2, 2}, {4, 5}},
            {{1, 1}, {2, 1, 2, 2}, {3, 4}}
          ] do
        gif = ImageFiles.gif(screen, [%{left: left, top: top, width: w, height: h, index: one}])

        expected =
          for y <- 0..(canvas_h - 1), x <- 0..(canvas_w - 1), into: <<>> do
            if x in left..(left + w - 1) and y in top..(top + h - 1), do: colour, else: <<0, 0, 0>>
          end

        assert pixels(Image.decode(gif)) == {:ok, {canvas_h, canvas_w, 3}, expected}
      end
    end

    test "BMP: TensorFlow's pixels" do
      for {w, h} <- [{7, 5}, {4, 4}, {1, 3}],
          bits <- [8, 24, 32],
          top_down <- [false, true],
          channels <- [nil, 3] do
        bmp = ImageFiles.bmp(w, h, bits, top_down: top_down)
        label = "#{w}x#{h} #{bits} bits, top down #{top_down}, channels #{inspect(channels)}"
        assert {:ok, _, _} = ours = pixels(Image.decode(bmp, channels: channels)), label

        assert ours ==
                 tensorflow("DecodeImage", bmp,
                   channels: channels || 0,
                   dtype: :uint8,
                   expand_animations: false
                 ),
               label
      end
    end
  end

  describe "decode/2 fit" do
    # TensorFlow's DecodeJpeg `ratio` decodes at the same DCT scales.
    test "a JPEG decodes at the smallest DCT scale that covers the size, then is resized", %{
      tmp_dir: dir
    } do
      data = photo(dir, "photo.jpg", 131, 77, [])
      full = Image.decode!(data)

      # 131 x 77 is 66 x 39 at 1/2, 33 x 20 at 1/4, 17 x 10 at 1/8.
      for {ratio, {h, w}} <- [
            {8, {10, 17}},
            {4, {11, 17}},
            {4, {20, 33}},
            {2, {20, 34}},
            {2, {39, 1}},
            {1, {40, 40}}
          ] do
        {:ok, {sh, sw, 3} = scaled_shape, scaled} =
          tensorflow("DecodeJpeg", data, channels: 3, ratio: ratio, dct_method: "INTEGER_ACCURATE")

        scaled = Tensor.from_binary!(scaled, :uint8, scaled_shape)

        # At the scaled size itself, :nearest gives the scaled decode as it is.
        assert pixels(Image.decode(data, fit: {sh, sw}, fit_method: :nearest)) ==
                 pixels({:ok, scaled}),
               "ratio #{ratio}"

        for method <- [:bilinear, :bicubic, :area, :nearest] do
          assert pixels(Image.decode(data, fit: {h, w}, fit_method: method)) ==
                   pixels(Ops.resize(scaled, {h, w}, method: method)),
                 "ratio #{ratio} #{method}"
        end
      end

      assert %Tensor{dtype: :float32, shape: {500, 400, 3}} = t = Image.decode!(data, fit: {500, 400})
      assert pixels({:ok, t}) == pixels(Ops.resize(full, {500, 400}))
    end

    test "other formats decode whole, then are resized" do
      png = ImageFiles.png(9, 10, 2, 8)

      for method <- [:bilinear, :bicubic, :area, :nearest] do
        assert pixels(Image.decode(png, fit: {4, 3}, fit_method: method)) ==
                 pixels(Ops.resize(Image.decode!(png), {4, 3}, method: method))
      end
    end
  end

  describe "decode/2 crop" do
    # Keras' regions for crop_to_aspect_ratio (make_image_fixtures.py):
    # image height and width, target height and width, then the region's
    # top, left, height and width.
    @crops Path.expand("../fixtures/resize/center_crops.txt", __DIR__)
           |> File.read!()
           |> String.split("\n", trim: true)
           |> Enum.map(fn line -> line |> String.split() |> Enum.map(&String.to_integer/1) end)

    test "crop: :center resizes Keras' centred region of the target's aspect ratio, by every method" do
      for [h, w, th, tw, top, left, ch, cw] <- @crops do
        # Grey below a million pixels, colour otherwise; values that differ
        # from row to row and column to column.
        {type, c} = if h * w > 20_000, do: {0, 1}, else: {2, 3}
        png = ImageFiles.png(w, h, type, 8, sample: fn x, y, k -> rem(x * 7 + y * 13 + k * 101 + div(x * y, 5), 256) end)
        region = Ops.slice!(Image.decode!(png), {top, left, 0}, {ch, cw, c})

        for method <- [:bilinear, :bicubic, :area, :nearest] do
          expected =
            if method == :nearest and {ch, cw} == {th, tw}, do: {:ok, region}, else: Ops.resize(region, {th, tw}, method: method)

          label = "#{h}x#{w} to #{th}x#{tw} #{method}"
          assert pixels(Image.decode(png, fit: {th, tw}, crop: :center, fit_method: method)) == pixels(expected), label
        end
      end
    end

    # Decoded at 1/2, 1/4 or 1/8, the region is taken from the scaled image.
    test "a JPEG is cropped at the DCT scale it is decoded at", %{tmp_dir: dir} do
      data = photo(dir, "wide.jpg", 160, 64, [])

      for {fit, ratio} <- [{{8, 8}, 8}, {{16, 12}, 4}, {{64, 64}, 1}] do
        {:ok, shape, scaled} = tensorflow("DecodeJpeg", data, channels: 3, ratio: ratio, dct_method: "INTEGER_ACCURATE")
        {sh, sw, 3} = shape
        {fh, fw} = fit
        cw = min(sw, trunc(sh * fw / fh))
        region = Tensor.from_binary!(scaled, :uint8, shape) |> Ops.slice!({0, div(sw - cw, 2), 0}, {sh, cw, 3})

        assert pixels(Image.decode(data, fit: fit, crop: :center, fit_method: :bicubic)) ==
                 pixels(Ops.resize(region, fit, method: :bicubic)),
               "fit #{inspect(fit)}"
      end
    end
  end

  describe "decode/2 limits" do
    test "images past max_pixels are refused before decoding", %{tmp_dir: dir} do
      {path, _} = jpeg(dir, "small.jpg", 16, 16, 3, ["-progressive"])
      data = File.read!(path)
      # The frame header's height and width, patched to claim 30000 x 40000.
      [{sof, _}] = :binary.matches(data, <<0xFF, 0xC2>>) |> Enum.take(1)
      <<head::binary-size(sof + 5), _h::16, _w::16, rest::binary>> = data
      huge = <<head::binary, 30000::16, 40000::16, rest::binary>>
      png = File.read!(Path.join(@fixtures, "rgb_5x3.png"))
      gif = ImageFiles.gif({6, 5}, [%{left: 0, top: 0, width: 6, height: 5, index: fn _, _ -> 0 end}])
      bmp = ImageFiles.bmp(6, 5, 24)

      for {data, max, pixels} <- [
            {huge, nil, 1_200_000_000},
            # Scaled down, the decode still reads every block of the frame.
            {huge, [fit: {10, 10}], 1_200_000_000},
            {png, 14, 15},
            {ImageFiles.png_claiming(png, 65_535, 65_535), nil, 65_535 * 65_535},
            {gif, 29, 30},
            {bmp, 29, 30},
            # A frame larger than the screen, and a later frame past the limit.
            {fixture("gif_huge_frame.gif"), nil, 400_000_000},
            {fixture("gif_huge_later_frame.gif"), nil, 100_000_000},
            {fixture("gif_huge_later_frame.gif"), 1_000_000, 100_000_000},
            # The size asked for is held to the limit too.
            {png, [fit: {10, 10}, max_pixels: 99], 100}
          ] do
        opts =
          case max do
            nil -> []
            list when is_list(list) -> list
            max -> [max_pixels: max]
          end

        assert {:error, {:too_many_pixels, ^pixels, limit}} = Image.decode(data, opts)
        assert limit == (opts[:max_pixels] || 89_478_485)
      end

      assert {:ok, _} = Image.decode(png, max_pixels: 15)
      assert {:ok, _} = Image.decode(png, max_pixels: :infinity)
      assert {:ok, %Tensor{shape: {4, 4, 3}}} = Image.decode(fixture("gif_huge_later_frame.gif"), max_pixels: :infinity)
    end

    # Each progressive scan is a pass over the blocks it holds however few
    # bytes it has: a small file of thousands of near-empty scans kept
    # TensorFlow's decoder busy for minutes. Past 500 scans, or past 16
    # samples per pixel of the pixel limit, the file is refused before any
    # scan is decoded.
    test "progressive JPEGs of too many scans, or scans over too many blocks, are refused", %{
      tmp_dir: dir
    } do
      {path, _} = jpeg(dir, "progressive.jpg", 16, 16, 3, ["-progressive"])
      data = File.read!(path)
      # cjpeg writes 10 scans; the last one repeated (the decoders warn of it).
      {last, _} = :binary.matches(data, <<0xFF, 0xDA>>) |> List.last()
      scan = binary_part(data, last, byte_size(data) - 2 - last)

      with_scans = fn n ->
        binary_part(data, 0, byte_size(data) - 2) <>
          String.duplicate(scan, n - 10) <> <<0xFF, 0xD9>>
      end

      # The 10 scans pass over 32 blocks, each repeat of the last over 4
      # (the luma); a limit of 256 pixels allows 64.
      for {scans, opts, result} <- [
            {500, [], :ok},
            {501, [], "more than 500 scans (progressive JPEG)"},
            {18, [max_pixels: 256], :ok},
            {19, [max_pixels: 256], "scans passing over the image too many times (progressive JPEG)"}
          ],
          channels <- [nil, 1] do
        got = Image.decode(with_scans.(scans), [channels: channels] ++ opts)

        if result == :ok,
          do: assert({:ok, %Tensor{shape: {16, 16, _}}} = got),
          else: assert(got == {:error, {:invalid_image, :jpeg, result}})
      end
    end

    test "a JPEG cut short is refused unless accepted, then decoded as djpeg does", %{tmp_dir: dir} do
      cut = fixture("cut_30pct.jpg")

      for channels <- [nil, 1, 3] do
        assert Image.decode(cut, channels: channels) ==
                 {:error, {:invalid_image, :jpeg, "Premature end of JPEG file"}}
      end

      path = Path.join(dir, "cut.jpg")
      File.write!(path, cut)
      assert pixels(Image.decode(cut, truncated: :accept)) == {:ok, {64, 96, 3}, djpeg(path)}
      assert {:ok, %Tensor{shape: {64, 96, 1}}} = Image.decode(cut, truncated: :accept, channels: 1)
    end

    # A megabyte of zlib data can hold a gigabyte; the decoder inflates only
    # as far as the image reaches.
    test "a PNG's compressed data beyond its image is not needed" do
      extra = :zlib.compress(:binary.copy(<<0>>, 4_000_000))

      png =
        ImageFiles.png(7, 5, 2, 8,
          idat: fn raw ->
            z = :zlib.open()
            :ok = :zlib.deflateInit(z)
            data = IO.iodata_to_binary(:zlib.deflate(z, raw <> :binary.copy(<<7>>, 40_000_000), :finish))
            :zlib.close(z)
            [data, extra]
          end
        )

      assert pixels(Image.decode(png)) == pixels(Image.decode(ImageFiles.png(7, 5, 2, 8)))
    end
  end

  defp split_zlib(raw) do
    z = :zlib.compress(raw)
    half = div(byte_size(z), 2)
    [binary_part(z, 0, half), binary_part(z, half, byte_size(z) - half)]
  end

  describe "decode/2 errors" do
    test "what is no image, or a broken one, is an error with the decoder's word" do
      png = ImageFiles.png(7, 5, 2, 8)
      # The image data in two chunks, the first one's CRC broken.
      halves = ImageFiles.png(7, 5, 2, 8, idat: &split_zlib/1)
      {idat, 4} = :binary.match(halves, "IDAT")
      <<before::binary-size(idat - 4), len::32, chunk::binary-size(4 + len), crc::32, after_::binary>> = halves
      bad_crc = <<before::binary, len::32, chunk::binary, Bitwise.bxor(crc, 1)::32, after_::binary>>
      gif = ImageFiles.gif({4, 4}, [%{left: 0, top: 0, width: 4, height: 4, index: fn _, _ -> 5 end, code_size: 3}])

      cases = [
        {"", {:unknown_image_format, ""}},
        {"not an image", {:unknown_image_format, "not an i"}},
        {binary_part(fixture("cmyk.jpg"), 0, 40), {:invalid_image, :jpeg, "Premature end of JPEG file"}},
        {<<0xFF, 0xD8, 0xFF, 0xD9>>, {:invalid_image, :jpeg, "JPEG datastream contains no image"}},
        {binary_part(png, 0, 30), {:invalid_image, :png, "Premature end of PNG data before the image"}},
        {binary_part(png, 0, byte_size(png) - 30), {:invalid_image, :png, "Not enough image data"}},
        {bad_crc, {:invalid_image, :png, "IDAT: CRC error"}},
        {binary_part(gif, 0, byte_size(gif) - 5), {:invalid_image, :gif, "GIF data cut short"}},
        {"GIF89a" <> <<1::16, 1::16, 0, 0, 0, ";">>, {:invalid_image, :gif, "GIF without a frame"}},
        {gif, {:invalid_image, :gif, "found color index 5 outside of color map range 4"}},
        {ImageFiles.gif({2, 2}, [%{left: 0, top: 0, width: 2, height: 2, index: fn _, _ -> 0 end}]),
         :ok},
        {ImageFiles.bmp(3, 3, 24, extra: 1), {:invalid_image, :bmp, "BMP of 91 bytes, its header and rows need 90"}},
        {ImageFiles.bmp(3, 3, 16), {:invalid_image, :bmp, "BMP of 16 bits per pixel; 8, 24 and 32 are read"}}
      ]

      for {data, expected} <- cases do
        case expected do
          :ok -> assert {:ok, _} = Image.decode(data)
          reason -> assert Image.decode(data) == {:error, reason}, inspect(data, limit: 12)
        end
      end

      for {data, format} <- [{gif, :gif}, {ImageFiles.bmp(3, 3, 24), :bmp}] do
        assert {:error, {:invalid_image, ^format, _}} = Image.decode(data, channels: 1)
      end
    end

    test "bad options are named" do
      for {opts, arg} <- [
            {[channels: 2], :channels},
            {[max_pixels: 0], :max_pixels},
            {[max_pixels: 1.0e6], :max_pixels},
            {[dct_method: :slow], :dct_method},
            {[fit: {0, 10}], :fit},
            {[fit: {10, 10, 3}], :fit},
            {[fit: 224], :fit},
            {[fit_method: :lanczos], :fit_method},
            {[crop: :middle], :crop},
            {[crop: :center], :crop},
            {[fit: {4, 4}, crop: true], :crop},
            {[truncated: true], :truncated},
            {%{truncated: true}, :truncated},
            {[size: 3], :opts},
            {%{"channels" => 1}, :opts},
            {[{:channels, 1} | :tail], :opts},
            {:fast, :opts}
          ] do
        assert {:error, {:invalid_argument, ^arg, _}} = Image.decode("x", opts)
      end

      # The refusals name what the table of options takes.
      names = Enum.map(Kelvastrom.NativeDeclarations.image_options(), &inspect(&1.name))
      {:error, {:invalid_argument, :opts, message}} = Image.decode("x", size: 3, fit: nil)
      assert message == "only [#{Enum.join(names, ", ")}], got [:size]"
      assert Image.decode("x", fit_method: :lanczos) ==
               {:error, {:invalid_argument, :fit_method, ":bilinear, :bicubic, :area or :nearest, got :lanczos"}}

      assert {:error, {:invalid_argument, :data, _}} = Image.decode(:photo)
    end
  end

  # libjpeg's standard error manager prints its first warning of a decode
  # ("Corrupt JPEG data", "Premature end of JPEG file"); TensorFlow's JPEG
  # decoder, which decoded the refusals again for their message, also called
  # jpeg_start_decompress after a header read that had run out of data
  # ("Improper call to JPEG library in state 201"). A VM of its own, whose
  # standard error is read.
  describe "standard error" do
    test "damaged images of every format and the fixed module's loader write nothing to it", %{
      tmp_dir: dir
    } do
      jpeg = photo(dir, "photo.jpg", 64, 48, [])
      png = ImageFiles.png(7, 5, 2, 8)
      # Every 97th byte of the second half changed: bad Huffman codes and
      # markers in the image data, which the decoder works past with warnings.
      half = div(byte_size(jpeg), 2)

      flipped =
        binary_part(jpeg, 0, half) <>
          for({b, i} <- Enum.with_index(:binary.bin_to_list(jpeg, half, byte_size(jpeg) - half - 2)),
              into: <<>>,
              do: <<if(rem(i, 97) == 0, do: Bitwise.bxor(b, 0x5A), else: b)>>) <> <<0xFF, 0xD9>>

      gif = ImageFiles.gif({2, 2}, [%{left: 0, top: 0, width: 2, height: 2, index: fn _, _ -> 0 end}])

      damaged = [
        binary_part(jpeg, 0, 40),
        binary_part(jpeg, 0, div(byte_size(jpeg), 3)),
        binary_part(jpeg, 0, byte_size(jpeg) - 2),
        flipped,
        binary_part(png, 0, 30),
        binary_part(png, 0, byte_size(png) - 30),
        binary_part(ImageFiles.png(7, 5, 2, 8, before_idat: [{"iCCP", "x\0\0junk"}]), 0, 100),
        binary_part(gif, 0, 30)
      ]

      inputs = Path.join(dir, "inputs")
      File.mkdir_p!(inputs)

      for {data, i} <- Enum.with_index(damaged) do
        File.write!(Path.join(inputs, "#{i}.jpg"), data)
      end

      script = """
      [dir, out] = System.argv()
      results =
        for file <- Enum.sort(Path.wildcard(Path.join(dir, "*.jpg"))) do
          data = File.read!(file)
          decoded = for opts <- [[], [channels: 1], [channels: 3], [truncated: :accept]],
                        do: elem(Kelvastrom.Image.decode(data, opts), 0)
          loaded = try do
            elem(Kelvastrom.NIFs.load_image_as_tensor(file), 0)
          rescue
            ArgumentError -> :badarg
          end
          {Path.basename(file), decoded, loaded}
        end
      File.write!(out, :erlang.term_to_binary(results))
      """

      out = Path.join(dir, "results")
      ebin = Path.dirname(:code.which(Kelvastrom.NIFs))

      {stderr, status} =
        System.cmd("sh", ["-c", ~s(elixir -pa "$1" -e "$2" "$3" "$4" 2>&1 >/dev/null), "sh", ebin, script, inputs, out])

      assert status == 0, stderr
      assert stderr == ""
      results = :erlang.binary_to_term(File.read!(out))
      assert length(results) == length(damaged)
      # The files cut short were refused by Image; the flipped one decoded,
      # and so did the JPEGs cut short when accepted, and by the loader,
      # which works past damage.
      for {name, [default, _, _, accepted], loaded} <- results do
        if name != "3.jpg", do: assert(default == :error, name)
        if name in ["1.jpg", "2.jpg", "3.jpg"], do: assert({accepted, loaded} == {:ok, :ok}, name)
      end
    end
  end
end
