Kelvastrom.TestGraphs.generate!()
ExUnit.start(exclude: [:slow, :soak, :fuzz_long, :build])
