#!/usr/bin/env bash
# Memory soak of the client: many sequential SOCKS5 connections (one 16-byte echo each) through
# `vestral connect` in front of `vestral-server`, per carrier. The client's resident memory is
# sampled every STEP connections; the growth from the first sample to the last is what a
# long-running client would keep accumulating, so it should stay near zero.
#
# The server's column is shown but not judged: its replay cache keeps every handshake for a
# few minutes, so the server grows with the stream rate until the run outlasts that time and
# then stays level. Whether a client's growth is kept objects or allocator fragmentation shows
# in a heap profile of the same run (`heaptrack` in front of the client: live heap over time
# against the resident size).
#
#   bench/soak/stream_soak.sh                        # both carriers, 100000 streams each
#   CARRIERS=h2 TOTAL=20000 STEP=2000 bench/soak/stream_soak.sh
#
# Environment: CARRIERS ("h2 raw"), TOTAL (100000), STEP (10000), LIMIT_KIB (2048: the exit
# status is 1 when a carrier grows by more), VESTRAL_BIN_DIR (build/default of this checkout),
# OUT_DIR (a fresh temporary directory), PORT_BASE (23400: four target ports, the server and
# the SOCKS port from there on). Only loopback is used; only processes started here are stopped.
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BIN=${VESTRAL_BIN_DIR:-$ROOT/build/default}
CARRIERS=${CARRIERS:-"h2 raw"}
TOTAL=${TOTAL:-100000}
STEP=${STEP:-10000}
LIMIT_KIB=${LIMIT_KIB:-2048}
PORT_BASE=${PORT_BASE:-23400}
OUT_DIR=${OUT_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/vestral-soak.XXXXXX")}
SNI=bench.test

TARGET_PORTS="$PORT_BASE,$((PORT_BASE + 1)),$((PORT_BASE + 2)),$((PORT_BASE + 3))"
SERVER_PORT=$((PORT_BASE + 4))
SOCKS_PORT=$((PORT_BASE + 5))
SB=$OUT_DIR/socksbench
PIDS=()          # the current carrier's server and client
TARGETS_PID=""

log() { printf '%s %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

stop_pid() {
    local pid=$1 i
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < 50; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
}
stop_carrier() {
    local pid
    for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
    PIDS=()
}
cleanup() {
    stop_carrier
    [[ -n $TARGETS_PID ]] && stop_pid "$TARGETS_PID"
    TARGETS_PID=""
}
trap cleanup EXIT
trap 'log "interrupted"; exit 130' INT TERM

wait_port() {
    local i
    for ((i = 0; i < 100; i++)); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    log "nothing listens on 127.0.0.1:$1"
    return 1
}

rss_kib() { awk '$1 == "VmRSS:" {print $2}' "/proc/$1/status" 2>/dev/null; }

# soak CARRIER: prints one line per sample and a summary line; returns 1 over the limit
soak() {
    local carrier=$1 work=$OUT_DIR/$1 uuid server client done_n=0 out first="" rss srss failed=0
    mkdir -p "$work"
    uuid=$(cat /proc/sys/kernel/random/uuid)
    cat >"$work/server.json" <<JSON
{"listen": "127.0.0.1:$SERVER_PORT", "cert": "$OUT_DIR/certs/server-chain.pem",
 "key": "$OUT_DIR/certs/server.key", "users": ["$uuid"], "logLevel": "warn",
 "allowPrivateDestinations": true}
JSON
    cat >"$work/client.json" <<JSON
{"server": "127.0.0.1:$SERVER_PORT", "serverName": "$SNI", "uuid": "$uuid",
 "localAddr": "127.0.0.1:$SOCKS_PORT", "transport": "$carrier"}
JSON
    "$BIN/server/vestral-server" -c "$work/server.json" >"$work/server.log" 2>&1 </dev/null &
    server=$!
    PIDS+=("$server")
    wait_port "$SERVER_PORT" || return 2
    SSL_CERT_FILE=$OUT_DIR/certs/ca.pem "$BIN/src/cli/vestral" connect -c "$work/client.json" \
        >"$work/client.log" 2>&1 </dev/null &
    client=$!
    PIDS+=("$client")
    wait_port "$SOCKS_PORT" || return 2

    local sbargs=(--proxy "127.0.0.1:$SOCKS_PORT" --ports "$TARGET_PORTS")
    "$SB" "${sbargs[@]}" --deadline-s 30 probe --wait-ms 15000 >/dev/null || {
        log "$carrier: the proxy never echoed (see $work/*.log)"
        return 2
    }
    printf '%-6s %9s %12s %12s %8s\n' carrier streams client_kib server_kib failed
    while ((done_n < TOTAL)); do
        local n=$((TOTAL - done_n < STEP ? TOTAL - done_n : STEP))
        out=$("$SB" "${sbargs[@]}" --deadline-s 3600 latency --count "$n" 2>>"$work/socksbench.err")
        failed=$((failed + $(sed -n 's/.* failed=\([0-9]*\).*/\1/p' <<<"$out")))
        done_n=$((done_n + n))
        kill -0 "$client" 2>/dev/null || { log "$carrier: the client died"; return 2; }
        rss=$(rss_kib "$client")
        srss=$(rss_kib "$server")
        [[ -z $first ]] && first=$rss
        printf '%-6s %9d %12d %12d %8d\n' "$carrier" "$done_n" "$rss" "$srss" "$failed"
    done
    local growth=$((rss - first))
    echo "carrier=$carrier streams=$done_n failed=$failed rss_at_${STEP}_kib=$first rss_last_kib=$rss growth_kib=$growth limit_kib=$LIMIT_KIB"
    ((growth <= LIMIT_KIB))
}

mkdir -p "$OUT_DIR"
gcc -O2 -Wall -pthread -o "$SB" "$HERE/../loopback/socksbench.c" || { log "building socksbench failed"; exit 2; }
"$HERE/../loopback/gen-certs.sh" "$OUT_DIR/certs" "$SNI" >/dev/null || { log "certificate generation failed"; exit 2; }
for b in "$BIN/server/vestral-server" "$BIN/src/cli/vestral"; do
    [[ -x $b ]] || { log "missing $b (build the vestral and vestral-server targets)"; exit 2; }
done
"$SB" serve --ports "$TARGET_PORTS" --lifetime-s 86400 >"$OUT_DIR/targets.log" 2>&1 </dev/null &
TARGETS_PID=$!
wait_port "$((PORT_BASE + 2))" || exit 2

status=0
for carrier in $CARRIERS; do
    soak "$carrier"
    rc=$?
    stop_carrier
    ((rc > status)) && status=$rc
done
log "logs in $OUT_DIR"
exit "$status"
