#!/usr/bin/env bash
# The whole test run: install what is missing, build both architectures, then every
# test in a fresh win64 Wine prefix inside one virtual X display: the x64 suite, which
# runs natively everywhere, then the x86 suite, natively where the machine can and
# under its CPU emulator where not. Arguments go to both CTest runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PAL_BUILD_DIR:-$root/build}
export PAL_BUILD_DIR=$build

bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"

export WINEPREFIX=$build/wineprefix-test
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono/Gecko installers, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export PAL_RUN_NOTES=$build/run-notes
export PAL_X86_RUNS=$(bash "$root/tests/harness/emuprobe.sh")
rm -rf "$WINEPREFIX" "$PAL_RUN_NOTES"
mkdir -p "$WINEPREFIX" "$PAL_RUN_NOTES"

# One Wine session for the whole run: a persistent server, the prefix booted, and a
# console program that waits on a pipe until the run ends. Without a program of its
# own alive, a session ends with its last program: the next starts the whole session
# again (its services, the desktop), which costs minutes where 32-bit code runs
# under emulation. The registry edits wait for the session's start outside the tests'
# time limits. They remove the crash debugger of both views: a test program that dies
# should end at once, not wait for the debugger's dialog until its time runs out.
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  set -u
  wine64=/usr/lib/wine/wine64
  wineserver -p
  wineboot -i >/dev/null 2>&1
  keeper=$WINEPREFIX/keeper.fifo
  mkfifo "$keeper"
  $wine64 cmd <"$keeper" >/dev/null 2>&1 &
  exec 3>"$keeper"
  for view in /reg:64 /reg:32; do
    $wine64 reg delete "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug" /v Debugger /f $view >/dev/null 2>&1
  done
  # Without a debugger named, Wine runs its own, which waits on a crash dialog of its own
  # unless told not to show one.
  $wine64 reg add "HKCU\\Software\\Wine\\WineDbg" /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  rc=0
  echo "test: the x64 suite, natively"
  ctest --test-dir "$PAL_BUILD_DIR/x64" --output-on-failure "$@" || rc=1
  if [ "$PAL_X86_RUNS" = native ]; then
    echo "test: the x86 suite, natively"
    ctest --test-dir "$PAL_BUILD_DIR/x86" --output-on-failure "$@" || rc=1
  else
    # Wine under a CPU emulator now and then loses a process to the emulator itself
    # (seen: its server connection gone at exit); there a failed test gets one rerun,
    # and the summary names it.
    echo "test: the x86 suite, under a CPU emulator (32-bit code runs $PAL_X86_RUNS here): the cases it cannot run are skipped and listed below"
    ctest --test-dir "$PAL_BUILD_DIR/x86" --output-on-failure --repeat until-pass:2 "$@" || rc=1
  fi
  exec 3>&-
  wineserver -k || true
  exit $rc
' ctest "$@" || rc=$?
rc=${rc:-0}

# What ran, what was not run, and what needed a second attempt. Notes name the suite and
# the CTest test; a rerun notes its skips again, so each counts once.
echo
if [ -s "$PAL_RUN_NOTES/ran" ]; then
  echo "test: what ran:"
  sort -u "$PAL_RUN_NOTES/ran" | sed 's/^/  /'
fi
skips=$PAL_RUN_NOTES/skips
if [ -s "$skips" ]; then
  echo "test: $(sort -u "$skips" | wc -l) skipped case(s):"
  sort -u "$skips" | sed 's/^/  /'
else
  echo "test: no case was skipped"
fi
if [ -s "$PAL_RUN_NOTES/attempts" ]; then
  retried=$(sort "$PAL_RUN_NOTES/attempts" | uniq -c | awk '$1 > 1 { print "  " $2 " " $3 " (" $1 " attempts)" }')
  [ -n "$retried" ] && { echo "test: tests that needed a second attempt:"; echo "$retried"; }
fi
exit "$rc"
