#!/usr/bin/env bash
# The two analysis front doors of the bench agent against their peers, as in
# bench/proxy/run.sh but alone (no production agent, no proxy cases), each
# pair measured back to back REPS times:
#   - /v1/analyze of the benign GET (wrk -t2 -c50) against a Debian nginx
#     "return 200" of the agent's own answer, as many workers as processors;
#   - the framed socket (8 synchronous clients) against the zero-work echo of
#     quarn-bench-framed-load on the same socket kind, answering as many bytes.
# Prints per repetition: req/s, CPU per request (us) and p99 of agent and
# peer, and their ratio. PERF=1 adds a perf profile of the bench agent under
# the framed load (top symbols and threads).
#
#   bench/proxy/api.sh   (BUILD=<release tree>, SHARED=<shared data, ../shared>, DUR=<seconds, 10>,
#                         REPS=<repetitions, 2>, PERF=<0|1>, PERF_OUT=<copy of perf.data>,
#                         PERF_CALLGRAPH=<perf's call-graph flags, -g>,
#                         BASELINE=<another build of quarn-bench-proxy-agent, measured beside it in each
#                                   repetition: rows "base">, CONNS=<framed clients, 8>)
#
# Needs quarn-bench-proxy-agent and quarn-bench-framed-load of a Release tree
# with -DQUARN_BENCH=ON, Debian's nginx, wrk, curl, python3 (perf for PERF=1).
# Everything listens on 127.0.0.1 or a unix socket in a temporary directory;
# what is started here is stopped by its PID on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/bench/lib.sh"
BUILD=${BUILD:-$ROOT/build-rel}
SHARED=${SHARED:-$ROOT/../shared}
CRS=${CRS:-$SHARED/crs/v4.9.0}
DUR=${DUR:-10}
REPS=${REPS:-2}
PERF=${PERF:-0}
CONNS=${CONNS:-8}
BENCH_AGENT=${BENCH_AGENT:-$BUILD/bench/quarn-bench-proxy-agent}
FRAMED=$BUILD/bench/quarn-bench-framed-load
for f in "$BENCH_AGENT" "$FRAMED"; do [[ -x $f ]] || { echo "missing $f (see the head of $0)" >&2; exit 1; }; done
[[ -d $CRS ]] || { echo "no rule set at $CRS: set SHARED" >&2; exit 1; }

bench_workdir api
chmod 755 "$WORK"
WORKERS=$(nproc)
P_STATIC=$(freeport); P_API=$(freeport); P_OK=$(freeport); P_ORIGIN=$(freeport)
P_STATIC_B=$(freeport); P_API_B=$(freeport)
log() { echo "[$(date +%T)] $*" >&2; }

python3 "$ROOT/bench/proxy/make_scripts.py" "$WORK"
"$BENCH_AGENT" "127.0.0.1:$P_STATIC" "http://127.0.0.1:$P_ORIGIN" "$CRS" "127.0.0.1:$P_API" "$WORK/framed.sock" \
  2> "$WORK/bench-agent.log" & BENCH_PID=$!; PIDS+=($BENCH_PID)
for _ in $(seq 1 900); do
  curl -s -o /dev/null "http://127.0.0.1:$P_API/healthz" && [[ -S $WORK/framed.sock ]] && break
  sleep 0.1
done
curl -s -o /dev/null "http://127.0.0.1:$P_API/healthz" || { tail -20 "$WORK/bench-agent.log" >&2; exit 1; }
if [[ -n ${BASELINE:-} ]]; then
  "$BASELINE" "127.0.0.1:$P_STATIC_B" "http://127.0.0.1:$P_ORIGIN" "$CRS" "127.0.0.1:$P_API_B" "$WORK/framed-b.sock" \
    2> "$WORK/bench-agent-b.log" & BASE_PID=$!; PIDS+=($BASE_PID)
  for _ in $(seq 1 900); do
    curl -s -o /dev/null "http://127.0.0.1:$P_API_B/healthz" && [[ -S $WORK/framed-b.sock ]] && break
    sleep 0.1
  done
fi

API_ANSWER=$(curl -s -X POST -H 'Content-Type: application/json' \
  --data-binary @<(sed 's/@IP@/10.1.2.3/' "$WORK/analysis.json") "http://127.0.0.1:$P_API/v1/analyze")
bench_nginx_conf okpeer "$WORKERS" 16384 "server { listen 127.0.0.1:$P_OK; location = /v1/analyze {
    default_type application/json; return 200 '${API_ANSWER//\'/\\\'}'; } }"
