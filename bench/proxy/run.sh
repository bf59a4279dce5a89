#!/usr/bin/env bash
# Proxy benchmark, one run, every peer started here beside the agent:
#   - Debian nginx as the origin, as a plain reverse proxy (upstream
#     keep-alive) and as a plain "return 200" server for the HTTP API case;
#   - the production agent (quarn-waf-agent) with a per-route listener opened
#     from a bundle that the test control plane pushes, in front of the same
#     origin (rule set v4.9.0, built-in rule map), and a second per-route
#     listener in front of a slow loopback origin for the streaming check;
#   - the bench agent (quarn-bench-proxy-agent: the same Run and pipeline
#     behind the static listener, plus a hook that makes marked requests'
#     rule-engine runs take 20 ms, on the analysis workers) for the
#     slow-analysis case, with the agent HTTP API and the framed socket,
#     against the nginx peer and a zero-work echo;
#   - wrk as the load.
# Prints one table: req/s, p99 and the processor time per request (user +
# system of every thread of the serving processes, from /proc/<pid>/stat
# before and after each run) for the agent and its peer, their ratios, the
# memory cases, the allocations per proxied request (LD_PRELOAD counter) and
# the top of a perf profile of the agent under the GET load.
#
# Fairness: the plain proxy runs as many worker processes as the machine has
# processors (the agent's analysis workers), both get the same wrk threads
# and connections, and everything is measured in this one run. Figures are
# ratios to the peer: other work on the machine moves both.
#
#   bench/proxy/run.sh     (BUILD=<release tree>, SHARED=<shared data, ../shared>, DUR=<seconds a case, 10>,
#                           IDLE=<idle connections, 10000>, PROFILE=0 to leave out perf, ALLOCS=0 to leave
#                           out the allocation count, PRELOAD=<shared library> preloaded into both agents,
#                           to measure another allocator)
#
# Needs a Release tree with the agent, the test control plane and the bench helpers built:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_SANITIZE=OFF -DQUARN_BENCH=ON
#   ninja -C build-rel quarn-waf-agent quarn-test-control-plane quarn-bench-proxy-agent \
#     quarn-bench-framed-load quarn-bench-malloc-count
# and Debian's nginx, wrk, curl and linux-perf (scripts/setup.sh installs them).
# Everything listens on 127.0.0.1 (or a unix socket) with free ports and lives
# in a temporary directory; every process started here is stopped by its PID
# on exit. A case that fails is reported as such; the run goes on.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/bench/lib.sh"
BUILD=${BUILD:-$ROOT/build-rel}
SHARED=${SHARED:-$ROOT/../shared}  # the shared data: rule set v4.9.0 and the mmdb test databases
[[ -d $SHARED/crs/v4.9.0 ]] || { echo "no rule set under $SHARED/crs/v4.9.0: set SHARED=<shared data folder>" >&2; exit 1; }
CRS=${CRS:-$SHARED/crs/v4.9.0}
MMDB=$SHARED/testdata/mmdb
DUR=${DUR:-10}
IDLE=${IDLE:-10000}
PROFILE=${PROFILE:-1}
ALLOCS=${ALLOCS:-1}

AGENT=$BUILD/cmd/quarn-waf-agent/quarn-waf-agent
PLANE=$BUILD/cmd/quarn-test-control-plane/quarn-test-control-plane
BENCH_AGENT=$BUILD/bench/quarn-bench-proxy-agent
FRAMED=$BUILD/bench/quarn-bench-framed-load
MALLOC_LIB=$BUILD/bench/libquarn-bench-malloc-count.so
for f in "$AGENT" "$PLANE" "$BENCH_AGENT" "$FRAMED" "$MALLOC_LIB"; do
  [[ -e $f ]] || { echo "missing $f (build it in a Release tree with -DQUARN_BENCH=ON; see the head of $0)" >&2; exit 1; }
done
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] ||
    { echo "missing $tool: run scripts/setup.sh (Debian's $tool)" >&2; exit 1; }
