defmodule Kelvastrom.Image do
  @moduledoc """
  Images as tensors, laid out as models take them.

  `load/2` and `decode/2` give a `:uint8` tensor of shape
  `{height, width, channels}`, scanline by scanline from the top, the
  layout of `tf.io.decode_image`. JPEG, PNG, GIF (its first frame) and BMP
  are read, recognised by their content whatever the file is called, each
  by a decoder of its own straight into the tensor: libjpeg-turbo, libpng,
  giflib, and a reader of uncompressed BMP files. Channels are the image's
  own (1 grey, 2 grey and alpha, 3 colour, 4 with alpha or CMYK) unless
  `channels: 1 | 3` asks for grey or RGB.

      iex> {:ok, image} = Kelvastrom.Image.load("examples/images/digit_1_idx875.jpg")
      iex> image
      #Kelvastrom.Tensor<uint8 {96, 64, 3}>

  A model usually wants a float batch of a fixed size: `fit: {h, w}`
  decodes straight to that size (see `decode/2`), and
  `Kelvastrom.Ops.stack/2` and `Kelvastrom.Ops.normalize/3` make the rest.

  ## The pixels and the pipeline they match

  The samples are those of the Python pipeline they are compared with:

    * JPEG with the default `dct_method: :accurate` gives libjpeg's
      accurate integer transform, the pixels of `djpeg`, Pillow
      (`Image.open`) and `tf.io.decode_jpeg(..., dct_method="INTEGER_ACCURATE")`;
      `dct_method: :fast` gives the fast integer transform, the pixels of
      `tf.io.decode_jpeg` and `tf.io.decode_image` at their defaults (they
      differ from the accurate ones by a few levels on most samples).
      CMYK as RGB is TensorFlow's conversion.
    * PNG, GIF and BMP give the pixels of `tf.io.decode_png`,
      `tf.io.decode_gif` (its first frame) and `tf.io.decode_bmp`. A GIF's
      canvas is its screen, made large enough to hold the first frame (as
      Pillow makes it), with what the frame leaves uncovered and its
      transparent pixels black.

  ## Limits

  Decoding allocates the whole image, so a small file whose header claims a
  huge image could exhaust memory: images of more than `:max_pixels`
  pixels (width times height; by default Pillow's limit, 89,478,485) are
  refused before anything is decoded, and so is a GIF any of whose frames
  is larger. The decoders' work is bounded by that limit, not by what a file
  claims: a progressive JPEG's scans, counted before any is decoded, may
  pass over at most 16 samples per pixel of the limit (5 1/3 passes over a
  colour image at the limit; libjpeg's progressive scripts make 6 to 14)
  and number at most 500, and a PNG's compressed data is inflated only as
  far as its last row.

  The decoders write nothing to standard error: a refusal's message is in
  the returned reason, and warnings on damaged data that a decoder works
  past are dropped. A JPEG cut short is refused (as TensorFlow refuses it)
  unless `truncated: :accept` asks for what the decoder makes of it, its
  missing part grey.
  """

  alias Kelvastrom.{Args, Runtime, Ops, Tensor}

  # Pillow's limit (Image.MAX_IMAGE_PIXELS): a 24-bit image of 256 MiB; the
  # fixed module's loader uses the same.
  @default_max_pixels div(1024 * 1024 * 1024, 4 * 3)

  @typedoc "Options of `load/2` and `decode/2`."
  @type option ::
          {:channels, 1 | 3 | nil}
          | {:max_pixels, pos_integer() | :infinity}
          | {:dct_method, :accurate | :fast}
          | {:fit, {pos_integer(), pos_integer()}}
          | {:fit_method, :bilinear | :area | :nearest}
          | {:truncated, :refuse | :accept}

  @options [:channels, :max_pixels, :dct_method, :fit, :fit_method, :truncated]

  @doc """
  Reads and decodes the image file at `path`; see `decode/2` for the options.
  Anything but a regular file (a directory, a FIFO, a device) is refused
  before it is opened.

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
    * `:dct_method` - a JPEG's inverse transform: `:accurate` (default;
      djpeg's and Pillow's pixels) or `:fast` (`tf.io.decode_image`'s)
    * `:fit` - `{height, width}`: the image resized to that size with
      `Kelvastrom.Ops.resize/3`. A JPEG is first decoded at the smallest of
      the scales 1/8, 1/4, 1/2 and 1 that still covers the size (libjpeg
      scales in its transform, Pillow's `draft`), which is several times
      faster than decoding it whole
    * `:fit_method` - how `:fit` resizes: `:bilinear` (default; `:float32`
      values), `:area` (`:float32`) or `:nearest` (`:uint8`)
    * `:truncated` - `:refuse` (default) or `:accept` a JPEG cut short

  Errors: `{:unknown_image_format, prefix}` when the content is none of
  the formats read, `{:too_many_pixels, pixels, max}`, and
  `{:invalid_image, format, message}` with the decoder's message.

      iex> Kelvastrom.Image.decode("GIF")
      {:error, {:unknown_image_format, "GIF"}}

      iex> File.read!("examples/images/digit_0_idx357.jpg") |> Kelvastrom.Image.decode!(fit: {16, 16}) |> Kelvastrom.Tensor.shape()
      {16, 16, 1}
  """
  @spec decode(binary(), [option()]) :: {:ok, Tensor.t()} | {:error, Kelvastrom.Error.reason()}
  def decode(data, opts \\ [])

  def decode(data, opts) when is_binary(data) do
    with {:ok, opts} <- options(opts),
         {:ok, format} <- format(data),
         {:ok, image} <- native_decode(data, format, opts) do
      fit(image, opts)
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
      unknown = Keyword.keys(opts) -- @options

      opts =
        Map.merge(
          %{
            channels: nil,
            max_pixels: @default_max_pixels,
            dct_method: :accurate,
            fit: nil,
            fit_method: :bilinear,
            truncated: :refuse
          },
          Map.new(opts)
        )

      check_options(opts, unknown)
    else
      Args.invalid(:opts, "a keyword list, got #{Args.short(opts)}")
    end
  end

  defp check_options(opts, unknown) do
    cond do
      unknown != [] ->
        Args.invalid(:opts, "only #{inspect(@options)}, got #{Args.short(unknown)}")

      opts.channels not in [nil, 1, 3] ->
        Args.invalid(:channels, "1, 3 or nil, got #{Args.short(opts.channels)}")

      not (opts.max_pixels == :infinity or (is_integer(opts.max_pixels) and opts.max_pixels > 0)) ->
        Args.invalid(
          :max_pixels,
          "a positive integer or :infinity, got #{Args.short(opts.max_pixels)}"
        )

      opts.dct_method not in [:accurate, :fast] ->
        Args.invalid(:dct_method, ":accurate or :fast, got #{Args.short(opts.dct_method)}")

      not fit_size?(opts.fit) ->
        Args.invalid(:fit, "{height, width} of positive integers, got #{Args.short(opts.fit)}")

      opts.fit != nil and opts.max_pixels != :infinity and
          elem(opts.fit, 0) * elem(opts.fit, 1) > opts.max_pixels ->
        {h, w} = opts.fit
        {:error, {:too_many_pixels, h * w, opts.max_pixels}}

      opts.fit_method not in [:bilinear, :area, :nearest] ->
        Args.invalid(:fit_method, ":bilinear, :area or :nearest, got #{Args.short(opts.fit_method)}")

      opts.truncated not in [:refuse, :accept] ->
        Args.invalid(:truncated, ":refuse or :accept, got #{Args.short(opts.truncated)}")

      true ->
        {:ok, opts}
    end
  end

  # Sizes the native side takes (unsigned 32-bit).
  defp fit_size?(nil), do: true

  defp fit_size?({h, w}),
    do: is_integer(h) and is_integer(w) and h in 1..0xFFFFFFFF and w in 1..0xFFFFFFFF

  defp fit_size?(_), do: false

  # Only which decoder reads the data is chosen here; the decoders read the
  # size themselves and refuse what is past the limits.
  defp format(<<0xFF, 0xD8, 0xFF, _::binary>>), do: {:ok, :jpeg}
  defp format(<<0x89, "PNG\r\n", 0x1A, "\n", _::binary>>), do: {:ok, :png}
  defp format(<<"GIF8", v, "a", _::binary>>) when v in [?7, ?9], do: {:ok, :gif}
  defp format(<<"BM", _::binary-size(16), _::binary>>), do: {:ok, :bmp}

  defp format(data),
    do: {:error, {:unknown_image_format, binary_part(data, 0, min(byte_size(data), 8))}}

  defp native_decode(data, format, opts) do
    {min_height, min_width} = opts.fit || {0, 0}
    max_pixels = if opts.max_pixels == :infinity, do: 0, else: opts.max_pixels

    # Bilinear is done by the native side, from the decoded samples
    # straight to the float tensor; the other methods by Ops.resize.
    native_resize = opts.fit != nil and opts.fit_method == :bilinear
    resize = if native_resize, do: :bilinear, else: :none

    request =
      {opts.channels || 0, max_pixels, opts.dct_method, min_height, min_width, opts.truncated,
       resize}

    case Runtime.decode_image(data, format, request) do
      {:ok, %Tensor{}} = decoded ->
        decoded

      {:error, {:too_many_pixels, pixels}} ->
        {:error, {:too_many_pixels, pixels, opts.max_pixels}}

      {:error, _} = error ->
        error
    end
  end

  defp fit(image, %{fit: nil}), do: {:ok, image}
  defp fit(image, %{fit_method: :bilinear}), do: {:ok, image}

  defp fit(%Tensor{shape: {h, w, _}} = image, %{fit: {h, w}, fit_method: :nearest}),
    do: {:ok, image}

  defp fit(image, %{fit: size, fit_method: method}), do: Ops.resize(image, size, method: method)
end
