#!/usr/bin/env bash
# The page of a filter in a helper process, again and again, each time in a fresh Wine
# session: the bridged 32-bit Echo and the isolated 64-bit Transpose, each saved as a
# picture by the x64 host and compared with the same filter's page in process, and attached
# to and detached from a host window by validate's editor check (four times a run, with
# keys). Once saw the bridged picture end now and then with nothing said, so every run that
# fails prints its exit code, what it printed and what Wine's error channel said.
#
# Usage: editor_loop.sh BIN_DIR (the x64 build's bin/, the x86 build beside it). It makes a
# prefix of its own under the build, since a session of the test run's prefix lives for the
# whole run; PAL_EDITOR_LOOP_SESSIONS sets the number of sessions (default 20).
set -u
bin=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/editor_shot.sh"
wine64=/usr/lib/wine/wine64
sessions=${PAL_EDITOR_LOOP_SESSIONS:-20}
x86bin=$bin/../../x86/bin
failures=0 skips=0 runs=0
work=$(mktemp -d)
export WINEPREFIX=$bin/../editor-loop-prefix
export WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
trap 'wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
transpose='{9903D2BF-28DE-43E5-9BA5-E6F4DA667FB7}'

winpath() { printf 'Z:%s' "${1//\//\\}"; }
host() { "$wine64" "$bin/palisander-host.exe" "$@"; }
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
skip() { echo "skip $1 ($2)"; skips=$((skips + 1)); }
# A fresh session: no Wine process of this prefix is left, so the next one starts the
# server, the services and the desktop again.
fresh() { wineserver -k 2>/dev/null; wineserver -w 2>/dev/null; }

# Bridged pages need the 32-bit helper: where a CPU emulator runs it, each start takes about
# a minute and a half.
bridged=1
if [ ! -f "$x86bin/echo.dll" ] || [ ! -f "$bin/palisander-filterhost-x86.exe" ]; then
  bridged=0 why="the x86 build is not beside this one"
elif [ "${PAL_X86_RUNS:-native}" != native ]; then
  bridged=0 why="32-bit code runs ${PAL_X86_RUNS} here: each 32-bit helper would take about a minute and a half to start"
fi
[ $bridged = 1 ] && x86bin=$(cd "$x86bin" && pwd)

rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
wineserver -w
# A crash ends the process at once, with winedbg's account on stderr, not a dialog.
for view in /reg:64 /reg:32; do
  "$wine64" reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f $view >/dev/null 2>&1
done
"$wine64" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1

# The pages in process, as the pictures to compare with.
"$wine64" regsvr32 /s "$(winpath "$bin/transpose.dll")" || fail "regsvr32 the 64-bit transpose.dll"
"$wine64" regsvr32 /s "$(winpath "$bin/echo.dll")" || fail "regsvr32 the 64-bit echo.dll"
for filter in Transpose Echo; do
  if why_ref=$(editor_shot "$wine64" "$bin" $filter "$work/$filter-inproc.png"); then
    pass "$filter's page in process, the reference"
  else
    fail "$filter's page in process, the reference: $why_ref"
  fi
done
# Echo only in the 32-bit view (bridged), Transpose marked to run in a helper (isolated).
"$wine64" regsvr32 /u /s "$(winpath "$bin/echo.dll")"
if [ $bridged = 1 ]; then
  wine regsvr32 /s "$(winpath "$x86bin/echo.dll")" || fail "regsvr32 the 32-bit echo.dll"
fi
host isolate "$transpose" >/dev/null 2>&1 || fail "isolate Transpose"

# Runs one kind: PNG pictures or attach/detach through validate; a failure names the session.
declare -A kindRuns=() kindFailed=()
shot() {  # shot KIND FILTER
  local kind=$1 filter=$2 why
  runs=$((runs + 1)) kindRuns[$kind]=$((${kindRuns[$kind]:-0} + 1))
  if ! why=$(editor_shot "$wine64" "$bin" "$filter" "$work/$kind.png" "$work/$filter-inproc.png"); then
    kindFailed[$kind]=$((${kindFailed[$kind]:-0} + 1))
    fail "session $s: the $kind $filter's page: $why"
  fi
}
attach() {  # attach KIND FILTER: four attaches and detaches with keys, no window left
  local kind=$1 filter=$2 rc
  runs=$((runs + 1)) kindRuns[$kind]=$((${kindRuns[$kind]:-0} + 1))
  WINEDEBUG=-all,err+all timeout -k 10 180 "$wine64" "$bin/palisander-host.exe" validate --filter "$filter" \
    --only editor >"$work/attach.out" 2>"$work/attach.err"
  rc=$?
  if [ $rc -ne 0 ] || ! grep -q '^PASS editor ' "$work/attach.out"; then
    kindFailed[$kind]=$((${kindFailed[$kind]:-0} + 1))
    fail "session $s: the $kind $filter's page attached and detached: exit code $rc; it printed: $(tr '\n' ' ' <"$work/attach.out" | cut -c1-600); Wine said: $(grep -aE ':err:|^wine: |^X ' "$work/attach.err" | tail -n 8 | tr '\n' ' ' | cut -c1-800)"
  fi
}

[ $bridged = 1 ] || skip "the bridged 32-bit Echo's page, $sessions sessions" "$why"
started=$(date +%s)
for s in $(seq "$sessions"); do
  # Each session begins with the kind its number picks, so that each kind starts sessions.
  fresh
  if [ $bridged = 1 ] && [ $((s % 2)) = 1 ]; then
    shot bridged Echo
    shot isolated Transpose
    attach "bridged attach" Echo
  else
    shot isolated Transpose
    [ $bridged = 1 ] && shot bridged Echo
    attach "isolated attach" Transpose
  fi
done
fresh

counts=
for kind in bridged isolated "bridged attach" "isolated attach"; do
  [ -n "${kindRuns[$kind]:-}" ] && counts="$counts, $kind ${kindFailed[$kind]:-0} of ${kindRuns[$kind]} failed"
done
echo "$runs runs in $sessions fresh Wine sessions ($(($(date +%s) - started)) s)${counts}"
[ "$runs" -gt 0 ] || fail "no run took place"
echo "$failures failure(s), $skips skipped"
[ "$failures" -eq 0 ]
