defmodule Kelvastrom.Serving.Latencies do
  @moduledoc false
  # The time from arrival to reply of a serving's last requests, kept in
  # whole batches: enough for `window` requests, oldest batch dropped first.

  defstruct batches: :queue.new(), count: 0, window: 1000

  def new(window), do: %__MODULE__{window: window}

  @doc "Adds one batch's latencies (native units)."
  def record(%__MODULE__{} = l, latencies) do
    drop_oldest(%{l | batches: :queue.in(latencies, l.batches), count: l.count + length(latencies)})
  end

  # Whole batches' latencies go, oldest first, while the rest still fill the window.
  defp drop_oldest(l) do
    {:value, oldest} = :queue.peek(l.batches)
    n = length(oldest)

    if l.count - n >= l.window,
      do: drop_oldest(%{l | batches: :queue.drop(l.batches), count: l.count - n}),
      else: l
  end

  @doc "The `p` quantile (0..1) in milliseconds, `nil` before the first request."
  def percentile(%__MODULE__{count: 0}, _p), do: nil

  def percentile(%__MODULE__{} = l, p) do
    sorted = l.batches |> :queue.to_list() |> Enum.concat() |> Enum.sort()
    native = Enum.at(sorted, min(l.count - 1, round(p * (l.count - 1))))
    System.convert_time_unit(native, :native, :microsecond) / 1000
  end
end
