#!/usr/bin/env bash
# Writes the seeds that the project's own tools make:
# - fuzz/archive/corpus-open: archives larger than libFuzzer's default input
#   length of 4 KB (the fuzzer then tries inputs up to the largest seed), of
#   version 0x100, 0x200 and 0x210 as vireo-pack writes them, stored and
#   compressed, made of the image seeds beside them and a table of numbers;
# - fuzz/program: the smallest programs that run (an x86-64 and an i386 Linux
#   program, an x86-64 and an i686 Windows program) carrying a small archive and
#   the branding zip as vireo-pack embed and the Windows resource compiler put
#   them there, and branding zips as vireo-pack branding writes them.
# The other seeds there are inputs the fuzzers once found faults with, named
# for the fault, and are kept as they are.
# Usage: fuzz/make_corpus.sh VIREO-PACK   (a built vireo-pack)
set -euo pipefail
pack=$(realpath "$1")
fuzz=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The archives.
images="$fuzz/archive/corpus-image"
awk 'BEGIN { srand(7); for (i = 0; i < 700; ++i) printf "%d %d\n", i, int(rand() * 65536) }' >table.txt
files=(--time 1767225600 --target 1 --address 0 "$images/firmware-stored"
    --time 1767225600 --target 0x6471 --address 0x200000 "$images/subfw-stored"
    --time 1767225600 --target 4 --address 0x480000 "$images/legacystyle-stored"
    --time 1767225600 --target 32 --address 0x580000 table.txt)
"$pack" create -o "$fuzz/archive/corpus-open/big-210.vz" "${files[@]}"
"$pack" create -o "$fuzz/archive/corpus-open/big-210-stored.vz" --store "${files[@]}"
"$pack" create -o "$fuzz/archive/corpus-open/big-200.vz" --version 0x200 "${files[@]}"
# Version 0x100 keeps no targets or addresses: the images say what they are.
"$pack" create -o "$fuzz/archive/corpus-open/big-100.vz" --version 0x100 "$images/firmware-stored" "$images/subfw-stored" \
    "$images/legacystyle-stored" table.txt

# The seeds of the program-file fuzzers.
mkdir -p "$fuzz/program/corpus-elf" "$fuzz/program/corpus-pe" "$fuzz/program/corpus-branding"

# The branding zips: the three texts, once short and once with non-ASCII text.
"$pack" branding --title "VIREO-Updater Sample Release" --welcome "Content version 2.4 for the sample device." \
    --success "The update is complete. Switch the device off and on again." -o VireoUpdater.zip
"$pack" branding --title "Mise à jour" --welcome "Version 2.4 — prête" --success "Terminé ✓" -o utf8.zip
cp VireoUpdater.zip "$fuzz/program/corpus-branding/sample.zip"
cp utf8.zip "$fuzz/program/corpus-branding/utf8.zip"

# The program files: a small archive of two files for them to carry.
printf 'firmware %.0s' {1..20} >firmware.bin
printf 'notes\n' >notes.txt
"$pack" create -o small.vz --target 1 --address 0 --time 1767225600 firmware.bin \
    --target 32 --address 0x10000 --time 1767225600 notes.txt

# Linux programs that do nothing but run.
printf 'void _start (void) { for (;;) ; }\n' >start.c
flags=(-Os -s -static -nostdlib -ffreestanding -fno-pic "-Wl,-n" "-Wl,--build-id=none")
cc "${flags[@]}" -o program64 start.c
cc -m32 "${flags[@]}" -o program32 start.c
"$pack" embed program64 -o "$fuzz/program/corpus-elf/program64" --archive small.vz --branding VireoUpdater.zip
"$pack" embed program32 -o "$fuzz/program/corpus-elf/program32" --archive small.vz --branding utf8.zip

# Windows programs with the RCDATA resources "Archive" and "VireoUpdater".
printf 'Archive RCDATA "small.vz"\nVireoUpdater RCDATA "VireoUpdater.zip"\n' >program.rc
for arch in x86_64 i686; do
    entry=_start
    [[ $arch == i686 ]] && entry=__start # C names carry an underscore there
    "$arch-w64-mingw32-windres" program.rc -O coff -o "resources-$arch.o"
    "$arch-w64-mingw32-gcc" -Os -s -nostdlib "-Wl,--entry=$entry" "-Wl,--file-alignment=16" \
        "-Wl,--no-insert-timestamp" -o "$fuzz/program/corpus-pe/program-$arch.exe" start.c "resources-$arch.o"
done
ls -l "$fuzz"/archive/corpus-open/big-* "$fuzz"/program/corpus-*
