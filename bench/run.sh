#!/usr/bin/env bash
# The gateway benchmark (./zz bench): builds in Release (build-release/), starts fake providers and
# the real `zirozuru --background` on a temporary data directory whose configuration points at them,
# drives load with bench/load_driver, measures the same load sent straight to the provider (the
# limit), prints one table and writes build-release/bench-results.json.
#
#   bench/run.sh [--quick]     --quick: small counts, for trying the harness out
#   bench/run.sh --latency [N] only the added latency at concurrency 1 (pass-through, lean proxy),
#                              N rounds (default 5), each round's figures and their medians
#   ZZ_JOBS=N bench/run.sh     builds with N jobs (default: one per core)
#   ZZ_GATEWAY_PRELOAD=<lib>   preloads a general-purpose allocator into the measured gateways
#
# One case starts the gateway on a 401-day usage ledger and compares its throughput, while the saver
# keeps writing that ledger, with the same run on an empty one. Another sends a coding agent's
# requests of about 100 KB (bench/agent_body.awk), passed through and translated to Anthropic,
# beside the lean proxy relaying the same bodies.
#
# Beside latency and throughput it reports what each request costs the gateway process itself: CPU
# time per completed request (the sum over its threads of /proc/<pid>/task/*/schedstat) and system
# calls and upstream connects per request (perf's syscall tracepoints, else strace -c, counted in
# rounds of their own: bench/cost.sh). These figures hold on a loaded machine, where latency and
# throughput ratios move with the load. The same figures for the fake provider driven directly show
# what a lean server costs, and those of bench/lean_proxy (a proxy on the gateway's shard model that
# only passes requests through, on the gateway's cores) what any proxy in front of that provider
# costs on this machine.
#
# Every process talks to 127.0.0.1 only. With 8 or more cores the processes are pinned: gateway,
# providers and load driver each on their own cores (the gateway's include the core that takes the
# storage interrupts), the direct runs on the same provider and driver cores as the gateway runs.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1
latency_rounds=0
if [ "${1:-}" = "--latency" ]; then
  latency_rounds=${2:-5}
  [[ "$latency_rounds" =~ ^[1-9][0-9]*$ ]] || { echo "bench: --latency takes a number of rounds" >&2; exit 2; }
fi

# ZZ_BENCH_DIR=<build dir> measures another configured build instead (for quick comparisons; the
# figures that count come from Release).
dir=${ZZ_BENCH_DIR:-build-release}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZZ_BUILD_TESTS=OFF -DZZ_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$dir" --target zirozuru fake_provider load_driver lean_proxy alloc_count ui_load -j"${ZZ_JOBS:-$(nproc)}"

fp="$dir/bench/fake_provider"
ld="$dir/bench/load_driver"
lp="$dir/bench/lean_proxy"
alloc_lib="$(realpath "$dir")/bench/liballoc_count.so"
app="$dir/app/zirozuru"
out_json="$dir/bench-results.json"

# A thousand streams through the gateway need two descriptors each.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# The core that takes most of the storage devices' interrupts, or nothing when none is seen. The
# gateway's saves flush files to the disk many times a second; where that core belongs to the load
# driver, every completion interrupts the clock that times the gateway, a cost a proxy that writes
# nothing never shows. Kept among the gateway's own cores, it costs what it costs the gateway.
storage_irq_cpu() {
  awk 'NR == 1 { for (i = 1; i <= NF; i++) cpu[i] = substr($i, 4); n = NF; next }
       /virtio[0-9]+-req|nvme|ahci|ata_piix|scsi/ { for (i = 1; i <= n; i++) sum[cpu[i]] += $(i + 1) }
       END { best = ""; most = 0
             for (c in sum) if (sum[c] > most) { most = sum[c]; best = c }
             print best }' /proc/interrupts 2>/dev/null || true
}

cores=$(nproc)
irq_cpu=$(storage_irq_cpu)
if ((cores >= 8)); then
  # Four consecutive cores for the gateway, holding the storage interrupts' core when there is one;
  # two of the rest for the providers, the others for the load driver.
  lo=0
  if [[ "$irq_cpu" =~ ^[0-9]+$ ]] && ((irq_cpu < cores)); then
    lo=$((irq_cpu / 4 * 4))
    ((lo + 4 <= cores)) || lo=$((cores - 4))
  fi
  rest=()
  for ((c = 0; c < cores; c++)); do ((c >= lo && c < lo + 4)) || rest+=("$c"); done
  pin_gw="$lo-$((lo + 3))"
  pin_fp="${rest[0]},${rest[1]}"
  pin_ld=$(IFS=,; echo "${rest[*]:2}")
else
  pin_gw="-"; pin_fp="-"; pin_ld="-"
fi
fp_threads=2
ld_threads=2
# on <cpu set|-> <command...>: runs the command on those cores. Background processes are started as
# `(on_exec ... ) &` so that $! is the process itself, not a shell around it.
on() { local set=$1; shift; if [ "$set" = - ]; then "$@"; else taskset -c "$set" "$@"; fi; }
on_exec() { local set=$1; shift; if [ "$set" = - ]; then exec "$@"; else exec taskset -c "$set" "$@"; fi; }

tmp=$(mktemp -d /tmp/zz-bench.XXXXXX)
pids=()
gw_pid=""
cleanup() {
  for p in "${pids[@]}" $gw_pid; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}" $gw_pid; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# read_port <name> <file> <what>: waits for a process just started to write its port as the first
# line of <file>, and sets PORT_<name>.
read_port() {
  for _ in $(seq 100); do
    [ -s "$2" ] && break
    sleep 0.05
  done
  local port
  port=$(head -1 "$2")
  [ -n "$port" ] || { echo "bench: $3 did not start" >&2; exit 1; }
  printf -v "PORT_$1" '%s' "$port"
}

# start_provider <name> [flags...]: starts a fake provider, sets PORT_<name>.
start_provider() {
  local name=$1
  shift
  (on_exec "$pin_fp" "$fp" --threads "$fp_threads" "$@" >"$tmp/fp-$name.port" 2>"$tmp/fp-$name.err") &
  pids+=($!)
  read_port "$name" "$tmp/fp-$name.port" "fake provider $name"
  printf -v "PID_$name" '%s' "${pids[-1]}"
}

