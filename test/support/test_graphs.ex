defmodule Kelvastrom.TestGraphs do
  @moduledoc """
  The graphs of the test tool `make_test_graphs` (test/tools), written once
  per test run into a temporary folder by `generate!/0`.
  """

  @doc "Writes every test graph and remembers where; called by test_helper.exs."
  def generate! do
    dir = Path.join(System.tmp_dir!(), "kelvastrom-graphs-#{System.pid()}-#{System.unique_integer([:positive])}")
    File.mkdir_p!(dir)
    tool = Path.join([Mix.Project.build_path(), "native", "make_test_graphs"])
    # As quiet as the library: TensorFlow's log lines only when asked for.
    level = System.get_env("TF_CPP_MIN_LOG_LEVEL", "2")
    {out, status} = System.cmd(tool, [dir], stderr_to_stdout: true, env: [{"TF_CPP_MIN_LOG_LEVEL", level}])
    if status != 0, do: raise("make_test_graphs failed (#{status}): #{out}")
    :persistent_term.put({__MODULE__, :dir}, dir)
    ExUnit.after_suite(fn _ -> File.rm_rf(dir) end)
    dir
  end

  @doc "The path of the test graph `name`, as a binary."
  def path(name) do
    file = Path.join(:persistent_term.get({__MODULE__, :dir}), "#{name}.pb")
    File.exists?(file) || raise ArgumentError, "no test graph #{inspect(name)}"
    file
  end

  @doc "The test graph `name`, loaded."
  def load!(name) do
    {:ok, graph} = Kelvastrom.NIFs.read_graph(path(name))
    graph
  end
end
