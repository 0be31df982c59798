# Test programs of a cross build run through CMAKE_CROSSCOMPILING_EMULATOR
# (the toolchain file names it); CTest and test discovery use it by
# themselves. Included by CMakeLists.txt where the tests are set up; sets
#   PLUG_DISCOVERY_MODE    extra arguments of gtest_discover_tests
#   PLUG_BINARY_FOR_TESTS  the program tests run as the daemon
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  # Listing the tests means running each program under the emulator. Doing it
  # when CTest starts rather than after every link keeps the build free of
  # emulator runs and a rebuild of one test program cheap.
  set(PLUG_DISCOVERY_MODE DISCOVERY_MODE PRE_TEST)

  # Tests that start the real daemon exec() it. The host kernel has no binfmt
  # handler for the target (none is registered in a container), so they exec
  # this script instead, which replaces itself with the emulator running the
  # daemon: the process the test started keeps its pid, and its children are
  # the daemon's children, so signals and /proc lookups still reach the
  # daemon itself. For the same reason gtest death tests must keep the
  # default "fast" style (fork only): the "threadsafe" style re-executes the
  # test program, which the host cannot run.
  set(plug_emulator_words "")
  foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
    string(APPEND plug_emulator_words "'${word}' ")
  endforeach()
  set(PLUG_BINARY_FOR_TESTS "${CMAKE_BINARY_DIR}/plug-emulated")
  file(GENERATE OUTPUT "${PLUG_BINARY_FOR_TESTS}"
       CONTENT "#!/bin/sh\nexec ${plug_emulator_words}'$<TARGET_FILE:plug>' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
else()
  set(PLUG_DISCOVERY_MODE "")
  set(PLUG_BINARY_FOR_TESTS "$<TARGET_FILE:plug>")
endif()
