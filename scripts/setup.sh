#!/usr/bin/env bash
# Installs what building and testing Kelvastrom needs, skipping what is there:
#   - Debian packages (Erlang/OTP, Elixir, CMake, g++, libjpeg-turbo, libpng,
#     giflib, fast_float, GoogleTest; with `fuzz`, clang and libFuzzer too)
#   - the TensorFlow C library, unpacked from the pinned official wheel,
#     unless TENSORFLOW_ROOT names an installation of the user's own, or the
#     build (of MIX_ENV, or at MIX_BUILD_PATH) remembers one from an earlier
#     compile.
#   - with `text`, tensorflow-text's op libraries of the pinned release, for
#     text models whose tokenizer is in the graph (vendor/tensorflow-text).
# Safe to run again: a second run only checks.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/tensorflow.pin
. "$here/scripts/tensorflow.pin"

say() { printf '[setup] %s\n' "$*"; }

# ---- Debian packages -------------------------------------------------------
packages=(erlang-dev erlang-nox elixir cmake g++ make
          libjpeg62-turbo-dev libjpeg-turbo-progs libpng-dev libgif-dev libfast-float-dev libgtest-dev unzip
          python3-pip python3-venv ca-certificates)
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

# ---- pinned wheels -----------------------------------------------------------
# fetch_wheel NAME VERSION FILE SHA256 MB: the wheel in vendor/downloads,
# downloaded unless there already, and checked against its pinned sha256.
downloads="$here/vendor/downloads"
fetch_wheel() {
  local name=$1 version=$2 file=$3 sha=$4 mb=$5
  local path="$downloads/$file"
  mkdir -p "$downloads"
  if [ ! -f "$path" ] || ! echo "$sha  $path" | sha256sum -c --status; then
    rm -f "$path"
    say "downloading $name $version (about $mb MB, once)..."
    local pip=(python3 -m pip)
    "${pip[@]}" --version >/dev/null 2>&1 || pip=(pip3)
    # The wheel is only unpacked, never installed: the platform and Python
    # version are named so that the machine's own Python does not matter.
    "${pip[@]}" download --no-deps --only-binary=:all: --progress-bar on \
      --platform "$TF_WHEEL_PLATFORM" --python-version "$TF_WHEEL_PYTHON" \
      --implementation cp --abi "cp$TF_WHEEL_PYTHON" \
      -d "$downloads" "$name==$version"
  fi
  say "checking the $name wheel's sha256"
  if ! echo "$sha  $path" | sha256sum -c --status; then
    say "the downloaded $file does not match the pinned sha256; refusing to use it" >&2
    rm -f "$path"
    exit 1
  fi
}

# ---- tensorflow-text's op libraries (`setup.sh text`) -------------------------
# Text models exported with their tokenizer in the graph (mix kelvastrom.export)
# run ops of tensorflow-text. Its wheel of the pinned release carries them as op
# libraries that need, of TensorFlow, only libtensorflow_framework.so.2: loaded
# into the VM (Kelvastrom.load_op_library/1, or `config :kelvastrom,
# op_libraries:`), they are linked to the one the VM has loaded already from
# priv/lib (the dynamic linker reuses a loaded library of the same soname), so
# their ops register where every model looks them up. Only those libraries are
# unpacked, into vendor/tensorflow-text.
if [ "${1:-}" = text ]; then
  text_dir="$here/vendor/tensorflow-text"
  text_want="tensorflow-text $TFTEXT_VERSION $TFTEXT_WHEEL_SHA256"
  if [ ! -f "$text_dir/.installed" ] || [ "$(cat "$text_dir/.installed")" != "$text_want" ]; then
    fetch_wheel tensorflow-text "$TFTEXT_VERSION" "$TFTEXT_WHEEL" "$TFTEXT_WHEEL_SHA256" "$TFTEXT_WHEEL_MB"
    tmp="$here/vendor/.unpack-text.$$"
    rm -rf "$tmp" "$text_dir"
    mkdir -p "$tmp" "$text_dir"
    unzip -q "$downloads/$TFTEXT_WHEEL" 'tensorflow_text/python/ops/*.so' -d "$tmp"
    mv "$tmp"/tensorflow_text/python/ops/*.so "$text_dir/"
    rm -rf "$tmp" "$downloads/$TFTEXT_WHEEL"
    echo "$text_want" >"$text_dir/.installed"
    say "tensorflow-text $TFTEXT_VERSION's op libraries ready in vendor/tensorflow-text ($(ls "$text_dir"/*.so | wc -l) files)"
  fi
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

fetch_wheel tensorflow-cpu "$TF_VERSION" "$TF_WHEEL" "$TF_WHEEL_SHA256" "$TF_WHEEL_MB"
wheel="$downloads/$TF_WHEEL"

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
