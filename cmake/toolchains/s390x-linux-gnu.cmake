# 64-bit big-endian s390x, with Debian's cross compiler. This target exists
# to run every byte-order path of the daemon for real on a big-endian host;
# no gateway runs it.
#
# The s390x packages of mbed TLS, cJSON and GoogleTest cannot be installed
# through multiarch on Debian 12, so scripts/cross-test.sh s390x unpacks them
# into a private root: $PLUG_S390X_ROOT, by default build/s390x-root of the
# source tree. Libraries and headers are looked up only there and in the
# cross compiler's own directory.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)

if(DEFINED ENV{PLUG_S390X_ROOT} AND NOT "$ENV{PLUG_S390X_ROOT}" STREQUAL "")
  set(PLUG_S390X_ROOT "$ENV{PLUG_S390X_ROOT}")
else()
  get_filename_component(PLUG_S390X_ROOT "${CMAKE_CURRENT_LIST_DIR}/../../build/s390x-root" ABSOLUTE)
endif()

if(NOT EXISTS "${PLUG_S390X_ROOT}/usr/include/mbedtls/aes.h")
  message(FATAL_ERROR "No s390x libraries in ${PLUG_S390X_ROOT}: run scripts/cross-test.sh s390x, "
                      "which unpacks them there")
endif()

set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH "${PLUG_S390X_ROOT}" /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${PLUG_S390X_ROOT}/usr/lib/s390x-linux-gnu/pkgconfig:${PLUG_S390X_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${PLUG_S390X_ROOT}")

# The private root is not a place the loader knows: the test programs carry
# it as their run path. qemu-s390x looks a path up under -L first and falls
# back to the host path, so the run path works as it stands.
set(CMAKE_BUILD_RPATH "${PLUG_S390X_ROOT}/usr/lib/s390x-linux-gnu")

# -L: the program interpreter and libc are the cross compiler's own
# (libc6-s390x-cross), the libc the programs were linked against. The static
# QEMU build, for the reason given in arm-linux-gnueabihf.cmake.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x-static -L /usr/s390x-linux-gnu)
