# Read by cpack once for each generator (CPACK_PROJECT_CONFIG_FILE).

# The modulefile is for the .tar.gz's tree, which may be unpacked anywhere;
# the .rpm installs into /usr and carries none.
if(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_WAVEDEMOTE_RPM_PROJECTS}")
endif()

# Reproducible packages: every time stamp in them (archive members, the
# .deb's and the .rpm's headers) is the time of the last commit, unless the
# caller sets SOURCE_DATE_EPOCH. Outside a git checkout they carry the time
# they were made.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_WAVEDEMOTE_GIT)
  execute_process(COMMAND ${CPACK_WAVEDEMOTE_GIT} -C ${CPACK_WAVEDEMOTE_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _status ERROR_QUIET)
  if(_status EQUAL 0 AND _epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${_epoch})
  endif()
endif()

# The .zip stores its member times as local time (the DOS date and time);
# cpack and the tools it runs (rpmbuild) take local time in UTC, so the
# time zone does not reach a package.
set(ENV{TZ} UTC)
