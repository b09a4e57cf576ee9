defmodule Kelvastrom.ImageFiles do
  @moduledoc false
  # PNG, GIF and BMP files written at test time, byte by byte, so that the
  # tests can make every variant the decoders must read (bit depths, colour
  # types, palettes, transparency, interlacing, frames) and every damage
  # they must refuse, without committed binaries.

  import Bitwise

  # ---- PNG --------------------------------------------------------------------

  @channels %{0 => 1, 2 => 3, 3 => 1, 4 => 2, 6 => 4}

  # The sample of channel c at column x, row y for `depth` bits.
  def sample(x, y, c, depth), do: rem(x * 37 + y * 91 + c * 53 + 11, 1 <<< depth)

  @doc """
  A width x height PNG of `color_type` (0 grey, 2 RGB, 3 palette, 4 grey
  and alpha, 6 RGBA) and `depth` bits per sample. Options: `interlace:
  true` (Adam7), `palette: n` colours (colour type 3; default all 2^depth),
  `trns: binary` (the tRNS chunk), `before_idat: [{type, data}]` (more
  chunks), `idat: fun` (raw image data -> the IDAT chunks' payloads),
  `sample: fun(x, y, c)`.
  """
  def png(width, height, color_type, depth, opts \\ []) do
    channels = Map.fetch!(@channels, color_type)
    sample = opts[:sample] || fn x, y, c -> sample(x, y, c, depth) end
    sample = if color_type == 3, do: palette_index(sample, opts, depth), else: sample
    interlace = if opts[:interlace], do: 1, else: 0

    raw =
      if interlace == 1 do
        for {x0, y0, dx, dy} <- [{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}] ++
                                  [{0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}],
            xs = Enum.to_list(x0..(width - 1)//dx),
            xs != [],
            y <- y0..(height - 1)//dy,
            into: <<>>,
            do: png_row(xs, y, channels, depth, sample)
      else
        for y <- 0..(height - 1)//1,
            into: <<>>,
            do: png_row(Enum.to_list(0..(width - 1)), y, channels, depth, sample)
      end

    ihdr = <<width::32, height::32, depth, color_type, 0, 0, interlace>>
    idat = (opts[:idat] || fn raw -> [:zlib.compress(raw)] end).(raw)

    IO.iodata_to_binary([
      <<0x89, "PNG\r\n", 0x1A, "\n">>,
      chunk("IHDR", ihdr),
      for({type, data} <- opts[:before_idat] || [], do: chunk(type, data)),
      if(color_type == 3, do: chunk("PLTE", palette(opts[:palette] || 1 <<< depth)), else: []),
      if(opts[:trns], do: chunk("tRNS", opts[:trns]), else: []),
      for(data <- idat, do: chunk("IDAT", data)),
      chunk("IEND", "")
    ])
  end

  def chunk(type, data),
    do: <<byte_size(data)::32, type::binary, data::binary, :erlang.crc32(type <> data)::32>>

  # The file's IHDR chunk claiming width x height, its CRC made anew.
  def png_claiming(png, width, height) do
    <<head::binary-size(8), 13::32, "IHDR", _::64, rest_ihdr::binary-size(5), _crc::32,
      rest::binary>> = png

    head <> chunk("IHDR", <<width::32, height::32, rest_ihdr::binary>>) <> rest
  end

  defp palette_index(sample, opts, depth) do
    n = opts[:palette] || 1 <<< depth
    fn x, y, c -> rem(sample.(x, y, c), n) end
  end

  def palette(n), do: for(i <- 0..(n - 1), into: <<>>, do: <<rem(i * 67, 256), rem(i * 29 + 40, 256), rem(255 - i * 13, 256)>>)

  # A row of filter type 0, the samples packed as the depth asks.
  defp png_row(xs, y, channels, depth, sample) do
    bits = for x <- xs, c <- 0..(channels - 1), into: <<>>, do: <<sample.(x, y, c)::size(depth)>>
    pad = rem(8 - rem(bit_size(bits), 8), 8)
    <<0, bits::bitstring, 0::size(pad)>>
  end

  # ---- GIF --------------------------------------------------------------------

  @doc """
  A GIF89a file with a screen of `{width, height}` and a global palette of
  `colours` (a power of two, at least 4) and `frames`, maps with `:left`,
  `:top`, `:width`, `:height`, `:index` (fun(x, y) -> colour index), and
  optionally `:transparent` (an index), `:palette` (a local one's size),
  `:interlace`, `:code_size` (the LZW one, when not the palette's), `:data`
  (the LZW data as it is, in place of the frame's pixels). Option `trailer: false` leaves out the end byte.
  """
  def gif({width, height}, frames, opts \\ []) do
    colours = opts[:colours] || 4
    bits = bits_for(colours)

    IO.iodata_to_binary([
      "GIF89a",
      <<width::little-16, height::little-16, 0x80 ||| 0x70 ||| (bits - 1), 0, 0>>,
      palette(colours),
      Enum.map(frames, &gif_frame(&1, colours)),
      if(Keyword.get(opts, :trailer, true), do: ";", else: "")
    ])
  end

  defp gif_frame(frame, global_colours) do
    %{left: left, top: top, width: w, height: h} = frame
    colours = frame[:palette] || global_colours
    local = if frame[:palette], do: 0x80 ||| (bits_for(colours) - 1), else: 0
    interlace = if frame[:interlace], do: 0x40, else: 0

    gce =
      case frame[:transparent] do
        nil -> []
        index -> <<0x21, 0xF9, 4, 1, 0, 0, index, 0>>
      end

    code_size = frame[:code_size] || max(2, bits_for(colours))

    data =
      frame[:data] ||
        lzw(for(y <- gif_rows(h, frame[:interlace]), x <- 0..(w - 1)//1, do: frame.index.(x, y)), code_size)

    [
      gce,
      <<0x2C, left::little-16, top::little-16, w::little-16, h::little-16, local ||| interlace>>,
      if(frame[:palette], do: palette(colours), else: []),
      <<code_size>>,
      sub_blocks(data)
    ]
  end

  defp bits_for(colours), do: max(1, ceil(:math.log2(colours)))

  defp gif_rows(h, true),
    do: Enum.to_list(0..(h - 1)//8) ++ Enum.to_list(4..(h - 1)//8) ++ Enum.to_list(2..(h - 1)//4) ++ Enum.to_list(1..(h - 1)//2)

  defp gif_rows(h, _), do: Enum.to_list(0..(h - 1)//1)

  # LZW data that never grows its table past the first code width: a clear
  # code before every 2^size - 2 codes, each code one pixel.
  def lzw(indices, size) do
    clear = 1 <<< size
    width = size + 1

    codes =
      indices
      |> Enum.chunk_every(clear - 2)
      |> Enum.flat_map(&[clear | &1])

    # GIF packs codes from the least significant bit of each byte.
    {bytes, acc, n} =
      Enum.reduce(codes ++ [clear + 1], {[], 0, 0}, fn code, {out, acc, n} ->
        flush(out, acc ||| code <<< n, n + width)
      end)

    tail = if n > 0, do: [acc &&& 0xFF], else: []
    :erlang.list_to_binary(Enum.reverse(tail ++ bytes))
  end

  defp flush(out, acc, n) when n >= 8, do: flush([acc &&& 0xFF | out], acc >>> 8, n - 8)
  defp flush(out, acc, n), do: {out, acc, n}

  def sub_blocks(data) do
    blocks = for <<chunk::binary-size(255) <- data>>, into: <<>>, do: <<255, chunk::binary>>
    rest = binary_part(data, byte_size(data) - rem(byte_size(data), 255), rem(byte_size(data), 255))
    blocks <> if(rest == "", do: "", else: <<byte_size(rest), rest::binary>>) <> <<0>>
  end

  # ---- BMP --------------------------------------------------------------------

  @doc """
  An uncompressed BMP of `bits` (8, 24, 32) per pixel, bottom-up unless
  `top_down: true`; an 8-bit file carries a grey palette. `extra: n` bytes
  follow the rows.
  """
  def bmp(width, height, bits, opts \\ []) do
    bytes = div(bits, 8)
    row_size = div(bytes * width + 3, 4) * 4
    palette = if bits == 8, do: for(i <- 0..255, into: <<>>, do: <<i, i, i, 0>>), else: ""
    offset = 54 + byte_size(palette)
    rows = if opts[:top_down], do: 0..(height - 1), else: (height - 1)..0//-1

    pixels =
      for y <- rows, into: <<>> do
        row = for x <- 0..(width - 1), c <- 0..(bytes - 1), into: <<>>, do: <<sample(x, y, c, 8)>>
        row <> :binary.copy(<<0>>, row_size - byte_size(row))
      end

    h = if opts[:top_down], do: -height, else: height
    size = offset + byte_size(pixels)

    "BM" <>
      <<size::little-32, 0::32, offset::little-32>> <>
      <<40::little-32, width::little-signed-32, h::little-signed-32, 1::little-16, bits::little-16,
        0::32, byte_size(pixels)::little-32, 2835::little-32, 2835::little-32, 0::64>> <>
      palette <> pixels <> :binary.copy(<<0>>, opts[:extra] || 0)
  end
end
