defmodule Kelvastrom.Serving.QueueTest do
  use ExUnit.Case, async: true

  alias Kelvastrom.Serving.Queue

  # Times are monotonic, as the serving passes them: negative on most VMs.
  @now System.monotonic_time()
  @ms System.convert_time_unit(1, :millisecond, :native)

  # A request named `id` of `rows` rows with batch key `key`; by default
  # still wanted (this process waits, no deadline).
  defp req(id, rows, key \\ :a, opts \\ []) do
    caller = Keyword.get(opts, :caller, self())
    deadline = Keyword.get(opts, :deadline, :infinity)
    arrival = Keyword.get(opts, :arrival, @now)
    {id, caller, rows, {key, :dims}, [], deadline, arrival, Keyword.get(opts, :mon)}
  end

  defp queue(requests), do: Enum.reduce(requests, Queue.new(), &Queue.push(&2, &1))
  defp ids(requests), do: Enum.map(requests, &elem(&1, 0))
  defp dead_pid, do: spawn(fn -> :ok end) |> tap(&wait_down/1)

  defp wait_down(pid) do
    ref = Process.monitor(pid)
    assert_receive {:DOWN, ^ref, _, _, _}
  end

  describe "push/2" do
    test "counts requests and rows, oldest first" do
      q = queue([req(1, 2), req(2, 3), req(3, 1)])
      assert {q.count, q.rows} == {3, 6}
      assert {[_, _, _] = all, _} = Queue.drop(q, fn _ -> true end)
      assert ids(all) == [1, 2, 3]
    end
  end

  describe "wanted?/2" do
    test "by deadline and caller" do
      dead = dead_pid()

      for {opts, wanted} <- [
            {[], true},
            {[deadline: @now + @ms], true},
            {[deadline: @now], false},
            {[deadline: @now - @ms], false},
            {[caller: dead], false},
            # A caller on another node is watched by the serving, not looked up.
            {[caller: dead, mon: make_ref()], true},
            {[caller: dead, mon: make_ref(), deadline: @now], false}
          ] do
        assert Queue.wanted?(req(1, 1, :a, opts), @now) == wanted, inspect(opts)
      end
    end
  end

  describe "take/3" do
    test "the oldest wanted requests of one key that fit a batch" do
      late = [deadline: @now - @ms]

      cases = [
        # {queue, batch_size, taken, dropped, left}
        {[], 4, [], 0, []},
        {[req(1, 1), req(2, 1), req(3, 1)], 4, [1, 2, 3], 0, []},
        {[req(1, 2), req(2, 2), req(3, 2)], 4, [1, 2], 0, [3]},
        # A request larger than the room left ends the batch: no overtaking by size.
        {[req(1, 3), req(2, 2), req(3, 1)], 4, [1], 0, [2, 3]},
        # A first request larger than the batch runs alone.
        {[req(1, 6), req(2, 1)], 4, [1], 0, [2]},
        # Another key is passed over and keeps its place.
        {[req(1, 1), req(2, 1, :b), req(3, 1), req(4, 1, :b)], 4, [1, 3], 0, [2, 4]},
        {[req(1, 1, :b), req(2, 1), req(3, 1, :b)], 2, [1, 3], 0, [2]},
        # Requests no longer wanted are dropped on the way, before and within the batch.
        {[req(1, 1, :a, late), req(2, 1), req(3, 1, :a, late), req(4, 1)], 4, [2, 4], 2, []},
        # Even one no longer wanted: a request too large for the room ends the batch.
        {[req(1, 1), req(2, 5, :a, late), req(3, 1)], 4, [1], 0, [2, 3]},
        {[req(1, 1), req(2, 1, :b), req(3, 1, :a, late), req(4, 1)], 4, [1, 4], 1, [2]},
        {[req(1, 1, :a, late), req(2, 1, :a, late)], 4, [], 2, []}
      ]

      for {requests, size, taken, dropped, left} <- cases do
        q = queue(requests)
        {batch, rows, n, rest} = Queue.take(q, size, @now)
        label = inspect({ids(requests), size})
        assert ids(batch) == taken, label
        assert rows == batch |> Enum.map(&elem(&1, 2)) |> Enum.sum(), label
        assert n == dropped, label
        {kept, _} = Queue.drop(rest, fn _ -> true end)
        assert ids(kept) == left, label
        assert {rest.count, rest.rows} == {length(kept), kept |> Enum.map(&elem(&1, 2)) |> Enum.sum()}, label
      end
    end
  end

  describe "put_back/3" do
    test "a taken batch goes back to the front in its order" do
      q = queue([req(1, 1), req(2, 1, :b), req(3, 1), req(4, 1)])
      {batch, rows, 0, rest} = Queue.take(q, 2, @now)
      back = Queue.put_back(rest, batch, rows)
      assert {back.count, back.rows} == {4, 4}
      {all, _} = Queue.drop(back, fn _ -> true end)
      assert ids(all) == [1, 3, 2, 4]
    end
  end

  describe "first_arrival/1" do
    test "the oldest request's arrival, the queue unchanged" do
      q = queue([req(1, 1, :a, arrival: @now - 5), req(2, 1, :a, arrival: @now)])
      assert {arrival, q2} = Queue.first_arrival(q)
      assert arrival == @now - 5
      assert {q2.count, q2.rows} == {2, 2}
      assert {[_, _] = all, _} = Queue.drop(q2, fn _ -> true end)
      assert ids(all) == [1, 2]
    end
  end

  describe "drop/2 and purge/2" do
    test "drop takes out what matches, counts follow" do
      q = queue([req(1, 2), req(2, 3), req(3, 1)])
      {gone, rest} = Queue.drop(q, &(elem(&1, 2) >= 2))
      assert ids(gone) == [1, 2]
      assert {rest.count, rest.rows} == {1, 1}
    end

    test "purge takes out the requests no one waits for, at most once a millisecond" do
      dead = dead_pid()
      q = queue([req(1, 1, :a, deadline: @now - 1), req(2, 1), req(3, 2, :a, caller: dead)])
      {gone, q} = Queue.purge(q, @now)
      assert ids(gone) == [1, 3]
      assert {q.count, q.rows} == {1, 1}

      q = Queue.push(q, req(4, 1, :a, deadline: @now))
      assert {[], ^q} = Queue.purge(q, @now + div(@ms, 2))
      assert {[_] = gone, _} = Queue.purge(q, @now + 2 * @ms)
      assert ids(gone) == [4]
    end
  end

  describe "wanted_count/2 and spec_ids/1" do
    test "what stats and reloads look at" do
      q = queue([req(1, 1, :a), req(2, 1, :b, deadline: @now), req(3, 1, :a)])
      assert Queue.wanted_count(q, @now) == 2
      assert Enum.sort(Queue.spec_ids(q)) == [:a, :b]
    end
  end
end
