defmodule Kelvastrom.Job do
  @moduledoc false
  # Ops and session runs may wait inside TensorFlow for good (a dequeue from
  # an empty queue), so they run on the library's own threads: the native
  # call checks its arguments, starts the job and returns its handle at
  # once, and the reply comes as the message {ref, reply}. The caller waits
  # here, and gives up after its timeout.

  alias Kelvastrom.{Args, Runtime}

  @doc false
  # The `:timeout` option: milliseconds, or :infinity (the default).
  def timeout(opts) do
    case Keyword.get(opts, :timeout, :infinity) do
      :infinity -> {:ok, :infinity}
      ms when is_integer(ms) and ms >= 0 and ms <= 0xFFFFFFFF -> {:ok, ms}
      other -> Args.invalid(:timeout, "milliseconds (an integer of 0 or more) or :infinity, got #{Args.short(other)}")
    end
  end

  # How long a caller that gave up waits for the reply of its cancelled wait.
  @cancel_grace 1_000

  defp after_cancel({:ok, _} = reply), do: reply
  defp after_cancel(_), do: :timeout

  @doc false
  # `start.(ref)` is the native call: a job handle, or the reply itself
  # when there is no job (a call refused at once). The job's reply, or :timeout when none came in
  # time (the job is then cancelled and its reply, if any, dropped).
  def await(start, timeout) do
    ref = make_ref()

    case start.(ref) do
      job when is_reference(job) ->
        receive do
          {^ref, reply} -> reply
        after
          timeout ->
            case Runtime.job_cancel(job) do
              :cancelled ->
                :timeout

              :replied ->
                receive(do: ({^ref, reply} -> reply))

              # Cancelled while running: its reply comes soon, and outputs
              # it had already (a dequeued item) are the caller's, not lost.
              # A kernel that no cancellation reaches is given up on after
              # @cancel_grace, its reply dropped.
              :cancelling ->
                receive do
                  {^ref, reply} -> after_cancel(reply)
                after
                  @cancel_grace ->
                    case Runtime.job_forget(job) do
                      :replied -> receive(do: ({^ref, reply} -> after_cancel(reply)))
                      :cancelled -> :timeout
                    end
                end
            end
        end

      # Refused, or done, at once.
      reply ->
        reply
    end
  end
end
