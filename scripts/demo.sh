#!/usr/bin/env bash
# The demo: set up, build both architectures, make a win64 Wine prefix, register the
# sample filters of each architecture in its own registry view, list the module's
# classes, render examples/demo.mid through Transpose (+5) and Echo with each build and
# compare the two, show the first notes before and after, play a live note through
# Echo, take editor screenshots, render and show the 32-bit Echo bridged into the 64-bit
# host, run the benchmark, validate both filters at level 10
# and show the catalogue. The 64-bit build runs natively everywhere and does the
# measured parts; the 32-bit one does them too where this machine runs it natively.
# The files end up in build/demo-output.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PAL_BUILD_DIR:-$root/build}
export PAL_BUILD_DIR=$build

bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"

export WINEPREFIX=$build/wineprefix-demo
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
out=$build/demo-output
rm -rf "$out"
mkdir -p "$out"
export PAL_ROOT=$root PAL_OUT=$out PAL_X86_RUNS=$(bash "$root/tests/harness/emuprobe.sh")

# One virtual display for every Wine call: the prefix's processes keep the display they started with.
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  set -euo pipefail
  host() { "$PAL_ROOT/scripts/palisander-host" --arch "$@"; }
  notes() { midicsv "$1" | grep Note_on_c | head -n 8 | cut -d, -f2,4- | sed "s/^ *//"; }
  wineserver -k 2>/dev/null || true
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "demo: making the Wine prefix $WINEPREFIX"
    wineboot -i >/dev/null 2>&1
    wineserver -w
  fi
  for dll in transpose echo; do
    /usr/lib/wine/wine64 regsvr32 /s "$(winepath -w "$PAL_BUILD_DIR/x64/bin/$dll.dll")"
    wine regsvr32 /s "$(winepath -w "$PAL_BUILD_DIR/x86/bin/$dll.dll")"
  done
  echo "demo: registered the sample filters of both architectures, each in its own registry view"
  echo "demo: 32-bit code runs $PAL_X86_RUNS here, 64-bit code natively"
  echo
  for arch in x64 x86; do
    echo "$arch:"
    host $arch list | tee "$PAL_OUT/classes-$arch.txt"
    echo
  done

  cp "$PAL_ROOT/examples/demo.mid" "$PAL_OUT/demo.mid"
  # The Transpose filter'"'"'s saved state: "PTRS", version 1, one value (+5 semitones).
  printf "PTRS\001\000\001\000\005\000\000\000" >"$PAL_OUT/transpose-plus5.state"
  for arch in x64 x86; do
    host $arch render "$PAL_OUT/demo.mid" "$PAL_OUT/demo-transpose-$arch.mid" --filter Transpose \
      --state "$PAL_OUT/transpose-plus5.state" --save-state "$PAL_OUT/transpose-saved-$arch.state"
    host $arch render "$PAL_OUT/demo.mid" "$PAL_OUT/demo-echo-$arch.mid" --filter Echo
  done
  for f in transpose echo; do
    if cmp -s "$PAL_OUT/demo-$f-x64.mid" "$PAL_OUT/demo-$f-x86.mid"; then
      echo "demo: the x64 and x86 renders through $f are identical"
    else
      echo "demo: the x64 and x86 renders through $f differ"
    fi
  done
  echo
  echo "first notes (time, channel, key, velocity): before | through Transpose +5 | through Echo"
  paste -d"|" <(notes "$PAL_OUT/demo.mid") <(notes "$PAL_OUT/demo-transpose-x64.mid") <(notes "$PAL_OUT/demo-echo-x64.mid") |
    sed "s/|/   |   /g"
  echo

  echo "live through Echo on the wall clock: a note held for half a second, its repeats on the timer"
  host x64 live --filter Echo 90 3C 64 @500ms 80 3C 00 | tee "$PAL_OUT/live-echo.txt"
  echo

  host x64 editor --filter Transpose --screenshot "$PAL_OUT/editor-transpose.png"
  host x64 editor --filter Echo --screenshot "$PAL_OUT/editor-echo.png"
  echo

  # With the 64-bit Echo unregistered, the 64-bit host finds the 32-bit one and bridges it.
  echo "bridged: the 32-bit Echo in the 64-bit host, through a helper process of its own"
  /usr/lib/wine/wine64 regsvr32 /u /s "$(winepath -w "$PAL_BUILD_DIR/x64/bin/echo.dll")"
  host x64 scan | grep -E "Echo|hosting" || true
  host x64 render "$PAL_OUT/demo.mid" "$PAL_OUT/demo-echo-bridged.mid" --filter Echo
  if cmp -s "$PAL_OUT/demo-echo-x64.mid" "$PAL_OUT/demo-echo-bridged.mid"; then
    echo "demo: the bridged 32-bit Echo renders what the 64-bit one renders in process"
  else
    echo "demo: the bridged 32-bit Echo renders differently"
  fi
  host x64 editor --filter Echo --screenshot "$PAL_OUT/editor-echo-bridged.png"
  /usr/lib/wine/wine64 regsvr32 /s "$(winepath -w "$PAL_BUILD_DIR/x64/bin/echo.dll")"
  echo
  measured=x64
  [ "$PAL_X86_RUNS" = native ] && measured="x64 x86"
  for arch in $measured; do
    host $arch bench | tee "$PAL_OUT/bench-$arch.txt"
    echo
  done
  for f in Transpose Echo; do
    lower=$(echo "$f" | tr A-Z a-z)
    host x64 validate --filter "$f" --level 10 --json "$PAL_OUT/validate-$lower.json" | tee "$PAL_OUT/validate-$lower.txt" ||
      echo "demo: validate found faults in $f"
    echo
  done
  for arch in x64 x86; do
    echo "$arch:"
    host $arch scan | tee "$PAL_OUT/scan-$arch.txt"
    echo
  done
  wineserver -k 2>/dev/null || true
'
echo
echo "demo: the outputs are in $out"
ls "$out"
