# Shared set-up of the bench scripts, sourced by them (bench/*.sh, bench/proxy/run.sh):
#
#   source "$ROOT/bench/lib.sh"
#   bench_workdir NAME          # WORK=/tmp/quarn-NAME-bench.XXXXXX, PIDS=(), cleanup on exit
#   ... & PIDS+=($!)            # every process started is stopped by its PID on exit
#
# A script with more to stop on exit defines bench_before_cleanup (it runs first and may add to
# PIDS). Everything here listens on 127.0.0.1 only.

bench_workdir() {  # name
  WORK=$(mktemp -d "/tmp/quarn-$1-bench.XXXXXX")
  PIDS=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  if declare -F bench_before_cleanup >/dev/null; then bench_before_cleanup || true; fi
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}

# A loopback port that was free a moment ago.
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# $WORK/NAME/nginx.conf: Debian nginx in the foreground, its pid, logs and temp paths in $WORK/NAME,
# no access log, the given http-block contents (indented by the caller after its first line), and
# optional main-context lines (before events).
bench_nginx_conf() {  # name workers connections http-block [main-context lines]
  mkdir -p "$WORK/$1"
  local main=${5:+$5$'\n'}
  cat > "$WORK/$1/nginx.conf" <<NGINX
daemon off;
worker_processes $2;
pid $WORK/$1/nginx.pid;
error_log $WORK/$1/error.log;
${main}events { worker_connections $3; }
http {
  access_log off;
  client_body_temp_path $WORK/$1/body; proxy_temp_path $WORK/$1/proxy;
  fastcgi_temp_path $WORK/$1/fcgi; uwsgi_temp_path $WORK/$1/uwsgi; scgi_temp_path $WORK/$1/scgi;
  keepalive_requests 1000000;
  $4
}
NGINX
}

# Starts the nginx of $WORK/NAME in the background (its PID in PIDS).
bench_nginx() {  # name
  /usr/sbin/nginx -p "$WORK/$1" -c "$WORK/$1/nginx.conf" -e "$WORK/$1/error.log" & PIDS+=($!)
}

# wrk's text -> "rps p99_ms non2xx requests" (requests: all answered in the run).
wrk_fields() {  # wrk output
  local rps p99 non2xx reqs
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$1")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' <<<"$1")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$1")
  reqs=$(awk '/requests in/ {print $1}' <<<"$1")
  echo "${rps:-0} ${p99:-0} ${non2xx:-0} ${reqs:-0}"
}

# One wrk run of DUR seconds -> "rps p99_ms non2xx".
run_wrk() {  # threads conns url [extra wrk args...]
  local t=$1 c=$2 url=$3; shift 3
  local out; out=$(wrk -t"$t" -c"$c" -d"${DUR}s" --latency "$@" "$url")
  local f; f=$(wrk_fields "$out")
  echo "${f% *}"
}

# Processor time (user + system, every thread) of the given processes, in
# clock ticks, from /proc/<pid>/stat; a process that is gone counts 0.
cpu_ticks() {  # pid...
  local p t=0 v
  for p in "$@"; do
    v=$(awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$p/stat" 2>/dev/null || echo 0)
    t=$((t + ${v:-0}))
  done
  echo "$t"
}

# A process and its children (an nginx master and its workers).
with_children() {  # pid
  echo "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null)
}

# One wrk run of DUR seconds with the processor time the given processes
# spent meanwhile -> "rps p99_ms non2xx requests cpu_us_per_request".
run_wrk_cpu() {  # "pid..." threads conns url [extra wrk args...]
  local pids=$1 t=$2 c=$3 url=$4; shift 4
  local c0 c1 out f reqs
  # shellcheck disable=SC2086
  c0=$(cpu_ticks $pids)
  out=$(wrk -t"$t" -c"$c" -d"${DUR}s" --latency "$@" "$url")
  # shellcheck disable=SC2086
  c1=$(cpu_ticks $pids)
  f=$(wrk_fields "$out")
  reqs=${f##* }
  echo "$f $(per_request_us "$((c1 - c0))" "$reqs")"
}

# Clock ticks over a count -> microseconds each ("-" for no count).
per_request_us() {  # ticks count
  python3 -c "import os,sys; t,n=int(sys.argv[1]),int(float(sys.argv[2])); print(f'{t*1e6/os.sysconf(\"SC_CLK_TCK\")/n:.1f}' if n else '-')" "$1" "$2"
}

ratio() { python3 -c "import sys; a,b=sys.argv[1:3]; print(f'{float(a)/float(b):.3f}' if b not in ('0','-','') and a not in ('-','') else '-')" "$1" "$2"; }
