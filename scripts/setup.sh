#!/usr/bin/env bash
# Installs what the build and the tests of both architectures need, from Debian's
# packages. Safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
sudo_() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
export DEBIAN_FRONTEND=noninteractive

packages=(g++-mingw-w64-i686-win32 binutils-mingw-w64-i686
          g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64
          binutils cmake ninja-build wine wine64 wine32:i386
          xvfb xauth procps googletest midicsv python3
          nlohmann-json3-dev libcli11-dev libz-mingw-w64-dev
          nsis zip)
missing() {
  local p out=()
  for p in "$@"; do have "$p" || out+=("$p"); done
  echo "${out[@]:-}"
}

# A package index caught mid-sync fails the update ("File has unexpected size") or
# leaves the 32-bit packages behind their 64-bit twins ("held broken packages"):
# both pass once the mirror is whole again, so each step is tried a few times.
tries=${PAL_SETUP_TRIES:-4}
pause=${PAL_SETUP_PAUSE:-20}
updated=0
update() {
  local i log
  log=$(mktemp)
  for i in $(seq "$tries"); do
    if sudo_ apt-get update -qq >"$log" 2>&1 && ! grep -q '^E:' "$log"; then updated=1; rm -f "$log"; return 0; fi
    echo "setup: package index update failed (try $i of $tries): $(grep -m1 '^E:' "$log" || tail -n1 "$log")" >&2
    [ "$i" -lt "$tries" ] && sleep "$pause"
  done
  # An index that stays partly broken may still hold what is needed.
  updated=1
  rm -f "$log"
  return 0
}
install() {
  local i log need
  log=$(mktemp)
  for i in $(seq "$tries"); do
    need=$(missing "$@")
    [ -z "$need" ] && { rm -f "$log"; return 0; }
    if sudo_ apt-get install -y -qq --no-install-recommends $need >"$log" 2>&1; then continue; fi
    echo "setup: installing $need failed (try $i of $tries)" >&2
    [ "$i" -lt "$tries" ] && { sleep "$pause"; update; }
  done
  need=$(missing "$@")
  if [ -n "$need" ]; then
    echo "setup: could not install $(refused "$log" "${need%% *}")" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
}
# One line from apt's output: the package it refused and why. An unmet dependency
# (" wine32:i386 : Depends: libwine:i386 (= 1) but 2 is to be installed") names both,
# then a package named in the error ("E: Unable to locate package foo"), else the
# first package still missing with apt's error or last line.
refused() {  # refused LOG FIRST_MISSING
  local line pkg why err
  err=$(grep -m1 "^E:" "$1" || true)
  line=$(grep -m1 -E '^ +[^ :]+(:[a-z0-9]+)? : [A-Za-z-]+: ' "$1" || true)
  if [ -n "$line" ]; then
    pkg=$(sed -E 's/^ +([^ ]+) : .*/\1/' <<<"$line")
    why=$(sed -E 's/^ +[^ ]+ : //' <<<"$line")
    echo "$pkg: $why${err:+ ($err)}"
    return
  fi
  line=$(grep -m1 -E '^dpkg: error processing package ' "$1" || true)
  if [ -n "$line" ]; then
    pkg=$(sed -E 's/^dpkg: error processing package ([^ ]+).*/\1/' <<<"$line")
    why=$(grep -A1 -m1 -F "$line" "$1" | sed -n '2s/^ *//p')
    echo "$pkg: ${why:-$line}"
    return
  fi
  if [ -n "$err" ]; then
    pkg=$(sed -nE "s/.*(Unable to locate package |Package '|by (glob|regex) '|for ')([^' ]+).*/\3/p" <<<"$err")
    echo "${pkg:-$2}: $err"
    return
  fi
  why=$(grep -v '^[[:space:]]*$' "$1" | tail -n1 || true)
  echo "$2: ${why:-apt said nothing}"
}

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  sudo_ dpkg --add-architecture i386
fi

need=$(missing "${packages[@]}")
if [ -n "$need" ]; then
  echo "setup: installing $need"
  update
  install "${packages[@]}"
fi

# Some machines run no 32-bit code natively: Wine's 32-bit loader then runs under
# qemu's user-mode emulation, registered here for i386 executables. 64-bit code runs
# natively everywhere.
if [ "$(bash "$here/../tests/harness/emuprobe.sh")" = none ]; then
  echo "setup: 32-bit programs do not run natively here; installing qemu-user-static"
  [ "$updated" = 1 ] || update
  install qemu-user-static
  [ -e /proc/sys/fs/binfmt_misc/register ] || sudo_ mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || true
  if [ -w /proc/sys/fs/binfmt_misc/register ] && [ ! -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
    # i386 ELF executables (the kernel reads the \x escapes itself).
    echo ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
      >/proc/sys/fs/binfmt_misc/register
  fi
fi

command -v i686-w64-mingw32-g++-win32 >/dev/null
command -v x86_64-w64-mingw32-g++-win32 >/dev/null
test -x /usr/lib/wine/wine64
wine --version >/dev/null
command -v xvfb-run >/dev/null
echo "setup: toolchain ready; 32-bit code runs $(bash "$here/../tests/harness/emuprobe.sh") here, 64-bit natively"
