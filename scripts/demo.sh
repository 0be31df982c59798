#!/usr/bin/env bash
# Shows the daemon at work, on its own: installs what is missing, builds the
# release preset, starts through the rig (tools/rig.py) the platform
# simulator (tools/platform_sim.py) on free ports of 127.0.0.1 and the
# daemon with a temporary copy of examples/plug.conf that names the
# simulator's login port, and prints the simulator's view of every frame with the daemon's own log lines, prefixed
# "plug|", in between. Nothing of the machine is shared with other daemons
# but the upgrade's two files (/tmp/plug_download, /tmp/plugstatus), which
# the daemon always uses; its state file stays in the demo's directory.
#
# See usage() for the options, or run scripts/demo.sh --help.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
. scripts/demo-parts.sh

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
# The rig (tools/rig.py) keeps its files here: events, configuration, state.
rig_dir="$work/rig"
events="$rig_dir/events.jsonl"
export PLUG_STATE_FILE="$rig_dir/plug.state"
rig_pid=""
interactive=0
[ -t 0 ] && [ -t 1 ] && interactive=1

# The rig ends the daemon's process group (supervisor and worker) and the
# simulator when it gets SIGTERM.
cleanup() {
    local status=$?
    trap - EXIT INT TERM
    if [ -n "$rig_pid" ]; then
        kill -TERM "$rig_pid" 2>/dev/null || true
        wait "$rig_pid" 2>/dev/null || true
    fi
    if [ "$upgrade" -eq 1 ] && [ -n "$rig_pid" ]; then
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
# cannot walk into the demo, nor the demo into a real platform's port. The
# rig shows the simulator's lines and the daemon's log entries, the latter
# without colours and prefixed "plug|".
sim_args=(--interval 5 --status-every 10)
if [ "$upgrade" -eq 1 ]; then
    sim_args+=(--cmd "wait linked 120" --cmd "sleep 2" --cmd "upgrade")
fi
rig_args=(--plug "$plug" --conf-template "$example" --pin "$pin" --key "$key"
          --workdir "$rig_dir" --info-file "$work/rig.json")
[ "$seconds" -gt 0 ] && rig_args+=(--timeout "$seconds")
python3 tools/rig.py up "${rig_args[@]}" -- "${sim_args[@]}" </dev/null &
rig_pid=$!
for _ in $(seq 1 300); do
    [ -s "$work/rig.json" ] && break
    kill -0 "$rig_pid" 2>/dev/null || { echo "demo: the simulator or the daemon did not start" >&2; exit 1; }
    sleep 0.1
done
[ -s "$work/rig.json" ] || { echo "demo: the simulator did not get ready" >&2; exit 1; }
login_port="$(json_field "$(cat "$work/rig.json")" login)"
control_port="$(json_field "$(cat "$work/rig.json")" control)"

echo "demo: the simulator listens on 127.0.0.1:$login_port; the daemon reads a copy of examples/plug.conf with PORT=$login_port"
[ "$upgrade" -eq 1 ] && echo "demo: once the gateway is linked, the simulator sends an upgrade command"

deadline=0
[ "$seconds" -gt 0 ] && deadline=$((SECONDS + seconds))
if [ "$interactive" -eq 1 ]; then
    prompt_loop "$deadline"
else
    wait "$rig_pid" || true
fi