done
if [[ $PROFILE == 1 ]] && ! command -v perf >/dev/null; then
  echo "missing perf: run scripts/setup.sh (Debian's linux-perf), or PROFILE=0" >&2; exit 1
fi
# 10,000 idle connections need as many descriptors in the agent and in the
# client holding them, with room for the rest.
ulimit -n "$(ulimit -Hn)"
if (( $(ulimit -n) < IDLE + 1000 )); then
  echo "note: descriptor limit $(ulimit -n) is below IDLE+1000; holding $((IDLE = $(ulimit -n) - 1000)) idle connections"
fi

bench_workdir proxy
chmod 755 "$WORK"  # nginx workers run as nobody
WORKERS=$(nproc)
P_ORIGIN=$(freeport); P_PROXY=$(freeport); P_OK=$(freeport); P_ROUTE=$(freeport); P_STREAM=$(freeport)
P_STATIC=$(freeport); P_API=$(freeport)
log() { echo "[$(date +%T)] $*" >&2; }

# --- peers -------------------------------------------------------------------------------------
head -c $((200 << 20)) /dev/urandom > "$WORK/big200.bin"
head -c $((60 << 20)) "$WORK/big200.bin" > "$WORK/big60.bin"
chmod 644 "$WORK"/big*.bin
BIG200_SHA=$(sha256sum "$WORK/big200.bin" | cut -d' ' -f1)

nginx_conf() { bench_nginx_conf "$1" "$2" 16384 "$3" "worker_rlimit_nofile 20000;"; }  # name, workers, server block
nginx_conf origin 2 "server { listen 127.0.0.1:$P_ORIGIN; location / { default_type text/html; return 200 'hello from the origin\n'; }
    location = /big200 { alias $WORK/big200.bin; } location = /big60 { alias $WORK/big60.bin; } }"
nginx_conf proxy "$WORKERS" "upstream o { server 127.0.0.1:$P_ORIGIN; keepalive 64; }
  server { listen 127.0.0.1:$P_PROXY; location / { proxy_pass http://o; proxy_http_version 1.1;
    proxy_set_header Connection ''; proxy_set_header Host \$host; proxy_set_header X-Real-IP \$remote_addr;
    proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for; proxy_buffering on; } }"
bench_nginx origin
bench_nginx proxy; PROXY_PID=$!

python3 "$ROOT/bench/proxy/stream_check.py" origin "$WORK/stream.port" "$WORK/stream.last" & PIDS+=($!)
for _ in $(seq 1 100); do [[ -f $WORK/stream.port ]] && break; sleep 0.1; done
P_SLOW_ORIGIN=$(cat "$WORK/stream.port")

# --- the production agent: per-route listeners from a pushed bundle -------------------------------
cat > "$WORK/bundle.json" <<JSON
{"agent_id": "bench-agent", "generation": 1,
 "apps": [{"app_id": "bench-shop", "listen_host": "127.0.0.1", "listen_port": $P_ROUTE,
           "upstream": "http://127.0.0.1:$P_ORIGIN", "mode": "block"},
          {"app_id": "bench-stream", "listen_host": "127.0.0.1", "listen_port": $P_STREAM,
           "upstream": "http://127.0.0.1:$P_SLOW_ORIGIN", "mode": "block"}]}
