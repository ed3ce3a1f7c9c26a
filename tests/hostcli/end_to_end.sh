#!/usr/bin/env bash
# End to end through the real module: the sample filters registered, MIDI files made
# with csvmidi, rendered by palisander-host, and read back with midicsv.
# Usage: end_to_end.sh BIN_DIR (runs in the Wine prefix of the test run).
set -u
bin=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/editor_shot.sh"
export WINEDEBUG=-all
wine=${PAL_WINE:-wine}
# The registry view of the build under test: a 32-bit module reads the 32-bit one.
case ${PAL_ARCH:-x86} in x64) view=/reg:64 ;; *) view=/reg:32 ;; esac
# The other architecture's build, beside this one: its filters are bridged.
if [ "${PAL_ARCH:-x86}" = x64 ]; then
  other=x86 otherBits=32 ownBits=64 otherWine=wine
else
  other=x64 otherBits=64 ownBits=32 otherWine=/usr/lib/wine/wine64
fi
otherbin=$bin/../../$other/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
skips=0

host() { "$wine" "$bin/palisander-host.exe" "$@"; }
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; return 1; fi; }
# Wine sees the Unix root as drive Z: (winepath would cost a Wine process).
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# Natively every check runs. Where a CPU emulator runs Wine (PAL_EMULATED=1) a Wine
# process that loads the module costs about 90 s, so the whole script (some 70 of them)
# would take well over an hour, past this test's limit and a CI run's: there a group
# of checks that needs many processes says so and is skipped, as is what rests on the
# wall clock; each skip is one line "skip NAME (reason)", counted at the end. What does
# run there gets the validator's limits widened.
emulated=0; [ "${PAL_EMULATED:-0}" = 1 ] && emulated=1
skip() { echo "skip $1 ($2)"; skips=$((skips + ${3:-1})); }
# shot WHAT FILTER PNG [REFERENCE]: the editor's picture as a check whose failure says why.
shot() {
  local what=$1 why
  shift
  if why=$(editor_shot "$wine" "$bin" "$@"); then pass "$what"; else fail "$what: $why"; fi
}
# Runs the check natively; under the emulator says why it is skipped.
native_only() {
  local what=$1 why=$2; shift 2
  if [ $emulated = 1 ]; then skip "$what" "$why"; else check "$what" "$@"; fi
}
# True natively; under the emulator skips a group of CHECKS checks that takes
# PROCESSES Wine processes, and is false.
costly() {
  local what=$1 checks=$2 processes=$3
  [ $emulated = 0 ] && return 0
  local plural=es; [ "$processes" = 1 ] && plural=
  skip "$what" "$processes Wine process$plural, about $(((processes * 3 + 1) / 2)) minutes under the CPU emulator" "$checks"
  return 1
}
if [ $emulated = 1 ]; then
  slow=5 limits=(--call-limit-ms 5000)
else
  slow=1 limits=()
fi

for dll in transpose echo; do
  "$wine" regsvr32 /s "$(winpath "$bin/$dll.dll")" || fail "regsvr32 $dll.dll"
done

# ---- list ----
host list --json >"$work/list.json" 2>"$work/list.err"
check "list --json names both sample filters" grep -q '"name": "Transpose"' "$work/list.json"
check "list --json has Echo" grep -q '"name": "Echo"' "$work/list.json"
if costly "list prints a table" 1 1; then
host list >"$work/list.txt" 2>&1
check "list prints a table" grep -q 'Transpose' "$work/list.txt"
fi

# ---- a piece with every kind of channel event, sysex, tempo and meter ----
cat >"$work/in.csv" <<'CSV'
0, 0, Header, 1, 2, 96
1, 0, Start_track
1, 0, Title_t, "end to end"
1, 0, Time_signature, 3, 2, 24, 8
1, 0, Tempo, 500000
1, 192, Tempo, 400000
1, 400, End_track
2, 0, Start_track
2, 0, Program_c, 1, 5
2, 0, Control_c, 1, 7, 100
2, 0, Note_on_c, 1, 60, 90
2, 10, Pitch_bend_c, 1, 8192
2, 11, Pitch_bend_c, 1, 0
2, 12, Pitch_bend_c, 1, 16383
2, 20, System_exclusive, 4, 67, 16, 76, 247
2, 30, Poly_aftertouch_c, 1, 60, 33
2, 40, Channel_aftertouch_c, 1, 50
2, 48, Note_off_c, 1, 60, 31
2, 48, Note_on_c, 15, 64, 100
2, 50, Note_on_c, 0, 127, 1
2, 96, Note_off_c, 15, 64, 0
2, 100, Note_off_c, 0, 127, 127
2, 200, Control_c, 3, 64, 127
2, 399, Note_on_c, 2, 0, 127
2, 400, Note_off_c, 2, 0, 64
2, 400, End_track
0, 0, End_of_file
CSV
csvmidi "$work/in.csv" "$work/in.mid" || fail "csvmidi made the input"

