#!/usr/bin/env bash
# Installs what is missing, builds the daemon and runs it with the example
# configuration until Ctrl-C or --seconds N.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

seconds=0
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds="$2"; shift 2 ;;
        *) echo "usage: scripts/demo.sh [--seconds N]" >&2; exit 2 ;;
    esac
done

plug_need_packages "${PLUG_BUILD_PACKAGES[@]}"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(plug_jobs)" >/dev/null

./build/release/plug --file "$PWD/examples/plug.conf" &
plug_pid=$!
trap 'kill "$plug_pid" 2>/dev/null; wait "$plug_pid" 2>/dev/null' EXIT INT TERM
if [ "$seconds" -gt 0 ]; then
    sleep "$seconds"
else
    wait "$plug_pid"
fi
