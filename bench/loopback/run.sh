#!/usr/bin/env bash
# Loopback benchmark of vestral beside other SOCKS5-fronted tunnel proxies.
#
#   bench/loopback/run.sh                  # vestral (both carriers) and every installed peer
#   PEERS="trojan vestral-raw" ROUNDS=1 BULK=256m bench/loopback/run.sh
#   bench/loopback/run.sh --summary-only OUT_RUN_DIR   # re-render the tables of an earlier run
#
# Everything listens on and connects to 127.0.0.1 only. Each peer is a file bench/peers/NAME.sh
# (see README.md here). Results go to build/bench/runs/<timestamp>/ (raw key=value lines, logs,
# configs, summary.md); the summary's first table is the one in the project's README.
set -uo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT_DIR=$(cd "$BENCH_DIR/../.." && pwd)
OUT_DIR=${OUT_DIR:-$ROOT_DIR/build/bench}

if [[ ${1:-} == --summary-only ]]; then
    exec python3 "$BENCH_DIR/summarize.py" "${2:?run directory}"
fi

# ---- knobs (environment) -------------------------------------------------
BULK=${BULK:-512m}                # bytes per bulk download / upload
STREAMS=${STREAMS:-64}            # parallel streams
STREAM_BYTES=${STREAM_BYTES:-$BULK}  # total bytes shared by the streams
LAT_COUNT=${LAT_COUNT:-300}       # sequential connections for setup latency
IDLE_CONNS=${IDLE_CONNS:-1000}    # idle established connections held open
UDP_COUNT=${UDP_COUNT:-200}       # sequential UDP round trips
ROUNDS=${ROUNDS:-3}               # every peer is run once per round (interleaved)
VERIFY_BYTES=${VERIFY_BYTES:-16m} # pattern-checked transfer before measuring
SNI=${SNI:-bench.test}
TARGET_PORTS=${TARGET_PORTS:-19001,19002,19003,19004}
PORT_BASE=${PORT_BASE:-21000}     # peer i gets PORT_BASE+10*i .. +9
SCENARIO_DEADLINE=${SCENARIO_DEADLINE:-240}  # seconds, hard cap per socksbench run

# ---- peers: vestral on both carriers, and the others that are installed --------
# A peer needs its programs on PATH; one that is missing is skipped with a note.
peer_programs() {
    case $1 in
        trojan) echo trojan ;;
        shadowsocks-*) echo ss-server ss-local ;;
        vestral-*) echo "${VESTRAL_BIN_DIR:-$ROOT_DIR/build/default}/src/cli/vestral" \
            "${VESTRAL_BIN_DIR:-$ROOT_DIR/build/default}/server/vestral-server" ;;
    esac
}
peer_hint() {
    case $1 in
        trojan) echo "apt-get install trojan" ;;
        shadowsocks-*) echo "apt-get install shadowsocks-libev" ;;
        vestral-*) echo "cmake --preset default && cmake --build --preset default --target vestral vestral-server" ;;
    esac
}
WANTED=${PEERS:-"trojan shadowsocks-aes256gcm vestral-raw vestral-h2"}
PEERS=""
SKIPPED=()
for peer in $WANTED; do
    missing=""
    for prog in $(peer_programs "$peer"); do
        command -v "$prog" >/dev/null 2>&1 || missing="$missing $prog"
    done
    if [[ -n $missing ]]; then
        SKIPPED+=("$peer: not installed (${missing# }; $(peer_hint "$peer")), skipped")
    else
        PEERS="$PEERS $peer"
    fi
