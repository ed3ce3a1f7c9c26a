#!/usr/bin/env bash
# The demo: set up, build what it runs (the module, the helper, the sample filters and the
# command-line host of both architectures; no test program), make a win64 Wine prefix,
# register the sample filters of each architecture in its own registry view, list the
# module's classes, render examples/demo.mid through Transpose (+5) and Echo with each
# build and compare the two, show the first notes before and after, play a live note
# through Echo, take editor screenshots, render and show the 32-bit Echo bridged into the
# 64-bit host, run the benchmark, validate both filters at level 10 and show the
# catalogue. The 64-bit build runs natively everywhere and does the measured parts; the
# 32-bit one does them too where this machine runs it natively.
#
# A step that fails says so (its exit code, and what Wine said when the program itself
# said nothing), and the demo goes on with the steps that do not need it. At the end it
# lists what failed or was left out for that, and exits 1 only then.
# The files end up in build/demo-output.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PAL_BUILD_DIR:-$root/build}
export PAL_BUILD_DIR=$build
out=$build/demo-output

if [ "${1:-}" != --in-display ]; then
  export PAL_DEMO_START=${PAL_DEMO_START:-$(date +%s)}
  if ! bash "$root/scripts/setup.sh"; then
    echo "demo: FAILED: setup could not install what the build needs (above); nothing else can run" >&2
    exit 1
  fi
  # The helper is built with each module: a build's own helper runs its isolated filters,
  # and the other build's, copied beside it, its bridged ones.
  if ! PAL_TARGETS="palisander-host palisander-filterhost" bash "$root/scripts/build.sh"; then
    echo "demo: FAILED: the build failed (above); nothing else can run" >&2
    exit 1
  fi
  rm -rf "$out"
  mkdir -p "$out"
  export PAL_ROOT=$root PAL_OUT=$out PAL_X86_RUNS=$(bash "$root/tests/harness/emuprobe.sh")
  # One virtual display for every Wine call: the prefix's processes keep the display they
  # started with.
  xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --in-display
  rc=$?
  echo
  echo "demo: the outputs are in $out"
  ls "$out"
  exit "$rc"
fi

# ---- inside the virtual display ----------------------------------------------------------
export WINEPREFIX=$build/wineprefix-demo
export WINEARCH=win64
# Wine's own error lines are kept aside and shown for a step that fails: a program that
# ends without a word of its own then still says something.
export WINEDEBUG=-all,err+all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
wine64=/usr/lib/wine/wine64
# A step that has not ended after this long is ended, and counts as failed.
limit=${PAL_DEMO_STEP_LIMIT:-900}

declare -A passed=()
failed=()
left=()
# What steps leave for later ones (a step runs in a subshell of its own pipeline).
marks=$(mktemp -d)

elapsed() {
  local s=$(($(date +%s) - PAL_DEMO_START))
  printf '%d min %02d s' $((s / 60)) $((s % 60))
}

# Wine's own lines: its debug channels ("0024:err:ole:..."), its loader, winedbg's account
# of a crash, and the X library's last words.
wineLine='^([0-9a-f]{4}:)?(err|fixme|warn|trace):|^wine: |^X Error|^X connection|^XIO: |^  (Major|Minor|Serial|Resource|Current serial)|^Unhandled exception|^Backtrace:|^=>|^  [0-9]+ 0x'

# step NAME NEEDS COMMAND...: runs COMMAND when every step named in NEEDS (comma-separated,
# "-" for none) has passed. Its output shows as it comes; what it wrote to stderr follows,
# less Wine's own lines, which are shown only when the step fails.
step() {
  local name=$1 need needs
  IFS=, read -ra needs <<<"$2"
  shift 2
  for need in "${needs[@]}"; do
    [ "$need" = - ] && continue
    if [ -z "${passed[$need]:-}" ]; then
      echo "demo: left out \"$name\": it needs \"$need\", which did not pass"
      left+=("$name (needs \"$need\")")
      return 0
    fi
  done
  local err said rc
  err=$(mktemp)
  said=$(mktemp)
  "$@" 2>"$err" | tee "$said"
  rc=${PIPESTATUS[0]}
  grep -avE "$wineLine" "$err" | tee -a "$said" >&2
  if [ "$rc" -eq 0 ]; then
    passed[$name]=1
  else
    failed+=("$name")
    local why="exit code $rc"
    [ "$rc" -eq 124 ] && why="it did not end within $limit s and was ended"
    [ -s "$said" ] || why="$why, and it printed nothing of its own"
    echo "demo: FAILED \"$name\": $why" >&2
    if grep -aqE "$wineLine" "$err"; then
      echo "demo: what Wine said during \"$name\" (its last 30 lines):" >&2
      grep -aE "$wineLine" "$err" | tail -n 30 | sed 's/^/  /' >&2
    elif [ ! -s "$said" ]; then
      echo "demo: Wine said nothing either" >&2
    fi
  fi
  rm -f "$err" "$said"
  return 0
}

