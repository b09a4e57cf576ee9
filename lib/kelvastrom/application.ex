defmodule Kelvastrom.Application do
  @moduledoc false
  # The op libraries of the configuration (Kelvastrom.OpLibrary), then the
  # `:pg` scope in which servings find each other across nodes, and the
  # directory of their inputs that callers check requests against. Every
  # node that runs or calls a serving starts both, so that it sees the
  # groups of the nodes it is connected to.
  use Application

  @impl true
  def start(_type, _args) do
    # Before any model: the ops a model uses must be there when it loads.
    with :ok <- Kelvastrom.OpLibrary.load_configured(), do: start_children()
  end

  defp start_children do
    children = [
      %{id: :pg, start: {:pg, :start_link, [Kelvastrom.Serving.scope()]}},
      Kelvastrom.Serving.Directory
    ]

    Supervisor.start_link(children, strategy: :one_for_one, name: Kelvastrom.Supervisor)
  end
end
