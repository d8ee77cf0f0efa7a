#!/usr/bin/env bash
# A downgrade checked by hand: runs the start and the rule checks of the version before the sync
# state moved into one file (commit 7a15323, or COMMIT) over each folder of state files given
# (config.json, account.json, replica.json: those a later version wrote), and prints what it made
# of them and every rule it finds broken (reader.cpp). Not part of CI.
#
#   engine/tests/engine/earlier/check.sh [--commit COMMIT] DIR...
#
# Exits non-zero when some file was not understood or some rule is broken.
set -euo pipefail
# shellcheck source=tree.sh
source "$(dirname "${BASH_SOURCE[0]}")/tree.sh"
commit=7a15323
if [ "${1:-}" = --commit ]; then
  commit=$2
  shift 2
fi
if [ $# -eq 0 ]; then
  echo "usage: $0 [--commit COMMIT] DIR..." >&2
  exit 2
fi
dirs=()
for d in "$@"; do
  [ -d "$d" ] || { echo "check.sh: $d is no folder" >&2; exit 2; }
  dirs+=("$(cd "$d" && pwd)")
done

make_tree "$commit"
echo "check.sh: building the reader of $commit in $tree" >&2
build_tree zz_earlier_reader
status=0
i=0
for d in "${dirs[@]}"; do
  # Inside zzb the clone is no longer where it was: the reader gets a copy inside the checkout.
  i=$((i + 1))
  mkdir -p "$tree/in/$i"
  for f in config.json account.json replica.json; do
    [ -e "$d/$f" ] && cp -p "$d/$f" "$tree/in/$i/"
  done
  echo "==== $d"
  run_in_tree build/engine/tests/earlier/zz_earlier_reader "in/$i" || status=1
done
exit $status