JSON
# The plane prints a line per message it receives, but counts the decision
# records (one per request) instead, a line per thousand: a line and a flush
# per request would make the plane, which in production runs on another
# host, take processors from the agent here. Only its address and the count
# of records are kept (mawk reads line by line only when interactive).
"$PLANE" --listen 127.0.0.1:0 --pki-dir "$WORK/pki" --bundle "$WORK/bundle.json" --tally WAFDecisionEvent \
  > >(awk -W interactive -v a="$WORK/plane.addr" -v r="$WORK/plane.records" '/^listening on/ {print > a; close(a)}
          /^tally WAFDecisionEvent/ {print $3 > r; close(r)}') 2>&1 & PIDS+=($!)
for _ in $(seq 1 300); do [[ -s $WORK/plane.addr ]] && break; sleep 0.1; done
PLANE_ADDR=$(sed -n 's/^listening on \([^ ]*\) .*/\1/p' "$WORK/plane.addr" 2>/dev/null || true)
[[ -n $PLANE_ADDR ]] || { echo "the test control plane did not start" >&2; exit 1; }
: > "$WORK/level1.netset"; : > "$WORK/level2.netset"

start_agent() {  # log file, extra environment (NAME=value ...)
  local logf=$1; shift
  env "$@" "$AGENT" --grpc-server "$PLANE_ADDR" --grpc-server-name localhost \
    --client-cert "$WORK/pki/client.pem" --client-key "$WORK/pki/client-key.pem" --ca-cert "$WORK/pki/ca.pem" \
    --agent-name agent-1 --crs-default-dir "$CRS" --crs-setup-file crs-setup.conf.example --crs-rules-glob 'rules/*.conf' \
    --geo-country-db "$MMDB/GeoIP2-Country-Test.mmdb" --geo-city-db "$MMDB/GeoIP2-City-Test.mmdb" \
    --geo-asn-db "$MMDB/GeoLite2-ASN-Test.mmdb" \
    --bot-ua-file "$ROOT/testdata/bot/bad_ua.txt" --bot-ja3-file "$ROOT/testdata/bot/ja3.txt" \
    --iprep-level1-file "$WORK/level1.netset" --iprep-level2-file "$WORK/level2.netset" > "$logf" 2>&1 &
  AGENT_PID=$!; PIDS+=($AGENT_PID)
}

wait_http() {  # port [seconds]
  local i
  for i in $(seq 1 $((${2:-60} * 10))); do
    curl -s -o /dev/null -H 'X-Forwarded-For: 192.0.2.10' "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  return 1
}

stop_pid() {  # pid: stopped and reaped
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

start_agent "$WORK/agent.log" ${PRELOAD:+LD_PRELOAD=$PRELOAD}
env ${PRELOAD:+LD_PRELOAD=$PRELOAD} "$BENCH_AGENT" "127.0.0.1:$P_STATIC" "http://127.0.0.1:$P_ORIGIN" "$CRS" "127.0.0.1:$P_API" "$WORK/framed.sock" \
  2> "$WORK/bench-agent.log" & BENCH_PID=$!; PIDS+=($BENCH_PID)

for p in $P_ORIGIN $P_PROXY $P_ROUTE $P_STREAM $P_STATIC; do
  wait_http "$p" 90 || { echo "nothing answers on 127.0.0.1:$p; agent log:" >&2; tail -20 "$WORK/agent.log" >&2;
                         tail -20 "$WORK/bench-agent.log" >&2; exit 1; }
done
python3 "$ROOT/bench/proxy/make_scripts.py" "$WORK"

# The nginx peer of the HTTP API: the agent's own answer to the benign GET, returned as it stands.
API_ANSWER=$(curl -s -X POST -H 'Content-Type: application/json' --data-binary @<(sed 's/@IP@/10.1.2.3/' "$WORK/analysis.json") \
  "http://127.0.0.1:$P_API/v1/analyze")
nginx_conf okpeer "$WORKERS" "server { listen 127.0.0.1:$P_OK; location = /v1/analyze {
    default_type application/json; return 200 '${API_ANSWER//\'/\\\'}'; } }"