# A port below the range the kernel hands out to outgoing connections: the gateway is stopped and
# started again on the same port, and meanwhile a thousand client connections of the stream runs
# could take a port inside that range.
free_port() {
  local p low=32768
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  ((low > 11000)) || low=32768
  while :; do
    p=$((10000 + RANDOM % (low - 10000)))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

start_provider p0
start_provider p20 --latency-ms 20
start_provider ps --events 64 --pace-ms 20
# start_lean <name> <upstream port>: starts a lean proxy in front of that provider, sets PORT_<name>.
start_lean() {
  local name=$1
  (on_exec "$pin_gw" "$lp" --upstream-port "$2" --threads 4 >"$tmp/$name.port" 2>"$tmp/$name.err") &
  pids+=($!)
  printf -v "PID_$name" '%s' "${pids[-1]}"
  read_port "$name" "$tmp/$name.port" "the lean proxy $name"
}
start_lean lean "$PORT_p0"
# The same streams as the gateway relays, relayed by the lean proxy.
start_lean leans "$PORT_ps"
gw_port=$(free_port)
key="qv-benchbenchbenchbenchbenchbenchbenchbench"

# write_config <mask on: 0|1>
write_config() {
  local mask_mode=off
  [ "$1" = 1 ] && mask_mode=mask
  mkdir -p "$tmp/data/Zirozuru"
  cat >"$tmp/data/Zirozuru/config.json" <<EOF
{
  "v": 1,
  "providers": [
    {"id": "benchchat000", "name": "bench-chat", "kind": "openai_chat",
     "base_url": "http://127.0.0.1:$PORT_p0/v1", "api_keys": ["sk-bench-chat"]},
    {"id": "benchanth000", "name": "bench-anthropic", "kind": "anthropic",
     "base_url": "http://127.0.0.1:$PORT_p0/v1", "api_keys": ["sk-bench-anthropic"]},
    {"id": "benchslow000", "name": "bench-slow", "kind": "openai_chat",
     "base_url": "http://127.0.0.1:$PORT_p20/v1", "api_keys": ["sk-bench-slow"]},
    {"id": "benchstrm000", "name": "bench-stream", "kind": "openai_chat",
     "base_url": "http://127.0.0.1:$PORT_ps/v1", "api_keys": ["sk-bench-stream"]},
    {"id": "benchresp000", "name": "bench-responses", "kind": "openai_responses",
     "base_url": "http://127.0.0.1:$PORT_p0/v1", "api_keys": ["sk-bench-responses"]},
    {"id": "benchgemi000", "name": "bench-gemini", "kind": "gemini",
     "base_url": "http://127.0.0.1:$PORT_p0", "api_keys": ["sk-bench-gemini"]}
  ],
  "routes": [
    {"id": "routepass000", "name": "bench-pass", "targets": [{"provider_id": "benchchat000", "model": "bench"}]},
    {"id": "routexlat000", "name": "bench-xlate", "targets": [{"provider_id": "benchanth000", "model": "bench"}]},
    {"id": "routeslow000", "name": "bench-slow", "targets": [{"provider_id": "benchslow000", "model": "bench"}]},
    {"id": "routestrm000", "name": "bench-stream", "targets": [{"provider_id": "benchstrm000", "model": "bench"}]},
    {"id": "routeresp000", "name": "bench-resp", "targets": [{"provider_id": "benchresp000", "model": "bench"}]},
    {"id": "routegemi000", "name": "bench-gemini", "targets": [{"provider_id": "benchgemi000", "model": "bench"}]}
  ],
  "settings": {"port": $gw_port, "local_key": "$key"},
  "policies": {
    "mask": {"secrets": "$mask_mode", "personal": "$mask_mode", "custom": "$mask_mode",
             "words": ["Project Falcon", "内部代号"],
             "rules": [{"name": "工号", "pattern": "EMP-[0-9]{6}"}], "allow": []}
  }
}
EOF
}

# write_ledger <file>: a usage ledger of 401 days (today and the 400 before, the most the engine
# keeps) with 40 provider/model cells a day, about 2.5 MB as compact JSON.
write_ledger() {
  local days
  days=$(seq 400 -1 0 | sed 's/$/ days ago/' | date -f - +%F)
  awk -v days="$days" 'BEGIN {
    n = split(days, d, "\n")
    printf "{\"days\":{"
    for (i = 1; i <= n; i++) {
      printf "%s\"%s\":{", (i > 1 ? "," : ""), d[i]
      for (c = 0; c < 40; c++)
        printf "%s\"prov%02d\\u0001model-%02d\":{\"requests\":%d,\"errors\":1,\"input\":%d,\"output\":%d,\"cached\":0,\"cache_write\":0,\"charged\":%d,\"ttfb_ms\":%d}",
          (c ? "," : ""), c % 8, c, 100 + c, 123456 + c, 65432 + c, 188888 + c, 40000 + c
      printf "}"
    }
    printf "}}"
  }' >"$1"
}

rss_kib() { awk -v f="$2" '$1 == f {print $2}' "/proc/$1/status"; }

# start_gateway [env assignments...]: the gateway on the temporary data directory.
# ZZ_GATEWAY_PRELOAD=<library> preloads it into every gateway but the counting one (to measure a
# general-purpose allocator in its place).
start_gateway() {
  local pre=()
  [ -n "${ZZ_GATEWAY_PRELOAD:-}" ] && pre=(LD_PRELOAD="$ZZ_GATEWAY_PRELOAD")
  (on_exec "$pin_gw" env XDG_DATA_HOME="$tmp/data" "${pre[@]}" "$@" "$app" --background >>"$tmp/gateway.log" 2>&1) &
  gw_pid=$!
  for _ in $(seq 200); do
    if "$ld" --url "http://127.0.0.1:$gw_port/health" --requests 1 --timeout-s 1 2>/dev/null |
      grep -q '"200":1'; then return; fi
    kill -0 "$gw_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "bench: the gateway did not start (log: $tmp/gateway.log)" >&2
  cat "$tmp/gateway.log" >&2
  exit 1
}

stop_gateway() {
  kill "$gw_pid" 2>/dev/null || true
  wait "$gw_pid" 2>/dev/null || true
  gw_pid=""
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$gw_port") 2>/dev/null || return 0
    sleep 0.05
  done
  echo "bench: the gateway's port is still taken after it stopped" >&2
  exit 1
}

