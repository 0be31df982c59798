# Shared helpers of the project's scripts; sourced, not run.

# Installs the Debian packages named that are missing. As root it installs
# them non-interactively; otherwise it names them and fails.
plug_need_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]}" >&2
        echo "install them as root: apt-get install ${missing[*]}" >&2
        return 1
    fi
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Like plug_need_packages, for packages whose maintainer scripts would start
# a system-wide service (nginx, mosquitto, systemd's own): while they are
# installed, a policy-rc.d answers "not allowed" (101) to every start, so
# invoke-rc.d and deb-systemd-invoke start nothing. The policy file is put
# in place only when there is none, and removed afterwards (also when the
# install is interrupted); one that exists is the machine's and is left as
# it is.
plug_need_packages_no_start() {
    local policy=/usr/sbin/policy-rc.d
    if [ "$(id -u)" -ne 0 ] || [ -e "$policy" ]; then
        plug_need_packages "$@"
        return
    fi
    (
        trap 'rm -f "$policy"' EXIT
        trap 'exit 130' INT
        trap 'exit 143' TERM
        printf '#!/bin/sh\n# Put here by plug scripts/lib.sh for one package install: start nothing.\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        plug_need_packages "$@"
    )
}

# Packages every build and test of the daemon needs.
PLUG_BUILD_PACKAGES=(build-essential cmake pkg-config libmbedtls-dev libcjson-dev
                     libgtest-dev librapidcheck-dev python3 python3-cryptography)

# Packages the hardening runs add: clang with its libFuzzer and sanitizer
# runtimes for the fuzz targets, Valgrind for the memcheck run.
PLUG_CHECK_PACKAGES=(clang-14 libclang-rt-14-dev valgrind)

# Packages the uClibc-ng sysroot is built from and checked with
# (scripts/uclibc-sysroot.sh).
PLUG_UCLIBC_PACKAGES=(uclibc-source g++-arm-linux-gnueabihf linux-libc-dev-armhf-cross
                      libgtest-dev dpkg-dev qemu-user-static xz-utils)

plug_jobs() { nproc 2>/dev/null || echo 2; }

# Adds a foreign dpkg architecture (multiarch) when it is missing, so that
# plug_need_packages can then install pkg:ARCH. As root only.
plug_need_foreign_arch() {
    local arch="$1"
    [ "$(dpkg --print-architecture)" = "$arch" ] && return 0
    dpkg --print-foreign-architectures | grep -qx "$arch" && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "as root: dpkg --add-architecture $arch && apt-get update" >&2
        return 1
    fi
    echo "adding the dpkg architecture $arch"
    dpkg --add-architecture "$arch"
}
