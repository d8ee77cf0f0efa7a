#!/usr/bin/env bash
# Starts zirozuru with a private XDG_DATA_HOME, waits for its data directory (mode 0700), then
# stops it with a signal and expects exit status 0. Repeats for SIGTERM and SIGINT. A second start
# on the same data directory hands over to the first ("reopen": it opens its window) and exits 0.
set -euo pipefail
exe=$1
work=$(mktemp -d)
trap 'kill -KILL "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; [ -f "$work/log" ] && cat "$work/log" >&2; exit 1; }

# --help answers at once and exits 0 without creating anything.
help=$(XDG_DATA_HOME="$work/help" "$exe" --help) || fail "--help exit status"
grep -q -- "--background" <<<"$help" || fail "--help text"
[ ! -e "$work/help" ] || fail "--help created files"

for sig in TERM INT; do
  data="$work/data-$sig"
  XDG_DATA_HOME="$data" HOME="$work/home" ZIROZURU_LOG=info "$exe" --background 2>"$work/log" &
  pid=$!
  for _ in $(seq 1 200); do
    [ -d "$data/Zirozuru" ] && break
    kill -0 "$pid" 2>/dev/null || fail "exited before creating its data directory"
    sleep 0.05
  done
  [ -d "$data/Zirozuru" ] || fail "no data directory under $data"
  mode=$(stat -c %a "$data/Zirozuru")
  [ "$mode" = 700 ] || fail "data directory mode $mode, want 700"
  kill -0 "$pid" 2>/dev/null || fail "not running after start"
  # A signal before the start completes ends the process at once, without the start line.
  for _ in $(seq 1 400); do
    grep -q "已启动" "$work/log" && break
    sleep 0.05
  done
  if [ "$sig" = TERM ]; then
    second=0
    XDG_DATA_HOME="$data" HOME="$work/home" timeout 20 "$exe" --background 2>"$work/log2" || second=$?
    [ "$second" = 0 ] || { cat "$work/log2" >&2; fail "second start: exit status $second, want 0"; }
    for _ in $(seq 1 200); do
      grep -q "再次打开" "$work/log" && break
      sleep 0.05
    done
    grep -q "再次打开" "$work/log" || fail "the first instance was not asked to reopen"
    kill -0 "$pid" 2>/dev/null || fail "the first instance ended after the second start"
  fi
  kill -"$sig" "$pid"
  status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" = 0 ] || fail "SIG$sig: exit status $status, want 0"
  grep -q "zirozuru: Zirozuru .*已启动" "$work/log" || fail "no start line in the log"
done
# State files that are no regular files (a FIFO, a link to /dev/zero) must not hold the start: it
# completes, names them in its notice, and SIGTERM then stops it with status 0. Neither is replaced.
data="$work/data-odd"
mkdir -p "$data/Zirozuru"
chmod 700 "$data/Zirozuru"
mkfifo "$data/Zirozuru/config.json"
ln -s /dev/zero "$data/Zirozuru/usage.json"
XDG_DATA_HOME="$data" HOME="$work/home" ZIROZURU_LOG=info "$exe" --background 2>"$work/log" &
pid=$!
for _ in $(seq 1 200); do
  grep -q "已启动" "$work/log" && break
  kill -0 "$pid" 2>/dev/null || fail "exited during a start with a FIFO and /dev/zero"
  sleep 0.05
done
grep -q "已启动" "$work/log" || fail "the start did not complete with a FIFO and /dev/zero"
grep -q "config.json、usage.json 打不开" "$work/log" || fail "the notice does not name both files"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || fail "SIGTERM after an odd start: exit status $status, want 0"
[ -p "$data/Zirozuru/config.json" ] || fail "config.json is no longer the FIFO"
[ -L "$data/Zirozuru/usage.json" ] || fail "usage.json is no longer the link"
echo "ok"