# The process listening must be the one just started (not an older one still holding the port).
check_gateway() {
  local exe
  exe=$(readlink "/proc/$gw_pid/exe" 2>/dev/null || true)
  [[ "$exe" == */zirozuru ]] || { echo "bench: pid $gw_pid is not the gateway ($exe)" >&2; exit 1; }
}

# A chat request of about 1 KB with ordinary text and one e-mail address.
chat_body() {
  local model=$1 stream=${2:-false}
  printf '{"model":"%s","stream":%s,"max_tokens":256,"messages":[{"role":"system","content":"You are a helpful assistant. Answer briefly and precisely."},{"role":"user","content":"%s"}]}' \
    "$model" "$stream" \
    "Please summarise the following notes for the weekly report. The deployment went out on Tuesday after the review; two services were restarted and the cache warmed within ten minutes. Contact ops-team@example.org if anything looks off. Open items: the migration of the billing tables, the new alert thresholds, and the dashboard for queue depth. Next steps are planned for Thursday and the owners are listed in the tracker. Keep the summary under one hundred words and list the open items as bullets."
}
anthropic_body() {
  printf '{"model":"bench","max_tokens":256,"system":"You are a helpful assistant. Answer briefly and precisely.","messages":[{"role":"user","content":"%s"}]}' \
    "Please summarise the following notes for the weekly report. The deployment went out on Tuesday after the review; two services were restarted and the cache warmed within ten minutes. Contact ops-team@example.org if anything looks off. Open items: the migration of the billing tables, the new alert thresholds, and the dashboard for queue depth. Next steps are planned for Thursday and the owners are listed in the tracker. Keep the summary under one hundred words and list the open items as bullets."
}

# The same request as a responses and as a Gemini client sends it (same-dialect pass-through).
responses_body() {
  printf '{"model":"%s","max_output_tokens":256,"instructions":"You are a helpful assistant. Answer briefly and precisely.","input":"%s"}' \
    "$1" "Please summarise the following notes for the weekly report. The deployment went out on Tuesday after the review; two services were restarted and the cache warmed within ten minutes. Contact ops-team@example.org if anything looks off. Open items: the migration of the billing tables, the new alert thresholds, and the dashboard for queue depth. Next steps are planned for Thursday and the owners are listed in the tracker. Keep the summary under one hundred words and list the open items as bullets."
}
gemini_body() {
  printf '{"systemInstruction":{"parts":[{"text":"You are a helpful assistant. Answer briefly and precisely."}]},"generationConfig":{"maxOutputTokens":256},"contents":[{"role":"user","parts":[{"text":"%s"}]}]}' \
    "Please summarise the following notes for the weekly report. The deployment went out on Tuesday after the review; two services were restarted and the cache warmed within ten minutes. Contact ops-team@example.org if anything looks off. Open items: the migration of the billing tables, the new alert thresholds, and the dashboard for queue depth. Next steps are planned for Thursday and the owners are listed in the tracker. Keep the summary under one hundred words and list the open items as bullets."
}

drive() { on "$pin_ld" "$ld" --threads "$ld_threads" "$@"; }
field() { grep -o "\"$2\":[^,}]*" <<<"$1" | head -1 | cut -d: -f2; }
auth=(--header "Authorization: Bearer $key")
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a - b }'; }
# A reference of zero or less (an added latency the noise made negative) gives no ratio: null, never
# a 0 that would pass every goal.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "null" }'; }
# The median of the numbers on standard input, one per line; lines that are not numbers (a round
# without a ratio) are left out, and none at all is null.
med() {
  grep -E '^-?[0-9]+(\.[0-9]+)?$' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "null"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# cell <width> <text>: the text padded with spaces to <width> characters, on the right (a negative
# width: on the left). printf pads by bytes, and labels and goals hold µ, ≤, → and Chinese.
cell() {
  local w=$1 t=$2 n
  n=$(printf '%s' "$t" | LC_ALL=C.UTF-8 wc -m)
  if ((w < 0)); then
    printf '%s%*s' "$t" $((-w > n ? -w - n : 0)) ''
  else
    printf '%*s%s' $((w > n ? w - n : 0)) '' "$t"
  fi
}

# ---- cost per request ----
. bench/cost.sh
syscall_tool=$(pick_syscall_tool)

if ((quick)); then
  lat_n=500; lat_runs=3; lat_warm=100; tp_n=3000; tp_slow_n=640; tp_runs=2; st_runs=1; st_n=128; leak_n=5000; leak_warm=1000
  cost1_n=2000; cost64_n=20000; alloc_n=2000; cpu_rounds=1; c1_rounds=1; c1_n=1000; c1_slices=2; c1_warm=100
  agent_n=1000
else
  lat_n=5000; lat_runs=5; lat_warm=1000; tp_n=30000; tp_slow_n=6400; tp_runs=3; st_runs=3; st_n=1024; leak_n=100000; leak_warm=10000
  cost1_n=5000; cost64_n=40000; alloc_n=20000; cpu_rounds=5; c1_rounds=5; c1_slices=10; c1_warm=200
  # Each such request carries about 100 KB: 4,000 of them move as many bytes as 400,000 small ones.
  agent_n=4000
  # A p99 over 5,000 answers of about 100 µs is a half-second window, and a single stall of a few
  # milliseconds from outside covers its whole top percent: rounds then swung from 0.5 to 4.8.
  # Over 20,000 such a stall is a quarter of it.
  c1_n=20000
fi
gw="http://127.0.0.1:$gw_port"

echo "bench: $cores cores; gateway on ${pin_gw}, providers on ${pin_fp}, load driver on ${pin_ld}; storage interrupts on ${irq_cpu:-?}" >&2
write_config 0
start_gateway
check_gateway
sleep 0.5
idle_rss=$(rss_kib "$gw_pid" VmRSS:)

lat() { drive --concurrency 1 --requests "$lat_n" --warmup "$lat_warm" --runs "$lat_runs" "$@"; }
# c1_round: one round of the added latency at concurrency 1, pass-through: the provider directly,
# the gateway and the lean proxy in turn, slice after slice (c1_slices slices of c1_n / c1_slices
# requests each), each side's answers pooled over its slices. Sets d, g, l (each side's figures)
# and c1_row: "added p50, added p99, the lean proxy's added p50 and p99, gateway / lean proxy at
# p50 and at p99". The machine's load moves within seconds, by more than the goals' margins: with
# each side measured whole, one after the other, a busy stretch fell on one side only and the p99
# ratios of one run's rounds went from 0.8 to 1.7. In slices of a fifth of a second every side
# meets the same stretches.
c1_round() {
  local s r50 r99 q50 q99
  rm -f "$tmp/c1.d" "$tmp/c1.g" "$tmp/c1.l"
  for ((s = 0; s < c1_slices; s++)); do
    c1_slice "$tmp/c1.d" --url "http://127.0.0.1:$PORT_p0/v1/chat/completions" --body "$(chat_body bench)"
    c1_slice "$tmp/c1.g" --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-pass)"
    c1_slice "$tmp/c1.l" --url "http://127.0.0.1:$PORT_lean/v1/chat/completions" --body "$(chat_body bench)"
  done
  d=$(pooled "$tmp/c1.d"); g=$(pooled "$tmp/c1.g"); l=$(pooled "$tmp/c1.l")
  r50=$(sub "$(field "$g" p50_us)" "$(field "$d" p50_us)"); r99=$(sub "$(field "$g" p99_us)" "$(field "$d" p99_us)")
  q50=$(sub "$(field "$l" p50_us)" "$(field "$d" p50_us)"); q99=$(sub "$(field "$l" p99_us)" "$(field "$d" p99_us)")
  c1_row="$r50 $r99 $q50 $q99 $(ratio "$r50" "$q50") $(ratio "$r99" "$q99")"
}
# c1_slice <file> <driver args...>: one slice of c1_round, its latencies appended to <file>.
c1_slice() {
  local out=$1
  shift
  lat_n=$((c1_n / c1_slices)) lat_runs=1 lat_warm=$c1_warm lat --latencies-out "$out" "$@" >/dev/null
}
# pooled <file>: the driver's figures over the latencies in <file>.
pooled() { "$ld" --pool "$1"; }
# c1_col <n>: the median over the rounds (c1_rows) of the rows' n-th figure.
c1_col() { printf '%s\n' "${c1_rows[@]}" | awk -v c="$1" '{ print $c }' | med; }