bench_nginx okpeer; OK_PID=$!
wait_http "$P_OK" 10 || true
# The zero-work echo of the framed socket, answering as many bytes as the agent does.
FRAMED_ANSWER=$("$FRAMED" probe "$WORK/framed.sock" "$WORK/analysis.json" | cut -d' ' -f1)
"$FRAMED" echo "$WORK/echo.sock" "$FRAMED_ANSWER" & ECHO_PID=$!; PIDS+=($ECHO_PID)
for _ in $(seq 1 50); do [[ -S $WORK/echo.sock ]] && break; sleep 0.1; done
sleep 1
PROXY_PIDS=$(with_children "$PROXY_PID"); OK_PIDS=$(with_children "$OK_PID")

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# Highest RSS of a process, sampled every 0.1 s into a file, until stopped.
sample_rss() {  # pid file
  local m=0 v
  while :; do v=$(rss_kb "$1"); if ((v > m)); then m=$v; echo "$m" > "$2"; fi; sleep 0.1; done
}
# The agent's processor time by thread name over one GET run: I/O threads, analysis workers, the rest.
thread_ticks() {  # pid
  awk '{c=$0; sub(/^[^(]*\(/, "", c); sub(/\).*/, "", c); gsub(/ /, "_", c); s=$0; sub(/.*\) /, "", s);
        split(s, f, " "); t[c] += f[12] + f[13]} END {for (k in t) print k, t[k]}' /proc/"$1"/task/*/stat 2>/dev/null
}

declare -A R
# --- throughput and CPU: the plain proxy against the production agent --------------------------
for target in proxy agent; do
  if [[ $target == proxy ]]; then port=$P_PROXY; pids=$PROXY_PIDS; else port=$P_ROUTE; pids=$AGENT_PID; fi
  log "$target: GET, POST, GET at -t1 -c4"
  [[ $target == agent ]] && thread_ticks "$AGENT_PID" > "$WORK/threads.0"
  R[$target.get]=$(run_wrk_cpu "$pids" 2 50 "http://127.0.0.1:$port/" -s "$WORK/get.lua")
  [[ $target == agent ]] && thread_ticks "$AGENT_PID" > "$WORK/threads.1"
  R[$target.post]=$(run_wrk_cpu "$pids" 2 50 "http://127.0.0.1:$port/" -s "$WORK/post.lua")
  R[$target.low]=$(run_wrk_cpu "$pids" 1 4 "http://127.0.0.1:$port/" -s "$WORK/get.lua")
done
# Last of the agent's throughput cases: it leaves a rate bucket per request behind.
log "agent: GET from a new client address per request"
R[agent.fresh]=$(run_wrk_cpu "$AGENT_PID" 2 50 "http://127.0.0.1:$P_ROUTE/" -s "$WORK/get-fresh.lua")
log "bench agent, static listener: GET"
R[static.get]=$(run_wrk_cpu "$BENCH_PID" 2 50 "http://127.0.0.1:$P_STATIC/" -s "$WORK/get.lua")

# --- GET load alone, then beside a stream of requests whose rule-engine run takes 20 ms ------
log "slow-analysis stream"
R[slow.base]=$(run_wrk_cpu "$BENCH_PID" 2 50 "http://127.0.0.1:$P_STATIC/" -s "$WORK/get.lua")
wrk -t1 -c4 -d"$((DUR + 4))s" -s "$WORK/slow.lua" "http://127.0.0.1:$P_STATIC/" > "$WORK/slow.out" & SLOW=$!; PIDS+=($SLOW)
sleep 2
R[slow.beside]=$(run_wrk_cpu "$BENCH_PID" 2 50 "http://127.0.0.1:$P_STATIC/" -s "$WORK/get.lua")
wait $SLOW || true
SLOW_RPS=$(awk '/Requests\/sec/ {print $2}' "$WORK/slow.out")

# --- agent HTTP API against nginx "return 200"; framed socket against the zero-work echo --------
log "agent HTTP API and framed socket"
R[api.agent]=$(run_wrk_cpu "$BENCH_PID" 2 50 "http://127.0.0.1:$P_API/v1/analyze" -s "$WORK/api.lua")
R[api.nginx]=$(run_wrk_cpu "$OK_PIDS" 2 50 "http://127.0.0.1:$P_OK/v1/analyze" -s "$WORK/api.lua")
framed_run() {  # pid socket -> "rate p99 frames errors cpu_us"
  local c0 c1 out; c0=$(cpu_ticks "$1")
  out=$("$FRAMED" load "$2" "$WORK/analysis.json" 8 "$DUR")
  c1=$(cpu_ticks "$1")
  echo "$out $(per_request_us "$((c1 - c0))" "$(cut -d' ' -f3 <<<"$out")")"
}
R[framed.agent]=$(framed_run "$BENCH_PID" "$WORK/framed.sock")
R[framed.echo]=$(framed_run "$ECHO_PID" "$WORK/echo.sock")

