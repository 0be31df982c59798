#!/usr/bin/env bash
# Shows the daemon at work, on its own: installs what is missing, builds the
# release preset, starts the platform simulator (tools/platform_sim.py) on
# free ports of 127.0.0.1 and the daemon with a temporary copy of
# examples/plug.conf that names the simulator's login port, and prints the
# simulator's view of every frame with the daemon's own log lines, prefixed
# "plug|", in between. Nothing of the machine is shared with other daemons
# but the upgrade's two files (/tmp/plug_download, /tmp/plugstatus), which
# the daemon always uses; its state file stays in the demo's directory.
#
# See usage() for the options, or run scripts/demo.sh --help.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

usage() {
    cat <<'EOF'
usage: scripts/demo.sh [--seconds N] [--upgrade] [-h|--help]

Builds the daemon, starts the platform simulator on free ports of 127.0.0.1
and the daemon with a temporary copy of examples/plug.conf that points at it.
Within a few seconds the gateway logs in, links, reports its version and
sends a heartbeat every 5 seconds. The simulator prints one line per frame
(secrets as asterisks) and a status view every 10 seconds; the daemon's log
lines appear in between, prefixed "plug|".

  --seconds N   stop by itself after N seconds (default: run until Ctrl-C)
  --upgrade     once linked, the simulator sends an upgrade command: the
                daemon downloads the file, checks its MD5 digest, reports the
                outcome and is restarted by its supervisor. The demo judges
                the upgrade by the report the simulator received and exits 1
                when no verified report came.
  -h, --help    this text

In a terminal the demo shows a prompt, "sim> ", for the simulator's commands:
  status             the simulator's view of the connections
  upgrade            send an upgrade command (also: notice, business TEXT)
  force-disconnect   make the daemon's worker end (the supervisor restarts it)
  drop               close the connection (the daemon logs in again after 10 s)
  hb-ack off|on      stop or resume the heartbeat acknowledgements
  help               every simulator command
  plug-status        the daemon's own view: plug --status
  quit               end the demo (as does Ctrl-C or Ctrl-D)

The demo ends every process it started and removes its temporary directory.
EOF
}

seconds=0
upgrade=0
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds)
            [ $# -ge 2 ] || { usage >&2; exit 2; }
            seconds="$2"; shift 2 ;;
        --seconds=*) seconds="${1#*=}"; shift ;;
        --upgrade) upgrade=1; shift ;;
        -h|--help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done
case "$seconds" in ''|*[!0-9]*) usage >&2; exit 2 ;; esac

example="$PWD/examples/plug.conf"
# The simulator accepts what the example configuration holds.
conf_value() { sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*//p" "$example" | tail -n 1 | tr -d '\r'; }
pin="$(conf_value PIN)"
key="$(conf_value KEY)"
[ -n "$pin" ] && [ -n "$key" ] || { echo "demo: $example needs PIN and KEY" >&2; exit 1; }

plug_need_packages "${PLUG_BUILD_PACKAGES[@]}"
echo "demo: building the release preset ..."
cmake --preset release >/dev/null
cmake --build --preset release -j "$(plug_jobs)" --target plug >/dev/null
plug="$PWD/build/release/plug"

work="$(mktemp -d /tmp/plug-demo.XXXXXX)"
events="$work/events.jsonl"
export PLUG_STATE_FILE="$work/plug.state"
sim_pid=""
plug_pid=""
interactive=0
[ -t 0 ] && [ -t 1 ] && interactive=1

# The simulator's events of one kind, as JSON lines (none when it has none).
events_of() { grep -F "\"event\": \"$1\"" "$events" 2>/dev/null || true; }
# One field of a JSON line.
json_field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1]).get(sys.argv[2], ""))' "$1" "$2"; }

