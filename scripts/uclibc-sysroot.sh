#!/usr/bin/env bash
# Builds the uClibc-ng sysroot of the uclibc target into DIR (default
# $PLUG_UCLIBC_SYSROOT, else build/uclibc-sysroot), unless DIR was built
# from the same recipe: this script, cmake/toolchains/uclibc/ and the
# versions of the Debian packages it builds from.
#
#   scripts/uclibc-sysroot.sh [DIR]
#
# DIR then holds uClibc-ng 1.0.35 (Debian's uclibc-source) for ARMv7
# hard-float with the kernel headers of linux-libc-dev-armhf-cross, static
# libraries of mbed TLS and cJSON built from Debian's source packages,
# GoogleTest from libgtest-dev's sources, and DIR/bin/arm-linux-uclibcgnueabihf-gcc
# and -g++: Debian's cross compiler with its search paths rebuilt around
# DIR, linking statically (see cmake/toolchains/arm-linux-uclibcgnueabihf.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

TARGET=arm-linux-gnueabihf
UCLIBC_TARBALL=/usr/src/uClibc-ng-1.0.35.tar.xz
INPUT_PACKAGES=(uclibc-source g++-"$TARGET" linux-libc-dev-armhf-cross libgtest-dev dpkg-dev)
SOURCE_PACKAGES=(cjson mbedtls)
RECIPE=(scripts/uclibc-sysroot.sh cmake/toolchains/uclibc/*)

recipe_key() {
    { sha256sum "${RECIPE[@]}"
      dpkg-query -W -f='${Package} ${Version}\n' "${INPUT_PACKAGES[@]}"
      "$TARGET-g++" --version | sed -n 1p
    } | sha256sum | cut -d' ' -f1
}

# The kernel's user-space headers, file by file from the package, so that
# none of the glibc headers beside them comes along.
kernel_headers() {
    local inc="$1/usr/include" f
    mkdir -p "$inc"
    dpkg -L linux-libc-dev-armhf-cross | sed -n "s|^/usr/$TARGET/include/||p" |
    (cd "/usr/$TARGET/include" &&
     while read -r f; do
         if [ -f "$f" ] && [ ! -L "$f" ]; then echo "$f"; fi
     done | xargs cp --parents -t "$inc")
}

# defconfig for ARM with the settings of uclibc.config over it.
uclibc_build() {
    local root="$1" src="$2/uClibc-ng-1.0.35" frag=cmake/toolchains/uclibc/uclibc.config sym
    tar xf "$UCLIBC_TARBALL" -C "$2"
    make -C "$src" ARCH=arm defconfig >/dev/null
    for sym in KERNEL_HEADERS $(sed -n -e 's/^# \([A-Z0-9_]*\) is not set/\1/p' \
                                      -e 's/^\([A-Z0-9_]*\)=.*/\1/p' "$frag"); do
        sed -i -e "/^$sym=/d" -e "/^# $sym is not set/d" "$src/.config"
    done
    { cat "$frag"; echo "KERNEL_HEADERS=\"$root/usr/include\""; } >>"$src/.config"
    make -C "$src" ARCH=arm olddefconfig >/dev/null
    echo "building uClibc-ng (a few minutes)"
    make -C "$src" ARCH=arm -j "$(plug_jobs)" -s >"$2/uclibc.log" 2>&1 ||
        { tail -30 "$2/uclibc.log" >&2; return 1; }
    make -C "$src" ARCH=arm PREFIX="$root" install -s >>"$2/uclibc.log" 2>&1
}

# The compiler's own C++ header directories, in its search order.
cxx_include_dirs() {
    "$TARGET-g++" -xc++ -E -v /dev/null 2>&1 >/dev/null |
        sed -n '/^#include <...>/,/^End/p' | grep '/c++/' | xargs -n1 realpath
}

