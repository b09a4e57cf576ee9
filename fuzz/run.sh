#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/CMakeLists.txt) and runs every one of
# them at once, one process each, for SECONDS (default 60); then prints,
# per target, the executions, coverage (cov: edges, ft: features), corpus
# size and findings. FUZZ_TARGETS="a b" runs only those; FUZZ_ARGS adds
# libFuzzer flags to each.
#
# Each target starts from its committed seeds (fuzz/corpus/NAME/, never
# written) and a working corpus kept between runs (_build/fuzz/corpus/NAME/).
# Findings (crash-*, leak-*, timeout-*, oom-* inputs) go to
# fuzz/findings/NAME/ (git-ignored), the full log to _build/fuzz/NAME.log.
# Replay a finding with: _build/fuzz/NAME fuzz/findings/NAME/crash-...
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build="$here/_build/fuzz"
cxx=${FUZZ_CXX:-clang++-14}
mkdir -p "$build"

# Debian's libjpeg-turbo source package (the version the library links),
# fetched once with apt-get source through a list of its own, so that the
# system's apt configuration is left alone.
jpeg_src="$build/libjpeg-turbo-src"
if [ ! -f "$jpeg_src/jpeglib.h" ]; then
  version=$(dpkg-query -W -f='${source:Version}' libjpeg62-turbo-dev)
  apt_dir="$build/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/download"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
    >"$apt_dir/sources.list"
  apt_opts=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/nonexistent
            -o Dir::State::Lists="$apt_dir/lists")
  echo "[fuzz] fetching the libjpeg-turbo $version source package, to build it instrumented"
  if apt-get "${apt_opts[@]}" update -qq >/dev/null 2>&1 &&
     (cd "$apt_dir/download" && apt-get "${apt_opts[@]}" source -qq --download-only "libjpeg-turbo=$version" >/dev/null 2>&1) &&
     dpkg-source -x "$apt_dir/download"/libjpeg-turbo_*.dsc "$jpeg_src" >/dev/null 2>&1; then
    :
  else
    echo "[fuzz] no libjpeg-turbo source package: the JPEG target links the system library, uninstrumented"
    rm -rf "$jpeg_src"
  fi
fi
[ -f "$jpeg_src/jpeglib.h" ] || jpeg_src=""

cmake -S "$here/fuzz" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DJPEG_SOURCE_DIR="$jpeg_src" \
  -DTENSORFLOW_ROOT="${TENSORFLOW_ROOT:-$here/vendor/libtensorflow}" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --parallel 4 >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }

targets=${FUZZ_TARGETS:-$(cat "$build/targets.txt")}
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TF_CPP_MIN_LOG_LEVEL=3

echo "[fuzz] running $(echo $targets | wc -w) targets for ${seconds}s each, in parallel"
stamp="$build/run.stamp"
touch "$stamp"
pids=()
for t in $targets; do
  mkdir -p "$build/corpus/$t" "$here/fuzz/findings/$t"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1
        -close_fd_mask=3 -artifact_prefix="$here/fuzz/findings/$t/")
  [ -f "$here/fuzz/$t.dict" ] && args+=(-dict="$here/fuzz/$t.dict")
  # FUZZ_ARGS adds libFuzzer flags, such as "-fork=4 -ignore_crashes=1" to
  # go on past findings (each is kept in fuzz/findings/NAME/).
  [ -n "${FUZZ_ARGS:-}" ] && args+=(${FUZZ_ARGS})
  # Each target runs in a scratch folder of its own: files an op or a
  # decoder writes under a relative name stay out of the tree.
  mkdir -p "$build/work/$t"
  (cd "$build/work/$t" &&
    exec "$build/$t" "${args[@]}" "$build/corpus/$t" "$here/fuzz/corpus/$t") >"$build/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done

printf '%-16s %14s %8s %8s %8s  %s\n' target executions cov ft corpus findings
for t in $targets; do
  log="$build/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | grep -E 'cov: ' | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  found=$(find "$here/fuzz/findings/$t" -type f -newer "$stamp" 2>/dev/null | wc -l)
  printf '%-16s %14s %8s %8s %8s  %s\n' "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" \
    "$([ "$found" -eq 0 ] && echo none || echo "$found in fuzz/findings/$t (log: $log)")"
done
exit $status
