#!/usr/bin/env bash
# fuzz/make-seeds.sh [BUILD]: writes the seed inputs of every fuzz target into
# fuzz/corpus/TARGET/seed-*, from real files: the SDK's assembler output for
# the static runtime and the bootloader, the bootloader executable, the sample
# configuration image, and objects GNU as writes for i386 and x32 with their
# machine field set to the tile machine (248). BUILD is a g++ build directory
# with the default targets built (default: build).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
corpus=$root/fuzz/corpus
sdk=$build/sdk/bin
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for target in elf_object bootloader_loader configuration_replay application_image tile_framing assembler \
              fault_list device_lists report_reader; do
  mkdir -p "$corpus/$target"
  rm -f "$corpus/$target"/seed-*
done

# ELF e_machine (offset 18, little-endian u16) set to 248.
set_tile_machine() {
  printf '\xf8\x00' | dd of="$1" bs=1 seek=18 conv=notrunc status=none
}

# --- Objects: the SDK's and GNU as's.
"$sdk/tamc" --target vyx21 "$root/device/static_runtime.S" -o "$scratch/runtime.gp"
"$sdk/tam-objdump" extract vyx21 "$scratch/runtime.gp" >"$corpus/elf_object/seed-runtime.o"
"$sdk/tamc" --target vyx21 "$root/tile-sdk/bootloader/tile_bootloader.S" -o "$scratch/boot.gp"
"$sdk/tam-objdump" extract vyx21 "$scratch/boot.gp" >"$corpus/elf_object/seed-bootloader.o"

cat >"$scratch/gnu.s" <<'ASM'
        .text
        .globl start
start:  call helper
        movl $table, %eax
        jmp start
        .local helper
helper: ret
        .data
table:  .long start, helper, external
        .section .rodata.str, "a"
        .asciz "tile"
        .bss
scratch: .space 64
        .section .debug_info, "", @progbits
        .long table
        .fill 128, 1, 7
ASM
as --32 -o "$scratch/i386.o" "$scratch/gnu.s"
as --x32 -o "$scratch/x32.o" "$scratch/gnu.s"
as --32 --compress-debug-sections=zlib-gabi -o "$scratch/i386-zlib.o" "$scratch/gnu.s"
for object in i386 x32 i386-zlib; do
  cp "$scratch/$object.o" "$corpus/elf_object/seed-gnu-$object.o"
  set_tile_machine "$corpus/elf_object/seed-gnu-$object.o"
done

# --- Bootloader executables: the SDK's, and a GNU one with its load at 0x4C000.
cp "$sdk/vyx/tile_bootloader_cc_vyx21.elf" "$corpus/bootloader_loader/seed-sdk.elf"
ld -m elf_i386 -N --no-warn-rwx-segments -Ttext=0x4C000 -e start --defsym external=0 -o "$scratch/gnu.elf" "$scratch/i386.o"
strip -o "$corpus/bootloader_loader/seed-gnu.elf" "$scratch/gnu.elf"
chmod -x "$corpus/bootloader_loader/seed-gnu.elf"
set_tile_machine "$corpus/bootloader_loader/seed-gnu.elf"

# --- Configuration images: the sample, and one touching the modelled registers.
"$build/bin/vyx-config-image" "$root/samples/k7m0-model.cfg.txt" "$corpus/configuration_replay/seed-k7m0-model.cfg"
cat >"$scratch/registers.cfg.txt" <<'CFG'
0x2000 0x402
0x2068 0x1
0x206C 0x4C000
0x2070 0x19000000
0x302C 1
0x3044 0x800
0x5404 0x7FFFFFA
0x30004 1
0x3000C 0x41000001
0x30024 6
0x30018 1
CFG
"$build/bin/vyx-config-image" "$scratch/registers.cfg.txt" "$corpus/configuration_replay/seed-registers.cfg"

# --- Assembly sources.
cp "$root/device/static_runtime.S" "$corpus/assembler/seed-static_runtime.S"
cp "$root/tile-sdk/bootloader/tile_bootloader.S" "$corpus/assembler/seed-tile_bootloader.S"
cat >"$corpus/assembler/seed-directives.S" <<'ASM'
        .section .rodata.tab, "a"