# --- idle keep-alive connections held by the production agent, then load beside them ----------
log "$IDLE idle keep-alive connections"
RSS0=$(rss_kb "$AGENT_PID")
python3 - "$P_ROUTE" "$IDLE" "$WORK/idle.ready" <<'EOF' & IDLER=$!; PIDS+=($IDLER)
import socket, sys, time
port, n, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
conns, failed = [], 0
for i in range(n):
    try:
        conns.append(socket.create_connection(("127.0.0.1", port), timeout=5))
    except OSError:
        failed += 1
        if failed > 100:
            break
# One request on the last connection: the agent still reads and answers beside them all.
s = conns[-1] if conns else None
ok = 0
if s is not None:
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: shop.example\r\nX-Forwarded-For: 192.0.2.11\r\n\r\n")
        ok = 1 if s.recv(64).startswith(b"HTTP/1.1 200") else 0
    except OSError:
        ok = 0
time.sleep(3)
alive = 0
for c in conns:  # still open on the agent's side: no end of stream waiting
    c.setblocking(False)
    try:
        alive += 0 if c.recv(1, socket.MSG_PEEK) == b"" else 1
    except BlockingIOError:
        alive += 1
    except OSError:
        pass
open(ready, "w").write(f"{len(conns)} {alive} {ok}\n")
time.sleep(600)
EOF
for _ in $(seq 1 900); do [[ -s $WORK/idle.ready ]] && break; sleep 0.2; done
RSS1=$(rss_kb "$AGENT_PID")
read -r IDLE_OPENED IDLE_ALIVE IDLE_ANSWERED < <(cat "$WORK/idle.ready" 2>/dev/null || echo "0 0 0") || true
R[idle.get]=$(DUR=5 run_wrk_cpu "$AGENT_PID" 2 50 "http://127.0.0.1:$P_ROUTE/" -s "$WORK/get.lua")
stop_pid "$IDLER"

# --- large answers through the production agent ------------------------------------------------
UA='Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0'
log "200 MiB download"
sleep 1
RSS_D0=$(rss_kb "$AGENT_PID"); echo "$RSS_D0" > "$WORK/peak.dl"
sample_rss "$AGENT_PID" "$WORK/peak.dl" & SAMPLER=$!; PIDS+=($SAMPLER)
DL_SHA=$(curl -s --max-time 120 -H 'X-Forwarded-For: 192.0.2.200' -A "$UA" -w '%{stderr}%{http_code} %{size_download}' \
  -o - "http://127.0.0.1:$P_ROUTE/big200" 2> "$WORK/dl.out" | sha256sum | cut -d' ' -f1) || true
stop_pid "$SAMPLER"
DL_OUT=$(cat "$WORK/dl.out" 2>/dev/null || echo "none 0")
DL_WHOLE=$([[ $DL_SHA == "$BIG200_SHA" ]] && echo "whole, same bytes" || echo "NOT whole")

log "10 clients reading 60 MiB at 1 MB/s each (12 s)"
sleep 1
RSS_S0=$(rss_kb "$AGENT_PID"); echo "$RSS_S0" > "$WORK/peak.slow"
sample_rss "$AGENT_PID" "$WORK/peak.slow" & SAMPLER=$!; PIDS+=($SAMPLER)
READERS=()
for i in $(seq 1 10); do
  curl -s --limit-rate 1M --max-time 12 -H "X-Forwarded-For: 192.0.2.$((20 + i))" -A "$UA" -o /dev/null \
    -w '%{http_code} %{size_download} %{time_starttransfer}\n' "http://127.0.0.1:$P_ROUTE/big60" > "$WORK/reader.$i" &
  READERS+=($!); PIDS+=($!)
