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
  decodes straight to that size (`crop: :center` first takes the centre of
  that shape, as Keras' image converters do; see `decode/2`), and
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
  pixels (width times height; by default Pillow's limit, see `decode/2`)
  are refused before anything is decoded, and so is a GIF any of whose frames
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

  alias Kelvastrom.{Args, NativeDeclarations, Runtime, Ops, Tensor}

  # The options are the native side's table (c_src/nif/image.cc), which
  # reads and checks them; their docs, typespec and refusals are made here
  # from the same rows.
  for source <- NativeDeclarations.image_option_sources(), do: @external_resource(source)
  @options NativeDeclarations.image_options()
  @option_names Enum.map(@options, & &1.name)

  accepts = fn
    %{kind: :choice, values: values} ->
      values = Enum.map(values, &inspect/1)
      Enum.join(Enum.drop(values, -1), ", ") <> " or " <> List.last(values)

    %{kind: :limit} ->
      "a positive integer or :infinity"

    %{kind: :size} ->
      "{height, width} of positive integers"
  end

  @accepts Map.new(@options, &{&1.name, accepts.(&1)})

  option_doc = fn %{name: name, doc: doc} = option ->
    values =
      case option do
        %{kind: :choice, values: [default | others]} ->
          words = ["`#{inspect(default)}` (default)" | Enum.map(others, &"`#{inspect(&1)}`")]
          Enum.join(Enum.drop(words, -1), ", ") <> " or " <> List.last(words)

        %{kind: :limit, default: default} ->
          "a positive integer (default #{default}) or `:infinity`"

        %{kind: :size} ->
          "`{height, width}` or `nil` (default)"
      end

    "  * `#{inspect(name)}` - #{values}: #{doc}"
  end

  @options_doc Enum.map_join(@options, "\n", option_doc)

  value_type = fn
    %{kind: :choice, values: values} -> values |> Enum.reverse() |> Enum.reduce(&{:|, [], [&1, &2]})
    %{kind: :limit} -> quote(do: pos_integer() | :infinity)
    %{kind: :size} -> quote(do: {pos_integer(), pos_integer()} | nil)
  end

  @typedoc "An option of `load/2` and `decode/2`; see `decode/2`."
  @type option ::
          unquote(
            @options
            |> Enum.map(&{&1.name, value_type.(&1)})
            |> Enum.reverse()
            |> Enum.reduce(&{:|, [], [&1, &2]})
          )

  @doc """
  Reads and decodes the image file at `path`; see `decode/2` for the options.
  Anything but a regular file (a directory, a FIFO, a device) is refused
  before it is opened.

      iex> Kelvastrom.Image.load("no/such/photo.jpg")
      {:error, {:file_error, "no/such/photo.jpg", :enoent}}
  """
  @spec load(Path.t(), [option()] | map()) :: {:ok, Tensor.t()} | {:error, Kelvastrom.Error.reason()}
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
  @spec load!(Path.t(), [option()] | map()) :: Tensor.t()
  def load!(path, opts \\ []), do: Args.bang!(load(path, opts))

  @doc """
  Decodes an image held in a binary (a web upload, a file's contents).

  Options, as a keyword list or a map:

#{@options_doc}

  Errors: `{:unknown_image_format, prefix}` when the content is none of
  the formats read, `{:too_many_pixels, pixels, max}`, and
  `{:invalid_image, format, message}` with the decoder's message.

      iex> Kelvastrom.Image.decode("GIF")
      {:error, {:unknown_image_format, "GIF"}}

      iex> File.read!("examples/images/digit_0_idx357.jpg") |> Kelvastrom.Image.decode!(fit: {16, 16}) |> Kelvastrom.Tensor.shape()
      {16, 16, 1}
  """
  @spec decode(binary(), [option()] | map()) :: {:ok, Tensor.t()} | {:error, Kelvastrom.Error.reason()}
  def decode(data, opts \\ [])

  def decode(data, opts) when is_binary(data) do
    case Runtime.decode_image(data, opts) do
      {:ok, %Tensor{}} = decoded -> decoded
      {:resize, image, size, method} -> Ops.resize(image, size, method: method)
      {:error, reason} -> {:error, refusal(reason)}
    end
  end

  def decode(other, _opts), do: Args.invalid(:data, "a binary, got #{Args.short(other)}")

  @doc """
  Like `decode/2`, but returns the tensor and raises `Kelvastrom.Error` on failure.

      iex> File.read!("examples/images/digit_0_idx357.jpg") |> Kelvastrom.Image.decode!(channels: 3) |> Kelvastrom.Tensor.shape()
      {64, 64, 3}
  """
  @spec decode!(binary(), [option()] | map()) :: Tensor.t()
  def decode!(data, opts \\ []), do: Args.bang!(decode(data, opts))

  # The native side's refusals of options, in the library's words.
  defp refusal({:invalid_options, opts}),
    do: {:invalid_argument, :opts, "a keyword list or a map, got #{Args.short(opts)}"}

  defp refusal({:unknown_options, keys}),
    do: {:invalid_argument, :opts, "only #{inspect(@option_names)}, got #{Args.short(keys)}"}

  defp refusal({:invalid_option, name, value}),
    do: {:invalid_argument, name, "#{@accepts[name]}, got #{Args.short(value)}"}

  defp refusal({:option_needs, name, other}),
    do: {:invalid_argument, name, "#{inspect(other)} as well, got #{inspect(name)} without it"}

  defp refusal(reason), do: reason
end
