defmodule Kelvastrom.Image do
  @moduledoc """
  JPEG images as tensors.

  `load/2` decodes a JPEG file into a `:uint8` tensor of shape
  `{width, height, components}`: **width first**, while the bytes run
  scanline by scanline from the top (the layout of a height-first image).
  Components are 3 (R, G, B) for a colour image, 1 for a greyscale one and
  4 for CMYK. A graph that wants `[height, width, channels]` reorders the
  dimensions itself; the bundled `models/digits.pb` does.

      iex> {:ok, image} = Kelvastrom.Image.load("examples/images/digit_0_idx357.jpg")
      iex> Kelvastrom.Tensor.dtype(image)
      :uint8
  """

  alias Kelvastrom.{Args, NIFs, Tensor}

  # Pillow's limit (Image.MAX_IMAGE_PIXELS): a 24-bit image of 256 MiB.
  # Beyond it Pillow warns of a decompression bomb and beyond twice it refuses.
  @default_max_pixels div(1024 * 1024 * 1024, 4 * 3)

  @doc """
  Decodes the JPEG file at `path` (its name ending in `.jpg` or `.jpeg`,
  lower case) into a `:uint8` tensor of shape `{width, height, components}`.

  Options:

    * `:max_pixels` - the most pixels (width times height) the image may
      have, a positive integer or `:infinity`. Default #{@default_max_pixels},
      the limit of Pillow (Python's usual image library): an image of that
      size is a 256 MiB tensor in colour. A larger image is refused as
      `{:error, {:too_many_pixels, path, pixels, max_pixels}}` once its frame
      header has been read, before anything is decoded, so a small file that
      claims a huge frame costs no memory. Raise it for larger images you
      trust; the decoder itself stops at 2^31 - 1 bytes of samples.

      iex> Kelvastrom.Image.load("photo.png")
      {:error, {:wrong_extension, "photo.png", [".jpg", ".jpeg"]}}

      iex> Kelvastrom.Image.load("examples/images/digit_0_idx357.jpg", max_pixels: 100)
      {:error, {:too_many_pixels, "examples/images/digit_0_idx357.jpg", 4096, 100}}
  """
  @spec load(Path.t(), keyword()) :: {:ok, Tensor.t()} | {:error, Kelvastrom.Error.reason()}
  def load(path, opts \\ []) do
    with {:ok, path} <- Args.file_path(path, :path, [".jpg", ".jpeg"]),
         {:ok, max_pixels} <- load_options(opts),
         {:ok, shape} <- file_frame_shape(path),
         :ok <- check_pixels(shape, max_pixels, path) do
      try do
        # The tensor's shape is the frame header's, the values that the
        # decoder's output dimensions come from.
        {:ok, ref} = NIFs.load_image_as_tensor(path)
        {:ok, %Tensor{ref: ref, dtype: :uint8, shape: shape}}
      rescue
        ArgumentError -> invalid(path)
      end
    end
  end

  @doc """
  Like `load/2`, but returns the tensor and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Image.load!("examples/images/digit_0_idx357.jpg") |> Kelvastrom.Tensor.shape() |> tuple_size()
      3
  """
  @spec load!(Path.t(), keyword()) :: Tensor.t()
  def load!(path, opts \\ []), do: Args.bang!(load(path, opts))

  defp load_options(opts) do
    if Keyword.keyword?(opts) do
      {max_pixels, rest} = Keyword.pop(opts, :max_pixels, @default_max_pixels)

      cond do
        rest != [] ->
          Args.invalid(:opts, "only :max_pixels, got #{Args.short(Keyword.keys(rest))}")

        max_pixels == :infinity or (is_integer(max_pixels) and max_pixels > 0) ->
          {:ok, max_pixels}

        true ->
          Args.invalid(
            :max_pixels,
            "a positive integer or :infinity, got #{Args.short(max_pixels)}"
          )
      end
    else
      Args.invalid(:opts, "a keyword list, got #{Args.short(opts)}")
    end
  end

  defp invalid(path), do: with(:ok <- Args.unreadable(path), do: {:error, {:invalid_jpeg, path}})

  # The pixel limit on a frame header's {width, height, components}.
  defp check_pixels(_shape, :infinity, _name), do: :ok

  defp check_pixels({width, height, _}, max_pixels, name) do
    pixels = width * height
    if pixels <= max_pixels, do: :ok, else: {:error, {:too_many_pixels, name, pixels, max_pixels}}
  end

  defp file_frame_shape(path) do
    case File.open(path, [:read, :binary, :raw]) do
      {:ok, io} ->
        try do
          frame_shape(&:file.pread(io, &1, &2))
        after
          File.close(io)
        end

      _ ->
        :error
    end
    |> case do
      {:ok, shape} -> {:ok, shape}
      :error -> invalid(path)
    end
  end

  # Walks the markers from the start of a JPEG to the first frame header
  # (SOF0..SOF15 but DHT, JPG and DAC) and returns {:ok, {width, height,
  # components}} or :error. `read.(pos, len)` gives {:ok, bytes} (fewer at
  # the end), as :file.pread/3 does.
  defp frame_shape(read) do
    case read.(0, 2) do
      {:ok, <<0xFF, 0xD8>>} -> markers(read, 2)
      _ -> :error
    end
  end

  @sof [0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF]

  defp markers(read, pos) do
    case read.(pos, 2) do
      # Fill bytes before a marker.
      {:ok, <<0xFF, 0xFF>>} ->
        markers(read, pos + 1)

      # Markers without a segment: TEM and RSTn.
      {:ok, <<0xFF, m>>} when m == 0x01 or m in 0xD0..0xD7 ->
        markers(read, pos + 2)

      {:ok, <<0xFF, m>>} when m in @sof ->
        case read.(pos + 2, 8) do
          {:ok, <<_len::16, _precision, height::16, width::16, components>>} ->
            {:ok, {width, height, components}}

          _ ->
            :error
        end

      {:ok, <<0xFF, m>>} when m not in [0xD8, 0xD9, 0xDA] ->
        case read.(pos + 2, 2) do
          {:ok, <<len::16>>} when len >= 2 -> markers(read, pos + 2 + len)
          _ -> :error
        end

      _ ->
        :error
    end
  end
end