host() { timeout -k 10 "$limit" "$PAL_ROOT/scripts/palisander-host" --arch "$@"; }
regsvr() {  # regsvr ARCH [/u] DLL: the sample filter of that build, in its own registry view
  local arch=$1 wine=wine
  shift
  [ "$arch" = x64 ] && wine=$wine64
  local dll=${*: -1} flags=("${@:1:$#-1}")
  timeout -k 10 "$limit" "$wine" regsvr32 /s "${flags[@]}" "$(winepath -w "$PAL_BUILD_DIR/$arch/bin/$dll")"
}
notes() { midicsv "$1" | grep Note_on_c | head -n 8 | cut -d, -f2,4- | sed 's/^ *//'; }
same() {  # same WHAT A B: says whether two files are equal; a difference is a failure
  if cmp -s "$2" "$3"; then
    echo "demo: $1"
  else
    echo "demo: not so: $1 ($(basename "$2") and $(basename "$3") differ)" >&2
    return 1
  fi
}

preparePrefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "demo: making the Wine prefix $WINEPREFIX"
    mkdir -p "$(dirname "$WINEPREFIX")"
    { wineboot -i && wineserver -w; } >/dev/null 2>&1 || return 1
  fi
  # A program that crashes ends at once, with winedbg's account of it on stderr, instead
  # of waiting on a crash dialog nobody sees.
  grep -q '"ShowCrashDialog"=dword:00000000' "$WINEPREFIX/user.reg" ||
    $wine64 reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
}
register() {
  local arch=$1 dll
  for dll in transpose.dll echo.dll; do regsvr "$arch" "$dll" || return 1; done
  echo "demo: registered the $arch sample filters in the $([ "$arch" = x64 ] && echo 64 || echo 32)-bit registry view"
}
list() { host "$1" list | tee "$PAL_OUT/classes-$1.txt"; }
render() {  # render ARCH FILTER OUTPUT [OPTIONS...]
  local arch=$1 filter=$2 output=$3
  shift 3
  host "$arch" render "$PAL_OUT/demo.mid" "$PAL_OUT/$output" --filter "$filter" "$@" || return 1
  if [ ! -e "$marks/first-render" ]; then
    elapsed >"$marks/first-render"
    echo "demo: the first render, $(elapsed) after the demo began"
  fi
}
firstNotes() {
  echo "first notes (time, channel, key, velocity): before | through Transpose +5 | through Echo"
  paste -d"|" <(notes "$PAL_OUT/demo.mid") <(notes "$PAL_OUT/demo-transpose-x64.mid") \
    <(notes "$PAL_OUT/demo-echo-x64.mid") | sed "s/|/   |   /g"
}
live() {
  echo "live through Echo on the wall clock: a note held for half a second, its repeats on the timer"
  host x64 live --filter Echo 90 3C 64 @500ms 80 3C 00 | tee "$PAL_OUT/live-echo.txt"
}
editor() { host x64 editor --filter "$1" --screenshot "$PAL_OUT/$2"; }
bridgedScan() { host x64 scan | grep -E "Echo|hosting"; }
bench() { host "$1" bench | tee "$PAL_OUT/bench-$1.txt"; }
validate() {
  local lower
  lower=$(echo "$1" | tr A-Z a-z)
  host x64 validate --filter "$1" --level 10 --json "$PAL_OUT/validate-$lower.json" | tee "$PAL_OUT/validate-$lower.txt"
}
scan() { host "$1" scan | tee "$PAL_OUT/scan-$1.txt"; }