# The verdict of --upgrade, from the report the simulator received: process
# 1 and result 1 for a verified download, 0 and 0 for a failed one.
upgrade_verdict() {
    local report
    report="$(events_of upgrade_report | tail -n 1)"
    if [ -z "$report" ]; then
        echo "demo: no upgrade report reached the simulator"
        return 1
    fi
    local process result
    process="$(json_field "$report" process)"
    result="$(json_field "$report" result)"
    if [ "$process" = 1 ] && [ "$result" = 1 ]; then
        echo "demo: upgrade verified: the gateway reported process 1, result 1 (download and MD5 check passed)"
        return 0
    fi
    echo "demo: upgrade failed: the gateway reported process $process, result $result"
    return 1
}

cleanup() {
    local status=$?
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
    if [ "$upgrade" -eq 1 ] && [ -n "$sim_pid" ]; then
        upgrade_verdict || { [ "$status" -eq 0 ] && status=1; }
    fi
    rm -rf "$work"
    echo "demo: stopped"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Every port is chosen by the system: a daemon of anyone's on this machine
# cannot walk into the demo, nor the demo into a real platform's port.
sim_args=(--login-port 0 --link-port 0 --http-port 0 --control-port 0 --pin "$pin" --key "$key"
          --interval 5 --status-every 10 --events "$events" --no-stdin)
if [ "$upgrade" -eq 1 ]; then
    sim_args+=(--cmd "wait linked 120" --cmd "sleep 2" --cmd "upgrade")
fi
python3 tools/platform_sim.py "${sim_args[@]}" </dev/null &
sim_pid=$!
ready=""
for _ in $(seq 1 100); do
    ready="$(events_of ready | head -n 1)"
    [ -n "$ready" ] && break
    kill -0 "$sim_pid" 2>/dev/null || { echo "demo: the simulator did not start" >&2; exit 1; }
    sleep 0.1
done
[ -n "$ready" ] || { echo "demo: the simulator did not get ready" >&2; exit 1; }
login_port="$(json_field "$ready" login_port)"
control_port="$(json_field "$ready" control_port)"

# The example as it stands, with the login port of this simulator.
conf="$work/plug.conf"
sed "s/^\([[:space:]]*PORT[[:space:]]*=\).*/\1$login_port/" "$example" >"$conf"

echo "demo: the simulator listens on 127.0.0.1:$login_port; the daemon reads a copy of examples/plug.conf with PORT=$login_port"
[ "$upgrade" -eq 1 ] && echo "demo: once the gateway is linked, the simulator sends an upgrade command"

# The daemon's coloured log entries become plain lines prefixed "plug|".
setsid "$plug" --file "$conf" </dev/null \
    > >(sed -u -e 's/\x1b\[[0-9;]*m//g' -e 's/\r//g' -e '/^[[:space:]]*$/d' -e 's/^/        plug| /') 2>&1 &
plug_pid=$!

# Reads simulator commands at a prompt and sends them to its control socket,
# which answers each line with one line; until quit, end of input or the
# deadline (0: none).
prompt_loop() {
    local deadline="$1" line reply left
    exec 4<>"/dev/tcp/127.0.0.1/$control_port"
    echo "demo: type simulator commands at the sim> prompt (help, status, upgrade, drop, ...; plug-status; quit)"
    while :; do
        left=""
        if [ "$deadline" -gt 0 ]; then
            left=$((deadline - SECONDS))
            [ "$left" -gt 0 ] || break
        fi
        if ! read -r -e -p "sim> " ${left:+-t "$left"} line; then
            break
        fi
        case "$line" in
            '') continue ;;
            quit|exit) break ;;
            plug-status) "$plug" --status || true; continue ;;
        esac
        history -s "$line"
        printf '%s\n' "$line" >&4
        read -r reply <&4 || { echo "demo: the simulator has ended"; break; }
        echo "$reply"
    done
    exec 4>&-
}

deadline=0
[ "$seconds" -gt 0 ] && deadline=$((SECONDS + seconds))
if [ "$interactive" -eq 1 ]; then
    prompt_loop "$deadline"
elif [ "$seconds" -gt 0 ]; then
    sleep "$seconds"
else
    wait "$sim_pid" || true
fi
