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

## The demo: classify the sample digits with the bundled model, then the iris
## rows of a CSV file. `make demo IMAGE=photo.jpg` classifies your own JPEG.
demo: export TF_CPP_MIN_LOG_LEVEL ?= 2
demo: setup
	@echo "[demo] compiling (the first build takes a minute or two)"
	@MIX_ENV=prod mix compile
ifdef IMAGE
	@MIX_ENV=prod mix run examples/demo.exs "$(IMAGE)"
else
	@MIX_ENV=prod mix run examples/demo.exs
	@echo
	@MIX_ENV=prod mix run examples/iris.exs
endif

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
