# The gateway binary (PLUG_GATEWAY): a flash-sized build of plug.
#
# - MinSizeRel unless another build type was chosen;
# - every function and object in a section of its own, and the linker drops
#   the sections nothing reaches;
# - no exception tables: the daemon throws nothing, and the tables alone
#   make the compiler's unwinder and personality routine part of the binary
#   (about 40 KiB on armhf). The daemon's code must not use try or throw;
#   the static libstdc++ brings the unwinder back only when the code calls a
#   library routine that throws (std::thread, std::mutex, std::string);
# - libstdc++ and libgcc linked in: gateway firmware rarely carries a
#   libstdc++ of the compiler's version;
# - mbed TLS's crypto library linked in (CMakeLists.txt picks its archive);
#   libc and cJSON stay shared, the firmware has both;
# - compiled with -g, which changes no instruction of the stripped binary,
#   so plug.debug carries the line tables and a crash address from the
#   field resolves to a file and line (addr2line -e plug.debug ADDR);
# - stripped; the symbols go to plug.debug beside it (linked by a
#   .gnu_debuglink) for reading a crash dump from the field.
# Included by CMakeLists.txt after the plug target exists.
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "Build type" FORCE)
endif()

set(plug_gateway_flags -g -ffunction-sections -fdata-sections -fno-exceptions)
target_compile_options(plugcore PRIVATE ${plug_gateway_flags})
target_compile_options(plug PRIVATE ${plug_gateway_flags})
target_link_options(plug PRIVATE -Wl,--gc-sections -Wl,--as-needed -static-libstdc++ -static-libgcc)

if(NOT CMAKE_OBJCOPY OR NOT CMAKE_STRIP)
  message(FATAL_ERROR "PLUG_GATEWAY needs objcopy and strip of the target toolchain")
endif()
add_custom_command(TARGET plug POST_BUILD
  COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "$<TARGET_FILE:plug>" "$<TARGET_FILE:plug>.debug"
  COMMAND "${CMAKE_STRIP}" --strip-all "$<TARGET_FILE:plug>"
  COMMAND "${CMAKE_OBJCOPY}" --add-gnu-debuglink=$<TARGET_FILE:plug>.debug "$<TARGET_FILE:plug>"
  COMMENT "Stripping plug (symbols in plug.debug)"
  VERBATIM)
