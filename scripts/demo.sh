#!/usr/bin/env bash
# The agent's main job, end to end on this machine: a test control plane pushes one bundle with one
# block-mode application; the agent opens its listener in front of a loopback origin; a benign request
# is forwarded (200) and an SQL injection is blocked (403). Everything runs on 127.0.0.1, in a network
# namespace of its own that holds only loopback (as root; see scripts/netns.sh), and is stopped by PID
# on the way out, also on failure.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARN_DEMO_BUILD:-$here/build-release}
source "$here/scripts/netns.sh"

if ! quarn_netns_entered demo; then
  bash "$here/scripts/setup.sh"
  # The Release tree of scripts/test.sh, configured the same way.
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_SANITIZE=OFF -DQUARN_BENCH=OFF >/dev/null
  cmake --build "$build" --target quarn-waf-agent quarn-test-control-plane
  quarn_netns_enter demo "$0" "$@"
fi

work=$(mktemp -d /tmp/quarn-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Security data: the shared copy of the rule set and the MaxMind test databases; without it, Debian's
# rule set and small databases written here with the MaxMind Perl writer.
shared="$here/../shared"
if [ -d "$shared/crs/v4.9.0/rules" ]; then
  crs_dir="$shared/crs/v4.9.0"; crs_setup=crs-setup.conf.example
  country="$shared/testdata/mmdb/GeoIP2-Country-Test.mmdb"
  city="$shared/testdata/mmdb/GeoIP2-City-Test.mmdb"
  asn="$shared/testdata/mmdb/GeoLite2-ASN-Test.mmdb"
else
  crs_dir=/usr/share/modsecurity-crs; crs_setup=/etc/modsecurity/crs/crs-setup.conf
  for kind in Country City ASN; do
    perl -MMaxMind::DB::Writer::Tree -e '
      my $t = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 24, database_type => "GeoIP2-$ARGV[0]",
        languages => ["en"], description => {en => "demo"}, remove_reserved_networks => 0,
        map_key_type_callback => sub { "utf8_string" });
      $t->insert_network("192.0.2.0/24", {country => {iso_code => "DE"}});
      open my $fh, ">:raw", $ARGV[1] or die; $t->write_tree($fh);' "$kind" "$work/$kind.mmdb"
  done
  country="$work/Country.mmdb"; city="$work/City.mmdb"; asn="$work/ASN.mmdb"
fi

# The origin: a loopback web server with one page.
mkdir -p "$work/www"
echo "hello from the origin" >"$work/www/index.html"
origin_port=$(free_port)
python3 -m http.server "$origin_port" --bind 127.0.0.1 --directory "$work/www" >"$work/origin.log" 2>&1 &
pids+=($!)

# The bundle: one application in block mode on its own loopback port.
app_port=$(free_port)
cat >"$work/bundle.json" <<JSON
{"agent_id": "demo-agent", "generation": 1,
 "apps": [{"app_id": "demo-shop", "listen_host": "127.0.0.1", "listen_port": $app_port,
           "upstream": "http://127.0.0.1:$origin_port", "mode": "block"}]}
JSON

# The control plane, with a test PKI made now.
"$build/cmd/quarn-test-control-plane/quarn-test-control-plane" --listen 127.0.0.1:0 --pki-dir "$work/pki" \
  --bundle "$work/bundle.json" >"$work/plane.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening on' "$work/plane.log" && break; sleep 0.1; done
plane=$(sed -n 's/^listening on \([^ ]*\) .*/\1/p' "$work/plane.log")
[ -n "$plane" ] || { echo "demo: the control plane did not start" >&2; cat "$work/plane.log" >&2; exit 1; }

: >"$work/level1.netset"; : >"$work/level2.netset"
# The agent's downloads from outside addresses (the crawlers' published ranges) go to a loopback
# port that nobody listens on: they fail at once, without a name lookup.
closed_port=$(free_port)
http_proxy=http://127.0.0.1:$closed_port https_proxy=http://127.0.0.1:$closed_port no_proxy=127.0.0.1,localhost,::1 \
"$build/cmd/quarn-waf-agent/quarn-waf-agent" \
  --grpc-server "$plane" --grpc-server-name localhost \
  --client-cert "$work/pki/client.pem" --client-key "$work/pki/client-key.pem" --ca-cert "$work/pki/ca.pem" \
  --agent-name agent-1 \
  --crs-default-dir "$crs_dir" --crs-setup-file "$crs_setup" --crs-rules-glob 'rules/*.conf' \
  --geo-country-db "$country" --geo-city-db "$city" --geo-asn-db "$asn" \
  --bot-ua-file "$here/testdata/bot/bad_ua.txt" --bot-ja3-file "$here/testdata/bot/ja3.txt" \
  --iprep-level1-file "$work/level1.netset" --iprep-level2-file "$work/level2.netset" \
  >"$work/agent.log" 2>&1 &
pids+=($!)

echo "demo: waiting for the agent's listener on 127.0.0.1:$app_port"
for _ in $(seq 300); do
  curl -s -o /dev/null "http://127.0.0.1:$app_port/" && break
  sleep 0.1
done

benign=$(curl -s -o "$work/benign.out" -w '%{http_code}' "http://127.0.0.1:$app_port/")
attack=$(curl -s -o "$work/attack.out" -w '%{http_code}' \
  "http://127.0.0.1:$app_port/?id=1%27%20OR%20%271%27=%271%20union%20select%201,2--")
echo "demo: GET /                                  -> $benign $(head -c 60 "$work/benign.out")"
echo "demo: GET /?id=1' OR '1'='1 union select 1,2-- -> $attack (block page: $(grep -o '<title>[^<]*' "$work/attack.out" | head -1 | cut -c8-))"
# Decision records reach the plane a moment after the answers: wait for the last request's.
for _ in $(seq 50); do grep -q 'WAFDecisionEvent.*union%20select' "$work/plane.log" && break; sleep 0.1; done
echo "demo: the control plane received:"
grep -o 'WAFDecisionEvent.*' "$work/plane.log" | cut -c1-160 | sed 's/^/  /' || true
for _ in $(seq 50); do grep -q '\[goodbot\] fetch Bingbot' "$work/agent.log" && break; sleep 0.1; done
echo "demo: the agent's downloads from outside addresses:"
grep -o '\[goodbot\] fetch .*' "$work/agent.log" | sed 's/^/  /' || true
if [ "$benign" = 200 ] && [ "$attack" = 403 ]; then
  echo "demo: ok"
else
  echo "demo: unexpected answers; agent log follows" >&2
  tail -n 40 "$work/agent.log" >&2
  exit 1
fi
