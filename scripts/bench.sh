#!/usr/bin/env bash
# Measures what the daemon costs, side by side with the peer tools an
# integrator would otherwise run, in one run on one machine. Every figure
# that matters is a ratio of two measurements taken in the same run,
# alternating the two sides round by round and keeping each side's best
# round: the machine is shared, so absolute times drift between runs.
#
#   scripts/bench.sh [--quick] [SECTION...]
#
# Sections (all when none is named):
#   micro     Google Benchmark programs (bench/)
#   md5       md5_file_hex against md5sum on one large file
#   download  download_file against a bare C receive loop and curl, from a
#             local nginx; peak memory at two file sizes
#   size      stripped binary, native and (when its preset exists) armhf gateway
#   idle      the daemon in its gateway form (gateway-host preset) linked to
#             the platform simulator beside mosquitto_sub linked to a local
#             mosquitto: memory (the whole daemon's PSS), threads,
#             descriptors, CPU time and wakeups over a window after a settle
#
# --quick shrinks files, rounds and windows to check that the script works;
# its figures are not the ones to report.
#
# Environment: PLUG_BENCH_MIB (file size, MiB, default 256), PLUG_BENCH_ROUNDS
# (default 5), PLUG_BENCH_SETTLE_S (default 20), PLUG_BENCH_WINDOW_S (default
# 60), PLUG_BENCH_OUT (results file, default build/bench/results.md),
# PLUG_BENCH_SIM (platform simulator, default tools/platform_sim.py).
#
# Installs what is missing, without letting the package manager start the
# system-wide nginx or mosquitto services (a temporary policy-rc.d), and
# removes nothing it did not install. Every service it needs (nginx,
# mosquitto, the platform simulator) is started here on 127.0.0.1, on ports
# chosen free at start, with configuration files in a temporary directory,
# and is stopped by its process id when the script ends. System-wide service
# configuration is never read or changed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

MIB=${PLUG_BENCH_MIB:-256}
ROUNDS=${PLUG_BENCH_ROUNDS:-5}
SETTLE_S=${PLUG_BENCH_SETTLE_S:-20}
WINDOW_S=${PLUG_BENCH_WINDOW_S:-60}
OUT=${PLUG_BENCH_OUT:-build/bench/results.md}
SIM=${PLUG_BENCH_SIM:-tools/platform_sim.py}
MICRO_MIN_TIME=0.5
SECTIONS=()
for arg in "$@"; do
    case "$arg" in
        --quick) MIB=16; ROUNDS=2; SETTLE_S=8; WINDOW_S=10; MICRO_MIN_TIME=0.05 ;;
        micro|md5|download|size|idle) SECTIONS+=("$arg") ;;
        *) echo "usage: scripts/bench.sh [--quick] [micro|md5|download|size|idle]..." >&2; exit 2 ;;
    esac
done
[ ${#SECTIONS[@]} -eq 0 ] && SECTIONS=(micro md5 download size idle)

# nginx and mosquitto are installed without being started system-wide: the
# script starts its own instances on free ports.
plug_need_packages_no_start "${PLUG_BUILD_PACKAGES[@]}" libbenchmark-dev mosquitto \
                            mosquitto-clients nginx curl binutils

cmake --preset bench >/dev/null
cmake --build --preset bench -j 2 >/dev/null
B=build/bench

TMP=$(mktemp -d /tmp/plug-bench.XXXXXX)
chmod 755 "$TMP"
STARTED=()   # process ids of everything this script started
cleanup() {
    local pid
    for pid in "${STARTED[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${STARTED[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$TMP"
}
trap cleanup EXIT

mkdir -p "$(dirname "$OUT")"
: >"$OUT"
say() { echo "$*" | tee -a "$OUT"; }

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 10 s for a TCP listener on 127.0.0.1:$1.
wait_port() {
    local i
    for i in $(seq 100); do
        if python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2)' \
               "$1" 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    echo "nothing listens on 127.0.0.1:$1" >&2
    return 1
}

# Runs a command under runstat and prints "WALL MAXRSS_KIB"; fails when the
# command does.
measure() {
    local line
    line=$("$B/runstat" "$@" 2>&1 >/dev/null | grep '^runstat ' | tail -1)
    case "$line" in
        *" status=0") ;;
        *) echo "failed: $* ($line)" >&2; return 1 ;;
    esac
    echo "$line" | sed -E 's/.*wall_s=([0-9.]+).*maxrss_kib=([0-9]+).*/\1 \2/'
}

