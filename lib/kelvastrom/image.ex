defmodule Kelvastrom.Image do
  @moduledoc """
  Images as tensors, laid out as models take them.

  `load/2` and `decode/2` give a `:uint8` tensor of shape
  `{height, width, channels}`, scanline by scanline from the top, the
  layout of `tf.io.decode_image`. JPEG, PNG, GIF (its first frame) and BMP
  are read, recognised by their content whatever the file is called. JPEG
  images are decoded by libjpeg-turbo with its accurate integer transform
  (the pixels of `djpeg` and Pillow) straight into the tensor; the other
  formats, and channel conversions, by TensorFlow's own decoders.
  Channels are the image's own (1 grey, 3 colour, 4 with alpha or CMYK)
  unless `channels: 1 | 3` asks for grey or RGB.

      iex> {:ok, image} = Kelvastrom.Image.load("examples/images/digit_1_idx875.jpg")
      iex> image
      #Kelvastrom.Tensor<uint8 {96, 64, 3}>

  A model usually wants a float batch of a fixed size:
  `Kelvastrom.Ops.resize/3`, `Kelvastrom.Ops.stack/2` and
  `Kelvastrom.Ops.normalize/3` make it.

  Decoding allocates the whole image, so a small file whose header claims a
  huge image could exhaust memory: images of more than `:max_pixels`
  pixels (width times height; by default Pillow's limit, 89,478,485)
  are refused before anything is decoded.
  """

  alias Kelvastrom.{Args, Native, Ops, Tensor}

  # Pillow's limit (Image.MAX_IMAGE_PIXELS): a 24-bit image of 256 MiB.
  @default_max_pixels div(1024 * 1024 * 1024, 4 * 3)

  @typedoc "Options of `load/2` and `decode/2`."
  @type option :: {:channels, 1 | 3 | nil} | {:max_pixels, pos_integer() | :infinity}

  @doc """
  Reads and decodes the image file at `path`; see `decode/2` for the options.

      iex> Kelvastrom.Image.load("no/such/photo.jpg")
      {:error, {:file_error, "no/such/photo.jpg", :enoent}}
  """
  @spec load(Path.t(), [option()]) :: {:ok, Tensor.t()} | {:error, Kelvastrom.Error.reason()}
  def load(path, opts \\ []) do
    with {:ok, path} <- Args.file_path(path, :path, :any) do
      case File.read(path) do
        {:ok, data} -> decode(data, opts)
        {:error, posix} -> {:error, {:file_error, path, posix}}
      end
    end
  end

  @doc """
  Like `load/2`, but returns the tensor and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Image.load!("examples/images/digit_0_idx357.jpg", channels: 1) |> Kelvastrom.Tensor.shape()
      {64, 64, 1}
  """
  @spec load!(Path.t(), [option()]) :: Tensor.t()
  def load!(path, opts \\ []), do: Args.bang!(load(path, opts))

  @doc """
  Decodes an image held in a binary (a web upload, a file's contents).

  Options:

    * `:channels` - `1` (grey), `3` (RGB) or `nil` (default: the image's own)
    * `:max_pixels` - the largest width times height accepted, or
      `:infinity` (default #{@default_max_pixels}, Pillow's limit: a 256 MiB
      tensor in colour)

  Errors: `{:unknown_image_format, prefix}` when the content is none of
  the formats read, `{:too_many_pixels, pixels, max}`, and
  `{:invalid_image, format, message}` with the decoder's message.

      iex> Kelvastrom.Image.decode("GIF")
      {:error, {:unknown_image_format, "GIF"}}
  """
  @spec decode(binary(), [option()]) :: {:ok, Tensor.t()} | {:error, Kelvastrom.Error.reason()}
  def decode(data, opts \\ [])

  def decode(data, opts) when is_binary(data) do
    with {:ok, channels, max_pixels} <- options(opts),
         {:ok, format} <- format(data),
         {:ok, components} <- check_size(format, data, max_pixels),
         :ok <- check_scans(format, data) do
      if format == :jpeg and channels in [0, components],
        do: native_jpeg(data, max_pixels),
        else: tensorflow_decode(format, data, channels)
    end
  end

  def decode(other, _opts), do: Args.invalid(:data, "a binary, got #{Args.short(other)}")

  @doc """
  Like `decode/2`, but returns the tensor and raises `Kelvastrom.Error` on failure.

      iex> File.read!("examples/images/digit_0_idx357.jpg") |> Kelvastrom.Image.decode!(channels: 3) |> Kelvastrom.Tensor.shape()
      {64, 64, 3}
  """
  @spec decode!(binary(), [option()]) :: Tensor.t()
  def decode!(data, opts \\ []), do: Args.bang!(decode(data, opts))

  defp options(opts) do
    if Keyword.keyword?(opts) do
      channels = Keyword.get(opts, :channels)
      max_pixels = Keyword.get(opts, :max_pixels, @default_max_pixels)

      cond do
        Keyword.keys(opts) -- [:channels, :max_pixels] != [] ->
          Args.invalid(
            :opts,
            "only :channels and :max_pixels, got #{Args.short(Keyword.keys(opts))}"
          )

        channels not in [nil, 1, 3] ->
          Args.invalid(:channels, "1, 3 or nil, got #{Args.short(channels)}")

        not (max_pixels == :infinity or (is_integer(max_pixels) and max_pixels > 0)) ->
          Args.invalid(
            :max_pixels,
            "a positive integer or :infinity, got #{Args.short(max_pixels)}"
          )

        true ->
          {:ok, channels || 0, max_pixels}
      end
    else
      Args.invalid(:opts, "a keyword list, got #{Args.short(opts)}")
    end
  end

  defp format(<<0xFF, 0xD8, 0xFF, _::binary>>), do: {:ok, :jpeg}
  defp format(<<0x89, "PNG\r\n", 0x1A, "\n", _::binary>>), do: {:ok, :png}
  defp format(<<"GIF8", v, "a", _::binary>>) when v in [?7, ?9], do: {:ok, :gif}
  defp format(<<"BM", _::binary-size(16), _::binary>>), do: {:ok, :bmp}

  defp format(data),
    do: {:error, {:unknown_image_format, binary_part(data, 0, min(byte_size(data), 8))}}

  # libjpeg-turbo straight into the tensor's own memory, when the image's
  # own channels are wanted. A refusal is decoded again by TensorFlow, whose
  # message says what is wrong.
  defp native_jpeg(data, max_pixels) do
    case Native.decode_jpeg_image(data, if(max_pixels == :infinity, do: 0, else: max_pixels)) do
      {:ok, ref, height, width, components} ->
        {:ok, %Tensor{ref: ref, dtype: :uint8, shape: {height, width, components}}}

      {:error, {:too_many_pixels, pixels}} ->
        {:error, {:too_many_pixels, pixels, max_pixels}}

      {:error, :too_many_scans} ->
        too_many_scans()

      {:error, :invalid} ->
        tensorflow_decode(:jpeg, data, 0)
    end
  end

  defp tensorflow_decode(format, data, channels) do
    with {:ok, encoded} <- Tensor.string(data) do
      {op, attrs} = decoder(format, channels)

      case Ops.call(op, [encoded], attrs) do
        {:ok, [image]} -> {:ok, image}
        {:error, {:op_failed, _, _, message}} -> {:error, {:invalid_image, format, message}}
      end
    end
  end

  # Other channel counts by TensorFlow's JPEG decoder with the accurate integer transform,
  # which gives the same pixels as libjpeg's own tools and Pillow; the other
  # formats by the generic decoder (GIF: the first frame only).
  defp decoder(:jpeg, channels),
    do: {"DecodeJpeg", [channels: channels, dct_method: "INTEGER_ACCURATE"]}

  defp decoder(:png, channels), do: {"DecodePng", [channels: channels, dtype: :uint8]}

  defp decoder(_, channels),
    do: {"DecodeImage", [channels: channels, dtype: :uint8, expand_animations: false]}

  # The header's claim against the limit; {:ok, components} for a JPEG
  # (nil when unknown).
  defp check_size(format, data, max_pixels) do
    case dimensions(format, data) do
      {:ok, width, height, _} when max_pixels != :infinity and width * height > max_pixels ->
        {:error, {:too_many_pixels, width * height, max_pixels}}

      {:ok, _, _, components} ->
        {:ok, components}

      # An unreadable header is left to the decoder, which says what is wrong.
      :error ->
        {:ok, nil}
    end
  end

  # Each scan of a progressive JPEG is a pass over the whole image however
  # few bytes it holds, so a small file of thousands of scans would keep a
  # decoder busy for minutes (TensorFlow's has no limit). Refused past
  # TurboJPEG's limit, before either decoder starts. Every scan begins with
  # an SOS marker, whose bytes entropy-coded data never holds: counting them
  # bounds the scans from above.
  @max_scans 500

  defp check_scans(:jpeg, data), do: count_scans(data, 0, 0)
  defp check_scans(_format, _data), do: :ok

  defp count_scans(_data, _pos, count) when count > @max_scans, do: too_many_scans()

  defp count_scans(data, pos, count) do
    case :binary.match(data, <<0xFF, 0xDA>>, scope: {pos, byte_size(data) - pos}) do
      {at, 2} -> count_scans(data, at + 2, count + 1)
      :nomatch -> :ok
    end
  end

  defp too_many_scans,
    do: {:error, {:invalid_image, :jpeg, "more than #{@max_scans} scans (progressive JPEG)"}}

  defp dimensions(:png, <<_::binary-size(16), width::32, height::32, _::binary>>),
    do: {:ok, width, height, nil}

  defp dimensions(:gif, <<_::binary-size(6), width::little-16, height::little-16, _::binary>>),
    do: {:ok, width, height, nil}

  defp dimensions(
         :bmp,
         <<_::binary-size(18), width::little-signed-32, height::little-signed-32, _::binary>>
       ),
       do: {:ok, abs(width), abs(height), nil}

  defp dimensions(:jpeg, data), do: jpeg_frame(data, 2)
  defp dimensions(_, _), do: :error

  @sof [0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF]

  # Walks the markers to the first frame header (SOF0..SOF15 but DHT, JPG
  # and DAC).
  defp jpeg_frame(data, pos) do
    case data do
      <<_::binary-size(pos), 0xFF, 0xFF, _::binary>> ->
        jpeg_frame(data, pos + 1)

      <<_::binary-size(pos), 0xFF, m, _::binary>> when m == 0x01 or m in 0xD0..0xD7 ->
        jpeg_frame(data, pos + 2)

      <<_::binary-size(pos), 0xFF, m, _len::16, _precision, height::16, width::16, components,
        _::binary>>
      when m in @sof ->
        {:ok, width, height, components}

      <<_::binary-size(pos), 0xFF, m, len::16, _::binary>>
      when m not in [0xD8, 0xD9, 0xDA] and len >= 2 ->
        jpeg_frame(data, pos + 2 + len)

      _ ->
        :error
    end
  end
end
