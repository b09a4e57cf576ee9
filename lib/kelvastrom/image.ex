defmodule Kelvastrom.Image do
  @moduledoc """
  JPEG images as tensors.

  `load/1` decodes a JPEG file into a `:uint8` tensor of shape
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

  @doc """
  Decodes the JPEG file at `path` (its name ending in `.jpg` or `.jpeg`,
  lower case) into a `:uint8` tensor of shape `{width, height, components}`.

      iex> Kelvastrom.Image.load("photo.png")
      {:error, {:wrong_extension, "photo.png", [".jpg", ".jpeg"]}}
  """
  @spec load(Path.t()) :: {:ok, Tensor.t()} | {:error, Kelvastrom.Error.reason()}
  def load(path) do
    with {:ok, path} <- Args.file_path(path, :path, [".jpg", ".jpeg"]) do
      result =
        try do
          {:ok, NIFs.load_image_as_tensor(path)}
        rescue
          ArgumentError -> :refused
        end

      # The tensor's shape is read from the file's frame header, the values
      # that the decoder's output dimensions come from.
      with {:ok, {:ok, ref}} <- result,
           {:ok, shape} <- frame_shape(path) do
        {:ok, %Tensor{ref: ref, dtype: :uint8, shape: shape}}
      else
        _ -> with :ok <- Args.unreadable(path), do: {:error, {:invalid_jpeg, path}}
      end
    end
  end

  @doc """
  Like `load/1`, but returns the tensor and raises `Kelvastrom.Error` on failure.

      iex> Kelvastrom.Image.load!("examples/images/digit_0_idx357.jpg") |> Kelvastrom.Tensor.shape() |> tuple_size()
      3
  """
  @spec load!(Path.t()) :: Tensor.t()
  def load!(path), do: Args.bang!(load(path))

  # Walks the markers from the start of the file to the first frame header
  # (SOF0..SOF15 but DHT, JPG and DAC) and returns {width, height, components}.
  defp frame_shape(path) do
    case File.open(path, [:read, :binary, :raw]) do
      {:ok, io} ->
        try do
          case :file.pread(io, 0, 2) do
            {:ok, <<0xFF, 0xD8>>} -> markers(io, 2)
            _ -> :error
          end
        after
          File.close(io)
        end

      _ ->
        :error
    end
  end

  @sof [0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF]

  defp markers(io, pos) do
    case :file.pread(io, pos, 2) do
      # Fill bytes before a marker.
      {:ok, <<0xFF, 0xFF>>} ->
        markers(io, pos + 1)

      # Markers without a segment: TEM and RSTn.
      {:ok, <<0xFF, m>>} when m == 0x01 or m in 0xD0..0xD7 ->
        markers(io, pos + 2)

      {:ok, <<0xFF, m>>} when m in @sof ->
        case :file.pread(io, pos + 2, 8) do
          {:ok, <<_len::16, _precision, height::16, width::16, components>>} ->
            {:ok, {width, height, components}}

          _ ->
            :error
        end

      {:ok, <<0xFF, m>>} when m not in [0xD8, 0xD9, 0xDA] ->
        case :file.pread(io, pos + 2, 2) do
          {:ok, <<len::16>>} when len >= 2 -> markers(io, pos + 2 + len)
          _ -> :error
        end

      _ ->
        :error
    end
  end
end