tab:    .word 1, tab+4
        .half 2
        .byte 3
        .p2align 3
        .quad external
        .section .scratch, "aw", @nobits
        .weak scratch
scratch: .space 32
        .set limit, 0x58000
        .global limit
        .data
here:   .space 16
        .reloc 0, 3, target+1
        .reloc ., 4, 0x1234
        .reloc .-8, 8, .data+2
        .text
        .global entry
        .type entry, @function
entry:  setzi r2, here+8
        call r10, external
.Lback: brz r0, .Lback
        addi r1, r2, -0x10
        put xa7, r15
        shl r1, r1, 0b11
        halt
        .size entry, .-entry
ASM

# --- Applications (see fuzz/targets/application_image.cpp for the layout):
# one tile with 8 data bytes at 0x4C010 in 24 bytes of memory; two tiles, the
# second with a gap between its segments, and one host page.
{
  printf '\x01\x00'                           # one tile
  printf '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' # tile 0, entry/command/diagnostic 0x4C010
  printf '\x01\x00'                           # one segment
  printf '\x00\x00\x00\x08\x00ABCDEFGH'  # at 0x4C010, 8 data bytes
  printf '\x01\x10\x00\x00'                 # memory 8 + 16 bytes, flags 0
} >"$corpus/application_image/seed-one-tile"
{
  printf '\x02\x00'
  printf '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00'
  printf '\x00\x00\x00\x04\x00abcd\x00\x00'
  printf '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00'
  printf '\x00\x00\x00\x04\x00efgh\x00\x00'
  printf '\x00\x40\x00\x04\x00ijkl\x01\x08\x00\x00'
  printf '\x00\x00\x00\x00\x00\x00'    # no inputs, outputs, weights
  printf '\x03\x00\x00\x00\x01\x00\x00\x01\x00\x10' # startup mark 3, one page of 4096 bytes
} >"$corpus/application_image/seed-two-tiles"

# --- Tile framing: a u16 tile number, then the image.
printf '\x05\x00\x2a' >"$corpus/tile_framing/seed-one-byte"
{ printf '\xbf\x05'; head -c 992 /dev/zero | tr '\0' '\1'; } >"$corpus/tile_framing/seed-one-frame"
{ printf '\x00\x00'; head -c 993 "$corpus/elf_object/seed-runtime.o"; } >"$corpus/tile_framing/seed-two-frames"

# --- Fault lists (VYX_SIM_FAULTS): a byte for the device count - 1 and one
# for the device, then the text, as the README and the tests write them.
printf '\x00\x00tile=17:never-stops;tile=300:exception=PBRK1;tile=5:corrupt=0x4c010' >"$corpus/fault_list/seed-readme"
printf '\x02\x01vyx1:tile=17:never-stops;vyx2:autoloader-stuck;tile=300:exception=PBRK1' >"$corpus/fault_list/seed-devices"
printf '\x00\x00tile=6:corrupt=0x4C034/31;;open-errno=13;icu-reply=0x40780000;autoloader-stuck;unacknowledged-mark=2;tdi-status=0x9;tdi-busy;map-errno=12;host-buffer-errno=12;tile=9:stop-at=0x4c020;tile=9:exception=texcpt_invalid_addr' \
  >"$corpus/fault_list/seed-every-knob"

# --- Tile and device lists (--tiles, --devices).
printf 'all' >"$corpus/device_lists/seed-all"
printf '0-63,100' >"$corpus/device_lists/seed-tiles"
printf '0-3,5,/dev/vyx7,7,/tmp/node' >"$corpus/device_lists/seed-devices"
printf '18446744073709551614-18446744073709551615' >"$corpus/device_lists/seed-largest-range"

# --- Saved reports: the saved outputs of one device, one listed device and three.
for report in "$root"/vyx-diag/tests/golden/*.json; do
  cp "$report" "$corpus/report_reader/seed-$(basename "$report")"
done
