#!/usr/bin/env bash
# Starts zirozuru with a private XDG_DATA_HOME, waits for its data directory (mode 0700), then
# stops it with a signal and expects exit status 0. Repeats for SIGTERM and SIGINT. A second start
# on the same data directory hands over to the first ("reopen": it opens its window) and exits 0.
# usage: runs_until_signal.sh <zirozuru> window|headless
#   window: the first start has a display platform (offscreen) and so runs the window program;
#           the second has none.
#   headless: the other way round; the first start must not load the toolkit.
set -euo pipefail
exe=$1
kind=${2:-window}
unset DISPLAY WAYLAND_DISPLAY
with_window=(env QT_QPA_PLATFORM=offscreen)
without_window=(env -u QT_QPA_PLATFORM)
if [ "$kind" = headless ]; then
  first=("${without_window[@]}") second=("${with_window[@]}")
else
  first=("${with_window[@]}") second=("${without_window[@]}")
fi
work=$(mktemp -d)
trap 'kill -KILL "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; [ -f "$work/log" ] && cat "$work/log" >&2; exit 1; }

# --help answers at once and exits 0 without creating anything.
help=$(XDG_DATA_HOME="$work/help" "$exe" --help) || fail "--help exit status"
grep -q -- "--background" <<<"$help" || fail "--help text"
[ ! -e "$work/help" ] || fail "--help created files"

for sig in TERM INT; do
  data="$work/data-$sig"
  "${first[@]}" XDG_DATA_HOME="$data" HOME="$work/home" ZIROZURU_LOG=info "$exe" --background 2>"$work/log" &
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
    status=0
    "${second[@]}" XDG_DATA_HOME="$data" HOME="$work/home" timeout 20 "$exe" --background 2>"$work/log2" || status=$?
    [ "$status" = 0 ] || { cat "$work/log2" >&2; fail "second start: exit status $status, want 0"; }
    for _ in $(seq 1 200); do
      grep -q "再次打开" "$work/log" && break
      sleep 0.05
    done
    grep -q "再次打开" "$work/log" || fail "the first instance was not asked to reopen"
    kill -0 "$pid" 2>/dev/null || fail "the first instance ended after the second start"
  fi
  if [ "$kind" = headless ]; then
    ! grep -q "libQt6" "/proc/$pid/maps" || fail "the start without a display loaded the toolkit"
  else
    grep -q "libQt6Widgets" "/proc/$pid/maps" || fail "the start with a display platform has no window program"
  fi
  kill -"$sig" "$pid"
  status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" = 0 ] || fail "SIG$sig: exit status $status, want 0"
  grep -q "zirozuru: Zirozuru .*已启动" "$work/log" || fail "no start line in the log"
  ! grep -q "退出时改动还没存进磁盘" "$work/log" || fail "SIG$sig: a quit whose save went in says it did not"
done
# State files that are no regular files (a FIFO, a link to /dev/zero) must not hold the start: it
# completes, names them in its notice, and SIGTERM then stops it with status 0. Neither is replaced,
# and the quit says that the configuration is not on the disk.
data="$work/data-odd"
mkdir -p "$data/Zirozuru"
chmod 700 "$data/Zirozuru"
mkfifo "$data/Zirozuru/config.json"
ln -s /dev/zero "$data/Zirozuru/usage.json"
"${first[@]}" XDG_DATA_HOME="$data" HOME="$work/home" ZIROZURU_LOG=info "$exe" --background 2>"$work/log" &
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
# The configuration it ran with (a new local key at least) never reached the disk: the quit says so.
grep -q "退出时改动还没存进磁盘,这些改动没保住:config.json 启动时没能读出来" "$work/log" ||
  fail "the quit does not say that the configuration is not on the disk"
[ -L "$data/Zirozuru/usage.json" ] || fail "usage.json is no longer the link"
# Nor must the coding agents' files, which the engine reads at start and beside every background
# pass: FIFOs that nobody writes in their places leave the start and the quit as they are. A quit
# that has not ended after 20 s fails the test (the trap kills what is left).
home="$work/home-fifo"
for f in .gemini/.env .claude/settings.json .codex/config.toml .config/opencode/opencode.json; do
  mkdir -p "$(dirname "$home/$f")"
  mkfifo "$home/$f"
done
data="$work/data-fifo"
"${first[@]}" XDG_DATA_HOME="$data" HOME="$home" ZIROZURU_LOG=info "$exe" --background 2>"$work/log" &
pid=$!
for _ in $(seq 1 200); do
  grep -q "已启动" "$work/log" && break
  kill -0 "$pid" 2>/dev/null || fail "exited during a start with FIFO agent files"
  sleep 0.05
done
grep -q "已启动" "$work/log" || fail "the start did not complete with FIFO agent files"
kill -TERM "$pid"
(sleep 20 && kill -KILL "$pid") >/dev/null 2>&1 &
watchdog=$!
status=0
wait "$pid" || status=$?
pid=
kill "$watchdog" 2>/dev/null || true
[ "$status" != 137 ] || fail "still running 20 s after SIGTERM with FIFO agent files"
[ "$status" = 0 ] || fail "SIGTERM with FIFO agent files: exit status $status, want 0"
[ -p "$home/.claude/settings.json" ] || fail "an agent's FIFO was replaced"
echo "ok"