# Channel events and sysex as "time, type, values" lines, sorted (one tick's order may differ).
events() { midicsv "$1" | grep -E '_c,|System_exclusive' | cut -d, -f2- | sed 's/^ *//' | sort; }
metas() { midicsv "$1" | grep -E 'Tempo|Time_signature|Header' | cut -d, -f2- | sed 's/^ *//' | sort; }

check "the input holds its 17 channel and sysex lines" test "$(events "$work/in.mid" | wc -l)" -eq 17
host render "$work/in.mid" "$work/pass.mid" --filter Transpose >"$work/pass.out" 2>"$work/pass.err"
check "pass-through render succeeds" test -s "$work/pass.mid"
check "summary names the counts" grep -q '13 events in, 13 out' "$work/pass.out"
check "pass-through keeps every channel event, sysex and time" \
  diff <(events "$work/in.mid") <(events "$work/pass.mid")
check "pass-through keeps division, tempo map and meter" \
  diff <(metas "$work/in.mid" | sed 's/Header, 1, 2,/Header/') <(metas "$work/pass.mid" | sed 's/Header, 1, 2,/Header/')

# ---- Transpose +5 through a saved state ----
printf 'PTRS\001\000\001\000\005\000\000\000' >"$work/plus5.state"
host render "$work/in.mid" "$work/up.mid" --filter Transpose --state "$work/plus5.state" \
  --save-state "$work/saved.state" --block 5 >/dev/null 2>"$work/up.err"
shift_keys() { awk -F', ' -v OFS=', ' '$2 ~ /Note_on_c|Note_off_c|Poly_aftertouch_c/ { $4 = $4 + 5 } { print }'; }
check "Transpose +5 shifts every key and nothing else" \
  diff <(events "$work/in.mid" | grep -v 'Note_o[nf]*_c, 0, 127,' | shift_keys | sort) \
       <(events "$work/up.mid" | sort)
# The input's one note on channel 0 is key 127: shifted to 132 it has no MIDI key, and
# neither it nor a clamped or wrapped key may come out.
check "a key shifted past 127 is dropped, not clamped or wrapped" \
  test "$(events "$work/in.mid" | grep -c 'Note_on_c, 0, 127,')" -eq 1 -a "$(events "$work/up.mid" | grep -c '_c, 0, ')" -eq 0
check "--save-state writes the state that was restored" cmp -s "$work/plus5.state" "$work/saved.state"

# ---- Echo, and a loop ----
if costly "Echo over the piece, and a loop" 2 2; then
host render "$work/in.mid" "$work/echo.mid" --filter Echo >/dev/null 2>"$work/echo.err"
check "Echo adds repeats" test "$(events "$work/echo.mid" | grep -c Note_on_c)" -gt "$(events "$work/in.mid" | grep -c Note_on_c)"
host render "$work/in.mid" "$work/loop.mid" --filter Transpose --loop 0:96:3 >"$work/loop.out" 2>&1
check "a loop of 96 ticks played 3 times repeats its program change at 96 and 192" \
  test "$(events "$work/loop.mid" | grep -c 'Program_c, 1, 5')" -eq 3
fi

# ---- one note through Echo, the file ending at its release: the tail keeps the repeats ----
cat >"$work/one.csv" <<'CSV'
0, 0, Header, 1, 2, 480
1, 0, Start_track
1, 0, Tempo, 500000
1, 0, End_track
2, 0, Start_track
2, 0, Note_on_c, 0, 60, 100
2, 480, Note_off_c, 0, 60, 0
2, 480, End_track
0, 0, End_of_file
CSV
csvmidi "$work/one.csv" "$work/one.mid" || fail "csvmidi made the one-note file"
notes_on() { midicsv "$1" | grep Note_on_c | awk -F', ' '$6 > 0 { print $2 ", " $6 }' | tr '\n' ' '; }
host render "$work/one.mid" "$work/one-echo.mid" --filter Echo >"$work/one.out" 2>&1
check "render plays on after the file: the note and its three repeats" \
  test "$(notes_on "$work/one-echo.mid")" = "0, 100 240, 70 480, 49 720, 34 "
check "the output's end moved past the last repeat" \
  test "$(midicsv "$work/one-echo.mid" | awk -F', ' '$3 == "End_track" { e = $2 } END { print e }')" -gt 1200
