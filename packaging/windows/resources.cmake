# The Windows tool's resources, compiled with windres and linked into the
# .exe: the version that Explorer's Properties and software inventories show,
# taken from the project version, and the application manifest.
#
# The manifest opts into long paths (longPathAware: with the system's
# LongPathsEnabled setting, even a path the tool did not turn into the \\?\
# form passes 260 characters), names the Windows releases the tool is made
# for (supportedOS: no compatibility shims), and runs it as the user who
# started it (asInvoker: no elevation prompt, no file virtualisation). It
# sets no activeCodePage: the tool calls only the wide (UTF-16) API, so the
# ANSI code page never reaches a path or a message.
enable_language(RC)

set(_patch "${PROJECT_VERSION_PATCH}")
if(_patch STREQUAL "")
  set(_patch 0)
endif()
set(WAVEDEMOTE_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${_patch},0")
set(WAVEDEMOTE_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${_patch}.0")
set(WAVEDEMOTE_VENDOR "wavedemote developers")
set(WAVEDEMOTE_FILE_DESCRIPTION "Converts TarvexNova raw files to the TarvexClassic layout")
# The licence's name and its copyright line, as LICENSE states them.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE WAVEDEMOTE_LICENCE LIMIT_COUNT 1)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE WAVEDEMOTE_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)

set(WAVEDEMOTE_MANIFEST ${PROJECT_BINARY_DIR}/wavedemote.manifest)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wavedemote.manifest.in ${WAVEDEMOTE_MANIFEST} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wavedemote.rc.in ${PROJECT_BINARY_DIR}/wavedemote.rc @ONLY)
target_sources(wavedemote PRIVATE ${PROJECT_BINARY_DIR}/wavedemote.rc)
set_source_files_properties(${PROJECT_BINARY_DIR}/wavedemote.rc PROPERTIES
  OBJECT_DEPENDS ${WAVEDEMOTE_MANIFEST})