bench_nginx okpeer; OK_PID=$!
FRAMED_ANSWER=$("$FRAMED" probe "$WORK/framed.sock" "$WORK/analysis.json" | cut -d' ' -f1)
"$FRAMED" echo "$WORK/echo.sock" "$FRAMED_ANSWER" & ECHO_PID=$!; PIDS+=($ECHO_PID)
for _ in $(seq 1 50); do [[ -S $WORK/echo.sock ]] && curl -s -o /dev/null "http://127.0.0.1:$P_OK/" && break; sleep 0.1; done
sleep 1
OK_PIDS=$(with_children "$OK_PID")

framed_run() {  # pid socket -> "rate p99 frames errors cpu_us"
  local c0 c1 out; c0=$(cpu_ticks "$1")
  out=$("$FRAMED" load "$2" "$WORK/analysis.json" "$CONNS" "$DUR")
  c1=$(cpu_ticks "$1")
  echo "$out $(per_request_us "$((c1 - c0))" "$(cut -d' ' -f3 <<<"$out")")"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) processors; DUR=${DUR}s; answer $FRAMED_ANSWER bytes"
echo "| rep | case | peer req/s | agent req/s | ratio | peer CPU/req us | agent CPU/req us | peer p99 ms | agent p99 ms |"
echo "|---|---|---|---|---|---|---|---|---|"
for rep in $(seq 1 "$REPS"); do
  log "rep $rep: /v1/analyze"
  a=$(run_wrk_cpu "$BENCH_PID" 2 50 "http://127.0.0.1:$P_API/v1/analyze" -s "$WORK/api.lua")
  n=$(run_wrk_cpu "$OK_PIDS" 2 50 "http://127.0.0.1:$P_OK/v1/analyze" -s "$WORK/api.lua")
  read -r ar ap a3 _ ac <<<"$a"; read -r nr np _ _ nc <<<"$n"
  echo "| $rep | /v1/analyze GET (non-2xx $a3) | $nr | $ar | $(ratio "$ar" "$nr") | $nc | $ac | $np | $ap |"
  if [[ -n ${BASELINE:-} ]]; then
    b=$(run_wrk_cpu "$BASE_PID" 2 50 "http://127.0.0.1:$P_API_B/v1/analyze" -s "$WORK/api.lua")
    read -r br bp b3 _ bc <<<"$b"
    echo "| $rep | base /v1/analyze GET (non-2xx $b3) | $nr | $br | $(ratio "$br" "$nr") | $nc | $bc | $np | $bp |"
  fi
  log "rep $rep: framed"
  a=$(framed_run "$BENCH_PID" "$WORK/framed.sock")
  e=$(framed_run "$ECHO_PID" "$WORK/echo.sock")
  read -r ar ap _ ae ac <<<"$a"; read -r er ep _ _ ec <<<"$e"
  echo "| $rep | framed, $CONNS clients (errors $ae) | $er | $ar | $(ratio "$ar" "$er") | $ec | $ac | $ep | $ap |"
  if [[ -n ${BASELINE:-} ]]; then
    b=$(framed_run "$BASE_PID" "$WORK/framed-b.sock")
    read -r br bp _ be bc <<<"$b"
    echo "| $rep | base framed, $CONNS clients (errors $be) | $er | $br | $(ratio "$br" "$er") | $ec | $bc | $ep | $bp |"
  fi
done

if [[ $PERF == 1 ]]; then
  log "perf profile under the framed load"
  perf record -q -F 999 ${PERF_CALLGRAPH:--g} -p "$BENCH_PID" -o "$WORK/perf.data" -- sleep "$DUR" > "$WORK/perf.log" 2>&1 & PERFP=$!
  PIDS+=($PERFP)
  "$FRAMED" load "$WORK/framed.sock" "$WORK/analysis.json" "$CONNS" "$DUR" > /dev/null
  wait $PERFP || true
  [[ -n ${PERF_OUT:-} ]] && cp "$WORK/perf.data" "$PERF_OUT"
  echo; echo "perf, framed load (self time):"
  perf report -i "$WORK/perf.data" --no-children --sort symbol --stdio 2>/dev/null | grep -E '^ +[0-9]' | cut -c1-150 | head -40
  echo "by thread:"
  perf report -i "$WORK/perf.data" --no-children --sort comm --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -10
  echo "with children (top 40):"
  perf report -i "$WORK/perf.data" --children --sort symbol --stdio -g none 2>/dev/null | grep -E '^ +[0-9]' | cut -c1-150 | head -40
fi
