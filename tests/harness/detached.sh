#!/usr/bin/env bash
# Runs a test command with its output going through a file that is shown as it grows.
# A Wine program may start its session's long-lived processes (services, the desktop)
# and they keep the descriptors they inherit: given CTest's pipe, they would make it
# wait for them until the test's time runs out. Given a file, they hold only that.
#
# --name gives the CTest test's name, under which the run's notes record it (several
# tests may run one program); without it, the program or script run names it.
# With --gtest the command is a GoogleTest program, which must end with its summary
# and have run at least one test: a program that dies quietly, or runs none, fails; one
# whose every case skipped itself or was left out by name exits 77, which CTest shows as
# not run. Skipped cases ("[  SKIPPED ]" with the reason given to
# GTEST_SKIP, or a script's "skip NAME (reason)" lines) and each attempt are noted in
# $PAL_RUN_NOTES under the test's name, when set, for the run's summary.
set -u
gtest=0
name=
while :; do
  case ${1:-} in
    --gtest) gtest=1; shift ;;
    --name) name=${2:?detached: --name needs a name}; shift 2 ;;
    *) break ;;
  esac
done
if [ -z "$name" ]; then
  for arg in "$@"; do
    case ${arg##*/} in bash|sh|wine|wine64) ;; *) name=${arg##*/}; break ;; esac
  done
  name=${name%.exe}
  name=${name%.sh}
fi
# A program left out whole on this machine (PAL_LEAVE_OUT gives the reason): named, not run.
if [ -n "${PAL_LEAVE_OUT:-}" ]; then
  echo "skip $name (whole program: $PAL_LEAVE_OUT)"
  if [ -n "${PAL_RUN_NOTES:-}" ]; then
    mkdir -p "$PAL_RUN_NOTES"
    echo "${PAL_ARCH:-?} $name: $name (whole program: $PAL_LEAVE_OUT)" >>"$PAL_RUN_NOTES/skips"
  fi
  exit 77
fi
notes=${PAL_RUN_NOTES:-}
# Noted before the run: an attempt that runs out of time is killed with this script.
if [ -n "$notes" ]; then
  mkdir -p "$notes"
  echo "${PAL_ARCH:-?} $name" >>"$notes/attempts"
fi
log=$(mktemp)
"$@" >"$log" 2>&1 &
pid=$!
tail -n +1 -f --pid="$pid" "$log"
wait "$pid"
rc=$?

if [ -n "$notes" ]; then
  # "[ RUN ] name", then "file:line: Skipped" and its reason, then "[  SKIPPED ] name (n ms)".
  awk -v where="${PAL_ARCH:-?} $name" '
    /^\[ RUN      \] / { name = $4; reason = ""; want = 0; next }
    /: Skipped$/ { want = 1; next }
    want == 1 { reason = $0; want = 0; next }
    /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ { print where ": " $4 ": " (reason == "" ? "no reason given" : reason) }
    /^skip / { sub(/^skip /, ""); print where ": " $0 }
  ' "$log" >>"$notes/skips"
  # What ran, for the summary: GoogleTest's count of cases, the matrices' totals, the
  # end-to-end script's last line, the editor loop's count of runs.
  {
    sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from \([0-9]*\) test suites\{0,1\} ran\..*/\1 cases in \2 suites/p' "$log" | tail -n1
    grep -E '^(total: .* checks held|[0-9]+ of [0-9]+ checks held|[0-9]+ failure\(s\), [0-9]+ skipped$|[0-9]+ runs in [0-9]+ fresh Wine sessions)' "$log"
  } | sed "s/^/${PAL_ARCH:-?} $name: /" >>"$notes/ran"
fi

if [ "$gtest" = 1 ] && [ "$rc" = 0 ]; then
  ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$log" | tail -n1)
  skipped=$(grep -c '^\[  SKIPPED \] .* ([0-9]* ms)$' "$log")
  leftOut=$(grep -c '^skip ' "$log")
  if [ -z "$ran" ]; then
    echo "detached: $name ended (exit 0) before GoogleTest's summary: it died or was cut short" >&2
    rc=1
  elif [ "$ran" -eq 0 ] && [ "$leftOut" -eq 0 ]; then
    echo "detached: $name ran no test" >&2
    rc=1
  elif [ "$skipped" -ge "$ran" ]; then
    echo "detached: every case of $name was skipped or left out" >&2
    rc=77
  fi
fi
rm -f "$log"
exit "$rc"