if costly "--tail 0" 1 1; then
host render "$work/one.mid" "$work/one-cut.mid" --filter Echo --tail 0 >/dev/null 2>&1
check "--tail 0 stops at the last event" test "$(notes_on "$work/one-cut.mid")" = "0, 100 240, 70 "
fi

# Under a CPU emulator the x86 build's host and module have registered, listed and rendered
# above; the rest of the script (the same code on both architectures) runs whole in the x64
# suite, natively: here each further Wine process costs about 90 s, some 15 of them.
if [ $emulated = 1 ]; then
  rest=$(sed -n "$LINENO,\$p" "$0" | grep -cE '^ *(check|native_only) ')
  skip "the rest of the script" "$rest checks, some run over several filters, that the x64 suite runs natively; about 20 minutes under the CPU emulator" "$rest"
  echo "$failures failure(s), $skips skipped"
  [ "$failures" -eq 0 ]
  exit
fi

# ---- live, on the wall clock ----
host live --filter Transpose 90 3C 64 80 3C 00 >"$work/live.out" 2>&1
check "live passes a note on and off through" \
  diff <(grep -o 'out: .*' "$work/live.out") <(printf 'out: 90 3C 64\nout: 80 3C 00\n')
if [ $emulated = 0 ]; then
  host live --filter Transpose --json 90 3C 64 @300ms 80 3C 00 >"$work/live.json" 2>&1
  # Echo at its defaults: 3 repeats, half a beat apart (250 ms at the host's 120 BPM), 30% softer each.
  host live --filter Echo --json 90 3C 64 @500ms 80 3C 00 >"$work/echo-live.json" 2>&1
fi
native_only "live output keeps its times; Echo repeats live notes on the timer, every event given back" \
  "its tolerance of two timer periods does not hold on an emulated CPU" \
  python3 - "$work/live.json" "$work/echo-live.json" <<'PY'
import json, sys
def out(path):
    r = json.load(open(path))
    assert r["given_back"] is True, r
    return r, [e for e in r["events"] if e["dir"] == "out"]
r, moved = out(sys.argv[1])
tolerance = 2 * r["timer_ms"]  # idle calls ride the timer
sent = [e for e in r["events"] if e["dir"] == "in"]
assert [e["bytes"] for e in moved] == ["90 3C 64", "80 3C 00"], moved
assert 300 <= sent[1]["ms"] <= 300 + tolerance, sent
assert all(0 <= o["ms"] - i["ms"] <= tolerance for i, o in zip(sent, moved)), (sent, moved)
r, echoed = out(sys.argv[2])
notes = [e for e in echoed if e["bytes"].startswith("90")]
assert [e["bytes"] for e in notes] == ["90 3C 64", "90 3C 46", "90 3C 31", "90 3C 22"], echoed
gaps = [b["ms"] - a["ms"] for a, b in zip(notes, notes[1:])]
assert all(abs(g - 250) <= tolerance for g in gaps), gaps
assert sum(e["bytes"] == "80 3C 00" for e in echoed) == 4, echoed
PY

