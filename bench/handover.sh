#!/usr/bin/env bash
# Start-up and zero-downtime hand-over of the agent under load: the test control plane pushes one
# bundle (one block-mode application in front of a Debian nginx origin) at once on every connection;
# the agent runs with the full rule set. Measures
#   - start to serving: from starting the agent until its application port answers 200;
#   - SIGUSR2 to ready: from the signal until the new copy has written the PID file (it is ready);
#   - wrk during HANDOVERS (3) hand-overs (keep-alive, and a new connection per request): socket
#     errors, non-2xx, p99 against a steady run of the same shape;
#   - how long the old copy lives on after the new one is ready (its drain), and the open
#     descriptors of the first copy and of the last.
#
#   bench/handover.sh            (BUILD=<release tree>, DUR=<seconds a wrk run>)
#
# Needs a Release tree with the agent and the test control plane built:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_SANITIZE=OFF -DQUARN_TESTS=OFF
#   cmake --build build-rel --target quarn-waf-agent quarn-test-control-plane
# Everything listens on 127.0.0.1 with free ports (in a network namespace of its own that holds only
# loopback, as root) and lives in a temporary directory; every process
# started here (and every copy of the agent a hand-over made) is stopped by its PID on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/bench/lib.sh"
source "$ROOT/scripts/netns.sh"
quarn_netns_entered handover || quarn_netns_enter handover "$0" "$@"
BUILD=${BUILD:-$ROOT/build-rel}
AGENT=$BUILD/cmd/quarn-waf-agent/quarn-waf-agent
PLANE=$BUILD/cmd/quarn-test-control-plane/quarn-test-control-plane
SHARED=${SHARED:-$(cd "$ROOT/../shared" && pwd)}
DUR=${DUR:-10}
for f in "$AGENT" "$PLANE"; do [[ -x $f ]] || { echo "missing $f (see the header)" >&2; exit 1; }; done
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup.sh)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

bench_workdir handover
# The copy of the agent that holds the PID file now (a hand-over's last).
bench_before_cleanup() { if [[ -f $WORK/agent.pid ]]; then PIDS+=("$(cat "$WORK/agent.pid")"); fi; }

now() { date +%s.%N; }
secs() { python3 -c "print(f'{$2 - $1:.2f}')"; }
P_ORIGIN=$(freeport); P_APP=$(freeport); P_CLOSED=$(freeport)
# Outside downloads (crawler lists) go to a loopback port nobody listens on.
export http_proxy=http://127.0.0.1:$P_CLOSED https_proxy=http://127.0.0.1:$P_CLOSED no_proxy=127.0.0.1,localhost,::1

bench_nginx_conf origin 1 4096 \
  "server { listen 127.0.0.1:$P_ORIGIN; location / { default_type text/html; return 200 'hello from the origin\n'; } }"
bench_nginx origin

cat > "$WORK/bundle.json" <<JSON
{"agent_id": "bench-agent", "generation": 1,
 "apps": [{"app_id": "shop", "listen_host": "127.0.0.1", "listen_port": $P_APP,
           "upstream": "http://127.0.0.1:$P_ORIGIN", "mode": "block"}]}
JSON
"$PLANE" --listen 127.0.0.1:0 --pki-dir "$WORK/pki" --bundle "$WORK/bundle.json" > "$WORK/plane.log" 2>&1 & PIDS+=($!)
for _ in $(seq 100); do grep -q '^listening on' "$WORK/plane.log" && break; sleep 0.1; done
PLANE_ADDR=$(sed -n 's/^listening on \([^ ]*\) .*/\1/p' "$WORK/plane.log")
[[ -n $PLANE_ADDR ]] || { echo "the control plane did not start" >&2; cat "$WORK/plane.log" >&2; exit 1; }

: > "$WORK/level1.netset"; : > "$WORK/level2.netset"
T0=$(now)
"$AGENT" --grpc-server "$PLANE_ADDR" --grpc-server-name localhost \
  --client-cert "$WORK/pki/client.pem" --client-key "$WORK/pki/client-key.pem" --ca-cert "$WORK/pki/ca.pem" \
  --agent-name agent-1 --pid-file "$WORK/agent.pid" \
  --crs-default-dir "$SHARED/crs/v4.9.0" --crs-setup-file crs-setup.conf.example --crs-rules-glob 'rules/*.conf' \
  --geo-country-db "$SHARED/testdata/mmdb/GeoIP2-Country-Test.mmdb" \
  --geo-city-db "$SHARED/testdata/mmdb/GeoIP2-City-Test.mmdb" \
  --geo-asn-db "$SHARED/testdata/mmdb/GeoLite2-ASN-Test.mmdb" \
  --bot-ua-file "$ROOT/testdata/bot/bad_ua.txt" --bot-ja3-file "$ROOT/testdata/bot/ja3.txt" \
  --iprep-level1-file "$WORK/level1.netset" --iprep-level2-file "$WORK/level2.netset" \
  > "$WORK/agent.log" 2>&1 & FIRST=$!; PIDS+=($FIRST)
