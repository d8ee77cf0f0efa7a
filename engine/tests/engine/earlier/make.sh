#!/usr/bin/env bash
# Writes files/<history>/: the state files of the version before the sync state moved into one
# file (commit 7a15323), each set written by that version's own code at the end of a scripted
# history (writer.cpp), with what its service holds (cloud.json) and what the files are kept for
# (expect.json). Checks every set out of that commit into a temporary directory, adds the
# simulation's disk and service accessors (sim-accessors.patch) and this folder's programs,
# builds them through zzb, writes the files, and runs that version's start and rule checks over
# each set (reader.cpp): every set must read with every rule holding. Re-runnable: the files it
# writes are the same every time (a code's sealed bundle, sealed anew each run, is kept from the
# files before when it opens to the same bundle); the temporary directory goes when it ends.
#
#   engine/tests/engine/earlier/make.sh
set -euo pipefail
# shellcheck source=tree.sh
source "$(dirname "${BASH_SOURCE[0]}")/tree.sh"
commit=7a15323

make_tree "$commit" "$earlier_dir/sim-accessors.patch"
echo "make.sh: building the writer and the reader of $commit in $tree" >&2
build_tree zz_earlier_writer zz_earlier_reader
# The files written before, for the sealed bundles that still open to the same content.
kept=()
if [ -d "$earlier_dir/files" ]; then
  cp -r "$earlier_dir/files" "$tree/kept"
  kept=(kept)
fi
run_in_tree build/engine/tests/earlier/zz_earlier_writer out "${kept[@]}"
for set in "$tree"/out/*/; do
  name=$(basename "$set")
  if ! run_in_tree build/engine/tests/earlier/zz_earlier_reader "out/$name" >"$tree/read-$name.log"; then
    echo "make.sh: $commit does not read its own $name files:" >&2
    cat "$tree/read-$name.log" >&2
    exit 1
  fi
done
rm -rf "$earlier_dir/files"
cp -r "$tree/out" "$earlier_dir/files"
echo "make.sh: wrote $(ls "$earlier_dir/files" | wc -l) sets into $earlier_dir/files" >&2
