# shellcheck shell=bash
# Checks of a built gateway binary, its installed layout and its systemd unit,
# for scripts/cross-test.sh and scripts/test.sh; sourced, not run.

# Prints the size of the gateway binary and fails when iostreams got linked
# in (static libstdc++ makes them cost well over 100 KiB); reports whether
# the exception machinery is in. Reads the symbols kept in plug.debug.
gateway_check() {
    local bin="$1" prefix="$2" syms
    syms=$("${prefix}nm" -C "$bin.debug")
    echo "gateway binary $bin: $(stat -c %s "$bin") bytes"
    "${prefix}size" "$bin"
    if grep -q 'std::ios_base::Init' <<<"$syms"; then
        echo "gateway binary links iostreams (std::ios_base::Init)" >&2
        return 1
    fi
    if grep -q '__cxa_throw$' <<<"$syms"; then
        echo "gateway binary carries the exception machinery (__cxa_throw)"
    fi
    # The stripped binary starts: a rejected option ends it with 255 after
    # the banner, before anything is forked.
    local out status=0
    out=$(qemu-arm-static "$bin" --no-such-option) || status=$?
    if [ "$status" -ne 255 ] || ! grep -q 'GW_LATTICE SDK' <<<"$out"; then
        echo "gateway binary does not start under qemu-arm-static (status $status)" >&2
        return 1
    fi
}

# The uClibc gateway binary must run on any ARMv7 kernel whatever C library
# the firmware has: no program interpreter, no shared library, no glibc
# symbol version.
static_check() {
    local bin="$1" limit=$((160 * 1024)) size
    if arm-linux-gnueabihf-readelf -lW "$bin" | grep -q INTERP ||
       arm-linux-gnueabihf-readelf -dW "$bin" | grep -q NEEDED ||
       arm-linux-gnueabihf-readelf -VW "$bin" | grep -q GLIBC_; then
        echo "gateway binary $bin is not fully static:" >&2
        arm-linux-gnueabihf-readelf -ldVW "$bin" >&2
        return 1
    fi
    size=$(stat -c %s "$bin")
    echo "gateway binary $bin: static, $((size / 1024)) KiB (target <= $((limit / 1024)) KiB)"
    # Over the target fails, so that growth is looked at when it happens.
    [ "$size" -le "$limit" ] || { echo "gateway binary $bin is over its size target" >&2; return 1; }
}

# Installs the gateway build into a staging directory and checks the layout.
install_check() {
    local build="$1" stage="$1/stage" f
    rm -rf "$stage"
    DESTDIR="$PWD/$stage" cmake --install "$build" >/dev/null
    for f in usr/bin/plug usr/share/plug/plug.conf usr/lib/systemd/system/plug.service \
             etc/default/plug etc/init.d/plug etc/config/plug; do
        [ -f "$stage/$f" ] || { echo "cmake --install did not install /$f" >&2; return 1; }
    done
    grep -qx 'ExecStart=/usr/bin/plug --log journal $PLUG_ARGS' "$stage/usr/lib/systemd/system/plug.service"
    grep -qx 'EnvironmentFile=-/etc/default/plug' "$stage/usr/lib/systemd/system/plug.service"
    grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$stage/usr/lib/systemd/system/plug.service"
    grep -qx 'PROG=/usr/bin/plug' "$stage/etc/init.d/plug"
    # The UCI options may hold the PIN and the key.
    [ "$(stat -c %a "$stage/etc/config/plug")" = 600 ] ||
        { echo "/etc/config/plug is not installed with mode 0600" >&2; return 1; }
    [ -x "$stage/etc/init.d/plug" ]
    sh -n "$stage/etc/init.d/plug"
    # systemd's own parser, where systemd is installed: it reports every line
    # it ignores, so any output is a fault.
    if command -v systemd-analyze >/dev/null; then
        local unit_dir complaints
        unit_dir=$(mktemp -d)
        sed "s|^ExecStart=/usr/bin/plug|ExecStart=$PWD/$stage/usr/bin/plug|" \
            "$stage/usr/lib/systemd/system/plug.service" >"$unit_dir/plug.service"
        complaints=$(systemd-analyze verify --man=no "$unit_dir/plug.service" 2>&1) || true
        rm -rf "$unit_dir"
        if [ -n "$complaints" ]; then
            echo "systemd rejects parts of plug.service: $complaints" >&2
            return 1
        fi
    fi
    echo "installed: $(cd "$stage" && find . -type f | sort | tr '\n' ' ')"
}

# The systemd unit as it is installed, with the host build BUILD: its syntax
# (verify; ExecStart names the daemon just built, since nothing is installed
# here) and its confinement (security --offline, failing above the exposure
# level 1.8 that the README states). systemd's tools are installed without
# starting anything; where they cannot be, the check is left out with a note.
unit_check() {
    local build="$1" unit_dir
    if ! plug_need_packages_no_start systemd || ! command -v systemd-analyze >/dev/null; then
        echo "systemd-analyze is not available: the unit check is left out"
        return 0
    fi
    unit_dir="$(mktemp -d)"
    sed "s#^ExecStart=[^ ]*#ExecStart=$PWD/$build/plug#" "$build/packaging/plug.service" \
        >"$unit_dir/plug.service"
    systemd-analyze verify "$unit_dir/plug.service" &&
        systemd-analyze security --offline=true --threshold=18 "$unit_dir/plug.service" |
        grep 'Overall exposure level'
    local status=$?
    rm -rf "$unit_dir"
    return "$status"
}