# --latency: the added latency at concurrency 1 alone, round after round.
if ((latency_rounds)); then
  c1_rows=()
  printf '%s %s %s %s %s\n' "$(cell -8 round)" "$(cell 18 "gateway p50/p99")" "$(cell 18 "lean p50/p99")" \
    "$(cell 10 "p50 ratio")" "$(cell 10 "p99 ratio")"
  for ((r = 1; r <= latency_rounds; r++)); do
    c1_round
    c1_rows+=("$c1_row")
    read -r a50 a99 l50 l99 q50 q99 <<<"$c1_row"
    printf '%s %s %s %s %s\n' "$(cell -8 "$r")" "$(cell 18 "$a50 / $a99")" "$(cell 18 "$l50 / $l99")" \
      "$(cell 10 "$q50")" "$(cell 10 "$q99")"
  done
  printf '%s %s %s %s %s\n' "$(cell -8 median)" "$(cell 18 "$(c1_col 1) / $(c1_col 2)")" \
    "$(cell 18 "$(c1_col 3) / $(c1_col 4)")" "$(cell 10 "$(c1_col 5)")" "$(cell 10 "$(c1_col 6)")"
  exit 0
fi

echo "bench: leak check ($leak_n requests)" >&2
drive --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-pass)" --concurrency 64 --requests "$leak_warm" >/dev/null
rss_warm=$(rss_kib "$gw_pid" VmRSS:)
leak=$(drive --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-pass)" --concurrency 64 --requests "$leak_n")
rss_after=$(rss_kib "$gw_pid" VmRSS:)

echo "bench: cost per request (CPU and system calls; $syscall_tool)" >&2
k_d1=$(cost "$PID_p0" 1 "$cost1_n" --url "http://127.0.0.1:$PORT_p0/v1/chat/completions" --body "$(chat_body bench)")
k_d64=$(cost "$PID_p0" 64 "$cost64_n" --url "http://127.0.0.1:$PORT_p0/v1/chat/completions" --body "$(chat_body bench)")
k_l1=$(cost "$PID_lean" 1 "$cost1_n" --url "http://127.0.0.1:$PORT_lean/v1/chat/completions" --body "$(chat_body bench)")
k_l64=$(cost "$PID_lean" 64 "$cost64_n" --url "http://127.0.0.1:$PORT_lean/v1/chat/completions" --body "$(chat_body bench)")
k_p1=$(cost "$gw_pid" 1 "$cost1_n" --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-pass)")
k_p64=$(cost "$gw_pid" 64 "$cost64_n" --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-pass)")
k_x1=$(cost "$gw_pid" 1 "$cost1_n" --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-xlate)")
k_x64=$(cost "$gw_pid" 64 "$cost64_n" --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-xlate)")
# Same-dialect pass-through of the other dialects, each beside the lean proxy on the same path.
k_r64=$(cost "$gw_pid" 64 "$cost64_n" --url "$gw/v1/responses" "${auth[@]}" --body "$(responses_body bench-resp)")
k_lr64=$(cost "$PID_lean" 64 "$cost64_n" --url "http://127.0.0.1:$PORT_lean/v1/responses" --body "$(responses_body bench)")
k_a64=$(cost "$gw_pid" 64 "$cost64_n" --url "$gw/v1/messages" "${auth[@]}" --body "$(anthropic_body | sed 's/"model":"bench"/"model":"bench-xlate"/')")
k_la64=$(cost "$PID_lean" 64 "$cost64_n" --url "http://127.0.0.1:$PORT_lean/v1/messages" --body "$(anthropic_body)")
k_g64=$(cost "$gw_pid" 64 "$cost64_n" --url "$gw/v1beta/models/bench-gemini:generateContent" "${auth[@]}" --body "$(gemini_body)")
k_lg64=$(cost "$PID_lean" 64 "$cost64_n" --url "http://127.0.0.1:$PORT_lean/v1beta/models/bench:generateContent" --body "$(gemini_body)")

# A coding agent's requests (bench/agent_body.awk): about 100 KB each, a new last turn in each, as
# the gateway relays them, translates them to Anthropic, and as the lean proxy relays them. A figure
# without a goal, there so that a change that makes large bodies dearer shows.
for m in bench-pass bench-xlate bench; do
  awk -v model="$m" -v count=64 -f bench/agent_body.awk >"$tmp/agent-$m.jsonl"
