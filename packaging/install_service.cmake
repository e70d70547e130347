# Installs vestral-server.service, its sysusers.d entry and the example configuration. Run by
# `cmake --install` with the effective CMAKE_INSTALL_PREFIX; file(INSTALL) honours DESTDIR.
# The configuration lives in /etc/vestral for the system prefix /usr, else in <prefix>/etc/vestral.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(VESTRAL_CONFIG_DIR /etc/vestral)
else()
  set(VESTRAL_CONFIG_DIR "${CMAKE_INSTALL_PREFIX}/etc/vestral")
endif()
set(VESTRAL_BINDIR "${CMAKE_INSTALL_PREFIX}/${VESTRAL_INSTALL_BINDIR}")
configure_file("${VESTRAL_PACKAGING_DIR}/systemd/vestral-server.service.in"
               "${VESTRAL_STAGE_DIR}/vestral-server.service" @ONLY)
configure_file("${VESTRAL_PACKAGING_DIR}/systemd/vestral.sysusers"
               "${VESTRAL_STAGE_DIR}/vestral.conf" COPYONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${VESTRAL_STAGE_DIR}/vestral-server.service")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d" TYPE FILE
     FILES "${VESTRAL_STAGE_DIR}/vestral.conf")
file(INSTALL DESTINATION "${VESTRAL_CONFIG_DIR}" TYPE FILE
     FILES "${VESTRAL_PACKAGING_DIR}/server.json.example")
