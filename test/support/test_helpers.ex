defmodule Kelvastrom.TestHelpers do
  @moduledoc "Small helpers that the native-function tests share."

  import ExUnit.Assertions

  alias Kelvastrom.NIFs

  @doc "A matrix handle from a non-empty list of equally long rows."
  def matrix(rows), do: NIFs.create_matrix(length(rows), length(hd(rows)), rows)

  @doc "A dims matrix: one row holding the dimensions."
  def dims(list), do: matrix([list])

  @doc "Passes if `fun` raises ArgumentError; otherwise fails naming `label` and the reply."
  def assert_badarg(label, fun) do
    fun.()
  rescue
    ArgumentError -> :ok
  else
    result -> flunk("#{label}: no bad argument, got #{inspect(result)}")
  end

  @doc "The VM's resident memory in KiB."
  def rss_kb do
    [_, kb] = Regex.run(~r/VmRSS:\s+(\d+) kB/, File.read!("/proc/self/status"))
    String.to_integer(kb)
  end
end