done
PEERS=${PEERS# }
for note in "${SKIPPED[@]}"; do echo "note: $note" >&2; done
[[ -n $PEERS ]] || { echo "no peer to run" >&2; exit 1; }

SB=$OUT_DIR/socksbench
CERT_DIR=$OUT_DIR/certs
RUN_ID=$(date +%Y%m%d-%H%M%S)
RUN_DIR=$OUT_DIR/runs/$RUN_ID
RES=$RUN_DIR/results.kv
mkdir -p "$RUN_DIR"

log() { printf '%s %s\n' "$(date +%H:%M:%S)" "$*" | tee -a "$RUN_DIR/run.log" >&2; }

# ---- build and certificates -----------------------------------------------
if [[ ! -x $SB || $BENCH_DIR/socksbench.c -nt $SB ]]; then
    gcc -O2 -Wall -pthread -o "$SB" "$BENCH_DIR/socksbench.c" || { log "build failed"; exit 1; }
fi
"$BENCH_DIR/gen-certs.sh" "$CERT_DIR" "$SNI" >/dev/null || { log "certificate generation failed"; exit 1; }

# 1000 idle connections need several descriptors each in every process
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

CLK_TCK=$(getconf CLK_TCK)
IFS=, read -r SRC_PORT SINK_PORT ECHO_PORT UDP_PORT <<<"$TARGET_PORTS"

# ---- process helpers (used by peer files) ----------------------------------
CLIENT_PIDS=()
SERVER_PIDS=()
TARGET_PID=""

# start_proc client|server NAME COMMAND [ARGS...]
# Starts COMMAND in the background (stdout/stderr to $WORK/NAME.log) and
# records its PID as part of the peer's client or server side.
start_proc() {
    local role=$1 name=$2
    shift 2
    (exec "$@") >"$WORK/$name.log" 2>&1 </dev/null &
    local pid=$!
    case $role in
        client) CLIENT_PIDS+=("$pid") ;;
        server) SERVER_PIDS+=("$pid") ;;
        *) log "start_proc: bad role $role"; return 1 ;;
    esac
}

# wait_port PORT [SECONDS]: wait until something listens on 127.0.0.1:PORT
wait_port() {
    local port=$1 limit=${2:-10} i
    for ((i = 0; i < limit * 10; i++)); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
        sleep 0.1
    done
    log "nothing listens on 127.0.0.1:$port after ${limit}s"
    return 1
}

