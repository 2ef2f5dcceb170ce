# SPDX-License-Identifier: MIT
# Run by cpack after it made the Debian packages (CPACK_POST_BUILD_SCRIPTS): adds the
# Built-Using field, which CPack cannot write, to each package. Both packages carry code of
# the libzstd source package compiled in (the executables, and libquellmar-dat.a), so that a
# distribution can tell which source its binaries contain.
#   CPACK_QUELLMAR_BUILT_USING   the field's value, as "libzstd (= 1.5.4+dfsg2-5)"
if(NOT CPACK_QUELLMAR_BUILT_USING)
  return()
endif()
find_program(_dpkg_deb dpkg-deb REQUIRED)
foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _deb MATCHES "\\.deb$")
    continue()
  endif()
  set(_tree "${_deb}.tree")
  file(REMOVE_RECURSE "${_tree}")
  execute_process(COMMAND "${_dpkg_deb}" -R "${_deb}" "${_tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${_tree}/DEBIAN/control" _control)
  string(STRIP "${_control}" _control)
  string(APPEND _control "\nBuilt-Using: ${CPACK_QUELLMAR_BUILT_USING}\n")
  file(WRITE "${_tree}/DEBIAN/control" "${_control}")
  # Rebuilt beside the package and moved over it, so that no half-written package is left.
  execute_process(COMMAND "${_dpkg_deb}" --root-owner-group -Zgzip -b "${_tree}" "${_deb}.new"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME "${_deb}.new" "${_deb}")
  file(REMOVE_RECURSE "${_tree}")
endforeach()