for _ in $(seq 1200); do
  [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$P_APP/" || true) == 200 ]] && break
  sleep 0.05
done
T1=$(now)
[[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$P_APP/") == 200 ]] ||
  { echo "the agent did not serve" >&2; tail -n 30 "$WORK/agent.log" >&2; exit 1; }
START=$(secs "$T0" "$T1")
for _ in $(seq 200); do [[ -s $WORK/agent.pid ]] && break; sleep 0.05; done

# A browser-like GET from a client address of its own per request (loopback peers are trusted to
# forward one), so the flood limit per address does not turn the load into blocks.
cat > "$WORK/get.lua" <<'LUA'
math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16))
wrk.headers["Host"] = "shop.example"
wrk.headers["User-Agent"] = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"
wrk.headers["Accept"] = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
wrk.headers["Accept-Language"] = "en-US,en;q=0.5"
request = function()
  wrk.headers["X-Forwarded-For"] = string.format("10.%d.%d.%d", math.random(0, 255), math.random(0, 255), math.random(1, 254))
  return wrk.format("GET", "/products?id=42")
end
LUA
# wrk output -> "p99_ms non2xx socket_errors"
summarise() {
  awk '
    $1=="99%" { v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; p99=v }
    /Non-2xx/ { non=$NF }
    /Socket errors/ { gsub(",", ""); err=$4+$6+$8+$10 }
    END { printf "%s %d %d\n", p99, non, err }' "$1"
}
wrk_run() {  # output file, extra wrk args...
  local out=$1; shift
  wrk -t2 -c16 -d"${DUR}s" --latency -s "$WORK/get.lua" "$@" "http://127.0.0.1:$P_APP/" > "$out" 2>&1
}

# HANDOVERS hand-overs spread over one wrk run, each waiting until the new copy is ready and the old
# one has ended; prints "ready_seconds exit_seconds" of the last one (exit: from the new copy being
# ready until the old copy is gone, the old copy's drain of its connections).
HANDOVERS=${HANDOVERS:-3}
handover_under() {  # output file, extra wrk args...
  local out=$1; shift
  wrk_run "$out" "$@" & local W=$!
  local gap; gap=$(python3 -c "print($DUR/($HANDOVERS+1))")
  local ready=0 gone=0
  for _ in $(seq "$HANDOVERS"); do
    sleep "$gap"
    local old; old=$(cat "$WORK/agent.pid")
    local t0; t0=$(now)
    kill -USR2 "$old"
    local new=$old
    for _ in $(seq 1200); do new=$(cat "$WORK/agent.pid"); [[ $new != "$old" ]] && break; sleep 0.02; done
    local t1; t1=$(now)
    [[ $new != "$old" ]] || { echo "no new copy became ready" >&2; tail -n 30 "$WORK/agent.log" >&2; exit 1; }
    PIDS+=("$new")
    for _ in $(seq 1500); do kill -0 "$old" 2>/dev/null || break; sleep 0.01; done
    local t2; t2=$(now)
    ready=$(secs "$t0" "$t1"); gone=$(secs "$t1" "$t2")
  done
  wait "$W"
  echo "$ready $gone"
}

wrk_run "$WORK/steady-ka.out"
wrk_run "$WORK/steady-close.out" -H 'Connection: close'
sleep 1; FDS_FIRST=$(ls "/proc/$FIRST/fd" | wc -l)  # after the same load as the last copy
read -r READY_KA GONE_KA <<<"$(handover_under "$WORK/handover-ka.out")"
wait "$FIRST" && FIRST_STATUS=0 || FIRST_STATUS=$?
SECOND=$(cat "$WORK/agent.pid")
read -r READY_CLOSE GONE_CLOSE <<<"$(handover_under "$WORK/handover-close.out" -H 'Connection: close')"
for _ in $(seq 600); do kill -0 "$SECOND" 2>/dev/null || break; sleep 0.05; done
kill -0 "$SECOND" 2>/dev/null && SECOND_GONE=no || SECOND_GONE=yes
sleep 1; FDS_LAST=$(ls "/proc/$(cat "$WORK/agent.pid")/fd" | wc -l)

read -r sk_p99 sk_non sk_err <<<"$(summarise "$WORK/steady-ka.out")"
read -r sc_p99 sc_non sc_err <<<"$(summarise "$WORK/steady-close.out")"
read -r hk_p99 hk_non hk_err <<<"$(summarise "$WORK/handover-ka.out")"
read -r hc_p99 hc_non hc_err <<<"$(summarise "$WORK/handover-close.out")"

echo
echo "| figure | value | target |"
echo "|---|---|---|"
echo "| start to serving, full rule set (s) | $START | < 5 |"
echo "| SIGUSR2 to new copy ready, keep-alive run / close run (s) | $READY_KA / $READY_CLOSE | < 5 |"
echo "| new copy ready to old copy gone, keep-alive run / close run (s) | $GONE_KA / $GONE_CLOSE | reported |"
echo "| exit status of the first copy after its hand-over; second copy gone after its own | $FIRST_STATUS; $SECOND_GONE | 0; yes |"
echo "| socket errors over $HANDOVERS hand-overs, keep-alive / new connection per request | $hk_err / $hc_err | 0 |"
echo "| non-2xx over $HANDOVERS hand-overs, keep-alive / new connection per request | $hk_non / $hc_non | 0 |"
echo "| open descriptors after a run: first copy / copy after $((2*HANDOVERS)) hand-overs | $FDS_FIRST / $FDS_LAST | flat (± the upstream pool) |"
echo "| p99 keep-alive, steady -> during a hand-over (ms) | $sk_p99 -> $hk_p99 | reported |"
echo "| p99 new connection per request, steady -> during a hand-over (ms) | $sc_p99 -> $hc_p99 | reported |"
echo "| socket errors / non-2xx in the steady runs | $sk_err+$sc_err / $sk_non+$sc_non | 0 |"
