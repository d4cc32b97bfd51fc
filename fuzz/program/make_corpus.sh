#!/usr/bin/env bash
# Writes the seed corpora of the program-file fuzzers from the project's own
# tools: the smallest programs that run (an x86-64 and an i386 Linux program,
# an x86-64 and an i686 Windows program) carrying a small archive and the
# branding zip as vireo-pack embed and the Windows resource compiler put them
# there, and branding zips as vireo-pack branding writes them. The other seeds
# there are inputs the fuzzers once found faults with, named for the fault, and
# are kept as they are.
# Usage: fuzz/program/make_corpus.sh VIREO-PACK   (a built vireo-pack)
set -euo pipefail
pack=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

mkdir -p "$here/corpus-elf" "$here/corpus-pe" "$here/corpus-branding"

# The branding zips: the three texts, once short and once with non-ASCII text.
"$pack" branding --title "VIREO-Updater Sample Release" --welcome "Content version 2.4 for the sample device." \
    --success "The update is complete. Switch the device off and on again." -o VireoUpdater.zip
"$pack" branding --title "Mise à jour" --welcome "Version 2.4 — prête" --success "Terminé ✓" -o utf8.zip
cp VireoUpdater.zip "$here/corpus-branding/sample.zip"
cp utf8.zip "$here/corpus-branding/utf8.zip"

# A small archive of two files, one compressed, one stored.
printf 'firmware %.0s' {1..20} >firmware.bin
printf 'notes\n' >notes.txt
"$pack" create -o small.vz --target 1 --address 0 --time 1767225600 firmware.bin \
    --target 32 --address 0x10000 --time 1767225600 notes.txt

# Linux programs that do nothing but run.
printf 'void _start (void) { for (;;) ; }\n' >start.c
flags=(-Os -s -static -nostdlib -ffreestanding -fno-pic "-Wl,-n" "-Wl,--build-id=none")
cc "${flags[@]}" -o program64 start.c
cc -m32 "${flags[@]}" -o program32 start.c
"$pack" embed program64 -o "$here/corpus-elf/program64" --archive small.vz --branding VireoUpdater.zip
"$pack" embed program32 -o "$here/corpus-elf/program32" --archive small.vz --branding utf8.zip

# Windows programs with the RCDATA resources "Archive" and "VireoUpdater".
printf 'Archive RCDATA "small.vz"\nVireoUpdater RCDATA "VireoUpdater.zip"\n' >program.rc
for arch in x86_64 i686; do
    entry=_start
    [[ $arch == i686 ]] && entry=__start # C names carry an underscore there
    "$arch-w64-mingw32-windres" program.rc -O coff -o "resources-$arch.o"
    "$arch-w64-mingw32-gcc" -Os -s -nostdlib "-Wl,--entry=$entry" "-Wl,--file-alignment=16" \
        -o "$here/corpus-pe/program-$arch.exe" start.c "resources-$arch.o"
done
ls -l "$here"/corpus-*
