#!/usr/bin/env bash
# Checks the sync checks: each patch here puts one small, realistic fault into the sync code (its
# host steps and the reading of earlier files included), and CI must fail on every one of them.
# Printed per patch: how much of CI's seed set (the random shards and the kept histories) failed,
# and how many of the scripted histories and the sync suites beside it did, to tell a fault only
# they catch. Run
# from a clean checkout with a configured build directory:
#
#   engine/tests/engine/mutations/run.sh [BUILD_DIR] [PATCH...]
#
# Prints, per patch, which part of the seed set failed, or "NOT CAUGHT"; the whole log of each
# is left in /tmp/mutation-NAME.log. Leaves the sources as it found them; exits non-zero when a
# patch was not caught by any of them.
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
  if ! ninja -C "$build" test_facade test_replica > "/tmp/mutation-$name.build" 2>&1; then
    echo "$name: does not build (see /tmp/mutation-$name.build)"
    git apply -R "$p"
    missed=1
    continue
  fi
  log=/tmp/mutation-$name.log
  "$build/engine/tests/engine/test_facade" \
    --gtest_filter='*FleetSeeds*:FleetHistories.*:FleetSequences.*:FleetTest.*:UpgradeTest.*:RoundTest.*:SyncTest.*:TwoDevices*:AccountTest.*:StepsTest.*:SharesTest.*:RepublishTest.*:*OwedTest*:*/Fleet*:*/EditsSurvive.*:*/RemovedElsewhere.*:*/TwoRotationsTest.*' \
    > "$log" 2>&1
  # The merge rules' own unit tests, which CI runs beside them.
  "$build/engine/tests/replica/test_replica" >> "$log" 2>&1
  git apply -R "$p"
  shards=$(grep -cE '^\[  FAILED  \] Shards/FleetSeeds\..* \([0-9]+ ms\)$' "$log")
  regressions=$(grep -cE '^\[  FAILED  \] FleetHistories\.EveryKeptHistoryHolds \([0-9]+ ms\)$' "$log")
  seeds=$(grep -cE '^seed [0-9]+ failed' "$log")
  scripted=$(grep -cE '^\[  FAILED  \] (FleetSequences|FleetTest)\..* \([0-9]+ ms\)$' "$log")
  suites=$(grep -E '^\[  FAILED  \] [A-Za-z/]+\..* \([0-9]+ ms\)$' "$log" |
    grep -vE '\] (Shards/FleetSeeds|FleetHistories|FleetSequences|FleetTest)\.' |
    sed -E 's/^\[  FAILED  \] ([^ ]+) .*/\1/' | tr '\n' ' ')
  if [ "$shards" -eq 0 ] && [ "$regressions" -eq 0 ]; then
    if [ "$scripted" -gt 0 ] || [ -n "$suites" ]; then
      echo "$name: missed by the seed set; scripted histories failed: $scripted; suites: ${suites:-none}"
    else
      echo "$name: NOT CAUGHT"
      missed=1
    fi
  else
    echo "$name: $seeds seeds failed; random shards failed: $shards of 8; kept histories: $([ "$regressions" -gt 0 ] && echo failed || echo held); scripted: $scripted; suites: ${suites:-none}"
  fi
done
# The build goes back to the sources as they are.
ninja -C "$build" test_facade test_replica > /dev/null 2>&1
exit $missed
