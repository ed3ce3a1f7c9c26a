#!/usr/bin/env bash
# What a musician downloads, end to end: scripts/package.sh makes the setup and the zip
# from the builds beside each other; every shipped binary carries the version; the setup
# installs silently into a fresh win64 prefix; the installed palisander-host of each
# architecture lists and renders demo.mid through the installed sample filters, in process
# and bridged both ways; the uninstaller refuses while a host holds the module, then leaves
# nothing of ours, but keeps a filter registered by hand and the user's log; and on a
# 32-bit Windows the setup installs the x86 parts only.
# Usage: install_uninstall.sh BUILD_DIR (holding x86/ and x64/). PAL_VERSION is the
# version the top CMakeLists.txt sets.
set -u
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
version=${PAL_VERSION:?install_uninstall: PAL_VERSION is not set}
wine64=/usr/lib/wine/wine64
wine32=wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
failures=0
skips=0

pass() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }
not() { ! "$@"; }
skip() { echo "skip $1 ($2)"; skips=$((skips + 1)); }
finish() {
  echo "$failures failure(s), $skips skipped"
  [ "$failures" -eq 0 ]
  exit
}
# A Wine program that hangs fails its check instead of using up the test's time.
run() { timeout -k 5 "${limit:-120}" "$@"; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }

for arch in x86 x64; do
  if [ ! -f "$build/$arch/bin/palisander.dll" ]; then
    echo "skip installer (the $arch build is not in $build: the setup ships both)"
    exit 77
  fi
done

work=$build/x64/installer-test
rm -rf "$work"
mkdir -p "$work"

# ---- the package ----
started=$(date +%s)
PAL_BUILD_DIR=$build bash "$root/scripts/package.sh" --no-build --out "$work/dist" >"$work/package.out" 2>&1
check "package.sh --no-build makes the setup and the zip ($(($(date +%s) - started)) s)" \
  test -s "$work/dist/palisander-$version-setup.exe" -a -s "$work/dist/palisander-$version.zip"
setup=$work/dist/palisander-$version-setup.exe
[ -s "$setup" ] || { cat "$work/package.out"; finish; }

python3 - "$work/dist/palisander-$version.zip" "$work/unpacked" >"$work/zip.txt" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    z.extractall(sys.argv[2])
    for name in sorted(z.namelist()):
        if not name.endswith('/'):
            print(name)
PY
top=palisander-$version
# What each architecture's folder holds; the setup installs the same.
binaries() { echo "palisander.dll palisander-filterhost.exe palisander-filterhost-$1.exe palisander-host.exe transpose.dll echo.dll"; }
expected() {
  echo "$top/README.md"
  echo "$top/REGISTER.txt"
  for b in $(binaries x86); do echo "$top/x64/$b"; done
  for b in $(binaries x64); do echo "$top/x86/$b"; done
}
check "the zip holds README.md, REGISTER.txt, x64/ and x86/ with each module, its helpers, host and samples" \
  diff <(expected | sort) "$work/zip.txt"
register_text() {
  local t=$work/unpacked/$top/REGISTER.txt
  grep -q "Palisander $version" "$t" && grep -qF 'System32\regsvr32' "$t" && grep -qF 'SysWOW64\regsvr32' "$t"
}
check "the zip's REGISTER.txt names the version and each architecture's regsvr32" register_text

