# What `cmake --install` puts where, and the release packages CPack makes of
# it: a .zip for Windows; a .tar.gz and a .deb for Linux.
include(GNUInstallDirs)

if(WIN32)
  # Unpacked into one folder, the way Windows users keep such a tool.
  install(TARGETS wavedemote RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  # The man page carries the project version.
  configure_file(packaging/wavedemote.1.in ${PROJECT_BINARY_DIR}/wavedemote.1 @ONLY)
  install(TARGETS wavedemote RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/wavedemote.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_GENERATOR TGZ DEB)
endif()

# Packages are made of the tool as a project of its own, not when it is
# built inside another one.
if(NOT CMAKE_PROJECT_NAME STREQUAL PROJECT_NAME)
  return()
endif()

set(CPACK_PACKAGE_NAME wavedemote)
set(CPACK_PACKAGE_VENDOR "wavedemote developers")
set(CPACK_PACKAGE_CONTACT "wavedemote developers <wavedemote@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "converts TarvexNova raw files to the TarvexClassic layout")
set(CPACK_PACKAGE_DESCRIPTION
  "wavedemote rewrites the header of a simulation result file (raw file) written by TarvexNova, whose header characters are 2-byte units, as the one-byte text that TarvexClassic and the tools built around it read, and copies the binary data section unchanged.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
find_program(WAVEDEMOTE_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(WAVEDEMOTE_DPKG_SHLIBDEPS)
if(WAVEDEMOTE_DPKG_SHLIBDEPS)
  # Versions as the binary needs them, read from the libraries it links.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()

include(CPack)