done
# agent_<side> <cost|cpu_cost|unmeasured>: that measure of the side at concurrency 64.
agent_pass() { "$1" "$gw_pid" 64 "$agent_n" --url "$gw/v1/chat/completions" "${auth[@]}" --body-lines "$tmp/agent-bench-pass.jsonl"; }
agent_xlate() { "$1" "$gw_pid" 64 "$agent_n" --url "$gw/v1/chat/completions" "${auth[@]}" --body-lines "$tmp/agent-bench-xlate.jsonl"; }
agent_lean() { "$1" "$PID_lean" 64 "$agent_n" --url "http://127.0.0.1:$PORT_lean/v1/chat/completions" --body-lines "$tmp/agent-bench.jsonl"; }
# The first large bodies grow each process's buffers and heap, and cost it far more than later
# ones (a fresh gateway's first 2,000 about 1.6 times the next 2,000): each side runs a round of
# them unmeasured first.
unmeasured() { local conc=$2 n=$3; shift 3; drive --concurrency "$conc" --requests "$n" "$@" >/dev/null; }
for side in agent_lean agent_pass agent_xlate; do "$side" unmeasured; done
k_ag_l=$(agent_lean cost)
k_ag_p=$(agent_pass cost)
k_ag_x=$(agent_xlate cost)

# The machine's load moves between runs by more than the goals' margins: the CPU ratios that are
# goals are medians over rounds, each measuring the lean proxy and the gateway back to back (the
# first round is the table's own figures).
cpu64() { field "$(cpu_cost "$1" 64 "$cost64_n" "${@:2}")" cpu_us; }
lean64() { cpu64 "$PID_lean" --url "http://127.0.0.1:$PORT_lean/v1/chat/completions" --body "$(chat_body bench)"; }
r_pass=("$(ratio "$(field "$k_p64" cpu_us)" "$(field "$k_l64" cpu_us)")")
r_xlate=("$(ratio "$(field "$k_x64" cpu_us)" "$(field "$k_l64" cpu_us)")")
for ((r = 2; r <= cpu_rounds; r++)); do
  l=$(lean64)
  r_pass+=("$(ratio "$(cpu64 "$gw_pid" --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-pass)")" "$l")")
  r_xlate+=("$(ratio "$(cpu64 "$gw_pid" --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-xlate)")" "$l")")
done
r_ag_pass=("$(ratio "$(field "$k_ag_p" cpu_us)" "$(field "$k_ag_l" cpu_us)")")
r_ag_xlate=("$(ratio "$(field "$k_ag_x" cpu_us)" "$(field "$k_ag_l" cpu_us)")")
for ((r = 2; r <= cpu_rounds; r++)); do
  l=$(field "$(agent_lean cpu_cost)" cpu_us)
  r_ag_pass+=("$(ratio "$(field "$(agent_pass cpu_cost)" cpu_us)" "$l")")
  r_ag_xlate+=("$(ratio "$(field "$(agent_xlate cpu_cost)" cpu_us)" "$l")")
done

echo "bench: added latency at concurrency 1" >&2
# The pass-through figures are medians over rounds, as with --latency; the raw figures in the
# results are the first round's.
c1_rows=()
for ((r = 1; r <= c1_rounds; r++)); do
  c1_round
  c1_rows+=("$c1_row")
  if ((r == 1)); then d_pass=$d; g_pass=$g; l_pass=$l; fi
done
d_xlate=$(lat --url "http://127.0.0.1:$PORT_p0/v1/messages" --body "$(anthropic_body)")
g_xlate=$(lat --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-xlate)")

echo "bench: throughput at concurrency 64" >&2
tp() { drive --concurrency 64 --warmup 2000 --runs "$tp_runs" "$@"; }
d_tp0=$(tp --requests "$tp_n" --url "http://127.0.0.1:$PORT_p0/v1/chat/completions" --body "$(chat_body bench)")
g_tp0=$(tp --requests "$tp_n" --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-pass)")
d_tp20=$(tp --requests "$tp_slow_n" --url "http://127.0.0.1:$PORT_p20/v1/chat/completions" --body "$(chat_body bench)")
g_tp20=$(tp --requests "$tp_slow_n" --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-slow)")

echo "bench: $st_n concurrent streams of 64 events, 20 ms apart" >&2
st() { drive --stream --expect-events 64 --concurrency "$st_n" --requests "$st_n" --runs "$st_runs" --timeout-s 120 "$@"; }
ps_c0=$(task_cpu_ns "$PID_ps")
d_st=$(st --url "http://127.0.0.1:$PORT_ps/v1/chat/completions" --body "$(chat_body bench true)")
ps_c1=$(task_cpu_ns "$PID_ps")
ps_ev_cpu=$(awk -v c="$((ps_c1 - ps_c0))" -v e="$(field "$d_st" events_per_run)" -v r="$st_runs" \
  'BEGIN { if (e > 0) printf "%.1f", c / 1000 / (e * r); else print 0 }')
st_c0=$(task_cpu_ns "$gw_pid")
g_st=$(st --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-stream true)" --watch-pid "$gw_pid")
st_c1=$(task_cpu_ns "$gw_pid")
st_ev_cpu=$(awk -v c="$((st_c1 - st_c0))" -v e="$(field "$g_st" events_per_run)" -v r="$st_runs" \
  'BEGIN { if (e > 0) printf "%.1f", c / 1000 / (e * r); else print 0 }')
stop_gateway
ls_c0=$(task_cpu_ns "$PID_leans")
l_st=$(st --url "http://127.0.0.1:$PORT_leans/v1/chat/completions" --body "$(chat_body bench true)")
ls_c1=$(task_cpu_ns "$PID_leans")
ls_ev_cpu=$(awk -v c="$((ls_c1 - ls_c0))" -v e="$(field "$l_st" events_per_run)" -v r="$st_runs" \
  'BEGIN { if (e > 0) printf "%.1f", c / 1000 / (e * r); else print 0 }')

