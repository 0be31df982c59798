#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Exits non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

plug_need_packages "${PLUG_BUILD_PACKAGES[@]}"

cmake --preset dev
cmake --build --preset dev -j "$(plug_jobs)"
ctest --preset dev -j "$(plug_jobs)"

# The same unit tests built for 32-bit ARM and for big-endian s390x, run
# under QEMU user mode (PLUG_SKIP_CROSS=1 leaves them out while iterating).
if [ "${PLUG_SKIP_CROSS:-0}" != 1 ]; then
    scripts/cross-test.sh armhf
    scripts/cross-test.sh s390x
fi
