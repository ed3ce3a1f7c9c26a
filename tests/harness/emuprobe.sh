#!/usr/bin/env bash
# Tells how this machine runs 32-bit x86 code, by running some. Prints "native",
# "emulated" or "none" (no 32-bit program runs at all); exit 0. -v tells why on stderr.
#
# The kernel hands an executable to a binfmt_misc entry before running it itself, so an
# enabled entry that takes the probe means an emulator runs it. Where binfmt_misc cannot
# be read, the CPU's brand string seen by the 32-bit probe is compared with what the
# 64-bit one sees: a CPU emulator shows its own name. The brand string alone says
# nothing: a virtual machine may name its virtual CPU "QEMU" and still run 32-bit code
# natively. PAL_BINFMT_MISC reads another folder in the kernel's format instead.
set -u
verbose=0
[ "${1:-}" = -v ] && verbose=1
why() { [ "$verbose" = 1 ] && echo "emuprobe: $*" >&2; return 0; }
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build() {  # build BITS OUT
  local as_flags=(--32) ld_mode=elf_i386
  [ "$1" = 64 ] && { as_flags=(--64 --defsym BITS64=1); ld_mode=elf_x86_64; }
  as "${as_flags[@]}" "$here/emuprobe.s" -o "$2.o" 2>/dev/null && ld -m "$ld_mode" "$2.o" -o "$2" 2>/dev/null
}
brand() { "$1" 2>/dev/null | tr -d '\0'; return "${PIPESTATUS[0]}"; }

if ! build 32 "$work/probe32"; then
  echo "emuprobe: cannot assemble the probe (binutils missing?)" >&2
  echo none
  exit 0
fi
if ! brand32=$(brand "$work/probe32"); then
  why "the 32-bit probe does not run"
  echo none
  exit 0
fi

# The entries, read where they are, or through a mount of our own that ends with it.
binfmt=${PAL_BINFMT_MISC:-/proc/sys/fs/binfmt_misc}
if [ -z "${PAL_BINFMT_MISC:-}" ] && [ ! -r "$binfmt/status" ] && [ "$(id -u)" = 0 ]; then
  mkdir "$work/mnt" "$work/binfmt"
  if unshare -m sh -c '
      mount -t binfmt_misc binfmt_misc "$1" || exit 1
      for f in "$1"/*; do [ "${f##*/}" = register ] || cat "$f" >"$2/${f##*/}"; done' \
      sh "$work/mnt" "$work/binfmt" 2>/dev/null; then
    binfmt=$work/binfmt
  fi
fi

# Does an enabled entry take this file? Its magic is compared, under its mask, with
# the file's bytes from its offset, as the kernel does.
takes() {  # takes ENTRY FILE
  local state interp="" offset=0 magic="" mask="" key value head i b m
  { read -r state
    while read -r key value || [ -n "$key" ]; do
      case $key in
        interpreter) interp=$value ;;
        offset) offset=$value ;;
        magic) magic=$value ;;
        mask) mask=$value ;;
      esac
    done; } <"$1"
  [ "$state" = enabled ] && [ -n "$interp" ] && [ -n "$magic" ] || return 1
  head=$(od -An -v -tx1 -N 256 "$2" | tr -d ' \n')
  for ((i = 0; 2 * i + 1 < ${#magic}; i++)); do
    b=${head:2*(offset+i):2}
    [ -n "$b" ] || return 1
    m=${mask:2*i:2}
    (( (16#${b:-00} & 16#${m:-ff}) == (16#${magic:2*i:2} & 16#${m:-ff}) )) || return 1
  done
  why "$interp runs 32-bit programs (binfmt_misc entry ${1##*/})"
}

if [ -r "$binfmt/status" ]; then
  if [ "$(cat "$binfmt/status")" = enabled ]; then
    for entry in "$binfmt"/*; do
      case ${entry##*/} in register|status) continue ;; esac
      [ -f "$entry" ] && takes "$entry" "$work/probe32" && { echo emulated; exit 0; }
    done
  fi
  why "no enabled binfmt_misc entry takes 32-bit programs"
  echo native
  exit 0
fi

if build 64 "$work/probe64" && brand64=$(brand "$work/probe64"); then
  if [ "$brand32" != "$brand64" ]; then
    why "binfmt_misc unreadable; the 32-bit probe sees \"$brand32\", the 64-bit one \"$brand64\""
    echo emulated
    exit 0
  fi
  why "binfmt_misc unreadable; both probes see \"$brand32\""
else
  why "binfmt_misc unreadable and the 64-bit probe does not run; the 32-bit one does"
fi
echo native
