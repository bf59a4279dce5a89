#!/usr/bin/env bash
# Proxy benchmark, one run: Debian nginx as the origin and as a plain reverse
# proxy (upstream keep-alive), the agent's static inline proxy routing to the
# same origin (rule set v4.9.0, built-in rule map), wrk as the load. Prints
# each case's figures and the ratio agent / plain proxy.
#
# Fairness: the plain proxy runs as many worker processes as the agent runs
# analysis workers (one per available processor), both get the same wrk
# threads and connections, and both are measured in this one run.
#
#   bench/proxy/run.sh            (BUILD=<release tree>, DUR=<seconds a case>)
#
# Needs a Release tree with quarn-bench-proxy-agent built:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_SANITIZE=OFF -DQUARN_TESTS=OFF
#   cmake --build build-rel --target quarn-bench-proxy-agent
# Everything listens on 127.0.0.1 with free ports and lives in a temporary
# directory; every process started here is stopped by its PID on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/bench/lib.sh"
BUILD=${BUILD:-$ROOT/build-rel}
AGENT=${AGENT:-$BUILD/bench/quarn-bench-proxy-agent}
CRS=${CRS:-$(cd "$ROOT/../shared/crs/v4.9.0" && pwd)}
DUR=${DUR:-30}
IDLE=${IDLE:-10000}

[[ -x $AGENT ]] || { echo "missing $AGENT (build quarn-bench-proxy-agent in a Release tree)" >&2; exit 1; }
if ! command -v wrk >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends wrk >/dev/null
fi
ulimit -n "$(ulimit -Hn)"  # the descriptor limit raised as far as allowed

bench_workdir proxy
P_ORIGIN=$(freeport); P_PROXY=$(freeport); P_AGENT=$(freeport)

WORKERS=$(nproc)  # the agent's analysis workers: one per available processor
nginx_conf() { bench_nginx_conf "$1" "$2" 16384 "$3" "worker_rlimit_nofile 20000;"; }  # name, worker processes, server block

head -c $((60 << 20)) /dev/urandom > "$WORK/big.bin"
chmod 755 "$WORK"; chmod 644 "$WORK/big.bin"  # nginx workers run as nobody
nginx_conf origin 2 "server { listen 127.0.0.1:$P_ORIGIN; location / { default_type text/html; return 200 'hello from the origin\n'; } location = /big { alias $WORK/big.bin; } }"
nginx_conf proxy "$WORKERS" "upstream o { server 127.0.0.1:$P_ORIGIN; keepalive 64; }
  server { listen 127.0.0.1:$P_PROXY; location / { proxy_pass http://o; proxy_http_version 1.1;
    proxy_set_header Connection ''; proxy_set_header Host \$host; proxy_set_header X-Real-IP \$remote_addr;
    proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for; proxy_buffering on; } }"

bench_nginx origin
bench_nginx proxy
"$AGENT" "127.0.0.1:$P_AGENT" "http://127.0.0.1:$P_ORIGIN" "$CRS" 2> "$WORK/agent.log" & AGENT_PID=$!; PIDS+=($AGENT_PID)

for p in $P_ORIGIN $P_PROXY $P_AGENT; do
  for _ in $(seq 1 200); do curl -s -o /dev/null "http://127.0.0.1:$p/" && break; sleep 0.1; done
done
curl -sf -o /dev/null "http://127.0.0.1:$P_AGENT/" || { echo "agent did not answer"; cat "$WORK/agent.log"; exit 1; }

python3 "$ROOT/bench/proxy/make_scripts.py" "$WORK"

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

declare -A R
for target in proxy agent; do
  port=$([[ $target == proxy ]] && echo $P_PROXY || echo $P_AGENT)
  R[$target.get]=$(run_wrk 2 50 "http://127.0.0.1:$port/" -s "$WORK/get.lua")
  R[$target.post]=$(run_wrk 2 50 "http://127.0.0.1:$port/" -s "$WORK/post.lua")
  R[$target.low]=$(run_wrk 1 4 "http://127.0.0.1:$port/" -s "$WORK/get.lua")
done