# Allocations per request: a gateway of its own with the counting allocator preloaded (it costs a
# little per call, so the figures above come from a gateway without it).
echo "bench: allocations per request" >&2
alloc_file="$tmp/allocs"
# alloc_count: the allocations so far, as the preloaded counter reports them on SIGUSR2.
alloc_count() {
  local before after
  before=$(cat "$alloc_file" 2>/dev/null || true)
  kill -USR2 "$gw_pid"
  for _ in $(seq 200); do
    after=$(cat "$alloc_file" 2>/dev/null || true)
    [ -n "$after" ] && [ "$after" != "$before" ] && break
    sleep 0.01
  done
  awk '{ print $2 }' <<<"$after"
}
# allocs_per_request <driver args...>: after a warm-up, allocations per answered request.
allocs_per_request() {
  drive --concurrency 64 --requests $((alloc_n / 5 + 64)) "$@" >/dev/null
  local a0 a1 out
  a0=$(alloc_count)
  out=$(drive --concurrency 64 --requests "$alloc_n" "$@")
  a1=$(alloc_count)
  awk -v a="$((a1 - a0))" -v n="$(field "$out" answered)" 'BEGIN { if (n > 0) printf "%.1f", a / n; else print "null" }'
}
start_gateway LD_PRELOAD="$alloc_lib" ZZ_ALLOC_COUNT_FILE="$alloc_file"
check_gateway
al_pass=$(allocs_per_request --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-pass)")
al_xlate=$(allocs_per_request --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-xlate)")
stop_gateway

echo "bench: translated with every masking detector on" >&2
write_config 1
start_gateway
check_gateway
g_mask=$(lat --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-xlate)")
k_m1=$(cost "$gw_pid" 1 "$cost1_n" --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-xlate)")
k_m64=$(cost "$gw_pid" 64 "$cost64_n" --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-xlate)")
r_mask=()
for ((r = 1; r <= cpu_rounds; r++)); do
  l=$(lean64)
  if ((r == 1)); then m=$(field "$k_m64" cpu_us)
  else m=$(cpu64 "$gw_pid" --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-xlate)"); fi
  r_mask+=("$(ratio "$m" "$l")")
done
stop_gateway

# The saver writes usage.json after every 50 requests. With a long history each save is large; the
# gateway's throughput must not depend on it (saving copies the ledger under the engine's lock and
# writes it after releasing it).
echo "bench: throughput at concurrency 64 with an empty and with a 401-day ledger, saves running" >&2
ledger_run() {
  rm -f "$tmp/data/Zirozuru/usage.json" "$tmp/data/Zirozuru/keys.json" "$tmp/data/Zirozuru/requests.jsonl"
  [ "$1" = 1 ] && write_ledger "$tmp/data/Zirozuru/usage.json"
  start_gateway
  check_gateway
  ledger_out=$(tp --requests "$tp_n" --url "$gw/v1/chat/completions" "${auth[@]}" --body "$(chat_body bench-pass)")
  stop_gateway
}
write_config 0
ledger_run 0
g_small=$ledger_out
ledger_run 1
g_big=$ledger_out
ledger_mib=$(awk -v b="$(stat -c %s "$tmp/data/Zirozuru/usage.json")" 'BEGIN { printf "%.1f", b / 1048576 }')

# The window: what recorded requests cost its UI thread (bench/ui_load.cpp, offscreen, its own
# engine, gateway and fake provider; on the gateway's cores).
echo "bench: the window under recorded requests (offscreen)" >&2
ui=$(on "$pin_gw" env QT_QPA_PLATFORM=offscreen "$dir/bench/ui_load" $( ((quick)) && echo --quick) 2>>"$tmp/ui.log") || {
  echo "bench: the window's benchmark failed (log below)" >&2
  cat "$tmp/ui.log" >&2
  ui='{}'
}
ui_get() { local v; v=$(field "$ui" "$1"); echo "${v:-null}"; }

# row <label> [value] [goal] [met]: one line of the main table.
row() { printf '%s %s %s %s\n' "$(cell -58 "$1")" "$(cell 14 "${2:-}")" "$(cell 14 "${3:-}")" "$(cell 8 "${4:-}")"; }
ok() { awk -v v="$1" -v g="$2" -v dir="$3" 'BEGIN { if (v == "" || v == "null") print "NO"; else if ((dir == "<=" && v <= g) || (dir == ">=" && v >= g)) print "yes"; else print "NO" }'; }
cost_row() {
  printf '%s %s %s %s %s %s\n' "$(cell -42 "$1")" "$(cell 10 "$(field "$2" cpu_us)")" \
    "$(cell 10 "$(field "$2" user_us)")" "$(cell 10 "$(field "$2" sys_us)")" \
    "$(cell 10 "$(field "$2" syscalls)")" "$(cell 12 "$(field "$2" connects)")"
}

a50=$(c1_col 1); a99=$(c1_col 2); l50=$(c1_col 3); l99=$(c1_col 4)
b50=$(sub "$(field "$g_xlate" p50_us)" "$(field "$d_xlate" p50_us)")
b99=$(sub "$(field "$g_xlate" p99_us)" "$(field "$d_xlate" p99_us)")
c50=$(sub "$(field "$g_mask" p50_us)" "$(field "$d_xlate" p50_us)")
c99=$(sub "$(field "$g_mask" p99_us)" "$(field "$d_xlate" p99_us)")
r0=$(ratio "$(field "$g_tp0" rps)" "$(field "$d_tp0" rps)")
r20=$(ratio "$(field "$g_tp20" rps)" "$(field "$d_tp20" rps)")
st_done=$(field "$g_st" complete_streams)
ev99=$(sub "$(field "$g_st" event_p99_us)" "$(field "$d_st" event_p99_us)")
lev99=$(sub "$(field "$l_st" event_p99_us)" "$(field "$d_st" event_p99_us)")
peak=$(mib "$(field "$g_st" peak_rss_kib)")
idle=$(mib "$idle_rss")
growth=$(mib $((rss_after - rss_warm)))
leak_errors=$(field "$leak" errors)
r_big=$(ratio "$(field "$g_big" rps)" "$(field "$g_small" rps)")
# Every goal below is a ratio to the lean proxy measured in this run, which holds on any machine.
q_pass=$(printf '%s\n' "${r_pass[@]}" | med)
q_xlate=$(printf '%s\n' "${r_xlate[@]}" | med)
q_mask=$(printf '%s\n' "${r_mask[@]}" | med)
q_ag_pass=$(printf '%s\n' "${r_ag_pass[@]}" | med)
q_ag_xlate=$(printf '%s\n' "${r_ag_xlate[@]}" | med)
rounds_json() { local IFS=,; echo "[$*]"; }
# c1_all <n>: the rows' n-th figure, round after round.
c1_all() { printf '%s\n' "${c1_rows[@]}" | awk -v c="$1" '{ print $c }'; }
q50=$(c1_col 5)
q99=$(c1_col 6)
q_ev=$(ratio "$st_ev_cpu" "$ls_ev_cpu")
sc_p64=$(field "$k_p64" syscalls)
sc_l64=$(field "$k_l64" syscalls)
q_sc=$(ratio "${sc_p64/null/0}" "${sc_l64/null/0}")
[ "$sc_p64" = null ] && q_sc=null