done
for p in "${READERS[@]}"; do wait "$p" 2>/dev/null || true; done
stop_pid "$SAMPLER"
READ_MB=$(cat "$WORK"/reader.* | awk '{s += $2} END {printf "%.1f", s / 1048576}')
READ_CODES=$(cat "$WORK"/reader.* | awk '{print $1}' | sort | uniq -c | awk '{printf "%s%sx%s", sep, $1, $2; sep=","}')
FIRST_BYTE=$(cat "$WORK"/reader.* | awk '{if ($3 > m) m = $3} END {printf "%.1f", m}')

log "first byte of an 8 MiB answer sent over 3.2 s"
STREAM=$(python3 "$ROOT/bench/proxy/stream_check.py" client "$P_STREAM" "$WORK/stream.last" 2>&1 || echo "error - no - - -")

# --- profile of the production agent under the GET load -----------------------------------------
if [[ $PROFILE == 1 ]]; then
  log "perf profile under GET load"
  perf record -q -F 299 -g -p "$AGENT_PID" -o "$WORK/perf.data" -- sleep "$DUR" > "$WORK/perf.log" 2>&1 & PERF=$!; PIDS+=($PERF)
  run_wrk 2 50 "http://127.0.0.1:$P_ROUTE/" -s "$WORK/get.lua" > /dev/null
  wait $PERF || true
fi

# --- allocations per proxied request: the production agent again, with the counter preloaded ----
if [[ $ALLOCS == 1 ]]; then
  log "allocation count"
  stop_pid "$AGENT_PID"
  start_agent "$WORK/agent-counted.log" LD_PRELOAD="$MALLOC_LIB" QUARN_MALLOC_COUNT_FILE="$WORK/malloc.count"
  if wait_http "$P_ROUTE" 90; then
    counts() { python3 -c "import struct,sys; print(*struct.unpack('<4Q', open(sys.argv[1],'rb').read(32)))" "$WORK/malloc.count"; }
    alloc_run() {  # lua -> "allocs/request frees/request bytes/request"
      DUR=3 run_wrk 2 50 "http://127.0.0.1:$P_ROUTE/" -s "$1" > /dev/null  # warm: pools and caches filled
      local a0 f0 r0 b0 a1 f1 r1 b1 out reqs
      read -r a0 f0 r0 b0 < <(counts)
      out=$(wrk -t2 -c50 -d5s -s "$1" "http://127.0.0.1:$P_ROUTE/")
      read -r a1 f1 r1 b1 < <(counts)
      reqs=$(awk '/requests in/ {print $1}' <<<"$out")
      python3 -c "import sys; a,f,b,n=map(float,sys.argv[1:]); print(f'{a/n:.0f} {f/n:.0f} {b/n:.0f}')" \
        "$((a1 - a0))" "$((f1 - f0))" "$((b1 - b0))" "$reqs"
    }
    ALLOC_GET=$(alloc_run "$WORK/get.lua"); ALLOC_POST=$(alloc_run "$WORK/post.lua")
  else
    ALLOC_GET="agent with the counter did not answer"; ALLOC_POST=-
  fi
fi

# --- the table ---------------------------------------------------------------------------------
f() { cut -d' ' -f"$2" <<<"${R[$1]}"; }  # field of a result: 1 rps, 2 p99, 3 non-2xx, 4 requests, 5 CPU us/request
added() { python3 -c "import sys; print(f'{float(sys.argv[1])-float(sys.argv[2]):+.3f}')" "$1" "$2"; }
verdict() { python3 -c "import sys; v,op,t=sys.argv[1:]; v=float(v); t=float(t); print('met' if (v>=t if op=='>=' else v<=t) else 'MISSED')" "$1" "$2" "$3" 2>/dev/null || echo "-"; }

