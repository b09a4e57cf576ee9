# The two commands of the README, and the tools around them. Each runs the
# set-up first; it installs only what is missing.
SHELL := /bin/bash
export LC_ALL := C.UTF-8
export MIX_HOME ?= $(CURDIR)/_build/mix-home

.PHONY: setup test demo bench sanitize fuzz fuzz-native clean

setup:
	@scripts/setup.sh $(SETUP_ARGS)

# The tests and the demo run text models whose tokenizer is in the graph,
# on tensorflow-text's op libraries.
test demo: SETUP_ARGS = text

# The build each target uses, whose remembered TensorFlow setup.sh honours.
test bench fuzz: export MIX_ENV = test
demo: export MIX_ENV = prod
sanitize: export MIX_ENV = test
sanitize: export MIX_BUILD_PATH = $(CURDIR)/_build/asan

## Every test: ExUnit in a real BEAM (with the builds of copies of the
## project and of a release, tagged build), then the C++ unit tests.
test: setup
	MIX_ENV=test mix test --include build $(TEST_ARGS)
	ctest --test-dir _build/test/native --output-on-failure

## The demo: classify the sample digits with the bundled model, then the iris
## rows of a CSV file; then real models from the hub (examples/hub.exs): the
## photos in examples/photos with ResNet-18, and the sentiment of sentences
## with DistilBERT (exported once into _build/hub_models; Python is needed
## for that step). Without the hub it says so in one line.
## `make demo IMAGE=photo.jpg` classifies your own JPEG.
demo: setup
	@echo "[demo] compiling (the first build takes a minute or two)"
	@MIX_ENV=prod mix compile
ifdef IMAGE
	@MIX_ENV=prod mix run examples/demo.exs "$(IMAGE)"
else
	@MIX_ENV=prod mix run examples/demo.exs
	@echo
	@MIX_ENV=prod mix run examples/iris.exs
	@echo
	@MIX_ENV=prod mix run examples/hub.exs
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

## The ExUnit suite against the library built with AddressSanitizer and
## UndefinedBehaviorSanitizer (its own build path, _build/asan). The BEAM is
## not instrumented, so the sanitizer runtime is preloaded; +Mea min routes
## enif_alloc to malloc so that ASan sees the library's own blocks. Leak
## checking is off unless SANITIZE_LEAKS=1: then LeakSanitizer reports at exit
## what nobody can reach any more, with full stacks (slow), leaving out only
## what the VM itself keeps (test/lsan.supp).
ifeq ($(SANITIZE_LEAKS),1)
ASAN_LEAKS = detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=16
else
ASAN_LEAKS = detect_leaks=0
endif
SANITIZE_ENV = LD_PRELOAD=$$(g++ -print-file-name=libasan.so) \
	ASAN_OPTIONS=$(ASAN_LEAKS):allocator_may_return_null=1:abort_on_error=1:quarantine_size_mb=16 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/test/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ELIXIR_ERL_OPTIONS="+Mea min" KELVASTROM_SANITIZE=1 \
	MIX_BUILD_PATH=$(CURDIR)/_build/asan MIX_ENV=test
sanitize: setup
	$(SANITIZE_ENV) mix test $(TEST_ARGS)
	$(SANITIZE_ENV) ctest --test-dir _build/asan/native --output-on-failure

## A long fuzzing campaign: FUZZ_CALLS calls per function (default 100000)
## and FUZZ_MUTANTS damaged copies per valid file; FUZZ_SEED repeats a run.
FUZZ_CALLS ?= 100000
FUZZ_MUTANTS ?= 3000
fuzz: setup
	FUZZ_CALLS=$(FUZZ_CALLS) FUZZ_MUTANTS=$(FUZZ_MUTANTS) FUZZ_CUTS=100000 MIX_ENV=test \
		mix test test/nifs/fuzz_test.exs test/nifs/file_fuzz_test.exs --timeout 36000000 $(TEST_ARGS)

## Coverage-guided fuzzing of the native parsers outside the VM (fuzz/):
## every libFuzzer target at once, FUZZ_SECONDS each (default 60), then a
## summary per target; findings go to fuzz/findings/ (git-ignored). Installs
## clang and libFuzzer first if missing. FUZZ_TARGETS="a b" runs only those.
FUZZ_SECONDS ?= 60
fuzz-native:
	@scripts/setup.sh fuzz
	fuzz/run.sh $(FUZZ_SECONDS)