{
  printf '\nZirozuru gateway benchmark (%s cores; gateway %s, providers %s, driver %s; medians)\n' "$cores" "$pin_gw" "$pin_fp" "$pin_ld"
  row "measure" "value" "goal" "met"
  printf '%s\n' "$(cell -58 "  (CPU ratios with goals, and the agent body's: median of $cpu_rounds rounds, each back to back)")"
  printf '%s\n' "$(cell -58 "  (c=1 pass-through figures: median of $c1_rounds rounds, each in $c1_slices interleaved slices)")"
  row "CPU per request c=64, pass-through / lean proxy" "$q_pass" "≤ 1.15" "$(ok "$q_pass" 1.15 '<=')"
  row "CPU per request c=64, chat → anthropic / lean proxy" "$q_xlate" "≤ 1.30" "$(ok "$q_xlate" 1.30 '<=')"
  row "CPU per request c=64, chat → anthropic + masking / lean" "$q_mask" "≤ 1.40" "$(ok "$q_mask" 1.40 '<=')"
  row "CPU per request c=64, pass-through responses / lean proxy" "$(ratio "$(field "$k_r64" cpu_us)" "$(field "$k_lr64" cpu_us)")"
  row "CPU per request c=64, pass-through anthropic / lean proxy" "$(ratio "$(field "$k_a64" cpu_us)" "$(field "$k_la64" cpu_us)")"
  row "CPU per request c=64, pass-through gemini / lean proxy" "$(ratio "$(field "$k_g64" cpu_us)" "$(field "$k_lg64" cpu_us)")"
  row "CPU per request c=64, ~100 KB agent body / lean proxy"
  row "  pass-through" "$q_ag_pass"
  row "  chat → anthropic" "$q_ag_xlate"
  row "system calls per request c=64, pass-through / lean proxy" "$q_sc" "≤ 1.00" "$(ok "$q_sc" 1.0 '<=')"
  row "allocations per request, pass-through" "$al_pass" "≤ 25" "$(ok "$al_pass" 25 '<=')"
  row "allocations per request, chat → anthropic" "$al_xlate" "" ""
  row "added p50 / p99, pass-through, c=1 (µs)" "$a50 / $a99" "" ""
  row "  the lean proxy's, for reference" "$l50 / $l99" "" ""
  row "  added p50, pass-through / lean proxy" "$q50" "≤ 1.20" "$(ok "$q50" 1.2 '<=')"
  row "  added p99, pass-through / lean proxy" "$q99" "≤ 1.50" "$(ok "$q99" 1.5 '<=')"
  row "added p50 / p99, chat → anthropic, c=1 (µs)" "$b50 / $b99" "" ""
  row "added p50 / p99, chat → anthropic + masking, c=1 (µs)" "$c50 / $c99" "" ""
  row "throughput c=64, 0 ms provider: gateway / direct (req/s)" "$(field "$g_tp0" rps) / $(field "$d_tp0" rps)" "" ""
  row "  ratio" "$r0" "≥ 0.60" "$(ok "$r0" 0.6 '>=')"
  row "throughput c=64, 20 ms provider: gateway / direct (req/s)" "$(field "$g_tp20" rps) / $(field "$d_tp20" rps)" "" ""
  row "  ratio" "$r20" "≥ 0.60" "$(ok "$r20" 0.6 '>=')"
  row "streams completed (of $st_n, 64 events 20 ms apart)" "$st_done" "$st_n" "$(ok "$st_done" "$st_n" '>=')"
  row "added per-event p99, gateway / lean proxy (µs)" "$ev99 / $lev99" "" ""
  row "gateway peak RSS during the streams (MiB)" "$peak" "≤ 200" "$(ok "$peak" 200 '<=')"
  row "idle RSS after start (MiB)" "$idle" "≤ 25" "$(ok "$idle" 25 '<=')"
  row "RSS growth over $leak_n requests (MiB; after $(mib "$rss_after"))" "$growth" "≈ 0" ""
  row "requests without an answer during the leak check" "$leak_errors"
  row "throughput c=64 while saving: 401-day / empty ledger (req/s)" "$(field "$g_big" rps) / $(field "$g_small" rps)" "" ""
  row "  ratio (usage.json $ledger_mib MiB after the run)" "$r_big" "≥ 0.90" "$(ok "$r_big" 0.9 '>=')"
  row "  p99 with the 401-day / empty ledger (µs)" "$(field "$g_big" p99_us) / $(field "$g_small" p99_us)"
  row "CPU per relayed stream event: gateway / lean proxy (µs)" "$st_ev_cpu / $ls_ev_cpu" "" ""
  row "  ratio" "$q_ev" "≤ 1.50" "$(ok "$q_ev" 1.5 '<=')"
  row "  the fake provider's CPU per event it sends, for reference" "$ps_ev_cpu" "" ""
  printf '\nCost per request of the process serving it (system calls by %s, in rounds apart from the CPU rounds)\n' "$syscall_tool"
  printf '%s %s %s %s %s %s\n' "$(cell -42 scenario)" "$(cell 10 "CPU µs")" "$(cell 10 "user µs")" \
    "$(cell 10 "sys µs")" "$(cell 10 syscalls)" "$(cell 12 connects)"
  cost_row "direct (fake provider), c=1" "$k_d1"
  cost_row "direct (fake provider), c=64" "$k_d64"
  cost_row "lean proxy (reference), c=1" "$k_l1"
  cost_row "lean proxy (reference), c=64" "$k_l64"
  cost_row "gateway pass-through, c=1" "$k_p1"
  cost_row "gateway pass-through, c=64" "$k_p64"
  cost_row "gateway chat → anthropic, c=1" "$k_x1"
  cost_row "gateway chat → anthropic, c=64" "$k_x64"
  cost_row "gateway chat → anthropic + masking, c=1" "$k_m1"
  cost_row "gateway chat → anthropic + masking, c=64" "$k_m64"
  cost_row "gateway responses pass-through, c=64" "$k_r64"
  cost_row "lean proxy, responses, c=64" "$k_lr64"
  cost_row "gateway anthropic pass-through, c=64" "$k_a64"
  cost_row "lean proxy, anthropic, c=64" "$k_la64"
  cost_row "gateway gemini pass-through, c=64" "$k_g64"
  cost_row "lean proxy, gemini, c=64" "$k_lg64"
  cost_row "lean proxy, ~100 KB agent body, c=64" "$k_ag_l"
  cost_row "gateway pass-through, agent body, c=64" "$k_ag_p"
  cost_row "gateway chat → anthropic, agent body, c=64" "$k_ag_x"
  printf '\nThe window (UI thread; offscreen, 60 records unless said)\n'
  tabs=(概览 服务商 用量 分享 我的)
  for t in 0 1 2 3 4; do
    v=$(ui_get "tab${t}_ui_cpu_ms")
    row "UI-thread CPU per recorded request, ${tabs[$t]} on screen (ms)" "$v" "≤ 3" "$(ok "$v" 3 '<=')"
  done
  for n in 60 500; do
    e=$(ui_get "pulse${n}_empty_ms"); w=$(ui_get "pulse${n}_empty_widgets")
    row "Pulse that changes nothing, $n records (ms)" "$e" "≤ 1" "$(ok "$e" 1 '<=')"
    row "  widgets created by it" "$w" "0" "$(ok "$w" 0 '<=')"
    o=$(ui_get "pulse${n}_one_request_ui_cpu_ms")
    row "one recorded request, 用量 on screen, $n records (ms)" "$o" "≤ 5" "$(ok "$o" 5 '<=')"
  done
  s_=$(ui_get stall_ms)
  row "longest event-loop stall at about 50 requests/s (ms)" "$s_" "≤ 16" "$(ok "$s_" 16 '<=')"
  i_=$(ui_get idle_ui_percent)
  row "idle window, UI thread (% of a core)" "$i_" "≤ 0.2" "$(ok "$i_" 0.2 '<=')"
  row "idle window, whole process (% of a core)" "$(ui_get idle_process_percent)"
  w_=$(ui_get tab_switch_ms)
  row "slowest tab switch with 500 records (ms)" "$w_" "≤ 30" "$(ok "$w_" 30 '<=')"
} | tee "$tmp/table.txt"

cat >"$out_json" <<EOF
{
  "cores": $cores,
  "pinning": {"gateway": "$pin_gw", "providers": "$pin_fp", "driver": "$pin_ld", "storage_interrupts": "${irq_cpu:-}"},
  "quick": $([ $quick = 1 ] && echo true || echo false),
  "added_latency_us": {
    "pass_through": {"p50": $a50, "p99": $a99},
    "lean_proxy": {"p50": $l50, "p99": $l99},
    "translated": {"p50": $b50, "p99": $b99},
    "translated_masked": {"p50": $c50, "p99": $c99}
  },
  "throughput": {
    "provider_0ms": {"gateway_rps": $(field "$g_tp0" rps), "direct_rps": $(field "$d_tp0" rps), "ratio": $r0},
    "provider_20ms": {"gateway_rps": $(field "$g_tp20" rps), "direct_rps": $(field "$d_tp20" rps), "ratio": $r20}
  },
  "large_ledger": {"ledger_mib": $ledger_mib, "gateway_rps": $(field "$g_big" rps), "empty_ledger_rps": $(field "$g_small" rps), "ratio": $r_big},
  "streams": {"count": $st_n, "completed": $st_done, "added_event_p99_us": $ev99, "lean_proxy_added_event_p99_us": $lev99, "gateway_peak_rss_mib": $peak, "gateway_cpu_us_per_event": $st_ev_cpu, "lean_proxy_cpu_us_per_event": $ls_ev_cpu, "provider_cpu_us_per_event": $ps_ev_cpu},
  "allocations_per_request": {"pass_through": $al_pass, "translated": $al_xlate},
  "ratios_to_lean_proxy": {"cpu_pass_through_c64": $q_pass, "cpu_translated_c64": $q_xlate, "cpu_translated_masked_c64": $q_mask,
    "cpu_agent_body_pass_through_c64": $q_ag_pass, "cpu_agent_body_translated_c64": $q_ag_xlate,
    "cpu_rounds": {"pass_through": $(rounds_json "${r_pass[@]}"), "translated": $(rounds_json "${r_xlate[@]}"), "translated_masked": $(rounds_json "${r_mask[@]}"),
                   "agent_body_pass_through": $(rounds_json "${r_ag_pass[@]}"), "agent_body_translated": $(rounds_json "${r_ag_xlate[@]}")},
    "c1_rounds": {"added_p50": $(rounds_json $(c1_all 5)), "added_p99": $(rounds_json $(c1_all 6))},
    "syscalls_pass_through_c64": $q_sc, "added_p50_c1": $q50, "added_p99_c1": $q99, "cpu_per_stream_event": $q_ev},
  "cost_per_request": {
    "syscall_tool": "$syscall_tool",
    "direct_c1": $k_d1, "direct_c64": $k_d64,
    "lean_proxy_c1": $k_l1, "lean_proxy_c64": $k_l64,
    "pass_through_c1": $k_p1, "pass_through_c64": $k_p64,
    "translated_c1": $k_x1, "translated_c64": $k_x64,
    "translated_masked_c1": $k_m1, "translated_masked_c64": $k_m64,
    "agent_body_lean_proxy_c64": $k_ag_l, "agent_body_pass_through_c64": $k_ag_p, "agent_body_translated_c64": $k_ag_x
  },
  "ui": $ui,
  "rss_mib": {"idle": $idle, "after_warmup": $(mib "$rss_warm"), "after_requests": $(mib "$rss_after"), "requests": $leak_n, "growth": $growth},
  "raw": {
    "direct_pass": $d_pass, "gateway_pass": $g_pass, "lean_proxy_pass": $l_pass,
    "direct_translated": $d_xlate, "gateway_translated": $g_xlate, "gateway_translated_masked": $g_mask,
    "direct_c64_0ms": $d_tp0, "gateway_c64_0ms": $g_tp0, "direct_c64_20ms": $d_tp20, "gateway_c64_20ms": $g_tp20,
    "direct_streams": $d_st, "gateway_streams": $g_st, "lean_proxy_streams": $l_st, "gateway_leak_check": $leak,
    "gateway_c64_empty_ledger": $g_small, "gateway_c64_large_ledger": $g_big
  }
}
EOF
echo "bench: results written to $out_json" >&2
