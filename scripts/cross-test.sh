#!/usr/bin/env bash
# Builds the daemon and its unit tests for another instruction set and runs
# them under QEMU user mode; installs what is missing first (as root).
#
#   scripts/cross-test.sh armhf   32-bit ARM, hard float: the gateways' own
#                                 instruction set; also builds the small
#                                 gateway binary and prints its size
#   scripts/cross-test.sh s390x   64-bit big-endian: every byte-order path
#                                 runs for real
#   scripts/cross-test.sh uclibc  32-bit ARM with uClibc-ng, the gateways' C
#                                 library: everything linked statically; also
#                                 builds the static gateway binary, checks it
#                                 and prints its size
#
# armhf comes from Debian multiarch: the armhf libraries are installed beside
# the host's and qemu-arm-static runs without -L, so the armhf loader and libc
# that multiarch installed are the ones the tests run with. (The static QEMU
# build: the dynamic one aborts when a threaded test forks; see the
# toolchain files.)
#
# s390x libraries cannot be installed through multiarch on Debian 12 (the
# security archive carries no s390x, so libc versions clash). Their packages
# are downloaded with a private apt state and unpacked into a private root,
# build/s390x-root (or $PLUG_S390X_ROOT); the cross compiler's own libc under
# /usr/s390x-linux-gnu is what qemu-s390x-static -L runs the tests with.
#
# uclibc builds against the sysroot of scripts/uclibc-sysroot.sh,
# build/uclibc-sysroot (or $PLUG_UCLIBC_SYSROOT), which that script rebuilds
# only when its recipe changed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
. scripts/gateway-checks.sh

usage() { echo "usage: scripts/cross-test.sh armhf|s390x|uclibc" >&2; exit 2; }
[ $# -eq 1 ] || usage
arch="$1"

# Packages of the s390x private root: headers and libraries the build links.
S390X_ROOT_PACKAGES=(libmbedtls-dev libmbedcrypto7 libmbedtls14 libmbedx509-1
                     libcjson-dev libcjson1 libgtest-dev)

# Downloads and unpacks the s390x packages into the private root, unless the
# root already holds exactly this list. apt runs with a state directory of its
# own so the host's dpkg never learns about s390x.
s390x_root() {
    local root="$1" stamp="$1/.packages" state="$1.apt"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${S390X_ROOT_PACKAGES[*]}" ]; then
        return 0
    fi
    echo "unpacking s390x packages into $root"
    rm -rf "$root" "$state"
    mkdir -p "$root" "$state/lists/partial" "$state/cache/archives/partial" "$state/debs"
    : >"$state/status"
    local apt=(apt-get -qq
               -o APT::Architecture=s390x -o APT::Architectures::=s390x
               -o Dir::State::Lists="$state/lists" -o Dir::State::status="$state/status"
               -o Dir::Cache="$state/cache" -o Debug::NoLocking=1
               -o APT::Sandbox::User=root)
    "${apt[@]}" update
    (cd "$state/debs" && "${apt[@]}" download "${S390X_ROOT_PACKAGES[@]}")
    local deb
    for deb in "$state/debs"/*.deb; do
        dpkg-deb -x "$deb" "$root"
    done
    rm -rf "$state"
    echo "${S390X_ROOT_PACKAGES[*]}" >"$stamp"
}

# Runs the daemon BINARY (through EMULATOR when given) against the platform
# simulator on 127.0.0.1, through the rig (tools/rig.py), until the
# simulator has seen it log in, link, report its version and send two
# heartbeats (at most 60 s), then stops both. Fails when that does not
# happen or when the simulator, whose frame codec shares no code with the
# daemon, finds any protocol error: on s390x this checks every byte order
# of the wire format against an independent reading.
sim_smoke() {
    local bin="$1" emulator="${2:-}"
    if python3 tools/rig.py up --plug "$bin" ${emulator:+--emulator "$emulator"} \
           --pin 12345678 --key cross-test-key-0 --sn CROSS-0001 \
           --plug-arg=--mac --plug-arg=0a0b0c0d0e0f --quiet --timeout 60 \
           --until linked=1 --until version_report=1 --until heartbeat=2 \
           -- --interval 1 --quiet --duration 90; then
        echo "daemon against the simulator: logged in, linked, version report, 2 heartbeats"
    else
        echo "daemon against the simulator: failed (the rig's report above)" >&2
        return 1
    fi
}

case "$arch" in
armhf)
    plug_need_packages "${PLUG_BUILD_PACKAGES[@]}" qemu-user-static g++-arm-linux-gnueabihf
    plug_need_foreign_arch armhf
    plug_need_packages libc6:armhf libstdc++6:armhf libmbedtls-dev:armhf \
        libcjson-dev:armhf libgtest-dev:armhf
    ;;
s390x)
    plug_need_packages "${PLUG_BUILD_PACKAGES[@]}" qemu-user-static g++-s390x-linux-gnu
    PLUG_S390X_ROOT="${PLUG_S390X_ROOT:-$PWD/build/s390x-root}"
    export PLUG_S390X_ROOT
    s390x_root "$PLUG_S390X_ROOT"
    ;;
uclibc)
    plug_need_packages "${PLUG_BUILD_PACKAGES[@]}" qemu-user-static g++-arm-linux-gnueabihf
    PLUG_UCLIBC_SYSROOT="${PLUG_UCLIBC_SYSROOT:-$PWD/build/uclibc-sysroot}"
    export PLUG_UCLIBC_SYSROOT
    scripts/uclibc-sysroot.sh "$PLUG_UCLIBC_SYSROOT"
    ;;
*) usage ;;
esac

installed_s=$SECONDS
preset="cross-$arch"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(plug_jobs)"
# A failed test does not skip the gateway checks; the script fails at the end.
status=0
ctest --preset "$preset" -j "$(plug_jobs)" || status=$?

if [ "$arch" = armhf ]; then
    cmake --preset gateway-armhf >/dev/null
    cmake --build --preset gateway-armhf -j "$(plug_jobs)"
    gateway_check build/gateway-armhf/plug arm-linux-gnueabihf-
    install_check build/gateway-armhf
    sim_smoke build/gateway-armhf/plug qemu-arm-static || status=1
elif [ "$arch" = uclibc ]; then
    cmake --preset gateway-uclibc >/dev/null
    cmake --build --preset gateway-uclibc -j "$(plug_jobs)"
    gateway_check build/gateway-uclibc/plug arm-linux-gnueabihf-
    static_check build/gateway-uclibc/plug
    sim_smoke build/gateway-uclibc/plug qemu-arm-static || status=1
else
    sim_smoke build/cross-s390x/plug-emulated || status=1
fi
echo "cross-test $arch: ${installed_s} s installing, $((SECONDS - installed_s)) s building and testing"
exit "$status"
