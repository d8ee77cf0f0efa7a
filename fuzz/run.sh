#!/usr/bin/env bash
# Builds the libFuzzer executables with clang under ASan+UBSan in build-fuzz/ and runs them.
#   fuzz/run.sh [seconds per target] [targets in parallel] [target names...]
# Needs clang (Debian package "clang"). Each target starts from fuzz/corpus/<name> and grows its
# own working corpus in build-fuzz/fuzz-work/<name>; crashes land in build-fuzz/fuzz-crashes/<name>/.
# Add each fixed finding's input to fuzz/corpus/<name>/ so the test suite replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
jobs=${2:-4}
shift 2 || shift $# || true
dir=build-fuzz
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZZ_BUILD_FUZZERS=ON -DZZ_SANITIZE_ADDRESS=ON -DZZ_BUILD_TESTS=OFF -DZZ_BUILD_BENCH=OFF
fi
cmake --build "$dir" --target fuzzers
names=("$@")
if ((${#names[@]} == 0)); then
  for d in fuzz/corpus/*/; do names+=("$(basename "$d")"); done
fi
# A target that finds a problem (or cannot run) returns non-zero, so that xargs and the script do.
run_one() {
  local name=$1 work="$dir/fuzz-work/$1" crashes="$dir/fuzz-crashes/$1"
  mkdir -p "$work" "$crashes"
  if "$dir/fuzz/fuzz_$name" "$work" "fuzz/corpus/$name" -max_total_time="$secs" -timeout=10 \
    -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1 -artifact_prefix="$crashes/" \
    >"$dir/fuzz-$name.log" 2>&1; then
    echo "fuzz: $name clean"
  else
    echo "fuzz: $name FOUND A PROBLEM (see $dir/fuzz-$name.log)"
    return 1
  fi
}
export -f run_one
export dir secs
if ! printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}; then
  echo "fuzz: at least one target found a problem" >&2
  exit 1
fi
echo "fuzz: every target clean"
