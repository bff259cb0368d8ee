# What `cmake --install` puts where, and the release packages CPack makes of
# it: a .zip for Windows; for Linux a .deb from the default build, and a
# .tar.gz and an .rpm from a WAVEDEMOTE_STATIC build, which run on any x86-64
# Linux.
include(GNUInstallDirs)

# Folders made by `cmake --install` and by CPack's staging get these modes,
# whatever the umask; files get fixed modes from install() already (644, and
# 755 for the tool). So two builds of the packages under different umasks
# give the same bytes, and no package holds a group-writable folder.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

option(WAVEDEMOTE_STATIC "Link the Linux tool fully statically, for the .tar.gz that runs on any x86-64 Linux" OFF)
if(WAVEDEMOTE_STATIC AND NOT WIN32)
  # No shared library at all, not even the C library: the binary runs on any
  # Linux of its architecture. Position-independent, so the kernel still
  # loads it at a random address. Every object of the build, asked for
  # here rather than left to compilers that make such code by default.
  get_property(_targets DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_target ${_targets})
    get_target_property(_type ${_target} TYPE)
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
      set_property(TARGET ${_target} PROPERTY POSITION_INDEPENDENT_CODE ON)
    endif()
  endforeach()
  target_link_options(wavedemote PRIVATE -static-pie)
endif()

if(MINGW)
  # The linker writes the link time into the .exe's header unless told not
  # to; with no time stamp, two builds of one commit give the same .exe.
  # (Debian's MinGW strip, which CPack runs, also writes SOURCE_DATE_EPOCH
  # there; this does not rely on that.)
  target_link_options(wavedemote PRIVATE LINKER:--no-insert-timestamp)
endif()

set(WAVEDEMOTE_PACKAGE_CONTACT "wavedemote developers <wavedemote@example.org>" CACHE STRING
  "Maintainer of the packages, as \"Name <address>\"; the man page names it for bug reports")
set(WAVEDEMOTE_PACKAGE_URL "https://example.org/wavedemote" CACHE STRING
  "Home page of the project, for the .rpm's URL field")

if(WIN32)
  # Unpacked into one folder, the way Windows users keep such a tool.
  install(TARGETS wavedemote RUNTIME DESTINATION .)
  # A README of its own, for Windows users, which Notepad opens by a double
  # click: CR LF line ends, and nothing that points outside the folder. The
  # licence with CR LF line ends too.
  configure_file(packaging/windows/README.txt.in ${PROJECT_BINARY_DIR}/README.txt @ONLY
    NEWLINE_STYLE CRLF)
  configure_file(LICENSE ${PROJECT_BINARY_DIR}/LICENSE @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  # The man page and the changelog carry the project version.
  configure_file(packaging/wavedemote.1.in ${PROJECT_BINARY_DIR}/wavedemote.1 @ONLY)
  configure_file(packaging/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
  configure_file(packaging/rpm-changelog.in ${PROJECT_BINARY_DIR}/rpm-changelog @ONLY)
  install(TARGETS wavedemote RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The .deb states the licence in its copyright file instead.
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT licence)
  # The Slurm job-array script and its README, as examples to copy and adapt
  # (not executable there: sbatch reads the script).
  install(FILES contrib/slurm/README.md contrib/slurm/convert-campaign.sbatch
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/slurm)
  # Only the .tar.gz carries the modulefile: its tree can be unpacked
  # anywhere, and the modulefile finds it from its own place. The .rpm and
  # the .deb install into /usr, where no module is needed.
  install(FILES packaging/wavedemote.lua DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/modulefiles/wavedemote
    RENAME ${PROJECT_VERSION}.lua COMPONENT modulefile EXCLUDE_FROM_ALL)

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
    set(CPACK_GENERATOR TGZ RPM)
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
  # The .tar.gz also its modulefile (packaging/cpack-options.cmake keeps it
  # out of the .rpm).
  if(WAVEDEMOTE_STATIC)
    set(_extra licence modulefile)
  else()
    set(_extra debian)
  endif()
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
  foreach(_component ${_extra})
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};${_component};/")
  endforeach()
  set(CPACK_WAVEDEMOTE_RPM_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};licence;/")
endif()
# Read by cpack for each generator: the settings that differ between them,
# and the time stamp of reproducible packages.
# (cpack passes on only the CPACK_ variables.)
find_program(WAVEDEMOTE_GIT git)
mark_as_advanced(WAVEDEMOTE_GIT)
set(CPACK_WAVEDEMOTE_GIT "${WAVEDEMOTE_GIT}")
set(CPACK_WAVEDEMOTE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack-options.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The modes of the .deb's own members, which CPack takes from the umask.
if(NOT WIN32 AND NOT WAVEDEMOTE_STATIC)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb-member-modes.cmake)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
find_program(WAVEDEMOTE_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(WAVEDEMOTE_DPKG_SHLIBDEPS)
if(WAVEDEMOTE_DPKG_SHLIBDEPS)
  # Versions as the binary needs them, read from the libraries it links.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
endif()

# The .rpm: the static tool, for any x86-64 release of the RHEL family
# (RHEL 8's glibc 2.28 is older than a dynamic tool built here needs). The
# fields are those rpmlint asks for; packaging/rpmlint.toml holds the checks
# it is told to leave out, each with its reason.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_RELEASE_DIST OFF)
set(CPACK_RPM_PACKAGE_ARCHITECTURE x86_64)
# Capitalised, as RPM's summaries are (Debian's are not).
set(CPACK_RPM_PACKAGE_SUMMARY "Converts TarvexNova raw files to the TarvexClassic layout")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Engineering")
set(CPACK_RPM_PACKAGE_URL "${WAVEDEMOTE_PACKAGE_URL}")
set(CPACK_RPM_PACKAGE_AUTOREQPROV OFF)
set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_BINARY_DIR}/rpm-changelog)
# The directories of the system belong to the system's packages.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/man /usr/share/man/man1 /usr/share/doc)
set(CPACK_RPM_USER_FILELIST "%license /usr/share/doc/wavedemote/LICENSE")
# Reproducible: the build time is the commit's (SOURCE_DATE_EPOCH), no file
# is newer than it, and the build host is not the machine's name.
# No /usr/lib/.build-id links: they serve a debuginfo package, and there is
# none.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${WAVEDEMOTE_PACKAGE_CONTACT}
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible
%define _build_id_links none")

include(CPack)