min() { python3 -c 'import sys; print(min(float(a) for a in sys.argv[1:]))' "$@"; }
max() { python3 -c 'import sys; print(max(int(float(a)) for a in sys.argv[1:]))' "$@"; }
ratio() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }
mibs() { python3 -c 'import sys; print("%.0f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }

make_file() {
    head -c $(($2 * 1024 * 1024)) /dev/urandom >"$1"
}

section_micro() {
    say "## Benchmarks (plug_bench)"
    say ""
    say '```'
    "$B/plug_bench" --benchmark_min_time="$MICRO_MIN_TIME" 2>/dev/null | tee -a "$OUT"
    say '```'
    say ""
}

section_md5() {
    local file="$TMP/md5.bin" i w sum_w=() plug_w=()
    make_file "$file" "$MIB"
    md5sum "$file" >/dev/null   # into the page cache for both sides
    local want got
    want=$(md5sum "$file" | cut -d' ' -f1)
    got=$("$B/plug_tool" md5 "$file" | cut -d' ' -f1)
    [ "$want" = "$got" ] || { echo "md5 mismatch: $want $got" >&2; return 1; }
    for i in $(seq "$ROUNDS"); do
        read -r w _ < <(measure md5sum "$file"); sum_w+=("$w")
        read -r w _ < <(measure "$B/plug_tool" md5 "$file"); plug_w+=("$w")
    done
    local best_sum best_plug
    best_sum=$(min "${sum_w[@]}")
    best_plug=$(min "${plug_w[@]}")
    say "## MD5 of a $MIB MiB file (best of $ROUNDS rounds, file in the page cache)"
    say ""
    say "| tool | seconds | MiB/s |"
    say "|---|---|---|"
    say "| md5sum | $best_sum | $(mibs "$MIB" "$best_sum") |"
    say "| plug_tool md5 (md5_file_hex) | $best_plug | $(mibs "$MIB" "$best_plug") |"
    say ""
    say "md5_file_hex throughput / md5sum: **$(ratio "$best_sum" "$best_plug")** (target >= 0.9)"
    say ""
    rm -f "$file"
}

start_nginx() {
    local port=$1 root=$2
    mkdir -p "$TMP/nginx"
    cat >"$TMP/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $TMP/nginx/body;
    proxy_temp_path $TMP/nginx/proxy;
    fastcgi_temp_path $TMP/nginx/fastcgi;
    uwsgi_temp_path $TMP/nginx/uwsgi;
    scgi_temp_path $TMP/nginx/scgi;
    sendfile on;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$port;
        root $root;
    }
}
EOF
    nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" -e "$TMP/nginx/error.log" &
    STARTED+=($!)
    wait_port "$port"
}