echo
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) processors; plain proxy and nginx peer: $WORKERS workers each; DUR=${DUR}s a case${PRELOAD:+; both agents preloaded with $(basename "$PRELOAD")}"
echo "agent: $(basename "$AGENT") per-route listener from a pushed bundle unless marked (static = bench agent's static listener, same pipeline)"
echo
echo "| case | peer | agent | agent / peer | target | |"
echo "|---|---|---|---|---|---|"
for c in get post; do
  name=$([[ $c == get ]] && echo "browser GET" || echo "2 KB form POST")
  target=$([[ $c == get ]] && echo 0.6 || echo 0.5)
  r=$(ratio "$(f agent.$c 1)" "$(f proxy.$c 1)")
  echo "| $name -t2 -c50, req/s (plain nginx proxy) | $(f proxy.$c 1) | $(f agent.$c 1) (non-2xx $(f agent.$c 3)) | $r | >= $target | $(verdict "$r" '>=' "$target") |"
  r=$(ratio "$(f agent.$c 5)" "$(f proxy.$c 5)")
  t=$([[ $c == get ]] && echo "<= 2" || echo "reported")
  echo "| $name, process CPU per request (us) | $(f proxy.$c 5) | $(f agent.$c 5) | ${r}x | $t | $([[ $c == get ]] && verdict "$r" '<=' 2) |"
  echo "| $name, p99 at -c50 (ms) | $(f proxy.$c 2) | $(f agent.$c 2) | | reported | |"
done
a=$(added "$(f agent.low 2)" "$(f proxy.low 2)")
echo "| GET p99 at -t1 -c4 (ms) | $(f proxy.low 2) | $(f agent.low 2) ($(f agent.low 1) req/s) | $a ms | <= +0.5 ms | $(verdict "$a" '<=' 0.5) |"
echo "| GET -t1 -c4, process CPU per request (us) | $(f proxy.low 5) | $(f agent.low 5) | $(ratio "$(f agent.low 5)" "$(f proxy.low 5)")x | reported | |"
echo "| browser GET -t2 -c50 from a new client address per request (a flood's shape): req/s, CPU/request (us) | $(f proxy.get 1), $(f proxy.get 5) | $(f agent.fresh 1), $(f agent.fresh 5) | $(ratio "$(f agent.fresh 1)" "$(f proxy.get 1)") | reported | |"
echo "| static listener GET -t2 -c50: req/s, CPU/request (us) | $(f proxy.get 1), $(f proxy.get 5) | $(f static.get 1), $(f static.get 5) | $(ratio "$(f static.get 1)" "$(f proxy.get 1)") | same pipeline | |"
a=$(added "$(f slow.beside 2)" "$(f slow.base 2)")
echo "| static GET p99 alone -> beside 20 ms analyses (ms) | | $(f slow.base 2) -> $(f slow.beside 2) ($(f slow.base 1) -> $(f slow.beside 1) req/s; slow stream ${SLOW_RPS:-0} req/s) | $a ms | <= +2 ms | $(verdict "$a" '<=' 2) |"
r=$(ratio "$(f api.agent 1)" "$(f api.nginx 1)")
echo "| /v1/analyze benign GET -t2 -c50, req/s (nginx return 200) | $(f api.nginx 1) | $(f api.agent 1) (non-2xx $(f api.agent 3)) | $r | >= 0.5 | $(verdict "$r" '>=' 0.5) |"
echo "| /v1/analyze, process CPU per request (us); p99 (ms) | $(f api.nginx 5); $(f api.nginx 2) | $(f api.agent 5); $(f api.agent 2) | $(ratio "$(f api.agent 5)" "$(f api.nginx 5)")x | reported | |"
r=$(ratio "$(f framed.agent 1)" "$(f framed.echo 1)")
echo "| framed socket, 8 clients, frames/s (zero-work echo) | $(f framed.echo 1) | $(f framed.agent 1) (errors $(f framed.agent 4)) | $r | >= 0.7 | $(verdict "$r" '>=' 0.7) |"
echo "| framed socket, process CPU per frame (us); p99 (ms) | $(f framed.echo 5); $(f framed.echo 2) | $(f framed.agent 5); $(f framed.agent 2) | | reported | |"
per=$(python3 -c "import sys; d,n=float(sys.argv[1]),max(1,int(sys.argv[2])); print(f'{d/n:.2f}')" "$((RSS1 - RSS0))" "$IDLE_OPENED")
echo "| idle keep-alive connections: opened, still open, answered beside | | $IDLE_OPENED, $IDLE_ALIVE, $([[ $IDLE_ANSWERED == 1 ]] && echo yes || echo NO); then $(f idle.get 1) req/s (non-2xx $(f idle.get 3)) | | $IDLE held, answering | $([[ $IDLE_ALIVE -ge $IDLE && $IDLE_ANSWERED == 1 ]] && echo met || echo MISSED) |"
echo "| RSS per idle connection (KB) | | $per ($((RSS0 / 1024)) -> $((RSS1 / 1024)) MB) | | <= 4 | $(verdict "$per" '<=' 4) |"
echo "| 200 MiB download: status, bytes | | $DL_OUT, $DL_WHOLE; RSS $((RSS_D0 / 1024)) -> peak $(($(cat "$WORK/peak.dl") / 1024)) MB | | passes whole | $([[ $DL_WHOLE == whole* ]] && echo met || echo MISSED) |"
added_mb=$(( ($(cat "$WORK/peak.slow") - RSS_S0) / 1024 ))
echo "| 10 readers of 60 MiB at 1 MB/s for 12 s: RSS added (MB) | | $added_mb (read $READ_MB MiB in all; status $READ_CODES; latest first byte ${FIRST_BYTE} s) | | <= 10 | $(verdict "$added_mb" '<=' 10) |"
read -r s_status s_bytes s_before s_first s_last s_end <<<"$STREAM"
echo "| 8 MiB answer over 3.2 s: first byte before the origin's last | | $s_before (status $s_status, $s_bytes bytes; first byte ${s_first} ms, origin's last ${s_last} ms, client's last ${s_end} ms) | | yes | $([[ $s_before == yes ]] && echo met || echo MISSED) |"
if [[ $ALLOCS == 1 ]]; then
  echo "| allocations per proxied request: GET; 2 KB POST (allocs frees bytes) | | $ALLOC_GET; $ALLOC_POST | | reported | |"
