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