section_download() {
    local www="$TMP/www" port out="$TMP/out.bin" small_mib=$((MIB / 16))
    [ "$small_mib" -ge 2 ] || small_mib=2
    mkdir -p "$www"
    chmod 755 "$www"
    make_file "$www/big.bin" "$MIB"
    make_file "$www/small.bin" "$small_mib"
    port=$(free_port)
    start_nginx "$port" "$www"
    local url="http://127.0.0.1:$port"

    # One checked download per tool before timing.
    local want
    want=$(md5sum <"$www/big.bin" | cut -d' ' -f1)
    "$B/plug_tool" download 127.0.0.1 "$port" /big.bin "$out" >/dev/null 2>&1
    [ "$(md5sum <"$out" | cut -d' ' -f1)" = "$want" ] || { echo "download corrupt" >&2; return 1; }
    "$B/bare_download" 127.0.0.1 "$port" /big.bin "$out"
    [ "$(md5sum <"$out" | cut -d' ' -f1)" = "$want" ] || { echo "bare download corrupt" >&2; return 1; }

    local i w r curl_w=() bare_w=() bare32_w=() plug_w=() plug_r=() bare_r=() bare32_r=() curl_r=()
    for i in $(seq "$ROUNDS"); do
        rm -f "$out"; read -r w r < <(measure curl -s -o "$out" "$url/big.bin"); curl_w+=("$w"); curl_r+=("$r")
        rm -f "$out"; read -r w r < <(measure "$B/bare_download" 127.0.0.1 "$port" /big.bin "$out")
        bare_w+=("$w"); bare_r+=("$r")
        rm -f "$out"; read -r w r < <(measure "$B/bare_download" 127.0.0.1 "$port" /big.bin "$out" 32768)
        bare32_w+=("$w"); bare32_r+=("$r")
        rm -f "$out"; read -r w r < <(measure "$B/plug_tool" download 127.0.0.1 "$port" /big.bin "$out")
        plug_w+=("$w"); plug_r+=("$r")
    done
    rm -f "$out"
    local small_r
    read -r _ small_r < <(measure "$B/plug_tool" download 127.0.0.1 "$port" /small.bin "$out")
    rm -f "$out"

    local best_curl best_bare best_bare32 best_plug
    best_curl=$(min "${curl_w[@]}")
    best_bare=$(min "${bare_w[@]}")
    best_bare32=$(min "${bare32_w[@]}")
    best_plug=$(min "${plug_w[@]}")
    say "## HTTP download of a $MIB MiB file from a local nginx (best of $ROUNDS rounds)"
    say ""
    say "| tool | seconds | MiB/s | peak RSS KiB |"
    say "|---|---|---|---|"
    say "| curl | $best_curl | $(mibs "$MIB" "$best_curl") | $(max "${curl_r[@]}") |"
    say "| bare_download (1024-byte recv + fwrite, default stdio buffer) | $best_bare | $(mibs "$MIB" "$best_bare") | $(max "${bare_r[@]}") |"
    say "| bare_download (the same, 32 KiB stdio buffer) | $best_bare32 | $(mibs "$MIB" "$best_bare32") | $(max "${bare32_r[@]}") |"
    say "| plug_tool download (download_file) | $best_plug | $(mibs "$MIB" "$best_plug") | $(max "${plug_r[@]}") |"
    say ""
    say "download_file throughput / bare loop: **$(ratio "$best_bare" "$best_plug")** (target >= 0.9); / bare loop with the same 32 KiB buffer: $(ratio "$best_bare32" "$best_plug"); / curl: $(ratio "$best_curl" "$best_plug")"
    say ""
    say "Peak RSS of download_file: $small_r KiB for $small_mib MiB, $(max "${plug_r[@]}") KiB for $MIB MiB (flat: no growth with file size)"
    say ""
}

stripped_size() {   # STRIP BINARY
    cp "$2" "$TMP/stripped"
    "$1" "$TMP/stripped"
    stat -c %s "$TMP/stripped"
}

section_size() {
    say "## Size of the stripped binary"
    say ""
    say "| build | bytes | KiB |"
    say "|---|---|---|"
    local n
    n=$(stripped_size strip "$B/plug")
    say "| native $(uname -m), bench preset (Release) | $n | $((n / 1024)) |"
    # The gateway build needs the armhf toolchain and libraries, which
    # scripts/cross-test.sh armhf installs; without them this row is skipped.
    local bin=""
    if cmake --list-presets 2>/dev/null | grep -q '"gateway-armhf"' &&
       command -v arm-linux-gnueabihf-strip >/dev/null &&
       cmake --preset gateway-armhf >/dev/null 2>&1 &&
       cmake --build --preset gateway-armhf -j 2 --target plug >/dev/null 2>&1; then
        bin=$(find build/gateway-armhf -maxdepth 2 -type f -name plug | head -1)
    fi
    if [ -n "$bin" ]; then
        n=$(stripped_size arm-linux-gnueabihf-strip "$bin")
        say "| armhf gateway (gateway-armhf preset) | $n | $((n / 1024)) |"
        say ""
        say "armhf gateway binary: $((n / 1024)) KiB (target <= 144 KiB)"
    else
        say ""
        say "armhf gateway binary: not measured (no gateway-armhf preset, or its build failed:"
        say "scripts/cross-test.sh armhf installs the armhf toolchain and libraries)"
    fi
    say ""
}

# ---- idle footprint --------------------------------------------------------

