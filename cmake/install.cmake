# What `cmake --install` puts where (paths below the install prefix):
#   bin/plug                     the daemon
#   share/plug/plug.conf         example configuration, for reference only
#   lib/systemd/system/plug.service   (PLUG_INSTALL_SYSTEMD)
#   etc/init.d/plug              OpenWrt procd init script (PLUG_INSTALL_PROCD);
#                                with the prefix /usr it goes to /etc/init.d
# Nothing is ever installed under /tmp: the daemon's configuration there
# belongs to the gateway's firmware and is never replaced by the example.
# The service files name the daemon by its installed path.
# Included by CMakeLists.txt after the plug target exists.
include(GNUInstallDirs)

install(TARGETS plug RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES examples/plug.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/plug)

if(PLUG_INSTALL_SYSTEMD)
  configure_file(packaging/plug.service.in packaging/plug.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/plug.service DESTINATION lib/systemd/system)
endif()
if(PLUG_INSTALL_PROCD)
  configure_file(packaging/plug.init.in packaging/plug.init @ONLY)
  install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/packaging/plug.init
          DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d RENAME plug)
endif()