# Wrappers: only the sysroot's and the compiler's own headers and libraries;
# -B makes the sysroot's crt1.o and crti.o the start files. The C++ one
# force-includes glibcxx-compat.h.
wrappers() {
    local root="$1" gcc_inc flags dir
    gcc_inc=$(realpath "$("$TARGET-gcc" -print-file-name=include)")
    flags='-nostdinc -isystem '"$gcc_inc"' -isystem "$root/usr/include"'
    flags+=' -B"$root/usr/lib/" -L"$root/usr/lib" -static'
    mkdir -p "$root/bin"
    printf '#!/bin/sh\nroot=$(cd "$(dirname "$0")/.." && pwd)\nexec %s %s "$@"\n' \
        "$TARGET-gcc" "$flags" >"$root/bin/arm-linux-uclibcgnueabihf-gcc"
    local cxx_flags=""
    for dir in $(cxx_include_dirs); do cxx_flags+="-isystem $dir "; done
    printf '#!/bin/sh\nroot=$(cd "$(dirname "$0")/.." && pwd)\nexec %s %s%s -include "$root/usr/include/glibcxx-compat.h" "$@"\n' \
        "$TARGET-g++" "$cxx_flags" "$flags" >"$root/bin/arm-linux-uclibcgnueabihf-g++"
    chmod 755 "$root"/bin/*
}

# The compatibility header and object, and an empty libm.a: uClibc keeps
# its math in libc, and without it g++'s -lm would find glibc's.
compat_install() {
    local root="$1" work="$2"
    install -m 644 cmake/toolchains/uclibc/glibcxx-compat.h "$root/usr/include/"
    local name
    for name in glibc-compat glibc-locale; do
        "$root/bin/arm-linux-uclibcgnueabihf-gcc" -Os -Wall -Wextra -Werror \
            -c "cmake/toolchains/uclibc/$name.c" -o "$work/$name.o"
        "$TARGET-ar" rs "$root/usr/lib/libc.a" "$work/$name.o"
    done
    [ -e "$root/usr/lib/libm.a" ] || "$TARGET-ar" rc "$root/usr/lib/libm.a"
}

debian_archives() {
    apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' \
        'Origin: Debian' | sort -u
}

# Debian's source packages, through an apt state of its own whose source
# list names the host's Debian archives; the host's apt is not touched.
sources_fetch() {
    local work="$1" state="$1/apt" site rel comp
    mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/parts" "$work/src"
    : >"$state/status"
    # The host's package lists name its archives; without lists, fetch them.
    [ -n "$(debian_archives)" ] || apt-get update -qq
    debian_archives | while read -r site rel comp; do
        echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $site $rel $comp"
    done >"$state/sources.list"
    [ -s "$state/sources.list" ] || { echo "no Debian archive in the host's apt sources" >&2; return 1; }
    local apt=(apt-get -qq -o Dir::Etc::SourceList="$state/sources.list"
               -o Dir::Etc::SourceParts="$state/parts" -o Dir::State::Lists="$state/lists"
               -o Dir::State::status="$state/status" -o Dir::Cache="$state/cache"
               -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
    "${apt[@]}" update
    (cd "$work/src" && "${apt[@]}" source "${SOURCE_PACKAGES[@]}" >/dev/null)
}

libs_build() {
    local root="$1" src="$2/src" cc="$1/bin/arm-linux-uclibcgnueabihf-gcc"
    local cxx="$1/bin/arm-linux-uclibcgnueabihf-g++" flags="-Os -ffunction-sections -fdata-sections"
    local mbed cjson gtest=/usr/src/googletest/googletest
    mbed=$(find "$src" -maxdepth 1 -type d -name 'mbedtls-*')
    cjson=$(find "$src" -maxdepth 1 -type d -name 'cjson-*')
    make -C "$mbed/library" -j "$(plug_jobs)" -s libmbedcrypto.a CC="$cc" AR="$TARGET-ar" \
        CFLAGS="$flags" >/dev/null
    cp -r "$mbed/include/mbedtls" "$mbed/include/psa" "$root/usr/include/"
    cp "$mbed/library/libmbedcrypto.a" "$root/usr/lib/"
    "$cc" $flags -c "$cjson/cJSON.c" -o "$2/cJSON.o"
    "$TARGET-ar" rcs "$root/usr/lib/libcjson.a" "$2/cJSON.o"
    install -D -m 644 "$cjson/cJSON.h" "$root/usr/include/cjson/cJSON.h"
    "$cxx" -std=c++17 -O1 -I"$gtest" -I"$gtest/include" -c "$gtest/src/gtest-all.cc" -o "$2/gtest.o"
    "$cxx" -std=c++17 -O1 -I"$gtest/include" -c "$gtest/src/gtest_main.cc" -o "$2/gtest_main.o"
    "$TARGET-ar" rcs "$root/usr/lib/libgtest.a" "$2/gtest.o"
    "$TARGET-ar" rcs "$root/usr/lib/libgtest_main.a" "$2/gtest_main.o"
    cp -r "$gtest/include/gtest" "$root/usr/include/"
}

# A program with threads, a name lookup and C++ containers links from the
# sysroot and the compiler's own directory alone, and runs under QEMU.
probe() {
    local root="$1" work="$2" inputs
    cat >"$work/probe.cpp" <<'EOF'
#include <netdb.h>
#include <pthread.h>
#include <cstdio>
#include <vector>
static void *run(void *arg) { static_cast<std::vector<int> *>(arg)->push_back(7); return nullptr; }
int main() {
    std::vector<int> v;
    pthread_t t;
    if (pthread_create(&t, nullptr, run, &v) != 0 || pthread_join(t, nullptr) != 0) return 1;
    struct addrinfo *a = nullptr;
    if (getaddrinfo("127.0.0.1", nullptr, nullptr, &a) != 0) return 2;
    freeaddrinfo(a);
    std::printf("probe %d\n", v.at(0));
    return 0;
}
EOF
    inputs=$(TMPDIR="$work" "$root/bin/arm-linux-uclibcgnueabihf-g++" -std=c++17 \
             "$work/probe.cpp" -o "$work/probe" -pthread -Wl,--trace 2>&1)
    local gcc_dir
    gcc_dir=$(dirname "$(realpath "$("$TARGET-gcc" -print-libgcc-file-name)")")
    if grep -v -e "^$root/" -e "^$gcc_dir/" -e "^$work/" <<<"$inputs" | grep -q .; then
        echo "the uClibc toolchain links from outside its sysroot:" >&2
        grep -v -e "^$root/" -e "^$gcc_dir/" -e "^$work/" <<<"$inputs" >&2
        return 1
    fi
    [ "$(qemu-arm-static "$work/probe")" = "probe 7" ]
}

main() {
    local root="${1:-${PLUG_UCLIBC_SYSROOT:-$PWD/build/uclibc-sysroot}}" key
    plug_need_packages "${PLUG_UCLIBC_PACKAGES[@]}"
    key=$(recipe_key)
    if [ -f "$root/.recipe" ] && [ "$(cat "$root/.recipe")" = "$key" ]; then
        return 0
    fi
    local new="$root.new" work="$root.work"
    rm -rf "$new" "$work"
    mkdir -p "$new/usr/include" "$work"
    kernel_headers "$new"
    uclibc_build "$new" "$work"
    wrappers "$new"
    compat_install "$new" "$work"
    sources_fetch "$work"
    libs_build "$new" "$work"
    probe "$new" "$work"
    echo "$key" >"$new/.recipe"
    rm -rf "$root" "$work"
    mv "$new" "$root"
    echo "uClibc sysroot built in $root"
}

main "$@"