# ---- bad input: one line, non-zero exit, nothing left behind ----
printf 'not a MIDI file at all' >"$work/corrupt.mid"
printf 'XXXX\001\000\001\000\005\000\000\000' >"$work/bad.state"
printf 'MZ nonsense' >"$work/bogus.dll"
bad() {
  local what=$1; shift
  rm -f "$work/bad.mid" "$work"/*.part
  host "$@" >"$work/bad.out" 2>"$work/bad.err"
  local rc=$?
  last_rc=$rc
  if [ $rc -ne 0 ] && [ "$(wc -l <"$work/bad.err")" -eq 1 ] && [ ! -e "$work/bad.mid" ] &&
     ! ls "$work"/*.part >/dev/null 2>&1; then
    pass "$what: $(cat "$work/bad.err")"
  else
    fail "$what (rc $rc, stderr: $(cat "$work/bad.err"))"
  fi
}
bad "corrupt MIDI file" render "$work/corrupt.mid" "$work/bad.mid" --filter Transpose
if costly "the other bad input: missing files, unknown filter, refused state, unloadable module, bad options, no filter registered" 14 15; then
bad "missing MIDI file" render "$work/none.mid" "$work/bad.mid" --filter Transpose
bad "unknown filter" render "$work/in.mid" "$work/bad.mid" --filter NoSuchFilter
bad "refused state" render "$work/in.mid" "$work/bad.mid" --filter Transpose --state "$work/bad.state"
bad "missing state file" render "$work/in.mid" "$work/bad.mid" --filter Transpose --state "$work/none.state"
bad "module that will not load" render "$work/in.mid" "$work/bad.mid" --filter Transpose --module "$work/bogus.dll"
bad "bad option" render "$work/in.mid" "$work/bad.mid" --filter Transpose --loop 1
for timed in "@-5 90 3C 64" "@abc 90 3C 64" "@500ms 90 3C 64 @200ms 80 3C 00"; do
  bad "live $timed" live --filter Transpose $timed
  check "live $timed is a usage error (exit 2)" test "$last_rc" -eq 2
done

# Without a registered filter the module refuses to load: none in either view, since a
# filter of the other view would be bridged.
for dll in transpose echo; do "$wine" regsvr32 /u /s "$(winpath "$bin/$dll.dll")"; done
for dll in transpose echo; do
  [ -f "$otherbin/$dll.dll" ] && "$otherWine" regsvr32 /u /s "$(winpath "$otherbin/$dll.dll")"
done
bad "module with no filter registered" render "$work/in.mid" "$work/bad.mid" --filter Transpose
check "that error says why" grep -q 'no usable MFX filter' "$work/bad.err"
for dll in transpose echo; do "$wine" regsvr32 /s "$(winpath "$bin/$dll.dll")"; done
fi

# ---- editor screenshot ----
shot "editor screenshot" Transpose "$work/editor.png"
check "editor screenshot is a PNG with a picture in it" python3 "$here/pngcheck.py" picture "$work/editor.png"

# ---- validate: both samples pass every level ----
if costly "Transpose and Echo pass validate --level 10, and their JSON reports say so" 4 24; then
for f in Transpose Echo; do
  host validate --filter "$f" --level 10 --json "$work/validate.json" >"$work/validate.out" 2>&1
  check "$f passes validate --level 10 (rc $?)" grep -qx '10 passed, 0 failed' "$work/validate.out"
  check "$f: the JSON report says the same" python3 -c "
import json, sys
r = json.load(open(sys.argv[1]))
assert r['passed'] == 10 and r['failed'] == 0, r
assert [c['status'] for c in r['checks']] == ['PASS'] * 10, r
assert r['checks'][-1]['details']['events'] == 1000000, r['checks'][-1]" "$work/validate.json"
done
sed -n '1,$p' "$work/validate.out"
fi

# ---- validate: the test filter, scripted to misbehave, fails the right check for the right reason ----
"$wine" regsvr32 /s "$(winpath "$bin/palisander_testfilter.dll")" || fail "regsvr32 palisander_testfilter.dll"
# script | check | verdict | what its line says | check's time limit in ms (default 20000)
# (a fault's code is the CPU's: emulators give other codes than 0xC0000005)
while IFS='|' read -r script only verdict reason timeout; do
  # Under the emulator the empty state's row stands for them all.
  if [ $emulated = 1 ] && [ "$script|$only" != "mode pass|state.roundtrip" ]; then
    skip "\"$script\" gives $verdict $only" "2 or 3 Wine processes, about 4 minutes under the CPU emulator"
    continue
  fi
  timeout=$(( ${timeout:-20000} * slow ))
  PALISANDER_TESTFILTER_SCRIPT="$script" host validate --filter "Test Filter 1" --only "$only" --timeout-ms $timeout \
    "${limits[@]}" >"$work/misbehave.out" 2>&1
  rc=$?
  summary='0 passed, 1 failed'; want_rc=1
  [ "$verdict" = PASS ] && summary='1 passed, 0 failed' && want_rc=0
  reason=${reason//@TIMEOUT@/$timeout}
  if [ $rc -eq $want_rc ] && grep -q "^$verdict $only .*$reason" "$work/misbehave.out" && grep -qx "$summary" "$work/misbehave.out"; then
    pass "\"$script\" gives $verdict $only: $(grep "^$verdict" "$work/misbehave.out")"
  else
    fail "\"$script\" should give $verdict $only with \"$reason\" (rc $rc): $(cat "$work/misbehave.out")"
  fi
done <<'ROWS'
raise filterEvents av|process.sequenced|FAIL|the filter raised an .* in palisander_testfilter.dll during ranges of 1 ticks; the module caught it; directly: filterEvents raised an
raise filterLiveEvents cxx|process.live|FAIL|directly: filterLiveEvents raised a C++ exception (0xE06D7363)
save counting|state.roundtrip|FAIL|the state did not round-trip
raise filterEvents die|process.sequenced|FAIL|the process died with a stack buffer overrun (0xC0000409).*directly: filterEvents ended the process
raise filterEvents hang|process.sequenced|FAIL|no answer within @TIMEOUT@ ms.*directly: filterEvents did not return within @TIMEOUT@ ms
output filterEvents 90 3C 64|process.sequenced|FAIL|notes the filter started were never ended
stall filterEvents 20000|process.sequenced|FAIL|the module's .*process(.*) took 2[0-9]\{4\} ms, past the call limit of [0-9]* ms.*directly: filterEvents took 2[0-9]\{4\} ms, past the call limit of [0-9]* ms|60000
stall Save 1000|state.roundtrip|FAIL|the module's getState took 1[0-9]\{3\} ms, past the call limit of [0-9]* ms
misbehave filterEvents garbage|state.fresh-instance|FAIL|without the module: the filter output [0-9]* sysex handles* its allocator never gave; the module dropped them; the filter output [0-9]* sysex handles* that w[a-z]* already freed; the module dropped them
mode pass|state.roundtrip|PASS|the state is empty (Save wrote nothing)
mode pass|state.fresh-instance|PASS|the state is empty (Save wrote nothing): a fresh instance played the same
ROWS
host validate --filter "Test Filter 1" --only nothing >"$work/bad.out" 2>"$work/bad.err"
check "an unknown check is a usage error, exit 2" test $? -eq 2

# ---- scan and forget: a good filter, one cached "0", one whose server file is missing, odd cache text ----
if costly "scan shows files, architectures, verdicts and the missing file; forget one, an unknown and all" 7 14; then
verified='HKLM\Software\Morlanite\Palisander\Verified'
ghost='{A7F1D0C0-5A1B-4E6C-9D3E-0000000000F9}'
"$wine" reg add "$verified" /v '{A7F1D0C0-5A1B-4E6C-9D3E-0000000000F2}' /d 0 /f $view >/dev/null 2>&1
"$wine" reg add "$verified" /v '{A7F1D0C0-5A1B-4E6C-9D3E-0000000000F3}' /d 'not a verdict' /f $view >/dev/null 2>&1
"$wine" reg add 'HKLM\Software\Classes\CLSID\'"$ghost" /ve /d Ghost /f $view >/dev/null 2>&1
"$wine" reg add 'HKLM\Software\Classes\CLSID\'"$ghost"'\InprocServer32' /ve /d 'C:\nowhere\ghost.dll' /f $view >/dev/null 2>&1
"$wine" reg add 'HKLM\Software\Cakewalk Music Software\MIDI Filters\'"$ghost" /f $view >/dev/null 2>&1
host scan --json >"$work/scan.json" 2>"$work/scan.err"
check "scan shows files, their architecture, verdicts as stored and what is offered" python3 - "$work/scan.json" "${PAL_ARCH:-x86}" <<'PY'
import json, sys
rows = {f['name']: f for f in json.load(open(sys.argv[1]))['filters']}
assert rows['Transpose']['architecture'] == sys.argv[2], rows['Transpose']
assert rows['Ghost']['architecture'] is None, rows['Ghost']
expect = {
    'Transpose': ('1', True, 'yes'),
    'Test Filter 2': ('0', True, 'no'),
    'Test Filter 3': ('not a verdict', True, 'probed at the next load'),
    'Ghost': (None, False, 'probed at the next load'),
}
for name, (verdict, exists, offered) in expect.items():
    f = rows[name]
    assert (f['verdict'], f['serverExists'], f['offered']) == (verdict, exists, offered), f
assert rows['Ghost']['server'] == r'C:\nowhere\ghost.dll', rows['Ghost']
PY
host scan >"$work/scan.txt" 2>&1
check "scan prints a table with the missing file" grep -q 'ghost.dll (missing)' "$work/scan.txt"
check "scan's table names each server file's architecture" grep -q "Transpose .* ${PAL_ARCH:-x86} .*transpose.dll" "$work/scan.txt"
host forget '{A7F1D0C0-5A1B-4E6C-9D3E-0000000000F2}' >"$work/forget.out" 2>&1
check "forget one verdict" grep -q 'forgot {A7F1D0C0-5A1B-4E6C-9D3E-0000000000F2} (was "0")' "$work/forget.out"
bad "forget an unknown CLSID" forget '{00000000-1111-2222-3333-444444444444}'
check "that error names it" grep -q 'no verdict is cached for {00000000-1111-2222-3333-444444444444}' "$work/bad.err"
host forget --all >"$work/forget.out" 2>&1
host scan --json >"$work/scan.json" 2>&1
check "forget --all leaves no verdict" python3 -c "
import json, sys
assert all(f['verdict'] is None for f in json.load(open(sys.argv[1]))['filters'])" "$work/scan.json"
"$wine" reg delete 'HKLM\Software\Cakewalk Music Software\MIDI Filters\'"$ghost" /f $view >/dev/null 2>&1
"$wine" reg delete 'HKLM\Software\Classes\CLSID\'"$ghost" /f $view >/dev/null 2>&1
fi
"$wine" regsvr32 /u /s "$(winpath "$bin/palisander_testfilter.dll")"

# ---- render: what could not be carried is counted ----
if costly "the summary counts a note-off without its note" 1 1; then
cat >"$work/orphan.csv" <<'CSV'
0, 0, Header, 0, 1, 96
1, 0, Start_track
1, 0, Note_on_c, 0, 60, 90
1, 10, Note_off_c, 0, 60, 0
1, 20, Note_off_c, 0, 61, 0
1, 30, End_track
0, 0, End_of_file
CSV
csvmidi "$work/orphan.csv" "$work/orphan.mid"
host render "$work/orphan.mid" "$work/orphan-out.mid" --filter Transpose >"$work/orphan.out" 2>&1
check "the summary counts a note-off without its note" grep -q '1 events in, 1 out.*1 input events not carried (1 note-offs without a sounding note)' "$work/orphan.out"
fi

# ---- bench runs and reports (timing never fails the test) ----
if costly "bench prints its figures, the architecture, the live path, ordered spreads, and --against" 4 2; then
host bench --events 20000 --repeats 3 >"$work/bench.out" 2>&1
check "bench prints its figures and the architecture that ran" grep -q "^benchmark (${PAL_ARCH:-x86} build).*medians of 3 alternating runs" "$work/bench.out"
check "bench measures the live path" grep -q 'live latency .* us median' "$work/bench.out"
check "bench spreads are ordered: median <= 99th percentile (<= max)" python3 - "$work/bench.out" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
block = re.search(r'^process/block +([\d.]+) us median, ([\d.]+) us 99th percentile, ([\d.]+) us max', text, re.M)
live = re.search(r'^live latency +([\d.]+) us median, ([\d.]+) us 99th percentile', text, re.M)
assert block and live and re.search(r'^ratio +[\d.]+ x', text, re.M), text
a, b, c = map(float, block.groups())
assert 0 <= a <= b <= c, block.group(0)
assert 0 <= float(live.group(1)) <= float(live.group(2)), live.group(0)
PY
cat "$work/bench.out"
# Against another module: here a copy of the same one under another name.
cp "$bin/palisander.dll" "$work/palisander-other.dll"
host bench --events 20000 --repeats 3 --against "$(winpath "$work/palisander-other.dll")" >"$work/against.out" 2>&1
check "bench --against prints both modules' medians and their ratio" python3 - "$work/against.out" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
mine = re.search(r'^module path +([\d.]+) ns/event', text, re.M)
other = re.search(r'^  module path +([\d.]+) ns/event +\(this one ([\d.]+);', text, re.M)
ratio = re.search(r'^  ratio +([\d.]+) x', text, re.M)
assert mine and other and ratio and 'palisander-other.dll' in text, text
assert float(mine.group(1)) == float(other.group(2)), text
assert abs(float(ratio.group(1)) - float(mine.group(1)) / float(other.group(1))) < 0.01, text
PY
cat "$work/against.out"
fi

# ---- hosting: a filter isolated in a helper process of its own ----
echo_clsid='{AE89CF20-A7E9-4496-8EEE-59B33FE93E0B}'
if costly "an isolated Echo renders, and its page looks, as in process" 5 6; then
host render "$work/one.mid" "$work/iso-before.mid" --filter Echo >/dev/null 2>&1
shot "Echo's page in process" Echo "$work/echo-editor.png"
host isolate "$echo_clsid" >"$work/isolate.out" 2>&1
check "isolate says the filter runs in a helper of its own" grep -q 'runs in a helper process of its own' "$work/isolate.out"
host scan --json >"$work/scan-iso.json" 2>&1
check "scan shows it isolated" python3 -c "
import json, sys
rows = {f['name']: f for f in json.load(open(sys.argv[1]))['filters']}
assert rows['Echo']['hosting'] == 'isolated' and rows['Transpose']['hosting'] == 'in process', rows" "$work/scan-iso.json"
host render "$work/one.mid" "$work/iso.mid" --filter Echo >"$work/iso.out" 2>&1
check "an isolated Echo renders what it renders in process" cmp -s "$work/iso-before.mid" "$work/iso.mid"
shot "an isolated Echo's page looks as it does in process" Echo "$work/iso-editor.png" "$work/echo-editor.png"
host isolate --off "$echo_clsid" >/dev/null 2>&1
fi
host isolate '{not-a-clsid}' >/dev/null 2>"$work/bad.err"
check "isolate of no CLSID is a usage error, exit 2" test $? -eq 2

# ---- hosting: a filter whose helper stops comes back ----
# The test filter in a helper of its own, scripted (the helper inherits the script) to end
# its process at its 100th filterEvents call, past the middle of demo.mid: the render waits
# for it to come back, plays that block again, and ends as the in-process render.
if costly "a filter whose helper stops comes back" 8 9; then
tf_clsid='{A7F1D0C0-5A1B-4E6C-9D3E-0000000000F1}'
demo=$here/../../examples/demo.mid
"$wine" regsvr32 /s "$(winpath "$bin/palisander_testfilter.dll")" || fail "regsvr32 palisander_testfilter.dll"
host render "$demo" "$work/tf-inproc.mid" --filter "Test Filter 1" >/dev/null 2>&1
host isolate "$tf_clsid" >/dev/null 2>&1
PALISANDER_TESTFILTER_SCRIPT="raise filterEvents exit at 100" \
  host render "$demo" "$work/tf-once.mid" --filter "Test Filter 1" >"$work/tf-once.out" 2>&1
check "a render whose filter's helper exits once mid-song completes, rc 0" test $? -eq 0
check "its summary says the helper stopped once and was started again once" \
  grep -q "its helper stopped once and was started again once" "$work/tf-once.out"
check "what it rendered, after the stop as before, is what the filter renders in process" \
  cmp -s "$work/tf-inproc.mid" "$work/tf-once.mid"
PALISANDER_TESTFILTER_SCRIPT="raise filterEvents exit" \
  host render "$demo" "$work/tf-always.mid" --filter "Test Filter 1" >"$work/tf-always.out" 2>&1
always=$?
check "a render whose filter stops at every call ends rc 1, the filter stopped for good" \
  bash -c "test $always -eq 1 && grep -q 'then for good' '$work/tf-always.out'" ||
  { echo "    rc $always"; sed 's/^/    /' "$work/tf-always.out"; }
host log --json >"$work/log.json" 2>&1
check "log shows each stop and restart, with the filter, its CLSID and its hosting" python3 -c "
import json, sys
rows = [r for r in json.load(open(sys.argv[1])) if r.get('clsid') == sys.argv[2]]
assert any(r['what'].startswith('stopped: its helper process ended') and r['hosting'] == 'isolated' for r in rows), rows
assert any(r['what'] == 'started again with its settings' for r in rows), rows
assert any(r['what'].startswith('stopped for good') for r in rows), rows" "$work/log.json" "$tf_clsid" ||
  tail -n 20 "$work/log.json" | sed 's/^/    /'
host isolate --off "$tf_clsid" >/dev/null 2>&1
"$wine" regsvr32 /u /s "$(winpath "$bin/palisander_testfilter.dll")"
# Echo in a helper, its helper killed while a note is held: the note is ended at once.
host isolate "$echo_clsid" >/dev/null 2>&1
host live --filter Echo --for 500ms 90 3C 64 @3s 80 3C 00 >"$work/live-kill.out" 2>&1 &
live=$!
for _ in $(seq 100); do pgrep -f '[p]alisander-filterhost' >/dev/null && break; sleep 0.1; done
sleep 1
pkill -9 -f '[p]alisander-filterhost' || true
wait $live
check "live through Echo whose helper is killed while a note is held prints the note-off before the release" python3 -c "
import re, sys
offs = [int(m.group(1)) for m in re.finditer(r'^ *(\d+) ms  out: 80 3C 00', open(sys.argv[1]).read(), re.M)]
assert offs and min(offs) < 2900, offs" "$work/live-kill.out"
host isolate --off "$echo_clsid" >/dev/null 2>&1
fi

# ---- hosting: the other architecture's sample filters, bridged ----
# The x64 host bridges the 32-bit filters people own; the x86 host, on a 64-bit system,
# the 64-bit ones. Either way a filter registered only in the other view, by the other
# regsvr32, renders demo.mid as the other build's own host renders it in process.
what="the $otherBits-bit filters bridged into the $ownBits-bit host"
if [ ! -f "$otherbin/echo.dll" ] || [ ! -f "$otherbin/palisander-host.exe" ] || [ ! -f "$bin/palisander-filterhost-$other.exe" ]; then
  skip "$what" "the $other build is not beside this one" 12
else
  otherbin=$(cd "$otherbin" && pwd)
  demo=$here/../../examples/demo.mid
  # Under a CPU emulator each 32-bit process costs about 90 s: Echo alone is bridged there,
  # and what needs further helpers is left out.
  if [ "$other" = x64 ] || [ "${PAL_X86_RUNS:-native}" = native ]; then
    bridged="transpose echo" names="'Transpose', 'Echo'"
  else
    bridged="echo" names="'Echo'"
    skip "Transpose bridged as well" "two more 32-bit processes, about 3 minutes under the CPU emulator"
  fi
  otherHost() { "$otherWine" "$otherbin/palisander-host.exe" "$@"; }
  shot "the $ownBits-bit Echo's page in process" Echo "$work/inproc-editor.png"
  # The other build's host renders with its own filters in process, as their reference.
  for dll in transpose echo; do "$wine" regsvr32 /u /s "$(winpath "$bin/$dll.dll")"; done
  for dll in $bridged; do "$otherWine" regsvr32 /s "$(winpath "$otherbin/$dll.dll")" || fail "$otherBits-bit regsvr32 $dll.dll"; done
  for dll in $bridged; do
    name=$([ $dll = echo ] && echo Echo || echo Transpose)
    otherHost render "$demo" "$work/reference-$dll.mid" --filter $name >/dev/null 2>&1
  done
  host list --json >"$work/bridged-list.json" 2>&1
  check "list offers the $otherBits-bit filters" python3 -c "
import json, sys
names = {c['name'] for c in json.load(open(sys.argv[1]))['classes']}
assert {$names} <= names, names" "$work/bridged-list.json"
  host scan --json >"$work/bridged-scan.json" 2>&1
  check "scan shows them bridged from $other, registered in the $otherBits-bit view" python3 -c "
import json, sys
rows = {f['name']: f for f in json.load(open(sys.argv[1]))['filters']}
for name in ($names,):
    assert rows[name]['hosting'] == 'bridged from $other' and rows[name]['view'] == '$otherBits-bit', rows[name]
    assert rows[name]['verdict'] == '1', rows[name]" "$work/bridged-scan.json"
  for dll in $bridged; do
    name=$([ $dll = echo ] && echo Echo || echo Transpose)
    host render "$demo" "$work/bridged-$dll.mid" --filter $name >"$work/bridged-render.out" 2>&1
    check "a bridged $name renders demo.mid as the $other host renders it in process" \
      bash -c "test -s '$work/reference-$dll.mid' && cmp -s '$work/reference-$dll.mid' '$work/bridged-$dll.mid'"
  done
  if [ "$other" = x64 ] || [ "${PAL_X86_RUNS:-native}" = native ]; then
    host live --filter Echo --for 1s 90 3C 64 @200ms 80 3C 00 >"$work/bridged-live.out" 2>&1
    check "a bridged Echo plays live: the note and its three repeats, every event given back" \
      bash -c "test \$(grep -c 'out: 90 3C' '$work/bridged-live.out') -ge 4 && grep -q 'end:' '$work/bridged-live.out'"
    host live --filter Transpose 90 3C 64 80 3C 00 >"$work/bridged-live-t.out" 2>&1
    check "a bridged Transpose plays live, every event given back" \
      bash -c "grep -q 'out: 90 3C 64' '$work/bridged-live-t.out' && grep -q 'end:' '$work/bridged-live-t.out'"
    # Once it failed one run in three with nothing said: 17 runs miss such a failure
    # (2/3)^17, less than once in a thousand.
    runs=17 bad=0 whys=
    for i in $(seq $runs); do
      if ! why=$(editor_shot "$wine" "$bin" Echo "$work/bridged-editor.png" "$work/inproc-editor.png"); then
        bad=$((bad + 1)) whys="$whys; run $i: $why"
      fi
    done
    what="a bridged Echo's page looks as the $ownBits-bit one's in process, $runs runs in a row"
    if [ $bad -eq 0 ]; then pass "$what"; else fail "$what: $bad of them failed$whys"; fi
    for name in Transpose Echo; do
      host validate --filter $name --level 8 >"$work/bridged-validate-$name.out" 2>&1
      what="a bridged $name passes validate at level 8, its editor among the checks"
      if grep -qx '9 passed, 0 failed' "$work/bridged-validate-$name.out"; then
        pass "$what"
      else
        fail "$what: $(grep -v '^PASS' "$work/bridged-validate-$name.out" | tr '\n' ' ' | cut -c1-1200)"
      fi
    done
    check "validate's lines say that the $otherBits-bit filter's own output was not audited, and why" \
      grep -q "^PASS process.sequenced .*the filter's own output was not audited: its server is a $otherBits-bit DLL, which this $ownBits-bit validator cannot load" \
      "$work/bridged-validate-Echo.out"
  else
    skip "a bridged Echo and Transpose play live, Echo's page, validate at level 8" \
      "some 40 helper processes, each started in about 90 s under the CPU emulator here" 7
  fi
  for dll in $bridged; do "$otherWine" regsvr32 /u /s "$(winpath "$otherbin/$dll.dll")"; done
  for dll in transpose echo; do "$wine" regsvr32 /s "$(winpath "$bin/$dll.dll")"; done
fi

echo "$failures failure(s), $skips skipped"
[ "$failures" -eq 0 ]
