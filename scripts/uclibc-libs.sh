# The libraries of the uClibc sysroot, built from Debian's sources with the
# sysroot's own compiler wrappers; sourced by scripts/uclibc-sysroot.sh
# (which sets TARGET and SOURCE_PACKAGES), not run.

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
