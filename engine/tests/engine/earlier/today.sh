#!/usr/bin/env bash
# Writes, into OUT_DIR/parked-removal/, the files a later version (COMMIT, by default HEAD) leaves
# for the history of files/parked-removal (today.cpp), for check.sh to run the earlier version
# over them:
#
#   engine/tests/engine/earlier/today.sh OUT_DIR [COMMIT]
#   engine/tests/engine/earlier/check.sh OUT_DIR/parked-removal
set -euo pipefail
# shellcheck source=tree.sh
source "$(dirname "${BASH_SOURCE[0]}")/tree.sh"
if [ $# -lt 1 ]; then
  echo "usage: $0 OUT_DIR [COMMIT]" >&2
  exit 2
fi
mkdir -p "$1"
out=$(cd "$1" && pwd)
commit=${2:-HEAD}

make_tree "$commit"
echo "today.sh: building the writer of $commit in $tree" >&2
build_tree zz_today_writer
run_in_tree build/engine/tests/earlier/zz_today_writer out
cp -r "$tree/out/." "$out/"
echo "today.sh: wrote $out/parked-removal" >&2
