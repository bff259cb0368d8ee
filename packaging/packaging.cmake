# What `cmake --install` puts where, and the release packages CPack makes of
# it: a .zip for Windows; for Linux a .deb from the default build and a
# .tar.gz from a WAVEDEMOTE_STATIC build, which runs on any x86-64 Linux.
include(GNUInstallDirs)

option(WAVEDEMOTE_STATIC "Link the Linux tool fully statically, for the .tar.gz that runs on any x86-64 Linux" OFF)
if(WAVEDEMOTE_STATIC AND NOT WIN32)
  # No shared library at all, not even the C library: the binary runs on any
  # Linux of its architecture. Position-independent, so the kernel still
  # loads it at a random address.
  set_target_properties(wavedemote wavedemote_convert PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_options(wavedemote PRIVATE -static-pie)
endif()

set(WAVEDEMOTE_PACKAGE_CONTACT "wavedemote developers <wavedemote@example.org>" CACHE STRING
  "Maintainer of the .deb, as \"Name <address>\"")

if(WIN32)
  # Unpacked into one folder, the way Windows users keep such a tool.
  install(TARGETS wavedemote RUNTIME DESTINATION .)
  # A README of its own, for Windows users, which Notepad opens by a double
  # click: CR LF line ends, and nothing that points outside the folder.
  configure_file(packaging/windows/README.txt.in ${PROJECT_BINARY_DIR}/README.txt @ONLY
    NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt LICENSE DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  # The man page and the changelog carry the project version.
  configure_file(packaging/wavedemote.1.in ${PROJECT_BINARY_DIR}/wavedemote.1 @ONLY)
  configure_file(packaging/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
  install(TARGETS wavedemote RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The .deb states the licence in its copyright file instead.
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT licence)

  # man and Debian's tools expect these gzipped, at the highest level and
  # without a time stamp, so that a rebuild gives the same bytes.
  find_program(WAVEDEMOTE_GZIP gzip REQUIRED)
  mark_as_advanced(WAVEDEMOTE_GZIP)
  set(_gzipped ${PROJECT_BINARY_DIR}/packaging)
  foreach(_source ${PROJECT_BINARY_DIR}/wavedemote.1 ${PROJECT_BINARY_DIR}/changelog)
    get_filename_component(_name ${_source} NAME)
    add_custom_command(OUTPUT ${_gzipped}/${_name}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_gzipped}
      COMMAND ${WAVEDEMOTE_GZIP} -9 -n -c ${_source} > ${_gzipped}/${_name}.gz
      DEPENDS ${_source}
      VERBATIM)
  endforeach()
  add_custom_target(wavedemote_gzipped_docs ALL
    DEPENDS ${_gzipped}/wavedemote.1.gz ${_gzipped}/changelog.gz)
  install(FILES ${_gzipped}/wavedemote.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Only the .deb carries these two; EXCLUDE_FROM_ALL keeps them out of a
  # plain `cmake --install`.
  install(FILES packaging/copyright ${_gzipped}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT debian EXCLUDE_FROM_ALL)

  if(WAVEDEMOTE_STATIC)
    set(CPACK_GENERATOR TGZ)
  else()
    set(CPACK_GENERATOR DEB)
  endif()
endif()

# Packages are made of the tool as a project of its own, not when it is
# built inside another one.
if(NOT CMAKE_PROJECT_NAME STREQUAL PROJECT_NAME)
  return()
endif()

set(CPACK_PACKAGE_NAME wavedemote)
set(CPACK_PACKAGE_VENDOR "wavedemote developers")
set(CPACK_PACKAGE_CONTACT "${WAVEDEMOTE_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "converts TarvexNova raw files to the TarvexClassic layout")
# Debian wants the long description in lines of at most 80 columns.
set(CPACK_PACKAGE_DESCRIPTION [=[
wavedemote rewrites the header of a simulation result file (raw file)
written by TarvexNova, whose header characters are 2-byte units, as the
one-byte text that TarvexClassic and the tools built around it read, and
copies the binary data section unchanged.

It converts one file per run, in one forward pass with fixed buffers,
about as fast as copying the file, and its exit status tells a script
whether the output holds the complete conversion.]=])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
if(NOT WIN32)
  # A Linux package holds the tool's own files and its own extras: the
  # licence file in the .tar.gz, copyright and changelog in the .deb.
  if(WAVEDEMOTE_STATIC)
    set(_extra licence)
  else()
    set(_extra debian)
  endif()
  set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};${_extra};/")
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
find_program(WAVEDEMOTE_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(WAVEDEMOTE_DPKG_SHLIBDEPS)
if(WAVEDEMOTE_DPKG_SHLIBDEPS)
  # Versions as the binary needs them, read from the libraries it links.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
endif()

include(CPack)