# "CPU_NS WAKEUPS" of a process: the sum over its threads of the time on the
# CPU (first field of schedstat, nanoseconds) and of the voluntary context
# switches (each one a sleep the thread was woken from).
proc_counters() {
    local pid=$1 cpu=0 vol=0 t v
    for t in /proc/"$pid"/task/*; do
        v=$(cut -d' ' -f1 "$t/schedstat" 2>/dev/null) || continue
        cpu=$((cpu + v))
        v=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null) || continue
        vol=$((vol + v))
    done
    echo "$cpu $vol"
}

# One line "TID CPU_NS WAKEUPS WCHAN" per thread of a process: where each
# thread sleeps tells which loop of the daemon its wakeups come from.
thread_counters() {
    local pid=$1 t
    for t in /proc/"$pid"/task/*; do
        echo "${t##*/} $(cut -d' ' -f1 "$t/schedstat" 2>/dev/null)" \
             "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null)" \
             "$(cat "$t/wchan" 2>/dev/null || echo '?')"
    done
}

# "RSS_KIB PSS_KIB THREADS FDS" of a process.
proc_footprint() {
    local pid=$1 rss pss
    rss=$(awk '/^Rss:/ {print $2}' /proc/"$pid"/smaps_rollup)
    pss=$(awk '/^Pss:/ {print $2}' /proc/"$pid"/smaps_rollup)
    echo "$rss $pss $(ls /proc/"$pid"/task | wc -l) $(ls /proc/"$pid"/fd | wc -l)"
}

# The worker is the supervisor's only child.
worker_of() {
    cat /proc/"$1"/task/"$1"/children 2>/dev/null | awk '{print $1}'
}

