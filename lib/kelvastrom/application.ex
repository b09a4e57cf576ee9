defmodule Kelvastrom.Application do
  @moduledoc false
  # The `:pg` scope in which servings find each other across nodes, and the
  # directory of their inputs that callers check requests against. Every
  # node that runs or calls a serving starts both, so that it sees the
  # groups of the nodes it is connected to.
  use Application

  @impl true
  def start(_type, _args) do
    children = [
      %{id: :pg, start: {:pg, :start_link, [Kelvastrom.Serving.scope()]}},
      Kelvastrom.Serving.Directory
    ]

    Supervisor.start_link(children, strategy: :one_for_one, name: Kelvastrom.Supervisor)
  end
end
