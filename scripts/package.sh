#!/usr/bin/env bash
# Makes what a musician downloads from both architectures' builds:
#   build/dist/palisander-<version>-setup.exe  the installer (NSIS, installer/palisander.nsi)
#   build/dist/palisander-<version>.zip        the same files, with how to register the samples
# Usage: package.sh [--no-build] [--out DIR]. It sets up and builds first unless told
# --no-build; --out writes both files elsewhere. PAL_BUILD_DIR moves build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PAL_BUILD_DIR:-$root/build}
export PAL_BUILD_DIR=$build
out=$build/dist
build_first=1
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) build_first=0; shift ;;
    --out) out=${2:?package: --out needs a folder}; shift 2 ;;
    *) echo "package: unknown argument \"$1\" (usage: package.sh [--no-build] [--out DIR])" >&2; exit 2 ;;
  esac
done

if [ $build_first = 1 ]; then
  bash "$root/scripts/setup.sh"
  PAL_ARCHS="x86 x64" bash "$root/scripts/build.sh"
fi
command -v makensis >/dev/null || { echo "package: makensis is missing (run scripts/setup.sh)" >&2; exit 1; }
command -v zip >/dev/null || { echo "package: zip is missing (run scripts/setup.sh)" >&2; exit 1; }

# The version the binaries were built with; both builds must agree.
version=
for arch in x86 x64; do
  cache=$build/$arch/CMakeCache.txt
  [ -f "$cache" ] || { echo "package: $build/$arch is not built (run scripts/build.sh)" >&2; exit 1; }
  v=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache")
  if [ -z "$v" ] || { [ -n "$version" ] && [ "$v" != "$version" ]; }; then
    echo "package: the builds disagree on the version (${version:-none} and ${v:-none}): rebuild both" >&2
    exit 1
  fi
  version=$v
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
top=$stage/palisander-$version
mkdir -p "$top/x64" "$top/x86"

# A built binary without its debug information, which only a debugger of ours reads.
ship() {  # ship ARCH FILE DEST
  local strip
  case $1 in x86) strip=i686-w64-mingw32-strip ;; x64) strip=x86_64-w64-mingw32-strip ;; esac
  if [ ! -f "$build/$1/bin/$2" ]; then
    echo "package: $build/$1/bin/$2 is not built (run scripts/build.sh)" >&2
    exit 1
  fi
  "$strip" --strip-debug -o "$3" "$build/$1/bin/$2"
}
for arch in x86 x64; do
  other=$([ $arch = x86 ] && echo x64 || echo x86)
  for file in palisander.dll palisander-filterhost.exe palisander-host.exe transpose.dll echo.dll; do
    ship $arch $file "$top/$arch/$file"
  done
  # Each module bridges the other architecture's filters through that architecture's helper.
  ship $other palisander-filterhost.exe "$top/$arch/palisander-filterhost-$other.exe"
done
cp "$root/README.md" "$top/README.md"
# Notepad on an older Windows wants CRLF.
sed -e "s/@VERSION@/$version/" -e 's/$/\r/' "$root/installer/REGISTER.txt" >"$top/REGISTER.txt"

# Each file is written under a temporary name and renamed: a failed run leaves no half file.
mkdir -p "$out"
out=$(cd "$out" && pwd)
setup=$out/palisander-$version-setup.exe
archive=$out/palisander-$version.zip
rm -f "$setup.part" "$archive.part"
makensis -V2 -NOCD -DVERSION="$version" -DSTAGE="$top" -DOUTFILE="$setup.part" "$root/installer/palisander.nsi"
(cd "$stage" && zip -q -r -X "$archive.part" "palisander-$version")
mv -f "$setup.part" "$setup"
mv -f "$archive.part" "$archive"
echo "package: $setup ($(du -k "$setup" | cut -f1) KiB)"
echo "package: $archive ($(du -k "$archive" | cut -f1) KiB)"