stop_pids() {
    local pid i
    for pid in "$@"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "$@"; do
        for ((i = 0; i < 50; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
}

stop_peer() {
    stop_pids "${CLIENT_PIDS[@]}" "${SERVER_PIDS[@]}"
    CLIENT_PIDS=()
    SERVER_PIDS=()
}

cleanup() {
    stop_peer
    [[ -n $TARGET_PID ]] && stop_pids "$TARGET_PID"
    TARGET_PID=""
}
trap cleanup EXIT
trap 'log "interrupted"; exit 130' INT TERM

# the given PIDs and all their descendants (multi-process peers fork helpers)
tree_pids() {
    (($#)) || return 0
    ps -e -o pid=,ppid= | awk -v roots="$*" '
        BEGIN { n = split(roots, r, " "); for (i = 1; i <= n; i++) want[r[i]] = 1 }
        { parent[$1] = $2 }
        END {
            do {
                changed = 0
                for (p in parent) if (!(p in want) && (parent[p] in want)) { want[p] = 1; changed = 1 }
            } while (changed)
            for (p in want) if (p in parent) print p
        }'
}

# CPU clock ticks (utime+stime, plus cutime+cstime of reaped children) of the
# given processes and their descendants
cpu_ticks() {
    local total=0 pid s f
    for pid in $(tree_pids "$@"); do
        s=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
        s=${s##*) }
        read -r -a f <<<"$s"
        total=$((total + f[11] + f[12] + f[13] + f[14]))
    done
    echo "$total"
}

# a /proc/PID/status field in KiB, summed over the processes and their
# descendants: proc_kib VmRSS|VmHWM PID...
proc_kib() {
    local key=$1 total=0 pid v
    shift
    for pid in $(tree_pids "$@"); do
        v=$(awk -v k="$key:" '$1 == k {print $2}' "/proc/$pid/status" 2>/dev/null)
        total=$((total + ${v:-0}))
    done
    echo "$total"
}

# proportional set size (KiB) over the processes and their descendants
proc_pss() {
    local total=0 pid v
    for pid in $(tree_pids "$@"); do
        v=$(awk '$1 == "Pss:" {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null)
        total=$((total + ${v:-0}))
    done
    echo "$total"
}

alive() {
    local pid
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null || return 1; done
}

ticks_to_s() { awk -v t="$1" -v hz="$CLK_TCK" 'BEGIN { printf "%.3f", t / hz }'; }

PROXY_ARGS=()
# run_scenario NAME SOCKSBENCH-ARGS...: one measured socksbench run
run_scenario() {
    local name=$1 out rc c0 c1 s0 s1 cpu_c=NA cpu_s=NA
    shift
    c0=$(cpu_ticks "${CLIENT_PIDS[@]}")
    s0=$(cpu_ticks "${SERVER_PIDS[@]}")
    out=$("$SB" "${PROXY_ARGS[@]}" --ports "$TARGET_PORTS" --deadline-s "$SCENARIO_DEADLINE" "$@" 2>>"$WORK/socksbench.err")
    rc=$?
    c1=$(cpu_ticks "${CLIENT_PIDS[@]}")
    s1=$(cpu_ticks "${SERVER_PIDS[@]}")
    ((${#CLIENT_PIDS[@]})) && cpu_c=$(ticks_to_s $((c1 - c0)))
    ((${#SERVER_PIDS[@]})) && cpu_s=$(ticks_to_s $((s1 - s0)))
    out=$(tr '\n' ' ' <<<"$out")
    echo "peer=$PEER round=$ROUND scenario=$name rc=$rc $out client_cpu_s=$cpu_c server_cpu_s=$cpu_s" >>"$RES"
    log "  $name rc=$rc ${out:0:150}"
    if ! alive "${CLIENT_PIDS[@]}" "${SERVER_PIDS[@]}"; then
        log "  a process of $PEER died during $name"
        return 2
    fi
    return "$rc"
}

# ---- one peer, one round ---------------------------------------------------
run_peer() {
    local idx=$1 pids_csv rss0
    PEER_DESC=""
    PEER_LABEL=""
    PEER_UDP=0
    unset -f peer_start peer_stop 2>/dev/null
    # shellcheck source=/dev/null
    # a peer file may also live in a folder of the caller's (PEER_DIRS, colon-separated, searched first)
    local pf="" d dirs=${PEER_DIRS:-}
    for d in ${dirs//:/ } "$BENCH_DIR/../peers"; do
        [ -f "$d/$PEER.sh" ] && { pf="$d/$PEER.sh"; break; }
    done
    [ -n "$pf" ] || { log "no peer file $PEER.sh in PEER_DIRS or bench/peers/"; return 1; }
    source "$pf" || { log "peer file $pf failed"; return 1; }
    WORK=$RUN_DIR/$PEER/round$ROUND
    mkdir -p "$WORK"
    LOCAL_PORT=$((PORT_BASE + 10 * idx))
    SERVER_PORT=$((LOCAL_PORT + 1))
    AUX_PORT=$((LOCAL_PORT + 2))
    SOCKS_PORT=""
    CLIENT_PIDS=()
    SERVER_PIDS=()
    export BENCH_DIR CERT_DIR SNI WORK LOCAL_PORT SERVER_PORT AUX_PORT
    log "[$PEER round $ROUND] $PEER_DESC"
    if ! peer_start; then
        log "  peer_start failed"
        echo "peer=$PEER round=$ROUND scenario=start rc=1" >>"$RES"
        stop_peer
        return 1
    fi
    if [[ -n $SOCKS_PORT ]]; then PROXY_ARGS=(--proxy "127.0.0.1:$SOCKS_PORT"); else PROXY_ARGS=(--proxy none); fi
    if ! "$SB" "${PROXY_ARGS[@]}" --ports "$TARGET_PORTS" --deadline-s 30 probe --wait-ms 15000 >/dev/null 2>>"$WORK/socksbench.err"; then
        log "  proxy never answered (see $WORK/*.log)"
        echo "peer=$PEER round=$ROUND scenario=start rc=1" >>"$RES"
        stop_peer
        return 1
    fi
    echo "peer=$PEER round=$ROUND scenario=info desc=\"$PEER_DESC\" label=\"${PEER_LABEL:-$PEER}\" streams=$STREAMS client_pids=${#CLIENT_PIDS[@]} server_pids=${#SERVER_PIDS[@]}" >>"$RES"
    # resident memory of the freshly started client after one proxied connection
    rss0=$(proc_kib VmRSS "${CLIENT_PIDS[@]}")
    echo "peer=$PEER round=$ROUND scenario=rss-idle rc=0 rss_kib=$rss0 pss_kib=$(proc_pss "${CLIENT_PIDS[@]}")" >>"$RES"

    # correctness first: pattern-checked transfers, and CONNECT by domain name
    run_scenario verify-down download --bytes "$VERIFY_BYTES" --verify || { stop_peer; return 1; }
    run_scenario verify-up upload --bytes "$VERIFY_BYTES" --verify || { stop_peer; return 1; }
    run_scenario domain --target localhost probe --wait-ms 0

    # memory with IDLE_CONNS established connections (socksbench samples the
    # client tree's RSS just before opening them and after they are all up)
    pids_csv=$(IFS=,; echo "${CLIENT_PIDS[*]}")
    run_scenario idle idle --conns "$IDLE_CONNS" --settle-ms 1000 ${pids_csv:+--rss-pids "$pids_csv"}
    sleep 1

    run_scenario latency latency --count "$LAT_COUNT"
    run_scenario download download --bytes "$BULK"
    run_scenario upload upload --bytes "$BULK"
    run_scenario streams streams --streams "$STREAMS" --bytes "$STREAM_BYTES"
    if [[ $PEER_UDP == 1 ]]; then
        run_scenario udp udp --count "$UDP_COUNT" --size 64
    fi
    echo "peer=$PEER round=$ROUND scenario=peak rc=0 client_hwm_kib=$(proc_kib VmHWM "${CLIENT_PIDS[@]}") server_hwm_kib=$(proc_kib VmHWM "${SERVER_PIDS[@]}")" >>"$RES"
    if declare -F peer_stop >/dev/null; then peer_stop; fi
    stop_peer
}

# ---- main ------------------------------------------------------------------
{
    echo "run $RUN_ID"
    echo "host: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), kernel $(uname -r)"
    echo "knobs: BULK=$BULK STREAMS=$STREAMS STREAM_BYTES=$STREAM_BYTES LAT_COUNT=$LAT_COUNT IDLE_CONNS=$IDLE_CONNS UDP_COUNT=$UDP_COUNT ROUNDS=$ROUNDS"
    echo "peers: $PEERS"
    for note in "${SKIPPED[@]}"; do echo "$note"; done
    echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$RUN_DIR/meta.txt"
cat "$RUN_DIR/meta.txt" >&2

(exec "$SB" serve --ports "$TARGET_PORTS" --lifetime-s 7200) >"$RUN_DIR/targets.log" 2>&1 </dev/null &
TARGET_PID=$!
wait_port "$ECHO_PORT" 10 || exit 1

read -r -a PEER_LIST <<<"$PEERS"
for ((ROUND = 1; ROUND <= ROUNDS; ROUND++)); do
    for i in "${!PEER_LIST[@]}"; do
        PEER=${PEER_LIST[$i]}
        run_peer "$i"
    done
done
cleanup
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$RUN_DIR/meta.txt"
python3 "$BENCH_DIR/summarize.py" "$RUN_DIR" | tee "$RUN_DIR/summary.md"
for note in "${SKIPPED[@]}"; do echo "note: $note"; done
log "done: $RUN_DIR"
