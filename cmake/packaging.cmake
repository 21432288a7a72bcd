# Installation and the Debian package (CPack DEB): the daemon and orv-syscfg in
# /usr/sbin, orv-phone and orv-mgd in /usr/bin, the systemd unit, the sample
# store and the man pages.
#
#   cpack --config build/CPackConfig.cmake -G DEB
#
# A cross build must name its architecture (ORV_DEB_ARCH): CPack would label its
# package with the build host's. The device's toolchain (arm-linux-gnueabihf) says
# armhf by default.
include(GNUInstallDirs)

install(TARGETS orv-sipd orv-syscfg RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS orv-phone orv-mgd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/orv-sipd.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/syscfg.sample DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        RENAME syscfg)

# Man pages: the version is their date line; installed gzip-compressed.
find_program(ORV_GZIP gzip REQUIRED)
set(ORV_MAN_PAGES orv-sipd.8 orv-syscfg.8 orv-phone.1 orv-mgd.1)
set(ORV_MAN_GZ)
foreach(page ${ORV_MAN_PAGES})
  configure_file(${CMAKE_SOURCE_DIR}/man/${page}.in ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
                     COMMAND ${ORV_GZIP} -9 -n -c ${CMAKE_BINARY_DIR}/man/${page} > ${CMAKE_BINARY_DIR}/man/${page}.gz
                     DEPENDS ${CMAKE_BINARY_DIR}/man/${page} VERBATIM)
  list(APPEND ORV_MAN_GZ ${CMAKE_BINARY_DIR}/man/${page}.gz)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  install(FILES ${CMAKE_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man-pages ALL DEPENDS ${ORV_MAN_GZ})

set(CPACK_PACKAGE_NAME orv-sipd)
set(CPACK_PACKAGE_VERSION ${ORV_VERSION})
set(CPACK_PACKAGE_CONTACT "orv-sipd developers <orv-sipd@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SIP signalling daemon of an embedded VoIP device")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The library dependencies come from the binaries themselves (dpkg-shlibdeps);
# postinst makes the system user with adduser.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# No CPACK_STRIP_FILES: --strip-all would take the symbol table the crash
# backtrace reads its function names from.
set(ORV_DEB_ARCH "" CACHE STRING "Debian architecture of the package (empty: the toolchain's or the build host's)")
set(orv_deb_arch "${ORV_DEB_ARCH}")
if(NOT orv_deb_arch AND CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
  set(orv_deb_arch armhf)
endif()
if(orv_deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${orv_deb_arch})
endif()
# The store is not a conffile: orv-syscfg rewrites it, and postinst makes it from
# the sample only when there is none.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