wineserver -k 2>/dev/null
trap 'wineserver -k 2>/dev/null; rm -rf "$marks"' EXIT
step prefix - preparePrefix
step "register x64" prefix register x64
step "register x86" prefix register x86
echo "demo: 32-bit code runs $PAL_X86_RUNS here, 64-bit code natively"
echo
for arch in x64 x86; do
  echo "$arch:"
  step "list $arch" "register $arch" list $arch
  echo
done

cp "$PAL_ROOT/examples/demo.mid" "$PAL_OUT/demo.mid"
# The Transpose filter's saved state: "PTRS", version 1, one value (+5 semitones).
printf 'PTRS\001\000\001\000\005\000\000\000' >"$PAL_OUT/transpose-plus5.state"
for arch in x64 x86; do
  step "render Transpose $arch" "register $arch" render $arch Transpose "demo-transpose-$arch.mid" \
    --state "$PAL_OUT/transpose-plus5.state" --save-state "$PAL_OUT/transpose-saved-$arch.state"
  step "render Echo $arch" "register $arch" render $arch Echo "demo-echo-$arch.mid"
done
for f in Transpose Echo; do
  lower=$(echo "$f" | tr A-Z a-z)
  step "x64 and x86 render the same through $f" "render $f x64,render $f x86" \
    same "the x64 and x86 renders through $f are identical" "$PAL_OUT/demo-$lower-x64.mid" "$PAL_OUT/demo-$lower-x86.mid"
done
echo
step "first notes" "render Transpose x64,render Echo x64" firstNotes
echo

step "live Echo" "register x64" live
echo

step "editor Transpose" "register x64" editor Transpose editor-transpose.png
step "editor Echo" "register x64" editor Echo editor-echo.png
echo

# With the 64-bit Echo unregistered, the 64-bit host finds the 32-bit one and bridges it.
echo "bridged: the 32-bit Echo in the 64-bit host, through a helper process of its own"
step "unregister the 64-bit Echo" "register x64,register x86" regsvr x64 /u echo.dll
step "scan shows Echo bridged" "unregister the 64-bit Echo" bridgedScan
step "render Echo bridged" "unregister the 64-bit Echo" render x64 Echo demo-echo-bridged.mid
step "bridged Echo renders as in process" "render Echo x64,render Echo bridged" \
  same "the bridged 32-bit Echo renders what the 64-bit one renders in process" \
  "$PAL_OUT/demo-echo-x64.mid" "$PAL_OUT/demo-echo-bridged.mid"
step "editor Echo bridged" "unregister the 64-bit Echo" editor Echo editor-echo-bridged.png
step "register the 64-bit Echo again" "unregister the 64-bit Echo" regsvr x64 echo.dll
echo

measured=x64
[ "$PAL_X86_RUNS" = native ] && measured="x64 x86"
for arch in $measured; do
  step "bench $arch" "register $arch" bench $arch
  echo
done
for f in Transpose Echo; do
  # Echo's own registration is back only if the bridged part put it back.
  after="register x64"
  [ $f = Echo ] && [ -n "${passed[unregister the 64-bit Echo]:-}" ] && after="register the 64-bit Echo again"
  step "validate $f" "$after" validate $f
  echo
done
for arch in x64 x86; do
  echo "$arch:"
  step "scan $arch" "register $arch" scan $arch
  echo
done

[ -e "$marks/first-render" ] && echo "demo: the first render came $(cat "$marks/first-render") after the demo began"
echo "demo: ended $(elapsed) after it began"
if [ ${#failed[@]} -eq 0 ] && [ ${#left[@]} -eq 0 ]; then
  echo "demo: every step passed"
  exit 0
fi
echo "demo: ${#failed[@]} step(s) failed:"
for name in "${failed[@]}"; do echo "  $name"; done
if [ ${#left[@]} -gt 0 ]; then
  echo "demo: ${#left[@]} step(s) left out, since a step they need failed:"
  for name in "${left[@]}"; do echo "  $name"; done
fi
exit 1
