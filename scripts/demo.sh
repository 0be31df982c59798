#!/usr/bin/env bash
# Shows the daemon at work: installs what is missing, builds the release
# preset, starts the platform simulator (tools/platform_sim.py) and the daemon
# with examples/plug.conf, and prints the simulator's view of every frame with
# the daemon's own log lines, prefixed "plug|", in between. The gateway logs
# in, links, reports its version and sends heartbeats; with --upgrade the
# simulator also sends an upgrade command once the gateway is linked
# (download, digest check, status file, report, restart by the supervisor).
#
# Runs until Ctrl-C or for --seconds N, then ends every process it started.
# In a terminal, simulator commands can be typed while it runs (help,
# status, upgrade, force-disconnect, drop, hb-ack off, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

usage() {
    echo "usage: scripts/demo.sh [--seconds N] [--upgrade]" >&2
    exit 2
}

seconds=0
upgrade=0
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds)
            [ $# -ge 2 ] || usage
            seconds="$2"; shift 2 ;;
        --seconds=*) seconds="${1#*=}"; shift ;;
        --upgrade) upgrade=1; shift ;;
        -h|--help) usage ;;
        *) usage ;;
    esac
done
case "$seconds" in ''|*[!0-9]*) usage ;; esac

conf="$PWD/examples/plug.conf"
# The simulator accepts what the example configuration holds.
conf_value() { sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*//p" "$conf" | tail -n 1 | tr -d '\r'; }
pin="$(conf_value PIN)"
key="$(conf_value KEY)"
port="$(conf_value PORT)"
[ -n "$pin" ] && [ -n "$key" ] && [ -n "$port" ] || {
    echo "demo: $conf needs PIN, KEY and PORT" >&2; exit 1; }

plug_need_packages "${PLUG_BUILD_PACKAGES[@]}"
echo "demo: building the release preset ..."
cmake --preset release >/dev/null
cmake --build --preset release -j "$(plug_jobs)" --target plug >/dev/null

work="$(mktemp -d /tmp/plug-demo.XXXXXX)"
sim_pid=""
plug_pid=""

cleanup() {
    trap - EXIT INT TERM
    # The daemon runs in a process group of its own: supervisor and worker.
    if [ -n "$plug_pid" ]; then
        kill -TERM -- "-$plug_pid" 2>/dev/null || true
    fi
    if [ -n "$sim_pid" ]; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    if [ -n "$plug_pid" ]; then
        wait "$plug_pid" 2>/dev/null || true
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            kill -0 -- "-$plug_pid" 2>/dev/null || break
            sleep 0.2
        done
        kill -KILL -- "-$plug_pid" 2>/dev/null || true
    fi
    if [ "$upgrade" -eq 1 ]; then
        if [ -f /tmp/plugstatus ]; then
            echo "demo: /tmp/plugstatus holds $(cat /tmp/plugstatus) (004: verified download, 104: failed)"
        else
            echo "demo: no upgrade outcome recorded in /tmp/plugstatus"
        fi
    fi
    rm -rf "$work"
    echo "demo: stopped"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

sim_args=(--login-port "$port" --link-port 0 --http-port 0 --pin "$pin" --key "$key"
          --interval 5 --status-every 10 --events "$work/events.jsonl")
if [ "$upgrade" -eq 1 ]; then
    rm -f /tmp/plugstatus
    sim_args+=(--cmd "wait linked 120" --cmd "sleep 2" --cmd "upgrade")
fi
if [ -t 0 ]; then
    # Commands typed in the terminal go to the simulator.
    exec 3<&0
else
    sim_args+=(--no-stdin)
    exec 3</dev/null
fi

echo "demo: starting the platform simulator on 127.0.0.1:$port and the daemon with $conf"
[ "$upgrade" -eq 1 ] && echo "demo: once the gateway is linked, the simulator sends an upgrade command"
[ -t 0 ] && echo "demo: type simulator commands (help, status, upgrade, force-disconnect, drop, ...); Ctrl-C ends the demo"
python3 tools/platform_sim.py "${sim_args[@]}" <&3 &
sim_pid=$!
for _ in $(seq 1 50); do
    grep -q '"event": "ready"' "$work/events.jsonl" 2>/dev/null && break
    kill -0 "$sim_pid" 2>/dev/null || {
        echo "demo: the simulator did not start (is port $port in use?)" >&2; exit 1; }
    sleep 0.2
done

# The daemon's coloured log entries become plain lines prefixed "plug|".
setsid ./build/release/plug --file "$conf" </dev/null \
    > >(sed -u -e 's/\x1b\[[0-9;]*m//g' -e 's/\r//g' -e '/^[[:space:]]*$/d' -e 's/^/        plug| /') 2>&1 &
plug_pid=$!

if [ "$seconds" -gt 0 ]; then
    sleep "$seconds"
else
    wait "$sim_pid" || true
fi
