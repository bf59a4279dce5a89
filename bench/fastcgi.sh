#!/usr/bin/env bash
# FastCGI benchmark, one run: Debian php-fpm (pm static, max_children = nproc)
# serving a one-line script on a unix socket, reached by Debian nginx through
# fastcgi_pass (fastcgi_keep_conn on, upstream keepalive) and by the agent's
# inline proxy over an "fcgi:unix:" route (rule set v4.9.0, built-in rule map,
# analysis on). wrk as the load: a browser-like GET and a 2 KB form POST.
# Prints each case's figures and the ratio agent / nginx.
#
#   bench/fastcgi.sh            (BUILD=<release tree>, DUR=<seconds a case>)
#
# Needs a Release tree with quarn-bench-proxy-agent built:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_SANITIZE=OFF -DQUARN_TESTS=OFF
#   cmake --build build-rel --target quarn-bench-proxy-agent
# Everything listens on 127.0.0.1 (free ports) or on sockets in a temporary
# directory; every process started here is stopped by its PID on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/bench/lib.sh"
BUILD=${BUILD:-$ROOT/build-rel}
AGENT=${AGENT:-$BUILD/bench/quarn-bench-proxy-agent}
CRS=${CRS:-$(cd "$ROOT/../shared/crs/v4.9.0" && pwd)}
DUR=${DUR:-20}

[[ -x $AGENT ]] || { echo "missing $AGENT (build quarn-bench-proxy-agent in a Release tree)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup.sh)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

bench_workdir fastcgi
P_NGINX=$(freeport); P_AGENT=$(freeport)
chmod 755 "$WORK"

echo '<?php echo "hello from php\n";' > "$WORK/hello.php"
cat > "$WORK/fpm.conf" <<FPM
[global]
pid = $WORK/fpm.pid
error_log = $WORK/fpm.log
daemonize = no
[bench]
user = root
group = root
listen = $WORK/fpm.sock
listen.mode = 0666
pm = static
pm.max_children = $(nproc)
pm.max_requests = 0
FPM

bench_nginx_conf nginx 2 4096 "upstream php { server unix:$WORK/fpm.sock; keepalive 64; }
  server {
    listen 127.0.0.1:$P_NGINX;
    location / {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $WORK/hello.php;
      fastcgi_param SCRIPT_NAME /hello.php;
      fastcgi_keep_conn on;
      fastcgi_pass php;
    }
  }"

/usr/sbin/php-fpm8.2 -F -R -y "$WORK/fpm.conf" > "$WORK/fpm.out" 2>&1 & PIDS+=($!)
for _ in $(seq 1 200); do [[ -S $WORK/fpm.sock ]] && break; sleep 0.1; done
bench_nginx nginx
"$AGENT" "127.0.0.1:$P_AGENT" "fcgi:unix:$WORK/fpm.sock?root=$WORK&index=hello.php" "$CRS" 2> "$WORK/agent.log" & PIDS+=($!)

for p in $P_NGINX $P_AGENT; do
  for _ in $(seq 1 300); do curl -s -o /dev/null "http://127.0.0.1:$p/" && break; sleep 0.1; done
done
for p in $P_NGINX $P_AGENT; do
  body=$(curl -s -A 'Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0' "http://127.0.0.1:$p/")
  [[ $body == "hello from php" ]] || { echo "127.0.0.1:$p answered: $body"; cat "$WORK/agent.log"; exit 1; }
done

python3 "$ROOT/bench/proxy/make_scripts.py" "$WORK"

diffms() { python3 -c "print(f'{float($1)-float($2):.3f}')"; }

declare -A R
for target in nginx agent; do
  port=$([[ $target == nginx ]] && echo "$P_NGINX" || echo "$P_AGENT")
  R[$target.get]=$(run_wrk 2 50 "http://127.0.0.1:$port/" -s "$WORK/get.lua")
  R[$target.post]=$(run_wrk 2 50 "http://127.0.0.1:$port/" -s "$WORK/post.lua")
  R[$target.low]=$(run_wrk 1 4 "http://127.0.0.1:$port/" -s "$WORK/get.lua")
done

read -r ng ngp _ <<<"${R[nginx.get]}"; read -r ag agp agn <<<"${R[agent.get]}"
read -r np npp _ <<<"${R[nginx.post]}"; read -r ap app apn <<<"${R[agent.post]}"
read -r nl nlp _ <<<"${R[nginx.low]}"; read -r al alp _ <<<"${R[agent.low]}"

echo
echo "| case | nginx fastcgi_pass | agent fcgi route | agent / nginx | target |"
echo "|---|---|---|---|---|"
echo "| browser-like GET, -t2 -c50 (req/s) | $ng | $ag (non-2xx $agn) | $(ratio "$ag" "$ng") | >= 0.85 |"
echo "| 2 KB form POST, -t2 -c50 (req/s) | $np | $ap (non-2xx $apn) | $(ratio "$ap" "$np") | >= 0.85 |"
echo "| p99 at -c50, GET (ms) | $ngp | $agp | added $(diffms "$agp" "$ngp") ms | <= 2 ms added |"
echo "| p99 at -c50, POST (ms) | $npp | $app | added $(diffms "$app" "$npp") ms | <= 2 ms added |"
echo "| p99 at -t1 -c4, GET (ms) | $nlp | $alp | added $(diffms "$alp" "$nlp") ms | <= 2 ms added |"
echo "| requests at -t1 -c4 (req/s) | $nl | $al | $(ratio "$al" "$nl") | reported |"
