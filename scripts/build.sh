#!/usr/bin/env bash
# Configures and builds both architectures: build/x86 (i686) and build/x64 (x86_64),
# each with its own bin/. PAL_BUILD_DIR moves build/; PAL_ARCHS="x64" builds one;
# PAL_TARGETS="a b" builds those targets (with what they need) instead of everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PAL_BUILD_DIR:-$root/build}
for arch in ${PAL_ARCHS:-x86 x64}; do
  case $arch in
    x86) toolchain=i686-w64-mingw32; compiler=i686-w64-mingw32-g++-win32 ;;
    x64) toolchain=x86_64-w64-mingw32; compiler=x86_64-w64-mingw32-g++-win32 ;;
    *) echo "build: unknown architecture $arch (x86 or x64)" >&2; exit 2 ;;
  esac
  dir=$build/$arch
  # A folder configured with another compiler (the posix thread model's runtime
  # takes a TLS slot at every load) is configured afresh.
  if [ -f "$dir/CMakeFiles/rules.ninja" ] && ! grep -q "$compiler" "$dir/CMakeFiles/rules.ninja"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles" "$dir/build.ninja"
  fi
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain.cmake" >/dev/null
  fi
  echo "build: $arch${PAL_TARGETS:+ ($PAL_TARGETS)}"
  targets=()
  for target in ${PAL_TARGETS:-}; do targets+=(--target "$target"); done
  cmake --build "$dir" -j "${PAL_JOBS:-2}" "${targets[@]}"
done
# Each module bridges filters of the other architecture through that architecture's
# helper, which it looks for beside itself.
if [ -f "$build/x86/bin/palisander-filterhost.exe" ] && [ -d "$build/x64/bin" ]; then
  cp -f "$build/x86/bin/palisander-filterhost.exe" "$build/x64/bin/palisander-filterhost-x86.exe"
fi
if [ -f "$build/x64/bin/palisander-filterhost.exe" ] && [ -d "$build/x86/bin" ]; then
  cp -f "$build/x64/bin/palisander-filterhost.exe" "$build/x86/bin/palisander-filterhost-x64.exe"
fi