# GET load alone, then beside a stream of requests whose analysis takes 20 ms.
BASE_RUN=$(run_wrk 2 50 "http://127.0.0.1:$P_AGENT/" -s "$WORK/get.lua")
wrk -t1 -c4 -d"$((DUR + 4))s" -s "$WORK/slow.lua" "http://127.0.0.1:$P_AGENT/" > "$WORK/slow.out" & SLOW=$!; PIDS+=($SLOW)
sleep 2
BESIDE_RUN=$(run_wrk 2 50 "http://127.0.0.1:$P_AGENT/" -s "$WORK/get.lua")
wait $SLOW || true
SLOW_RPS=$(awk '/Requests\/sec/ {print $2}' "$WORK/slow.out")

# Idle keep-alive connections held by the agent, then load beside them.
RSS0=$(rss_kb $AGENT_PID)
python3 - "$P_AGENT" "$IDLE" "$WORK/idle.ready" <<'EOF' & IDLER=$!; PIDS+=($IDLER)
import socket, sys, time, os
port, n, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
conns = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    conns.append(s)
open(ready, "w").write(str(len(conns)))
time.sleep(600)
EOF
for _ in $(seq 1 600); do [[ -f $WORK/idle.ready ]] && break; sleep 0.2; done
sleep 2
RSS1=$(rss_kb $AGENT_PID)
HELD=$(cat "$WORK/idle.ready" 2>/dev/null || echo 0)
IDLE_RUN=$(DUR=5 run_wrk 2 50 "http://127.0.0.1:$P_AGENT/" -s "$WORK/get.lua")
kill $IDLER 2>/dev/null || true

# A 60 MiB download through the agent.
RSS2=$(rss_kb $AGENT_PID)
curl -s -o /dev/null -w '%{http_code} %{size_download}\n' -H 'X-Forwarded-For: 192.0.2.200' \
  -A 'Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0' "http://127.0.0.1:$P_AGENT/big" > "$WORK/big.out"
RSS3=$(rss_kb $AGENT_PID)
HWM=$(awk '/VmHWM/ {print $2}' "/proc/$AGENT_PID/status")

read -r pg pgp pgn <<<"${R[proxy.get]}"; read -r ag agp agn <<<"${R[agent.get]}"
read -r pp ppp ppn <<<"${R[proxy.post]}"; read -r ap app apn <<<"${R[agent.post]}"
read -r pl plp _ <<<"${R[proxy.low]}"; read -r al alp _ <<<"${R[agent.low]}"
read -r ir _ irn <<<"$IDLE_RUN"

echo
echo "plain proxy: $WORKERS nginx workers; agent: $WORKERS analysis workers; wrk -t2 -c50 against each"
echo "| case | plain nginx proxy | agent | agent / proxy | target |"
echo "|---|---|---|---|---|"
echo "| browser-like GET, -t2 -c50 (req/s) | $pg | $ag (non-2xx $agn) | $(ratio $ag $pg) | >= 0.5 |"
echo "| 2 KB form POST, -t2 -c50 (req/s) | $pp | $ap (non-2xx $apn) | $(ratio $ap $pp) | >= 0.4 |"
echo "| p99 at -c50, GET (ms) | $pgp | $agp | | reported |"
echo "| p99 at -c50, POST (ms) | $ppp | $app | | reported |"
echo "| p99 at -t1 -c4, GET (ms) | $plp | $alp | added $(python3 -c "print(f'{float($alp)-float($plp):.3f}')") ms | <= 1 ms added |"
echo "| idle keep-alive connections held | | $HELD, then $ir req/s (non-2xx $irn) | | 10,000 held, still answering |"
echo "| RSS per idle connection (KB) | | $(python3 -c "print(f'{($RSS1-$RSS0)/max(1,$HELD):.2f}')") | | <= 16 KB |"
echo "| 60 MiB download: status and bytes | | $(cat "$WORK/big.out") | | |"
echo "| 60 MiB download: RSS before -> after, peak (MB) | | $((RSS2/1024)) -> $((RSS3/1024)), peak $((HWM/1024)) | | reported |"
read -r br brp _ <<<"$BASE_RUN"; read -r sr srp _ <<<"$BESIDE_RUN"
echo "| GET p99 alone -> beside a 20 ms-analysis stream (ms) | | $brp -> $srp (added $(python3 -c "print(f'{float($srp)-float($brp):.3f}')"); $br -> $sr req/s; slow stream $SLOW_RPS req/s) | | <= 1 ms added |"
