#!/usr/bin/env bash
# Installs what building and testing Kelvastrom needs, skipping what is there:
#   - Debian packages (Erlang/OTP, Elixir, CMake, g++, libjpeg-turbo, libpng,
#     giflib, fast_float, GoogleTest; with `fuzz`, clang and libFuzzer too)
#   - the TensorFlow C library, unpacked from the pinned official wheel,
#     unless TENSORFLOW_ROOT names an installation of the user's own, or the
#     build (of MIX_ENV, or at MIX_BUILD_PATH) remembers one from an earlier
#     compile.
# Safe to run again: a second run only checks.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/tensorflow.pin
. "$here/scripts/tensorflow.pin"

say() { printf '[setup] %s\n' "$*"; }

# ---- Debian packages -------------------------------------------------------
packages=(erlang-dev erlang-nox elixir cmake g++ make
          libjpeg62-turbo-dev libjpeg-turbo-progs libpng-dev libgif-dev libfast-float-dev libgtest-dev unzip
          python3-pip ca-certificates)
# `setup.sh fuzz`: also what the libFuzzer targets need (make fuzz-native),
# including dpkg-dev to unpack libjpeg-turbo's source package.
if [ "${1:-}" = fuzz ]; then
  packages+=(clang-14 libclang-rt-14-dev libfuzzer-14-dev dpkg-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    sudo=()
  else
    say "installing Debian packages with sudo (you may be asked for your password): ${missing[*]}"
    sudo=(sudo)
  fi
  say "installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ---- TensorFlow C library ----------------------------------------------------
# A compile that was given a TensorFlow location (TENSORFLOW_ROOT, or
# `config :kelvastrom, tensorflow_root:`) remembers it in its build path
# and builds with it from then on: then the wheel is not needed.
given="TENSORFLOW_ROOT=${TENSORFLOW_ROOT:-}"
if [ -z "${TENSORFLOW_ROOT:-}" ]; then
  settings="${MIX_BUILD_PATH:-$here/_build/${MIX_ENV:-dev}}/native/kelvastrom-settings"
  if [ -f "$settings" ]; then
    TENSORFLOW_ROOT=$(sed -n 's/^tensorflow_root="\(.*\)"$/\1/p' "$settings")
    given="the TensorFlow installation the build remembers ($settings), $TENSORFLOW_ROOT,"
  fi
fi
if [ -n "${TENSORFLOW_ROOT:-}" ]; then
  if [ ! -f "$TENSORFLOW_ROOT/include/tensorflow/c/c_api.h" ]; then
    say "$given has no include/tensorflow/c/c_api.h" >&2
    say "name another one with TENSORFLOW_ROOT (the next compile remembers it)" >&2
    exit 1
  fi
  say "using the TensorFlow installation at $TENSORFLOW_ROOT"
  exit 0
fi

prefix="$here/vendor/libtensorflow"
stamp="$prefix/.installed"
want="tensorflow-cpu $TF_VERSION $TF_WHEEL_SHA256"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi

downloads="$here/vendor/downloads"
wheel="$downloads/$TF_WHEEL"
mkdir -p "$downloads"
if [ ! -f "$wheel" ] || ! echo "$TF_WHEEL_SHA256  $wheel" | sha256sum -c --status; then
  rm -f "$wheel"
  say "downloading TensorFlow $TF_VERSION (about $TF_WHEEL_MB MB, once)..."
  pip=(python3 -m pip)
  "${pip[@]}" --version >/dev/null 2>&1 || pip=(pip3)
  # The wheel is only unpacked, never installed: the platform and Python
  # version are named so that the machine's own Python does not matter.
  "${pip[@]}" download --no-deps --only-binary=:all: --progress-bar on \
    --platform "$TF_WHEEL_PLATFORM" --python-version "$TF_WHEEL_PYTHON" \
    --implementation cp --abi "cp$TF_WHEEL_PYTHON" \
    -d "$downloads" "tensorflow-cpu==$TF_VERSION"
fi
say "checking the wheel's sha256"
if ! echo "$TF_WHEEL_SHA256  $wheel" | sha256sum -c --status; then
  say "the downloaded wheel does not match the pinned sha256; refusing to use it" >&2
  rm -f "$wheel"
  exit 1
fi

say "unpacking the TensorFlow C library into vendor/libtensorflow"
tmp="$here/vendor/.unpack.$$"
rm -rf "$tmp" "$prefix"
mkdir -p "$tmp"
unzip -q "$wheel" 'tensorflow/libtensorflow_cc.so.2' 'tensorflow/libtensorflow_framework.so.2' \
  'tensorflow/include/*' -d "$tmp"
mkdir -p "$prefix/lib"
mv "$tmp/tensorflow/include" "$prefix/include"
mv "$tmp/tensorflow/libtensorflow_cc.so.2" "$tmp/tensorflow/libtensorflow_framework.so.2" "$prefix/lib/"
# The wheel carries no development links; the build links by these names.
ln -s libtensorflow_cc.so.2 "$prefix/lib/libtensorflow_cc.so"
ln -s libtensorflow_framework.so.2 "$prefix/lib/libtensorflow_framework.so"
rm -rf "$tmp"
echo "$want" >"$stamp"
# The wheel is large and everything it is needed for is unpacked now.
rm -f "$wheel"
say "TensorFlow $TF_VERSION ready"
