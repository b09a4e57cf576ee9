# The two commands of the README, and the tools around them. Each runs the
# set-up first; it installs only what is missing.
SHELL := /bin/bash
export LC_ALL := C.UTF-8
export MIX_HOME ?= $(CURDIR)/_build/mix-home

.PHONY: setup test demo bench sanitize fuzz clean

setup:
	@scripts/setup.sh

## Every test: ExUnit in a real BEAM, then the C++ unit tests.
test: setup
	MIX_ENV=test mix test $(TEST_ARGS)
	ctest --test-dir _build/test/native --output-on-failure

clean:
	rm -rf _build

## Benchmarks: never part of the tests. Sets up the Python peers in
## bench/out/venv, compares side by side (bench/results.md, bench/results.png),
## then runs each area's own benchmark. Inputs and raw results go to bench/out/.
bench: setup
	MIX_ENV=test mix compile
	bench/python_setup.sh
	MIX_ENV=test mix run bench/compare.exs
	@for f in bench/*_bench.exs; do [ -e "$$f" ] || continue; echo "== $$f"; MIX_ENV=test mix run $$f || exit 1; done