section_idle() {
    if [ ! -f "$SIM" ]; then
        say "## Idle footprint"
        say ""
        say "not measured: no platform simulator at $SIM"
        say ""
        return 0
    fi
    local mq_port login_port
    mq_port=$(free_port)
    login_port=$(free_port)

    # The peer: a local broker and a subscriber with a 5 s keep-alive.
    cat >"$TMP/mosquitto.conf" <<EOF
listener $mq_port 127.0.0.1
allow_anonymous true
persistence false
log_dest none
EOF
    # The daemon as it ships: the gateway's link options (libstdc++, libgcc
    # and mbed TLS linked in, sections collected) on this host.
    cmake --preset gateway-host >/dev/null
    cmake --build --preset gateway-host -j 2 --target plug >/dev/null
    mosquitto -c "$TMP/mosquitto.conf" &
    STARTED+=($!)
    wait_port "$mq_port"
    mosquitto_sub -h 127.0.0.1 -p "$mq_port" -k 5 -t plug/bench >/dev/null &
    local sub=$!
    STARTED+=($sub)

    # The daemon: the platform simulator hands out a 5 s heartbeat.
    python3 "$SIM" --login-port "$login_port" --link-port 0 --http-port 0 \
        --interval 5 --status-every 0 --no-stdin --quiet --events "$TMP/sim-events.jsonl" \
        >"$TMP/sim.log" 2>&1 &
    STARTED+=($!)
    wait_port "$login_port"
    cat >"$TMP/plug.conf" <<EOF
[Dev]
PIN=123456
SN=BENCH-0001
[Protool]
KEY=0123456789abcdef
SERVER=127.0.0.1
PORT=$login_port
EOF
    PLUG_STATE_FILE="$TMP/plug.state" build/gateway-host/plug -f "$TMP/plug.conf" \
        -m 0200c0a80001 -v V1.0.0 -s BENCH-0001 >"$TMP/plug.log" 2>&1 &
    local sup=$!
    STARTED+=($sup)

    sleep "$SETTLE_S"
    local worker
    worker=$(worker_of "$sup")
    if [ -z "$worker" ]; then
        echo "the daemon has no worker; its log:" >&2
        tail -20 "$TMP/plug.log" >&2
        return 1
    fi
    local hb0
    hb0=$(grep -c '"heartbeat"' "$TMP/sim-events.jsonl" || true)
    local c_sup0 c_wrk0 c_sub0 c_sup1 c_wrk1 c_sub1
    c_sup0=$(proc_counters "$sup"); c_wrk0=$(proc_counters "$worker"); c_sub0=$(proc_counters "$sub")
    thread_counters "$worker" >"$TMP/threads0"
    sleep "$WINDOW_S"
    c_sup1=$(proc_counters "$sup"); c_wrk1=$(proc_counters "$worker"); c_sub1=$(proc_counters "$sub")
    thread_counters "$worker" >"$TMP/threads1"
    [ "$(worker_of "$sup")" = "$worker" ] || { echo "the worker was replaced during the window" >&2; return 1; }
    local hb1
    hb1=$(grep -c '"heartbeat"' "$TMP/sim-events.jsonl" || true)
    local f_sup f_wrk f_sub
    f_sup=$(proc_footprint "$sup"); f_wrk=$(proc_footprint "$worker"); f_sub=$(proc_footprint "$sub")

    python3 - "$WINDOW_S" "$TMP/threads0" "$TMP/threads1" "$((hb1 - hb0))" "$c_sup0" "$c_sup1" "$c_wrk0" "$c_wrk1" "$c_sub0" "$c_sub1" \
        "$f_sup" "$f_wrk" "$f_sub" <<'EOF' | tee -a "$OUT"
import sys
window = float(sys.argv[1])
def threads(path):
    out = {}
    for line in open(path):
        parts = line.split()
        if len(parts) >= 3:
            out[parts[0]] = (int(parts[1]), int(parts[2]), parts[3] if len(parts) > 3 else "?")
    return out
t0, t1 = threads(sys.argv[2]), threads(sys.argv[3])
del sys.argv[1:3]
beats = int(sys.argv[2])
c = [tuple(map(int, a.split())) for a in sys.argv[3:9]]
f = [tuple(map(int, a.split())) for a in sys.argv[9:12]]
rows = [("plug supervisor", c[0], c[1], f[0]), ("plug worker", c[2], c[3], f[1]),
        ("mosquitto_sub -k 5", c[4], c[5], f[2])]
print("## Idle footprint of the gateway build (settled, then a %.0f s window; 5 s heartbeat / keep-alive)"
      % window)
print()
print("| process | RSS KiB | PSS KiB | threads | fds | CPU ms | wakeups/s |")
print("|---|---|---|---|---|---|---|")
cpu = {}
wake = {}
for name, a, b, fp in rows:
    cpu[name] = (b[0] - a[0]) / 1e6
    wake[name] = (b[1] - a[1]) / window
    print("| %s | %d | %d | %d | %d | %.2f | %.2f |" % (name, fp[0], fp[1], fp[2], fp[3],
                                                        cpu[name], wake[name]))
daemon_cpu = cpu["plug supervisor"] + cpu["plug worker"]
daemon_wake = wake["plug supervisor"] + wake["plug worker"]
sub = "mosquitto_sub -k 5"
print()
print("Heartbeats the simulator received in the window: %d" % beats)
print()
# PSS divides each shared page among the processes that map it, so the
# supervisor and worker (which share their binary's pages) add up to what
# the daemon costs; it depends on what else runs, so only this run's
# mosquitto_sub is compared.
print("- daemon PSS (supervisor + worker) / mosquitto_sub PSS: %d / %d KiB = **%.2f** (target <= 0.6)"
      % (f[0][1] + f[1][1], f[2][1], (f[0][1] + f[1][1]) / f[2][1]))
print("- worker RSS / mosquitto_sub RSS: **%.2f** (target <= 0.8)" % (f[1][0] / f[2][0]))
print("- daemon CPU (supervisor + worker) / mosquitto_sub CPU: **%.2f** (target <= 1.5)"
      % (daemon_cpu / cpu[sub] if cpu[sub] > 0 else float("inf")))
print("- daemon wakeups: **%.2f/s** (target <= 3); mosquitto_sub: %.2f/s" % (daemon_wake, wake[sub]))
print()
print("Worker threads over the window (a thread that ended or started in it is")
print("left out; wchan is where the thread sleeps):")
print()
print("| thread | sleeps in | wakeups/s | CPU ms |")
print("|---|---|---|---|")
for tid in sorted(t1, key=int):
    if tid in t0:
        print("| %s | %s | %.2f | %.2f |" % (tid, t1[tid][2], (t1[tid][1] - t0[tid][1]) / window,
                                           (t1[tid][0] - t0[tid][0]) / 1e6))
print()
EOF
}

for s in "${SECTIONS[@]}"; do
    "section_$s"
done
echo "results in $OUT"
