# 32-bit ARM (ARMv7-A, hard float) with uClibc-ng, the C library of the
# gateways: Debian's arm-linux-gnueabihf cross compiler against the
# uClibc-ng sysroot that scripts/uclibc-sysroot.sh builds into
# $PLUG_UCLIBC_SYSROOT, by default build/uclibc-sysroot of the source tree
# (scripts/cross-test.sh uclibc builds it first).
#
# The compilers are the sysroot's wrappers, bin/arm-linux-uclibcgnueabihf-gcc
# and -g++: Debian's compiler looks in glibc's directories by itself, even
# with --sysroot, so they give it the sysroot's headers and libraries and
# the compiler's own and nothing else, force-include the sysroot's
# glibcxx-compat.h in C++ (libstdc++'s headers expect a few glibc names),
# and link every program statically: the sysroot has no shared libraries
# of mbed TLS, cJSON or GoogleTest, and one static file is what runs on any
# ARMv7 gateway kernel whatever uClibc its firmware carries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

if(DEFINED ENV{PLUG_UCLIBC_SYSROOT} AND NOT "$ENV{PLUG_UCLIBC_SYSROOT}" STREQUAL "")
  set(PLUG_UCLIBC_SYSROOT "$ENV{PLUG_UCLIBC_SYSROOT}")
else()
  get_filename_component(PLUG_UCLIBC_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../../build/uclibc-sysroot" ABSOLUTE)
endif()
if(NOT EXISTS "${PLUG_UCLIBC_SYSROOT}/bin/arm-linux-uclibcgnueabihf-g++")
  message(FATAL_ERROR "No uClibc sysroot in ${PLUG_UCLIBC_SYSROOT}: run scripts/uclibc-sysroot.sh "
                      "(or scripts/cross-test.sh uclibc), which builds it there")
endif()

set(CMAKE_C_COMPILER "${PLUG_UCLIBC_SYSROOT}/bin/arm-linux-uclibcgnueabihf-gcc")
set(CMAKE_CXX_COMPILER "${PLUG_UCLIBC_SYSROOT}/bin/arm-linux-uclibcgnueabihf-g++")
# The wrappers have no binutils of their own: the target's are Debian's.
set(CMAKE_AR arm-linux-gnueabihf-ar CACHE FILEPATH "")
set(CMAKE_RANLIB arm-linux-gnueabihf-ranlib CACHE FILEPATH "")
set(CMAKE_OBJCOPY arm-linux-gnueabihf-objcopy CACHE FILEPATH "")
set(CMAKE_STRIP arm-linux-gnueabihf-strip CACHE FILEPATH "")

# Libraries and headers only from the sysroot.
set(CMAKE_FIND_ROOT_PATH "${PLUG_UCLIBC_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static programs run under QEMU user mode without -L. The static QEMU
# build, for the reason given in arm-linux-gnueabihf.cmake.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)

# As in arm-linux-gnueabihf.cmake: notes on an ABI change of GCC 7.1.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