fi
echo
echo "decision records received by the control plane so far: $(cat "$WORK/plane.records" 2>/dev/null || echo "(counted at the end)")"
echo "agent processor time by thread over the GET run (share):"
awk 'NR == FNR {a[$1] = $2; next} {d[$1] = $2 - a[$1]; t += $2 - a[$1]}
     END {for (k in d) if (d[k] > 0) printf "  %-16s %5.1f%%\n", k, 100 * d[k] / t}' "$WORK/threads.0" "$WORK/threads.1" | sort -k2 -rn
if [[ $PROFILE == 1 && -s $WORK/perf.data ]]; then
  echo
  echo "perf profile of the agent under the GET load (self time; top 30 symbols, then by thread and library):"
  top() {  # sort key, lines
    perf report -i "$WORK/perf.data" --no-children --sort "$1" --stdio 2>/dev/null | grep -E '^ +[0-9]' |
      cut -c1-150 | sed -E 's/[[:space:]]+$//; s/[[:space:]]+-[[:space:]]+-$//' | head -"$2" || true
  }
  top symbol 30; top comm 6; top dso 6
  echo "by thread and symbol:"
  top comm,symbol 40
  # Where the kernel's largest item is reached from (callers, folded).
  k=$(top symbol 1 | sed -nE 's/.*\[k\] ([^ ]+).*/\1/p')
  if [[ -n $k ]]; then
    echo "callers of $k:"
    perf report -i "$WORK/perf.data" --no-children --symbols "$k" -g caller,2,callee,function,percent --stdio 2>/dev/null |
      grep -E '[0-9]+\.[0-9]+%' | grep -v '^ *[0-9.]*% *\[' | sed -E 's/[[:space:]]+$//' | cut -c1-150 | head -25 || true
  fi
fi
