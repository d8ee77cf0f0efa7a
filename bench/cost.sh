# What one request costs the process that serves it, measured from the outside; sourced by
# bench/run.sh (and by its test). The caller defines drive (the load driver on its cores) and field
# (one figure of the driver's JSON), and sets tmp (a scratch directory) and syscall_tool (perf,
# strace or none: pick_syscall_tool).
#
# CPU time and system calls come from separate rounds. A counter attached to the process costs it
# CPU on every system call (strace stops it twice on each, perf's tracepoints less): timed with one
# attached, that cost swamps the process's own, and the CPU ratios to the lean proxy drift toward
# the ratio of their system calls, reading well under what the same build shows without it.

# task_cpu_ns <pid>: CPU time of the process's live threads, in nanoseconds.
task_cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'; }
# proc_ticks <pid>: "user system" clock ticks of the whole process.
proc_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12, $13 }'; }
hz=$(getconf CLK_TCK)

# pick_syscall_tool: perf when its system-call tracepoints can be read, else strace, else none.
pick_syscall_tool() {
  if perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_connect -- true >/dev/null 2>&1; then
    echo perf
  elif command -v strace >/dev/null 2>&1; then
    echo strace
  else
    echo none
  fi
}

# strace_calls <file> <row>: the calls column of one row of strace -c's summary (a system call's
# name, or total). The columns are right-aligned under the header and the errors column is blank
# on rows without errors, so the row is cut where the header's "calls" ends before it is split.
strace_calls() {
  awk -v row="$2" '/^% time/ { end = index($0, "calls") + 4; next }
                   end && $NF == row { n = split(substr($0, 1, end), f, " "); print f[n]; exit }' "$1"
}

# count_start <pid> / count_stop: system calls and connects of the process in between, in
# $syscalls and $connects (empty and 0 without a tool).
count_start() {
  rm -f "$tmp/count.out" "$tmp/count.err"
  case $syscall_tool in
    perf) perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_connect -p "$1" -o "$tmp/count.out" >/dev/null 2>&1 & ;;
    strace) strace -c -f -p "$1" -o "$tmp/count.out" >/dev/null 2>"$tmp/count.err" & ;;
    *) return 0 ;;
  esac
  count_pid=$!
  # Calls made before the tool is attached would be missed. strace says when it has every thread;
  # perf says nothing, and is given a moment.
  if [ "$syscall_tool" = strace ]; then
    for _ in $(seq 500); do
      grep -q attached "$tmp/count.err" 2>/dev/null && return 0
      kill -0 "$count_pid" 2>/dev/null || return 0
      sleep 0.01
    done
  else
    sleep 0.5
  fi
}
count_stop() {
  syscalls=""; connects=""
  [ "$syscall_tool" = none ] && return 0
  kill -INT "$count_pid" 2>/dev/null || true
  wait "$count_pid" 2>/dev/null || true
  case $syscall_tool in
    perf)
      syscalls=$(awk -F, '$3 == "raw_syscalls:sys_enter" { print $1 }' "$tmp/count.out")
      connects=$(awk -F, '$3 == "syscalls:sys_enter_connect" { print $1 }' "$tmp/count.out") ;;
    strace)
      syscalls=$(strace_calls "$tmp/count.out" total)
      connects=$(strace_calls "$tmp/count.out" connect) ;;
  esac
  [[ "$syscalls" =~ ^[0-9]+$ ]] || syscalls=""
  [[ "$connects" =~ ^[0-9]+$ ]] || connects=0
}

# cpu_cost <pid> <concurrency> <requests> <driver args...>: after a warm-up, one run timed from
# the outside with nothing attached to the process; prints one JSON object (CPU per request, its
# user/system split, the driver's rps and p50).
cpu_cost() {
  local pid=$1 conc=$2 n=$3
  shift 3
  drive --concurrency "$conc" --requests $((n / 5 + 64)) "$@" >/dev/null
  local c0 t0 c1 t1 out
  c0=$(task_cpu_ns "$pid"); t0=$(proc_ticks "$pid")
  out=$(drive --concurrency "$conc" --requests "$n" "$@")
  c1=$(task_cpu_ns "$pid"); t1=$(proc_ticks "$pid")
  awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v n="$(field "$out" answered)" -v hz="$hz" \
      -v rps="$(field "$out" rps)" -v p50="$(field "$out" p50_us)" 'BEGIN {
    split(t0, a, " "); split(t1, b, " ")
    if (n <= 0) n = 1
    printf "{\"requests\":%d,\"cpu_us\":%.1f,\"user_us\":%.1f,\"sys_us\":%.1f,\"rps\":%s,\"p50_us\":%s}", n,
      (c1 - c0) / 1000 / n, (b[1] - a[1]) * 1e6 / hz / n, (b[2] - a[2]) * 1e6 / hz / n, rps, p50
  }'
}

# call_count <pid> <concurrency> <requests> <driver args...>: one run with the counter attached;
# prints system calls and connects per request as JSON members (null without a tool). Its CPU is
# not looked at.
call_count() {
  local pid=$1 conc=$2 n=$3
  shift 3
  count_start "$pid"
  local out
  out=$(drive --concurrency "$conc" --requests "$n" "$@")
  count_stop
  awk -v n="$(field "$out" answered)" -v sc="$syscalls" -v cn="$connects" 'BEGIN {
    if (n <= 0) n = 1
    if (sc == "") printf "\"syscalls\":null,\"connects\":null"
    else printf "\"syscalls\":%.2f,\"connects\":%.3f", sc / n, cn / n
  }'
}

# cost <pid> <concurrency> <requests> <driver args...>: the CPU round, then a counting round of
# the same size; prints one JSON object (cpu_us and syscalls per request, user/system split,
# connects, rps, p50).
cost() {
  local cpu counted
  cpu=$(cpu_cost "$@")
  counted=$(call_count "$@")
  printf '%s,%s}' "${cpu%\}}" "$counted"
}
