#!/usr/bin/env bash
# Writes the archive-open seeds larger than libFuzzer's default input length of
# 4 KB (the fuzzer then tries inputs up to the largest seed): archives of
# version 0x100, 0x200 and 0x210 as vireo-pack writes them, stored and
# compressed, made of the image seeds beside them and a table of numbers.
# Usage: fuzz/archive/make_corpus.sh VIREO-PACK   (a built vireo-pack)
set -euo pipefail
pack=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

images="$here/corpus-image"
awk 'BEGIN { srand(7); for (i = 0; i < 700; ++i) printf "%d %d\n", i, int(rand() * 65536) }' >table.txt
files=(--time 1767225600 --target 1 --address 0 "$images/firmware-stored"
    --time 1767225600 --target 0x6471 --address 0x200000 "$images/subfw-stored"
    --time 1767225600 --target 4 --address 0x480000 "$images/legacystyle-stored"
    --time 1767225600 --target 32 --address 0x580000 table.txt)
"$pack" create -o "$here/corpus-open/big-210.vz" "${files[@]}"
"$pack" create -o "$here/corpus-open/big-210-stored.vz" --store "${files[@]}"
"$pack" create -o "$here/corpus-open/big-200.vz" --version 0x200 "${files[@]}"
# Version 0x100 keeps no targets or addresses: the images say what they are.
"$pack" create -o "$here/corpus-open/big-100.vz" --version 0x100 "$images/firmware-stored" "$images/subfw-stored" \
    "$images/legacystyle-stored" table.txt
ls -l "$here"/corpus-open/big-*
