# 32-bit ARM, hard float (armhf), with Debian's cross compiler and the armhf
# libraries installed beside the host's through multiarch
# (dpkg --add-architecture armhf; libmbedtls-dev:armhf, libcjson-dev:armhf,
# libgtest-dev:armhf). scripts/cross-test.sh armhf installs all of it.
#
# An integrator's own toolchain (uClibc or another libc) needs a file of its
# own in this form: the compilers, and CMAKE_FIND_ROOT_PATH pointing at the
# staging directory that holds mbed TLS and cJSON for the target.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Multiarch keeps the armhf libraries in /usr/lib/arm-linux-gnueabihf and the
# shared headers in /usr/include; naming the architecture makes every find_*
# call look there and never in the host's library directory.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Test programs run under QEMU user mode. No -L: the program interpreter
# /lib/ld-linux-armhf.so.3 and the libc it loads are multiarch's libc6:armhf;
# pointing -L at the cross toolchain's libc instead would mix two libc builds
# in one process and break threads.
# The static build of QEMU (qemu-user-static) is the one that works here:
# Debian's dynamic qemu-arm is built with TCG plugin support, and that aborts
# ("qemu_plugin_vcpu_init_hook: assertion failed") when a process that has
# threads forks and the child starts a thread, which every death test of
# the engine does.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)

# GCC notes that the ARM calling convention for some std:: types changed in
# GCC 7.1; that only matters when linking objects of older compilers, which
# these builds never do, and the notes would bury real diagnostics.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
