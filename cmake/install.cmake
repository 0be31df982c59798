# What `cmake --install` puts where (paths below the install prefix):
#   bin/plug                     the daemon
#   share/plug/plug.conf         example configuration, for reference only
#   lib/systemd/system/plug.service   (PLUG_INSTALL_SYSTEMD)
#   etc/default/plug             the unit's options, commented (PLUG_INSTALL_SYSTEMD)
#   /etc/init.d/plug             OpenWrt procd init script (PLUG_INSTALL_PROCD),
#                                always there whatever the prefix: procd and
#                                UCI look nowhere else
#   /etc/config/plug             its UCI options, commented, mode 0600: it may
#                                hold the PIN and key (PLUG_INSTALL_PROCD)
# With the prefix /usr the other etc/ files go to /etc too.
# The two option files are an administrator's once installed: an install
# puts them in place only where none exists yet.
# Nothing is ever installed under /tmp: the daemon's configuration there
# belongs to the gateway's firmware and is never replaced by the example.
# The service files name the daemon by its installed path.
# Included by CMakeLists.txt after the plug target exists.
include(GNUInstallDirs)

install(TARGETS plug RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES examples/plug.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/plug)

# Installs `source` as DIR/plug unless DIR/plug exists (below DESTDIR;
# file(INSTALL) adds DESTDIR to the destination itself).
# perms: the file's permissions (file(INSTALL) keywords).
function(plug_install_options source dir perms)
  install(CODE "
    set(target \"\$ENV{DESTDIR}${dir}/plug\")
    if(EXISTS \"\${target}\")
      message(STATUS \"Kept: \${target}\")
    else()
      file(INSTALL \"${CMAKE_CURRENT_SOURCE_DIR}/${source}\" DESTINATION \"${dir}\"
           RENAME plug PERMISSIONS ${perms})
    endif()")
endfunction()

if(PLUG_INSTALL_SYSTEMD)
  configure_file(packaging/plug.service.in packaging/plug.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/plug.service DESTINATION lib/systemd/system)
  plug_install_options(packaging/plug.default ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
                       "OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ")
endif()
if(PLUG_INSTALL_PROCD)
  configure_file(packaging/plug.init.in packaging/plug.init @ONLY)
  install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/packaging/plug.init
          DESTINATION /etc/init.d RENAME plug)
  # It may hold the PIN and the key (the pin and key options): root's only.
  plug_install_options(packaging/plug.uci /etc/config
                       "OWNER_READ OWNER_WRITE")
endif()
