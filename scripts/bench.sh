#!/usr/bin/env bash
# Measures what the daemon costs, side by side with the peer tools an
# integrator would otherwise run, in one run on one machine. Every figure
# that matters is a ratio of two measurements taken in the same run,
# alternating the two sides round by round and keeping each side's best
# round: the machine is shared, so absolute times drift between runs.
#
#   scripts/bench.sh [--quick] [SECTION...]
#
# Sections (all but logvolume when none is named):
#   micro     Google Benchmark programs (bench/)
#   md5       md5_file_hex against md5sum on one large file
#   download  download_file against a bare C receive loop and curl, from a
#             local nginx; peak memory at two file sizes
#   size      stripped binary, native and (when its preset exists) armhf gateway
#   idle      the daemon in its gateway form (gateway-host preset) linked to
#             the platform simulator beside mosquitto_sub linked to a local
#             mosquitto: memory (the whole daemon's PSS), threads,
#             descriptors, CPU time and wakeups over a window after a settle
#   logvolume the log an idle linked daemon writes over the window, in each
#             form (console, journal, plain) with and without --quiet (run
#             only when named: six settles and windows)
#   fleet     N daemons (gateway-host build) against one fleet platform
#             (tools/fleet_platform.py), all through the rig: memory and CPU
#             of the linked fleet, then the platform's restart (every
#             connection closed at once, listening again after D s) seen
#             from the platform: logins and links per 100 ms, the peak, the
#             time until all are linked again, refused logins; report and
#             SVG plot in build/bench/fleet.md and fleet.svg. Not part of
#             the default set: it runs only when named.
#
# --quick shrinks files, rounds and windows to check that the script works;
# its figures are not the ones to report.
#
# Environment: PLUG_BENCH_MIB (file size, MiB, default 256), PLUG_BENCH_ROUNDS
# (default 5), PLUG_BENCH_SETTLE_S (default 20), PLUG_BENCH_WINDOW_S (default
# 60), PLUG_BENCH_OUT (results file, default build/bench/results.md),
# PLUG_BENCH_SIM (platform simulator, default tools/platform_sim.py);
# for fleet: PLUG_FLEET_N (daemons, default 200), PLUG_FLEET_DOWN (the D
# values, default "0 30"), PLUG_FLEET_JITTER (JITTER values, default "0 10").
#
# Installs what is missing, without letting the package manager start the
# system-wide nginx or mosquitto services (a temporary policy-rc.d), and
# removes nothing it did not install; builds what the sections need; then
# bench/measure.py takes the figures and writes the report (bench/report.py).
# Every service it needs (nginx, mosquitto, the platform simulator) is
# started there on 127.0.0.1, on ports chosen free at start, with the
# configuration files of bench/ filled in in a temporary directory, and is
# stopped by its process id when the run ends. System-wide service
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
FLEET_N=${PLUG_FLEET_N:-200}
FLEET_DOWN=${PLUG_FLEET_DOWN:-0 30}
FLEET_JITTER=${PLUG_FLEET_JITTER:-0 10}
FLEET_SETTLE_S=10
FLEET_WINDOW_S=30
SECTIONS=()
FLEET=0
for arg in "$@"; do
    case "$arg" in
        --quick) MIB=16; ROUNDS=2; SETTLE_S=8; WINDOW_S=10; MICRO_MIN_TIME=0.05
                 FLEET_N=${PLUG_FLEET_N:-5}; FLEET_SETTLE_S=2; FLEET_WINDOW_S=10 ;;
        micro|md5|download|size|idle|logvolume) SECTIONS+=("$arg") ;;
        fleet) FLEET=1 ;;
        *) echo "usage: scripts/bench.sh [--quick] [micro|md5|download|size|idle|logvolume|fleet]..." >&2
           exit 2 ;;
    esac
done
[ ${#SECTIONS[@]} -eq 0 ] && [ "$FLEET" = 0 ] && SECTIONS=(micro md5 download size idle)

# The fleet needs no package beyond the simulator's and no bench build:
# the daemon as it ships (gateway-host) and the fleet platform.
if [ "$FLEET" = 1 ]; then
    cmake --preset gateway-host >/dev/null
    cmake --build --preset gateway-host -j 2 --target plug >/dev/null
    mkdir -p build/bench
    args=()
    for d in $FLEET_DOWN; do args+=(--down "$d"); done
    for j in $FLEET_JITTER; do args+=(--jitter "$j"); done
    python3 bench/fleet.py --plug build/gateway-host/plug --daemons "$FLEET_N" \
        --settle "$FLEET_SETTLE_S" --window "$FLEET_WINDOW_S" "${args[@]}" \
        --out build/bench/fleet.md --svg build/bench/fleet.svg --json build/bench/fleet.json
    [ ${#SECTIONS[@]} -eq 0 ] && exit 0
fi

# nginx and mosquitto are installed without being started system-wide: the
# script starts its own instances on free ports.
plug_need_packages_no_start "${PLUG_BUILD_PACKAGES[@]}" libbenchmark-dev mosquitto \
                            mosquitto-clients nginx curl binutils

cmake --preset bench >/dev/null
cmake --build --preset bench -j 2 >/dev/null
B=build/bench
mkdir -p "$(dirname "$OUT")"

has() { [[ " ${SECTIONS[*]} " == *" $1 "* ]]; }

# The gateway build needs the armhf toolchain and libraries, which
# scripts/cross-test.sh armhf installs; without them its size is not measured.
ARMHF=""
if has size && cmake --list-presets 2>/dev/null | grep -q '"gateway-armhf"' &&
   command -v arm-linux-gnueabihf-strip >/dev/null &&
   cmake --preset gateway-armhf >/dev/null 2>&1 &&
   cmake --build --preset gateway-armhf -j 2 --target plug >/dev/null 2>&1; then
    ARMHF=$(find build/gateway-armhf -maxdepth 2 -type f -name plug | head -1)
fi
# The daemon as it ships, for the idle footprint: the gateway's link options
# (libstdc++, libgcc and mbed TLS linked in, sections collected) on this host.
if has idle && [ -f "$SIM" ]; then
    cmake --preset gateway-host >/dev/null
    cmake --build --preset gateway-host -j 2 --target plug >/dev/null
fi

python3 bench/measure.py --build "$B" --out "$OUT" --mib "$MIB" --rounds "$ROUNDS" \
    --settle "$SETTLE_S" --window "$WINDOW_S" --micro-min-time "$MICRO_MIN_TIME" \
    --sim "$SIM" --armhf "$ARMHF" "${SECTIONS[@]}"
echo "results in $OUT"
