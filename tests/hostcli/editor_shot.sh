# shellcheck shell=bash
# Sourced by the scripts that take the editor's screenshot again and again.
#
# editor_shot WINE BIN_DIR FILTER PNG [REFERENCE_PNG]: saves the picture of FILTER's page in
# the host's window and, given a reference, checks it looks the same. On failure prints one
# line saying why: the exit code (or the time it ran out of), what the host printed, or that
# it printed nothing, and Wine's own error lines, and returns 1. The host runs with Wine's
# error channel on, whatever WINEDEBUG says, so that a process that ends without a word of
# its own still leaves something to read.
editor_shot() {
  local wine=$1 bin=$2 filter=$3 png=$4 reference=${5:-} log rc why
  log=$(mktemp -d)
  rm -f "$png"
  WINEDEBUG=-all,err+all timeout -k 10 "${PAL_SHOT_LIMIT:-120}" \
    "$wine" "$bin/palisander-host.exe" editor --filter "$filter" --screenshot "$png" >"$log/out" 2>"$log/err"
  rc=$?
  # Wine's lines: its channels ("0024:err:ole:..."), its loader and the X library.
  grep -aE '^([0-9a-f]{4}:)?(err|fixme|warn):|^wine: |^X Error|^X connection|^XIO: ' "$log/err" >"$log/wine"
  grep -avE '^([0-9a-f]{4}:)?(err|fixme|warn):|^wine: |^X Error|^X connection|^XIO: ' "$log/err" >>"$log/out"
  why=
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    why="it had not ended after ${PAL_SHOT_LIMIT:-120} s and was ended"
  elif [ $rc -ne 0 ]; then
    why="exit code $rc"
  elif ! grep -q "^editor of \"$filter\" .* saved to" "$log/out"; then
    why="exit code 0 without the line that names the picture"
  elif [ -n "$reference" ] && ! python3 "$(dirname "${BASH_SOURCE[0]}")/pngcheck.py" same "$reference" "$png" >"$log/png" 2>&1; then
    why="the picture differs from ${reference##*/}: $(tail -n 1 "$log/png")"
  fi
  if [ -n "$why" ]; then
    if [ -s "$log/out" ]; then
      why="$why; it printed: $(tr '\n' ' ' <"$log/out" | cut -c1-400)"
    else
      why="$why; it printed nothing"
    fi
    if [ -s "$log/wine" ]; then
      why="$why; Wine said: $(tail -n 8 "$log/wine" | tr '\n' ' ' | cut -c1-800)"
    else
      why="$why; Wine said nothing"
    fi
    echo "$why"
  fi
  rm -rf "$log"
  [ -z "$why" ]
}
