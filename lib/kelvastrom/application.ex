defmodule Kelvastrom.Application do
  @moduledoc false
  # The `:pg` scope in which servings find each other across nodes. Every
  # node that runs or calls a serving starts it, so that it sees the
  # groups of the nodes it is connected to.
  use Application

  @impl true
  def start(_type, _args) do
    children = [%{id: :pg, start: {:pg, :start_link, [Kelvastrom.Serving.scope()]}}]
    Supervisor.start_link(children, strategy: :one_for_one, name: Kelvastrom.Supervisor)
  end
end
