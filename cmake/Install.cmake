# Installation (cmake --install) and the Debian package (cpack -G DEB): both programs, their
# manuals, shell completions and, on Linux, the systemd unit with its system user and an example
# server configuration.
if(VESTRAL_FUZZ)
  return()
endif()
include(GNUInstallDirs)
set(vestral_packaging ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS vestral vestral-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${vestral_packaging}/man/vestral.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${vestral_packaging}/man/vestral-server.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${vestral_packaging}/completions/_vestral
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
# bash-completion loads completions by command name; one file serves both programs.
foreach(program vestral vestral-server)
  install(FILES ${vestral_packaging}/completions/vestral.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
endforeach()
install(FILES ${vestral_packaging}/completions/vestral.fish
              ${vestral_packaging}/completions/vestral-server.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(VESTRAL_INSTALL_SERVICE ON CACHE BOOL "Install the systemd unit, its system user and /etc/vestral/server.json.example")
else()
  set(VESTRAL_INSTALL_SERVICE OFF CACHE BOOL "Install the systemd unit, its system user and /etc/vestral/server.json.example")
endif()
if(VESTRAL_INSTALL_SERVICE)
  # Run at install time, so that the unit names the prefix the files really go to (that of
  # `cmake --install --prefix` or of the package) rather than the configured one.
  install(CODE "
    set(VESTRAL_PACKAGING_DIR \"${vestral_packaging}\")
    set(VESTRAL_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(VESTRAL_STAGE_DIR \"${PROJECT_BINARY_DIR}/packaging\")")
  install(SCRIPT ${vestral_packaging}/install_service.cmake)
endif()

set(CPACK_PACKAGE_NAME vestral)
set(CPACK_PACKAGE_VENDOR vestral)
set(CPACK_PACKAGE_CONTACT "vestral maintainers <maintainers@vestral.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN client whose tunnel looks like browser HTTPS, and its tunnel server")
set(CPACK_PACKAGE_DESCRIPTION
    "vestral offers a local SOCKS5 proxy whose connections travel to vestral-server inside TLS\nconnections shaped like a named web browser's. The package holds both programs, their\nmanuals and shell completions, and vestral-server.service.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Absolute destinations (/etc/vestral) and the unit's paths need the real prefix at install time.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser | systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${vestral_packaging}/debian/conffiles ${vestral_packaging}/debian/postinst
    ${vestral_packaging}/debian/prerm ${vestral_packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
