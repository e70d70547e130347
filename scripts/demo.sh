#!/usr/bin/env bash
# Loopback demo: a private CA, vestral-server with a fresh identity, `vestral connect` as the
# local SOCKS5 proxy, and curl fetching a page from a local web server through the tunnel.
# Usage: scripts/demo.sh [raw|h2]
set -euo pipefail
cd "$(dirname "$0")/.."
transport="${1:-raw}"

if [[ "${VESTRAL_DEMO_SKIP_BUILD:-}" != 1 ]]; then
  scripts/deps.sh
  cmake --preset default >/dev/null
  cmake --build --preset default --target vestral vestral-server
fi
bin=build/default
vestral="$bin/src/cli/vestral"
server="$bin/server/vestral-server"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A throwaway CA and a server certificate for "localhost" signed by it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=vestral-demo-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" >/dev/null 2>&1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$work/server.key" -out "$work/server.csr" >/dev/null 2>&1
printf 'subjectAltName=DNS:localhost\n' >"$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 1 -extfile "$work/san.ext" -out "$work/server.pem" >/dev/null 2>&1

uuid="$("$vestral" genkey 2>/dev/null | grep -Eo '[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}' | head -1)"
if [[ -z "$uuid" ]]; then uuid="$(python3 -c 'import uuid; print(uuid.uuid4())')"; fi
server_port="$(free_port)"
socks_port="$(free_port)"
web_port="$(free_port)"

# The demo's web server is on this machine: a loopback destination the server refuses by default.
cat >"$work/server.json" <<JSON
{"listen": "127.0.0.1:$server_port", "cert": "$work/server.pem", "key": "$work/server.key",
 "users": ["$uuid"], "workers": 1, "allowPrivateDestinations": true}
JSON
cat >"$work/client.json" <<JSON
{"server": "127.0.0.1:$server_port", "serverName": "localhost", "uuid": "$uuid",
 "localAddr": "127.0.0.1:$socks_port", "transport": "$transport"}
JSON

mkdir -p "$work/site"
echo "Hello through the vestral tunnel ($transport carrier)" >"$work/site/index.html"
python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$work/site" >"$work/web.log" 2>&1 &
pids+=($!)
"$server" -c "$work/server.json" >"$work/server.log" 2>&1 &
pids+=($!)
SSL_CERT_FILE="$work/ca.pem" "$vestral" connect -c "$work/client.json" >"$work/client.out" 2>"$work/client.log" &
pids+=($!)

wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "port $1 did not open" >&2
  return 1
}
wait_port "$web_port"
wait_port "$server_port"
wait_port "$socks_port"

echo "client says: $(head -1 "$work/client.out")"
echo "fetching http://127.0.0.1:$web_port/ through socks5://127.0.0.1:$socks_port ..."
curl --silent --show-error --max-time 20 --socks5-hostname "127.0.0.1:$socks_port" "http://127.0.0.1:$web_port/"
echo "--- client log ---"
cat "$work/client.log"
