#!/usr/bin/env bash
# Checks bench/cost.sh without timing anything: the system-call counter is never attached to the
# process while its CPU time is read, and strace's summary is read by its calls column. The load
# driver and the clock readers are stand-ins that note what was attached when they ran; strace is a
# stand-in on PATH that says it attached, holds until interrupted and leaves a fixed summary.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_eq() { [ "$2" = "$3" ] || fail "$1: got '$2', expected '$3'"; }

# ---- strace -c summaries: the calls column, whatever the errors column holds ----
cat >"$work/errors.txt" <<'EOF'
% time     seconds  usecs/call     calls    errors syscall
------ ----------- ----------- --------- --------- ----------------
 34.74    0.003221        3221       117           epoll_wait
 17.96    0.001665          41        40        40 connect
------ ----------- ----------- --------- --------- ----------------
100.00    0.009271          57       160        26 total
EOF
cat >"$work/no-errors.txt" <<'EOF'
% time     seconds  usecs/call     calls    errors syscall
------ ----------- ----------- --------- --------- ----------------
 65.62    0.001004         334         3           sendto
------ ----------- ----------- --------- --------- ----------------
100.00    0.001530          52        29           total
EOF
# Older strace leaves the total's usecs/call column blank.
cat >"$work/old.txt" <<'EOF'
% time     seconds  usecs/call     calls    errors syscall
------ ----------- ----------- --------- --------- ----------------
 99.00    0.001004         334      1203           recvfrom
  1.00    0.000010           1        12         3 connect
------ ----------- ----------- --------- --------- ----------------
100.00    0.001530                  1215         3 total
EOF

tmp=$work syscall_tool=none
# shellcheck source=bench/cost.sh
. "$here/cost.sh"
while read -r file row want; do
  expect_eq "strace_calls $file $row" "$(strace_calls "$work/$file" "$row")" "$want"
done <<'EOF'
errors.txt total 160
errors.txt connect 40
errors.txt epoll_wait 117
no-errors.txt total 29
old.txt total 1215
old.txt connect 12
EOF
expect_eq "strace_calls of a call not made" "$(strace_calls "$work/no-errors.txt" connect)" ""

# ---- the counter is attached in rounds of its own ----
mkdir "$work/bin"
cp "$work/errors.txt" "$work/summary"
cat >"$work/bin/strace" <<'EOF'
#!/usr/bin/perl
# strace -c -f -p PID -o FILE, as the benchmark calls it.
my ($out, $pid);
for (my $i = 0; $i < @ARGV; $i++) {
  if ($ARGV[$i] eq '-o') { $out = $ARGV[++$i]; } elsif ($ARGV[$i] eq '-p') { $pid = $ARGV[++$i]; }
}
my $flag = "$ENV{FAKE_DIR}/attached";
# The shell starts this in the background with SIGINT ignored; the real strace takes it back too.
$SIG{INT} = sub { unlink $flag; system('cp', "$ENV{FAKE_DIR}/summary", $out); exit 0; };
open(my $f, '>', $flag) or die; close $f;
print STDERR "strace: Process $pid attached\n";
sleep while 1;
EOF
chmod +x "$work/bin/strace"
export FAKE_DIR=$work PATH="$work/bin:$PATH"
events=$work/events
state() { [ -e "$work/attached" ] && echo counted || echo plain; }
drive() { echo "drive-$(state)" >>"$events"; echo '{"answered":100,"rps":900.0,"p50_us":70.0}'; }
task_cpu_ns() { echo "cpu-$(state)" >>"$events"; echo 0; }
proc_ticks() { echo "0 0"; }
field() { grep -o "\"$2\":[^,}]*" <<<"$1" | head -1 | cut -d: -f2; }

syscall_tool=strace
: >"$events"
out=$(cost 4242 64 500 --url http://127.0.0.1:1/)
expect_eq "events of one cost" "$(tr '\n' ' ' <"$events")" \
  "drive-plain cpu-plain drive-plain cpu-plain drive-counted "
expect_eq "system calls per request (the calls column)" "$(field "$out" syscalls)" "1.60"
expect_eq "connects per request" "$(field "$out" connects)" "0.400"
expect_eq "answers counted" "$(field "$out" requests)" "100"
[ ! -e "$work/attached" ] || fail "the counter is still attached after cost"

# The repeated CPU rounds attach nothing.
: >"$events"
cpu_cost 4242 64 500 --url http://127.0.0.1:1/ >/dev/null
expect_eq "events of one CPU round" "$(tr '\n' ' ' <"$events")" "drive-plain cpu-plain drive-plain cpu-plain "

# Without a tool the figures are null, never zero.
syscall_tool=none
out=$(cost 4242 64 500 --url http://127.0.0.1:1/)
expect_eq "system calls without a tool" "$(field "$out" syscalls)" "null"

if ((failures)); then
  echo "cost_test: $failures failed" >&2
  exit 1
fi
echo "cost_test: every check passed"
