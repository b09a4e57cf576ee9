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

  @doc """
  Passes if `result` is `{:error, {:invalid_argument, name, expected}}` whose
  text mentions `fragment`.
  """
  def assert_invalid({:error, {:invalid_argument, name, expected}}, name, fragment) do
    assert is_binary(expected)
    assert expected =~ fragment, "#{inspect(expected)} does not mention #{inspect(fragment)}"
  end

  def assert_invalid(other, name, _),
    do:
      flunk("expected {:error, {:invalid_argument, #{inspect(name)}, _}}, got #{inspect(other)}")

  @doc """
  Makes a FIFO at `path`. A writer turns up after 3 s, so that whoever
  opened it by mistake is set free and the test fails instead of hanging.
  """
  def fifo!(path) do
    {_, 0} = System.cmd("mkfifo", [path])
    # opened read-write, the FIFO never blocks its opener
    Port.open({:spawn, "sh -c 'sleep 3; exec 3<>#{path}'"}, [])
    path
  end

  @doc """
  A VM of its own (a `:peer` with this VM's code path), for probes that
  might end or freeze a VM. `env` sets its environment variables.
  """
  def start_peer!(env \\ []) do
    paths = Enum.flat_map(:code.get_path(), &[~c"-pa", &1])
    env = for {k, v} <- env, do: {String.to_charlist(k), String.to_charlist(v)}
    {:ok, peer, _node} = :peer.start_link(%{connection: :standard_io, args: paths, env: env})
    peer
  end

  @doc """
  Everything a VM of its own writes to stdout and stderr while it runs the
  Elixir `script` (a file's contents) with this VM's code path, and its exit
  status: TensorFlow's log level left to the library, as users get it.
  """
  def output_of_vm(script) do
    file = Path.join(System.tmp_dir!(), "kelvastrom-script-#{System.unique_integer([:positive])}.exs")
    File.write!(file, script)
    paths = Enum.flat_map(:code.get_path(), &["-pa", List.to_string(&1)])

    try do
      System.cmd(System.find_executable("elixir"), paths ++ [file],
        stderr_to_stdout: true,
        env: [{"TF_CPP_MIN_LOG_LEVEL", nil}]
      )
    after
      File.rm(file)
    end
  end

  @doc "The value of `code` evaluated in the peer (terms that cross VMs only: no handles)."
  def peer_eval(peer, code, timeout \\ 60_000) do
    {result, _binding} = :peer.call(peer, Code, :eval_string, [code], timeout)
    result
  end

  @doc "The VM's resident memory in KiB."
  def rss_kb do
    [_, kb] = Regex.run(~r/VmRSS:\s+(\d+) kB/, File.read!("/proc/self/status"))
    String.to_integer(kb)
  end

  @doc "The VM's minor page faults so far (memory it touched for the first time)."
  def minor_faults do
    # The tenth field of /proc/self/stat; the second, the command, has no spaces here.
    "/proc/self/stat" |> File.read!() |> String.split(" ") |> Enum.at(9) |> String.to_integer()
  end

  @doc """
  Minor page faults per `run_session` call of the graph at `path` (fed a
  zero [1, 784] float tensor), over `calls` calls after a first one. A named
  function, so that a peer VM can run it.
  """
  def run_session_faults(path, calls) do
    {:ok, graph} = NIFs.read_graph(path)
    {:ok, input} = NIFs.float32_tensor_alloc(dims([1, 784]))
    {:ok, output} = NIFs.float32_tensor_alloc(dims([1, 10]))
    run = fn -> [[_ | _]] = NIFs.run_session(graph, input, output, "input", "output") end
    run.()
    before = minor_faults()
    for _ <- 1..calls, do: run.()
    div(minor_faults() - before, calls)
  end

  @doc """
  New-session runs of the graph at `path` (fed a zero [1, 784] float
  tensor) after the bundled digits model has run: first `calls` of them
  from one process after a first one, then a burst of `workers` processes
  running `calls` each at once; then the VM idles until its resident memory
  is back within `margin_mb` of where it was before the burst, for
  `idle_ms` at most. Returns the page faults per call of the first part,
  and the resident MB before the burst, at its end and after the idling. A
  named function, so that a peer VM can run it.
  """
  def run_session_after_another(path, calls, workers, margin_mb, idle_ms) do
    {:ok, digits} = NIFs.read_graph("models/digits.pb")
    {:ok, image} = NIFs.load_image_as_tensor(hd(Enum.sort(Path.wildcard("examples/images/*.jpg"))))
    {:ok, out} = NIFs.float32_tensor_alloc(dims([1, 10]))
    for _ <- 1..5, do: [[_ | _]] = NIFs.run_session(digits, image, out, "input", "output")

    {:ok, graph} = NIFs.read_graph(path)
    {:ok, input} = NIFs.float32_tensor_alloc(dims([1, 784]))

    runs = fn n ->
      {:ok, out} = NIFs.float32_tensor_alloc(dims([1, 10]))
      for _ <- 1..n, do: [[_ | _]] = NIFs.run_session(graph, input, out, "input", "output")
    end

    runs.(1)
    faults = minor_faults()
    runs.(calls)
    faults_per_call = div(minor_faults() - faults, calls)
    Process.sleep(6_000)
    before_mb = rss_kb() / 1024
    1..workers |> Enum.map(fn _ -> Task.async(fn -> runs.(calls) end) end) |> Task.await_many(120_000)
    end_mb = rss_kb() / 1024
    idle_mb = wait_for_rss(&(&1 < before_mb + margin_mb), idle_ms)
    %{faults_per_call: faults_per_call, before_mb: before_mb, end_mb: end_mb, idle_mb: idle_mb}
  end

  @doc """
  `bursts` bursts of 8 processes each running two batches of 4,096 rows on
  one session of the graph at `path` (a [n, 784] float input); after each,
  the VM idles until its resident memory is back within `margin_mb` of
  where it was before the first, for `idle_ms` at most. Returns the
  resident MB before, and each burst's peak and level after the idling. A
  named function, so that a peer VM can run it.
  """
  def large_run_bursts(path, bursts, margin_mb, idle_ms) do
    alias Kelvastrom.{Graph, Session, Tensor}
    session = Session.new!(Graph.load!(path))
    small = Tensor.from_binary!(:binary.copy(<<0::32>>, 784), :float32, {1, 784})
    {:ok, _} = Session.run(session, %{"input" => small}, ["output"])
    # After the first run's own trim.
    Process.sleep(3_000)
    before_mb = rss_kb() / 1024

    runs =
      for _ <- 1..bursts do
        peak_mb =
          peak_rss_mb(fn ->
            1..8
            |> Enum.map(fn _ ->
              Task.async(fn ->
                input = Tensor.from_binary!(:binary.copy(<<0::32>>, 784 * 4096), :float32, {4096, 784})
                for _ <- 1..2, do: {:ok, _} = Session.run(session, %{"input" => input}, ["output"])
              end)
            end)
            |> Task.await_many(120_000)
          end)

        %{peak_mb: peak_mb, after_mb: wait_for_rss(&(&1 < before_mb + margin_mb), idle_ms)}
      end

    %{before_mb: before_mb, bursts: runs}
  end

  @doc "The most resident memory in MB seen, every 20 ms, while `fun` runs."
  def peak_rss_mb(fun) do
    owner = self()
    sampler = spawn_link(fn -> sample_rss(owner, 0) end)
    fun.()
    send(sampler, :stop)

    receive do
      {:peak_rss_kb, kb} -> max(kb, rss_kb()) / 1024
    end
  end

  defp sample_rss(owner, peak_kb) do
    peak_kb = max(peak_kb, rss_kb())

    receive do
      :stop -> send(owner, {:peak_rss_kb, peak_kb})
    after
      20 -> sample_rss(owner, peak_kb)
    end
  end

  @doc "Resident memory in MB once `done?` holds for it, or when `ms` have passed."
  def wait_for_rss(done?, ms) do
    mb = rss_kb() / 1024

    if done?.(mb) or ms <= 0 do
      mb
    else
      Process.sleep(250)
      wait_for_rss(done?, ms - 250)
    end
  end

  @doc """
  Runs `churn.(warmup)`, then checks that `churn.(rounds)` grows resident
  memory by less than `bound_mb` MB. Call it from a module that is not async:
  resident memory is the whole VM's.
  """
  def assert_memory_flat(churn, warmup, rounds, bound_mb) do
    churn.(warmup)
    before = rss_kb()
    churn.(rounds)
    growth_mb = (rss_kb() - before) / 1024
    assert growth_mb < bound_mb, "resident memory grew by #{growth_mb} MB over #{rounds} rounds"
  end
end
