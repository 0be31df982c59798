#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Exits non-zero on any
# failure.
#
# It also builds the benchmarks (bench preset) without running them, so a
# change of a module cannot leave them broken; a clean build of that preset
# takes about 15 s on a 2-core machine against about 100 s for the dev
# build. Measuring is scripts/bench.sh's job.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

plug_need_packages "${PLUG_BUILD_PACKAGES[@]}" libbenchmark-dev

cmake --preset dev
cmake --build --preset dev -j "$(plug_jobs)"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(plug_jobs)"
ctest --preset dev -j "$(plug_jobs)"

# The same unit tests built for 32-bit ARM and for big-endian s390x, run
# under QEMU user mode (PLUG_SKIP_CROSS=1 leaves them out while iterating).
# Both run even when the first fails, so one run shows every failure.
if [ "${PLUG_SKIP_CROSS:-0}" != 1 ]; then
    cross_status=0
    scripts/cross-test.sh armhf || cross_status=1
    scripts/cross-test.sh s390x || cross_status=1
    exit "$cross_status"
fi