# ---- the version resource of every shipped binary ----
# windres reads a PE file's resources back as resource script text.
versioned() {  # versioned FILE: file and product version, product name and a description
  local rc dotted
  rc=$(x86_64-w64-mingw32-windres -i "$1" -O rc 2>&1) || { echo "$1: windres: $rc"; return 1; }
  dotted=$(tr . , <<<"$version" | sed 's/,/, /g')
  for want in "FILEVERSION $dotted, 0" "PRODUCTVERSION $dotted, 0" "VALUE \"FileVersion\", \"$version\"" \
              "VALUE \"ProductVersion\", \"$version\"" "VALUE \"ProductName\", \"Palisander\""; do
    grep -qF "$want" <<<"$rc" || { echo "$1: no $want"; return 1; }
  done
  grep -qE 'VALUE "FileDescription", "Palisander.+"' <<<"$rc" || { echo "$1: no description"; return 1; }
}
unversioned=0
for f in "$work/unpacked/$top"/x64/* "$work/unpacked/$top"/x86/* "$setup"; do
  versioned "$f" || unversioned=$((unversioned + 1))
done
check "every binary of the zip and the setup carries version $version, the product name and a description" \
  test "$unversioned" -eq 0
check "the x86 module says it is the x86 one" \
  grep -q 'FileDescription.*(x86)' <(x86_64-w64-mingw32-windres -i "$work/unpacked/$top/x86/palisander.dll" -O rc)

# ---- Wine: everything below runs the 32-bit setup and uninstaller ----
if [ "${PAL_X86_RUNS:-native}" != native ]; then
  skip "install, use and uninstall under Wine" \
    "32-bit code runs ${PAL_X86_RUNS:-?} here: the setup, the uninstaller, their 32-bit regsvr32 runs and the x86 host are some 30 32-bit processes, each about 90 s under the CPU emulator"
  finish
fi

# A fresh prefix of its own: nothing another test registered is there, and what the
# uninstaller leaves is all that can be found.
# reg runs on the prefix's own loader.
fresh_prefix() {  # fresh_prefix DIR ARCH
  export WINEPREFIX=$1 WINEARCH=$2
  reg_wine=$([ "$2" = win64 ] && echo "$wine64" || echo "$wine32")
  mkdir -p "$WINEPREFIX"
  wineserver -p
  limit=300 run wineboot -i >/dev/null 2>&1
  # A program that crashes ends at once instead of waiting on a crash dialog.
  run "$reg_wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
}
prefixes=()
trap 'for p in "${prefixes[@]}"; do WINEPREFIX=$p wineserver -k 2>/dev/null; done' EXIT
prefixes+=("$work/prefix64")
started=$(date +%s)
fresh_prefix "$work/prefix64" win64
drive=$WINEPREFIX/drive_c
echo "     (a fresh win64 prefix in $(($(date +%s) - started)) s)"

key() { run "$reg_wine" reg query "$1" "${@:2}" >/dev/null 2>&1; }
value() {  # value KEY NAME VIEW: the value's data
  run "$reg_wine" reg query "$1" /v "$2" "$3" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
module_key='HKLM\Software\Morlanite\Palisander'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Palisander'
transpose_clsid='{9903D2BF-28DE-43E5-9BA5-E6F4DA667FB7}'
echo_clsid='{AE89CF20-A7E9-4496-8EEE-59B33FE93E0B}'

# A filter registered by hand before the install, in both views: the test filter.
run "$wine64" regsvr32 /s "$(winpath "$build/x64/bin/palisander_testfilter.dll")" || fail "64-bit regsvr32 of the test filter"
run "$wine32" regsvr32 /s "$(winpath "$build/x86/bin/palisander_testfilter.dll")" || fail "32-bit regsvr32 of the test filter"

# ---- the setup refuses the x86 folder for the x64 parts, and installs nothing ----
# (/D= takes the rest of the command line, spaces and all: cmd passes it as it is.)
run "$wine32" cmd /c "$(winpath "$setup") /S /D=C:\\Program Files (x86)\\Palisander" >/dev/null 2>&1
rc=$?
nothing_installed() { [ ! -e "$drive/Program Files (x86)/Palisander" ] && [ ! -e "$drive/Program Files/Palisander" ]; }
check "a silent setup told to put the x64 parts into the x86 folder fails (exit $rc) and installs nothing" \
  eval '[ $rc -ne 0 ] && nothing_installed'
check "... and writes no entry in the list of programs" not key "$uninstall_key" /reg:32

# ---- silent install into a folder of our choice ----
started=$(date +%s)
run "$wine32" "$setup" /S '/D=C:\Music\Palisander' >/dev/null 2>&1
rc=$?
check "the silent setup with /D= succeeds (exit $rc, $(($(date +%s) - started)) s)" test $rc -eq 0
x64dir=$drive/Music/Palisander
x86dir="$drive/Program Files (x86)/Palisander"
installed() { (cd "$1" 2>/dev/null && find . -type f | sed 's|^\./||' | sort); }
check "the chosen folder holds the x64 module, its helpers, the x64 host, the samples, the README and the uninstaller" \
  diff <( (binaries x86; echo README.md uninstall.exe) | tr ' ' '\n' | sort) <(installed "$x64dir")
check "Program Files (x86)\\Palisander holds the x86 module, its helpers, the x86 host and the samples" \
  diff <(binaries x64 | tr ' ' '\n' | sort) <(installed "$x86dir")
same_as_zip() {
  local f
  for f in $(binaries x86); do cmp -s "$x64dir/$f" "$work/unpacked/$top/x64/$f" || return 1; done
  for f in $(binaries x64); do cmp -s "$x86dir/$f" "$work/unpacked/$top/x86/$f" || return 1; done
  cmp -s "$x64dir/README.md" "$work/unpacked/$top/README.md"
}
check "the installed files are the zip's" same_as_zip
check "the uninstaller carries the version resource too" versioned "$x64dir/uninstall.exe"

# The entry in Windows' list of installed programs.
kib=$(( $(cat "$x64dir"/* "$x86dir"/* | wc -c) / 1024 ))
size=$(value "$uninstall_key" EstimatedSize /reg:32)
entry() {
  [ "$(value "$uninstall_key" DisplayName /reg:32)" = Palisander ] &&
  [ "$(value "$uninstall_key" DisplayVersion /reg:32)" = "$version" ] &&
  [ "$(value "$uninstall_key" Publisher /reg:32)" = Morlanite ] &&
  [ "$(value "$uninstall_key" InstallLocation /reg:32)" = 'C:\Music\Palisander' ] &&
  [ "$(value "$uninstall_key" UninstallString /reg:32)" = '"C:\Music\Palisander\uninstall.exe"' ] &&
  [ "$(value "$uninstall_key" QuietUninstallString /reg:32)" = '"C:\Music\Palisander\uninstall.exe" /S' ]
}
check "the programs entry names Palisander $version by Morlanite, its folder and its uninstaller" entry
check "its size ($((size)) KiB) is what was installed (about $kib KiB)" \
  eval '[ -n "$size" ] && [ $((size)) -ge $((kib * 95 / 100)) ] && [ $((size)) -le $((kib * 105 / 100 + 8)) ]'

# ---- the installed hosts ----
host64() { run "$wine64" 'C:\Music\Palisander\palisander-host.exe' "$@"; }
host32() { run "$wine32" 'C:\Program Files (x86)\Palisander\palisander-host.exe' "$@"; }
check "the installed x64 palisander-host --version says $version (x64)" test "$(host64 --version | tr -d '\r')" = "palisander-host $version (x64)"
check "the installed x86 palisander-host --version says $version (x86)" test "$(host32 --version | tr -d '\r')" = "palisander-host $version (x86)"

demo=$(winpath "$root/examples/demo.mid")
out() { winpath "$work/$1"; }
# list --json and scan --json of one host: both samples offered, and hosted as HOSTING says.
offers() {  # offers HOST HOSTING
  "$1" list --json >"$work/list.json" 2>&1 && "$1" scan --json >"$work/scan.json" 2>&1 &&
  python3 - "$work/list.json" "$work/scan.json" "$2" <<'PY'
import json, sys
names = {c['name'] for c in json.load(open(sys.argv[1]))['classes']}
assert {'Transpose', 'Echo'} <= names, names
rows = {f['name']: f for f in json.load(open(sys.argv[2]))['filters']}
for name in ('Transpose', 'Echo'):
    assert rows[name]['hosting'] == sys.argv[3] and rows[name]['serverExists'], rows[name]
PY
}
# Renders demo.mid through both samples into NAME-transpose.mid and NAME-echo.mid.
renders() {  # renders HOST NAME
  "$1" render "$demo" "$(out "$2-transpose.mid")" --filter Transpose >/dev/null 2>&1 &&
  "$1" render "$demo" "$(out "$2-echo.mid")" --filter Echo >/dev/null 2>&1 &&
  test -s "$work/$2-transpose.mid" -a -s "$work/$2-echo.mid"
}
same() { cmp -s "$work/$1-transpose.mid" "$work/$2-transpose.mid" && cmp -s "$work/$1-echo.mid" "$work/$2-echo.mid"; }

check "the x64 host lists both samples, in process" offers host64 "in process"
check "the x86 host lists both samples, in process" offers host32 "in process"
check "the x64 host renders demo.mid through Transpose and Echo" renders host64 x64
check "the x86 host renders demo.mid through Transpose and Echo, as the x64 host does" \
  eval 'renders host32 x86 && same x86 x64'

# Bridged: a sample registered only in the other architecture's view runs in that
# architecture's installed helper.
sample() { run "$1" regsvr32 /s ${3:-} "$2\\transpose.dll" && run "$1" regsvr32 /s ${3:-} "$2\\echo.dll"; }
sample "$wine64" 'C:\Music\Palisander' /u || fail "64-bit regsvr32 /u of the installed samples"
check "with the 32-bit samples only, the x64 host lists both, bridged from x86" offers host64 "bridged from x86"
check "... and renders demo.mid through them as the x86 host does in process" \
  eval 'renders host64 x64-bridged && same x64-bridged x86'
sample "$wine64" 'C:\Music\Palisander' || fail "64-bit regsvr32 of the installed samples"
sample "$wine32" 'C:\Program Files (x86)\Palisander' /u || fail "32-bit regsvr32 /u of the installed samples"
check "with the 64-bit samples only, the x86 host lists both, bridged from x64" offers host32 "bridged from x64"
check "... and renders demo.mid through them as the x64 host does in process" \
  eval 'renders host32 x86-bridged && same x86-bridged x64'
sample "$wine32" 'C:\Program Files (x86)\Palisander' || fail "32-bit regsvr32 of the installed samples"

# What the module and its user keep under its key, in both views: verdicts (written by the
# loads above), isolation marks and a limit.
host64 isolate "$echo_clsid" >/dev/null 2>&1
for view in /reg:64 /reg:32; do
  run "$wine64" reg add "$module_key" /v 'Helper Call Limit' /t REG_DWORD /d 20000 /f $view >/dev/null 2>&1
done
kept_by_module() {
  key "$module_key\Verified" /reg:64 && key "$module_key\Verified" /reg:32 &&
  key "$module_key\Isolated" /reg:64 && key "$module_key\Isolated" /reg:32
}
check "before the uninstall the module's key holds verdicts and marks in both views" kept_by_module
# The user's log, which a later release writes.
localappdata=$drive/users/$(whoami)/AppData/Local
mkdir -p "$localappdata/Palisander"
echo "the user's own log" >"$localappdata/Palisander/palisander.log"

# ---- the uninstaller refuses while a host holds the module, and changes nothing ----
snapshot() {
  installed "$x64dir"; installed "$x86dir"
  for view in /reg:64 /reg:32; do
    run "$wine64" reg query "$module_key" /s $view 2>&1
    run "$wine64" reg query "HKLM\\Software\\Classes\\CLSID\\$transpose_clsid" /s $view 2>&1
    run "$wine64" reg query "HKLM\\Software\\Classes\\CLSID\\$echo_clsid" /s $view 2>&1
  done
  run "$wine64" reg query "$uninstall_key" /s /reg:32 2>&1
}
# The uninstaller runs from a copy, as it does itself, told the folder with _?=, so its
# exit code is its own.
uninstall_copy() {
  cp "$x64dir/uninstall.exe" "$drive/uninstall-copy.exe"
  run "$wine32" cmd /c 'C:\uninstall-copy.exe /S _?=C:\Music\Palisander' >/dev/null 2>&1
}
snapshot >"$work/before.txt"
for arch in x64 x86; do
  if [ $arch = x64 ]; then "$wine64" 'C:\Music\Palisander\palisander-host.exe' editor --filter Transpose >/dev/null 2>&1 &
  else "$wine32" 'C:\Program Files (x86)\Palisander\palisander-host.exe' editor --filter Transpose >/dev/null 2>&1 &
  fi
  holder=$!
  dir=$([ $arch = x64 ] && echo "$x64dir" || echo "$x86dir")
  # Wine maps the module's file into the host's process once it is loaded.
  for _ in $(seq 100); do grep -qF "$dir/palisander.dll" "/proc/$holder/maps" 2>/dev/null && break; sleep 0.2; done
  if grep -qF "$dir/palisander.dll" "/proc/$holder/maps" 2>/dev/null; then
    uninstall_copy
    rc=$?
    snapshot >"$work/refused.txt"
    check "with the $arch host running, the uninstaller refuses (exit $rc) and removes nothing: files, keys, registrations, entry" \
      eval '[ $rc -eq 2 ] && diff "$work/before.txt" "$work/refused.txt"'
    # Installing again over a module in use would leave two releases mixed.
    run "$wine32" "$setup" /S '/D=C:\Music\Palisander' >/dev/null 2>&1
    rc=$?
    snapshot >"$work/refused.txt"
    check "... and so does the setup run again (exit $rc), which changes nothing either" \
      eval '[ $rc -eq 2 ] && diff "$work/before.txt" "$work/refused.txt"'
  else
    fail "the $arch host did not load the installed module"
  fi
  kill -KILL "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
done

# ---- the uninstall, as the list of programs starts it ----
uninstaller=$(value "$uninstall_key" UninstallString /reg:32 | tr -d '"')
started=$(date +%s)
run "$wine32" "$uninstaller" /S >/dev/null 2>&1
rc=$?
# It hands over to a copy of itself in the temporary folder, which removes the rest.
copy_running() {
  local p
  for p in /proc/[0-9]*; do
    grep -qaF '~nsu' "$p/cmdline" 2>/dev/null && grep -qaF "WINEPREFIX=$WINEPREFIX" "$p/environ" 2>/dev/null && return 0
  done
  return 1
}
for _ in $(seq 300); do
  copy_running || key "$uninstall_key" /reg:32 || break
  sleep 0.2
done
check "the silent uninstall started from the programs entry ends (exit $rc, $(($(date +%s) - started)) s)" \
  eval '[ $rc -eq 0 ] && ! copy_running'
check "no installed file or folder is left" eval '[ ! -e "$x64dir" ] && [ ! -e "$x86dir" ]'
in_no_view() {  # in_no_view KEY...: none of the keys is in either view
  local k view
  for k in "$@"; do for view in /reg:64 /reg:32; do key "$k" $view && return 1; done; done
  return 0
}
check "the module's key is gone from both views, and the publisher's with it" in_no_view "$module_key" 'HKLM\Software\Morlanite'
check "the entry in the list of programs is gone" in_no_view "$uninstall_key"
check "the sample filters are registered in neither view" \
  in_no_view "HKLM\Software\Classes\CLSID\$transpose_clsid" "HKLM\Software\Classes\CLSID\$echo_clsid"
check "the user's log is kept" grep -qx "the user's own log" "$localappdata/Palisander/palisander.log"
# The test filter, registered by hand, is still there in both views, as each build's scan sees it.
"$wine64" "$build/x64/bin/palisander-host.exe" scan --json >"$work/scan64.json" 2>&1
"$wine32" "$build/x86/bin/palisander-host.exe" scan --json >"$work/scan32.json" 2>&1
check "the filter registered by hand before the install is still registered in both views, and the samples are not" \
  python3 - "$work/scan64.json" "$work/scan32.json" <<'PY'
import json, sys
for path, view in zip(sys.argv[1:], ('64-bit', '32-bit')):
    rows = {f['name']: f for f in json.load(open(path))['filters']}
    assert 'Test Filter 1' in rows and rows['Test Filter 1']['serverExists'], rows
    assert rows['Test Filter 1']['view'] == view, rows['Test Filter 1']
    assert not {'Transpose', 'Echo'} & set(rows), rows
PY
# Nothing under our names anywhere in the registry (written out when the session ends).
WINEPREFIX=$work/prefix64 wineserver -k
check "the registry names neither the publisher nor a sample filter" \
  not grep -il -e Morlanite -e "${transpose_clsid//[\{\}]/}" -e "${echo_clsid//[\{\}]/}" "$work/prefix64/system.reg" "$work/prefix64/user.reg"
check "no file of ours is left in the prefix but the user's log" \
  diff <(cd "$drive" && find . -iname '*palisander*' -o -iname 'transpose.dll' -o -iname 'echo.dll' | sort) \
       <(printf './users/%s/AppData/Local/Palisander\n./users/%s/AppData/Local/Palisander/palisander.log\n' "$(whoami)" "$(whoami)")

# ---- a 32-bit Windows: the x86 parts only, into the chosen folder ----
prefixes+=("$work/prefix32")
started=$(date +%s)
fresh_prefix "$work/prefix32" win32
run "$wine32" "$setup" /S >/dev/null 2>&1
rc=$?
x86only=$WINEPREFIX/drive_c/Program\ Files/Palisander
check "on a 32-bit Windows the setup (exit $rc) installs the x86 parts only, into Program Files\\Palisander" \
  diff <( (echo palisander.dll palisander-filterhost.exe palisander-host.exe transpose.dll echo.dll README.md uninstall.exe) | tr ' ' '\n' | sort) \
       <(installed "$x86only")
host32only() { run "$wine32" 'C:\Program Files\Palisander\palisander-host.exe' "$@"; }
check "... whose host offers the x86 samples in process" offers host32only "in process"
cp "$x86only/uninstall.exe" "$WINEPREFIX/drive_c/uninstall-copy.exe"
run "$wine32" cmd /c 'C:\uninstall-copy.exe /S _?=C:\Program Files\Palisander' >/dev/null 2>&1
rc=$?
check "... and the uninstaller (exit $rc) leaves no file, no module key and no sample registration" \
  eval '[ $rc -eq 0 ] && [ ! -e "$x86only" ] && ! key "$module_key" && ! key "HKLM\\Software\\Classes\\CLSID\\$transpose_clsid"'
echo "     (the 32-bit Windows in $(($(date +%s) - started)) s)"
WINEPREFIX=$work/prefix32 wineserver -k

# The prefixes stay for a look when a check failed.
[ "$failures" -eq 0 ] && rm -rf "$work/prefix64" "$work/prefix32"
finish
