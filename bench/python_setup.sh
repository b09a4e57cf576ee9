#!/usr/bin/env bash
# Makes the virtual environment with the Python peers of the benchmarks
# (TensorFlow of the same release as the C library, NumPy, pandas, Polars,
# Pillow, matplotlib, threadpoolctl to name NumPy's BLAS kernel) in
# bench/out/venv, or in BENCH_VENV. A second run only checks.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/tensorflow.pin
. "$here/scripts/tensorflow.pin"

venv="${BENCH_VENV:-$here/bench/out/venv}"
want="tensorflow-cpu==$TF_VERSION numpy pandas polars pillow matplotlib threadpoolctl"
stamp="$venv/.installed"

say() { printf '[bench-setup] %s\n' "$*"; }

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
if [ ! -x "$venv/bin/python" ]; then
  say "making the virtual environment $venv"
  python3 -m venv "$venv"
fi
say "installing the Python peers: $want (TensorFlow is about 300 MB, once)"
# shellcheck disable=SC2086
"$venv/bin/python" -m pip install --disable-pip-version-check -q $want
"$venv/bin/python" -c 'import tensorflow, numpy, pandas, polars, PIL, matplotlib, threadpoolctl' 2>/dev/null
echo "$want" >"$stamp"
say "Python peers ready"
