#!/usr/bin/env bash
# Tells how this machine runs 32-bit x86 code, by running some: a 32-bit program
# reads the CPU's brand string, which a CPU emulator fills with its own name.
# Prints "native", "emulated" or "none" (no 32-bit program runs at all); exit 0.
set -u
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! as --32 "$here/emuprobe.s" -o "$work/probe.o" 2>/dev/null || ! ld -m elf_i386 "$work/probe.o" -o "$work/probe" 2>/dev/null; then
  echo "emuprobe: cannot assemble the probe (binutils missing?)" >&2
  echo none
  exit 0
fi
"$work/probe" 2>/dev/null
case $? in
  0) echo native ;;
  1) echo emulated ;;
  *) echo none ;;
esac
