#!/bin/bash
# Installs a built tree into a scratch prefix and checks it the way a user of the
# library meets it: a separate CMake project finds it with find_package(media), a
# second copy of the same program is built from `pkg-config --cflags --libs media`,
# and both decode a generated MP4 whose first picture must match ffmpeg's own.
# Usage: run.sh <build-dir>
set -euo pipefail

if [ $# -ne 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
  echo "usage: $0 <configured and built build-dir>" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/media-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

find_one() {
  local found
  found=$(find "$prefix" -path "$prefix/$1" -print -quit)
  [ -n "$found" ] || fail "nothing installed matches $1"
  echo "$found"
}
find_one 'bin/media_demo' >/dev/null
find_one 'include/media/ffmpeg/decoder.h' >/dev/null
find_one 'include/media/common/clogger.h' >/dev/null
find_one 'share/man/man1/media_demo.1*' >/dev/null
config=$(find_one 'lib*/cmake/media/mediaConfig.cmake')
pc=$(find_one 'lib*/pkgconfig/media.pc')
if ! find "$prefix" -path "$prefix/lib*/libmedia.*" -print -quit | grep -q .; then
  fail "no libmedia installed"
fi
# Private headers must stay private: the library's own source tree layout is not API.
if find "$prefix/include" -name 'frame_converter.h' | grep -q .; then
  fail "a private header was installed"
fi

# The Python module, when this tree built one: in the directory Debian's interpreter
# searches for such a prefix (as /usr/local would be), importable, its type hints beside it.
if find "$build/python" -maxdepth 1 -name 'media.cpython-*.so' 2>/dev/null | grep -q .; then
  module=$(find_one 'lib/python3*/dist-packages/media.cpython-*.so')
  site=$(dirname "$module")
  [ -f "$site/media.pyi" ] || fail "no media.pyi beside $module"
  /usr/bin/python3 -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' "/usr/local/${site#"$prefix"/}" ||
    fail "$site would not be on /usr/bin/python3's path under /usr/local"
  (cd "$work" && PYTHONPATH=$site /usr/bin/python3 -c \
    'import media, sys; sys.exit(not media.__file__.startswith(sys.argv[1]))' "$site") ||
    fail "python3 cannot import the installed module from $site"
  echo "python module: $module imports"

  # The same module from pip, into a virtual environment that takes numpy from Debian:
  # setup.py's CMake build of this checkout with Debian's setuptools, no index. Its CMake
  # tree stays in the checkout's build-python/, so a second run only relinks.
  checkout=$(cd "$here/../.." && pwd)
  /usr/bin/python3 -m venv --system-site-packages "$work/venv"
  timeout -k 10 420 "$work/venv/bin/pip" --isolated install --no-build-isolation --no-index \
    --no-cache-dir "$checkout" >"$work/pip.log" 2>&1 ||
    { tail -n 40 "$work/pip.log" >&2; fail "pip could not install $checkout into a venv"; }
  (cd "$work" && "$work/venv/bin/python" -c '
import os, sys, media
print("pip-installed python module:", media.__file__)
assert sys.prefix != sys.base_prefix and media.__file__.startswith(sys.prefix + os.sep), sys.prefix
media.Delivery.EVERY_IMAGE') || fail "the venv does not import its own pip-installed module"
fi

# The consumer must be built the way the library was, or a sanitizer build of the
# library leaves its runtime symbols unresolved.
compiler=$(cache_value CMAKE_CXX_COMPILER)
flags=""
if [ "$(cache_value MEDIA_SANITIZE)" = "ON" ]; then
  flags="-fsanitize=address,undefined"
elif [ "$(cache_value MEDIA_TSAN)" = "ON" ]; then
  flags="-fsanitize=thread"
fi

cmake -S "$here/consumer" -B "$work/consumer" \
  -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$compiler" \
  -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/consumer-configure.log"
found_dir=$(sed -n 's/^media_DIR:PATH=//p' "$work/consumer/CMakeCache.txt")
if [ "$(realpath "$found_dir")" != "$(realpath "$(dirname "$config")")" ]; then
  fail "find_package(media) used $found_dir, not the installed $(dirname "$config")"
fi
cmake --build "$work/consumer" >"$work/consumer-build.log" 2>&1 ||
  { cat "$work/consumer-build.log" >&2; fail "consumer did not build against the installed package"; }

export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
pc_flags=$(pkg-config --cflags --libs media) || fail "pkg-config cannot resolve media"
include_dir=$(pkg-config --variable=includedir media)
lib_dir=$(pkg-config --variable=libdir media)
if [ "$(realpath "$include_dir")" != "$(realpath "$prefix/include")" ]; then
  fail "media.pc points at $include_dir, not $prefix/include"
fi
case " $pc_flags " in
  *" -lmedia "*) ;;
  *) fail "pkg-config --libs media lacks -lmedia: $pc_flags" ;;
esac
# shellcheck disable=SC2086  # the flags are meant to split into words
"$compiler" -std=c++17 $flags "$here/consumer/main.cpp" -o "$work/consumer-pc" $pc_flags ||
  fail "consumer did not build from pkg-config's flags: $pc_flags"

FF=(timeout -k 5 120 ffmpeg -hide_banner -nostdin -loglevel error -y)
width=192
height=108
frames=40
"${FF[@]}" -f lavfi -i "testsrc2=size=${width}x${height}:rate=25" -frames:v "$frames" \
  -c:v libx264 -pix_fmt yuv420p "$work/in.mp4"
"${FF[@]}" -i "$work/in.mp4" -frames:v 1 "$work/reference.png"

expected="frames=$frames size=${width}x${height} redacted=rtsp://user:***@127.0.0.1/live"
for program in "$work/consumer/media_consumer" "$work/consumer-pc"; do
  name=$(basename "$program")
  rm -f "$work/first.png"
  status=0
  # A shared libmedia in a prefix outside the loader's search path (BUILD_SHARED_LIBS=ON)
  # is found the way a user of such a prefix would find it.
  out=$(LD_LIBRARY_PATH="$lib_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    timeout -k 5 120 "$program" "$work/in.mp4" "$work/first.png" 2>"$work/$name.err") ||
    status=$?
  if [ "$status" -ne 0 ]; then
    echo "$out" >&2
    tail -n 20 "$work/$name.err" >&2
    fail "$name exited with status $status"
  fi
  summary=$(echo "$out" | grep '^frames=' || true)
  [ "$summary" = "$expected" ] || { echo "$out" >&2; fail "$name printed '$summary', expected '$expected'"; }
  # Both sides convert the same decoded picture to RGB, so they agree to well within
  # rounding; wrong plane order, stride or colour matrix drops the PSNR far below 30.
  psnr=$("${FF[@]}" -loglevel info -i "$work/first.png" -i "$work/reference.png" \
    -lavfi "[0:v]format=rgb24[a];[1:v]format=rgb24[b];[a][b]psnr" -f null - 2>&1 |
    sed -n 's/.*PSNR .* average:\([0-9.inf]*\).*/\1/p')
  [ -n "$psnr" ] || fail "$name: could not compare its first frame with ffmpeg's"
  if [ "$psnr" != "inf" ] && ! awk -v p="$psnr" 'BEGIN { exit !(p >= 30) }'; then
    fail "$name: first frame differs from ffmpeg's decode (PSNR $psnr dB)"
  fi
  echo "$name: $summary, first frame PSNR $psnr dB"
done
echo "PASS: installed package builds and decodes (prefix $prefix)"
