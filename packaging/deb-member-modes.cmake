# Run by cpack after it has made the .deb (CPACK_POST_BUILD_SCRIPTS), before
# it copies the package out and sums it. The .deb is an ar archive of three
# members (debian-binary, control.tar.gz, data.tar.gz), and CPack gives each
# the mode of the file it wrote, which follows the umask. This writes 644
# into each member's header, so that the .deb's bytes do not depend on the
# umask of the build.
foreach(_deb ${CPACK_PACKAGE_FILES})
  if(NOT _deb MATCHES "\\.deb$")
    continue()
  endif()
  set(_mode_file ${_deb}.mode)
  file(WRITE ${_mode_file} "100644  ")
  file(SIZE ${_deb} _size)
  file(READ ${_deb} _magic LIMIT 8)
  if(NOT _magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${_deb} is not an ar archive")
  endif()
  # Each member: a 60-byte header (name 16, time 12, owner 6, group 6,
  # mode 8, size 10, "`\n"), then its data, padded to an even length.
  set(_at 8)
  while(_at LESS _size)
    file(READ ${_deb} _header OFFSET ${_at} LIMIT 60)
    string(SUBSTRING "${_header}" 58 2 _end)
    string(SUBSTRING "${_header}" 48 10 _length)
    string(STRIP "${_length}" _length)
    if(NOT _end STREQUAL "`\n" OR NOT _length MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${_deb}: no ar member header at byte ${_at}")
    endif()
    math(EXPR _mode_at "${_at} + 40")
    execute_process(COMMAND dd of=${_deb} bs=1 seek=${_mode_at} conv=notrunc status=none
      INPUT_FILE ${_mode_file} RESULT_VARIABLE _status)
    if(NOT _status EQUAL 0)
      message(FATAL_ERROR "dd could not write the mode of a member of ${_deb}")
    endif()
    math(EXPR _at "${_at} + 60 + ${_length} + ${_length} % 2")
  endwhile()
  file(REMOVE ${_mode_file})
endforeach()
