# Sourced by make.sh, check.sh and today.sh: a checkout of one commit in a temporary directory,
# with the programs of this folder added and built there. Nothing of it stays behind: the caller's
# exit removes the directory.
#
# The checkout is built through zzb, which mounts it where every clone is built, so that it shares
# their compiler cache: a first build of an earlier commit compiles only what changed since.

earlier_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$earlier_dir/../../../.." && pwd)
tree=
cleanup_tree() { [ -n "$tree" ] && rm -rf "$tree"; }
trap cleanup_tree EXIT

# make_tree COMMIT [PATCH...]: the commit's files in $tree, with the patches applied and this
# folder's programs beside its test helpers (engine/tests/earlier, its own CMake folder).
make_tree() {
  local commit=$1
  shift
  tree=$(mktemp -d /tmp/zz-earlier.XXXXXX)
  git -C "$repo" archive "$commit" | tar -x -C "$tree"
  local p
  for p in "$@"; do
    patch -s -d "$tree" -p1 <"$p"
  done
  mkdir "$tree/engine/tests/earlier"
  cp "$earlier_dir"/*.cpp "$tree/engine/tests/earlier/"
  cp "$earlier_dir/targets.cmake" "$tree/engine/tests/earlier/CMakeLists.txt"
}

# build_tree TARGET...: configures and builds only those targets (-j4: the machine is shared).
build_tree() {
  zzb "$tree" cmake -S . -B build -G Ninja -DZZ_BUILD_BENCH=OFF >"$tree/configure.log" 2>&1 || {
    cat "$tree/configure.log" >&2
    return 1
  }
  zzb "$tree" ninja -C build -j4 "$@" >"$tree/build.log" 2>&1 || {
    tail -n 60 "$tree/build.log" >&2
    return 1
  }
}

# run_in_tree PROGRAM ARG...: runs a built program; paths it is given must be under $tree (as
# seen from inside, where $tree is /work/main).
run_in_tree() {
  zzb "$tree" "$@"
}
