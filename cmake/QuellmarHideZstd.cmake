# SPDX-License-Identifier: MIT
# Run at install time (quellmar_hide_bundled_zstd): makes the zstd compiled from source private
# to the installed static ARCHIVE, so that a consumer that links its own libzstd never gets a
# second definition of a ZSTD_* symbol. The object MEMBER, the only one that calls zstd, is
# linked with the zstd objects it needs into one relocatable object in which only MEMBER's own
# global symbols stay global; every zstd symbol becomes local to it.
#
# Variables: ARCHIVE, MEMBER, ZSTD_ARCHIVE, WORK (a scratch directory), AR, LD, NM, OBJCOPY.
foreach(_variable ARCHIVE MEMBER ZSTD_ARCHIVE WORK AR LD NM OBJCOPY)
  if(NOT ${_variable})
    message(FATAL_ERROR "QuellmarHideZstd: ${_variable} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/member" "${WORK}/bundle")
execute_process(COMMAND "${AR}" x "${ARCHIVE}" "${MEMBER}"
                WORKING_DIRECTORY "${WORK}/member" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${NM}" --defined-only --extern-only --format=posix "${MEMBER}"
                WORKING_DIRECTORY "${WORK}/member" OUTPUT_VARIABLE _symbols
                COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE " [^\n]*" "" _symbols "${_symbols}")
file(WRITE "${WORK}/global-symbols" "${_symbols}")
# Only the archive members that MEMBER needs come along: the decompressor, not the compressor.
execute_process(COMMAND "${LD}" -r -o "${WORK}/bundle/${MEMBER}" "${WORK}/member/${MEMBER}"
                        "${ZSTD_ARCHIVE}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${OBJCOPY}" "--keep-global-symbols=${WORK}/global-symbols"
                        "${WORK}/bundle/${MEMBER}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${AR}" rs "${ARCHIVE}" "${MEMBER}"
                WORKING_DIRECTORY "${WORK}/bundle" COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE "${WORK}")
message(STATUS "Bundled zstd made private to: ${ARCHIVE}")
