#!/usr/bin/env bash
# Checks the sync checks: each patch here puts one small, realistic fault into the sync code, and
# the engine's tests (the scripted sequences, the unit tests and CI's seed set) must fail on every
# one of them. Run from a clean checkout with a configured build directory:
#
#   engine/tests/engine/mutations/run.sh [BUILD_DIR] [PATCH...]
#
# Prints, per patch, the tests that failed, or "NOT CAUGHT". Leaves the sources as it found them.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
build=${1:-$root/build}
shift || true
patches=("$@")
[ ${#patches[@]} -eq 0 ] && patches=("$here"/*.patch)
cd "$root"
if ! git diff --quiet -- engine; then
  echo "engine/ has uncommitted changes; run on a clean checkout" >&2
  exit 2
fi
missed=0
for p in "${patches[@]}"; do
  name=$(basename "$p" .patch)
  if ! git apply "$p"; then
    echo "$name: does not apply"
    missed=1
    continue
  fi
  if ! ninja -C "$build" test_facade > "/tmp/mutation-$name.build" 2>&1; then
    echo "$name: does not build (see /tmp/mutation-$name.build)"
    git apply -R "$p"
    missed=1
    continue
  fi
  "$build/engine/tests/engine/test_facade" --gtest_brief=1 > "/tmp/mutation-$name.log" 2>&1
  git apply -R "$p"
  failed=$(grep -E '^\[  FAILED  \] [A-Za-z]' "/tmp/mutation-$name.log" | grep -v ' listed below' |
           sed -E 's/^\[  FAILED  \] //; s/ \(.*//' | sort -u | tr '\n' ' ')
  if [ -z "$failed" ]; then
    echo "$name: NOT CAUGHT"
    missed=1
  else
    echo "$name: $failed"
  fi
done
# The build goes back to the sources as they are.
ninja -C "$build" test_facade > /dev/null 2>&1
exit $missed
