# SPDX-License-Identifier: MIT
# `cpack -G DEB` in a build directory: Debian packages from the install rules,
#   quellmar-tools    posecat and qra, their manual pages and shell completions
#   libquellmar-dev   headers, static libraries, the CMake package and the .pc files
#   python3-quellmar  the Python package quellmar, when the build makes it
# Made from a build with the static libraries (the default): shared ones would need a package
# of their own.
if(BUILD_SHARED_LIBS)
  message(STATUS "cpack -G DEB packages the static libraries only; this build makes shared ones")
endif()
set(CPACK_PACKAGE_NAME quellmar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "quellmar developers")
set(QUELLMAR_PACKAGE_MAINTAINER "The quellmar developers <quellmar@example.org>"
    CACHE STRING "The Maintainer field of the Debian packages")
set(QUELLMAR_PACKAGE_HOMEPAGE "" CACHE STRING "The Homepage field of the Debian packages, if any")
set(CPACK_PACKAGE_CONTACT "${QUELLMAR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUELLMAR_PACKAGE_MAINTAINER}")
if(QUELLMAR_PACKAGE_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QUELLMAR_PACKAGE_HOMEPAGE}")
endif()
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed with DESTDIR, so that what is made at install time (the .pc files) sees the prefix
# of the package, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools development)
if(QUELLMAR_PYTHON_BUILT)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quellmar-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# The first line is the synopsis; CPack indents the lines after it.
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "inspect game-client content packed in QRA archives
posecat mounts a directory of QRA archives in the client's priority order and
prints the soul emote catalog of its chat pose table, or how one emote token
resolves. qra shows which archive serves a file and why, the copies that it
hides, what an archive holds, and the bytes themselves.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquellmar-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "libraries for reading QRA content archives (development files)
The static libraries quellmar-platform, quellmar-dat, quellmar-content and
quellmar-toolkit with their headers: open QRA archives, resolve keys across
layered archives as the client does, read the chat pose table, and check,
compare, extract, pack and patch content. Includes a CMake package
(find_package(quellmar)) and pkg-config files.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quellmar)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
  "Python module for reading QRA content archives
The Python package quellmar: mount a directory of QRA archives in the client's
priority order, read each key's data as the client reads it, see which archive
serves it and why, and list every served key as columns that NumPy and pyarrow
take without a copy. Calls that read release the interpreter's lock.")
if(QUELLMAR_PYTHON_BUILT)
  # The extension is built for one interpreter version: that version's python3.
  math(EXPR _quellmar_next_minor "${QUELLMAR_PYTHON_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${QUELLMAR_PYTHON_VERSION_MAJOR}.${QUELLMAR_PYTHON_VERSION_MINOR}~), python3 (<< ${QUELLMAR_PYTHON_VERSION_MAJOR}.${_quellmar_next_minor})")
endif()

# The public headers include fmt and tl::expected; the static libraries need at link time
# what they were built against.
# At least the versions that the libraries were built against. The build knows the upstream
# version (1.0.0); Debian's package of it is 1.0.0~dfsg-3 or 1.0.0+ds-1, which sort below and
# above a bare 1.0.0. "1.0.0~" sorts below every Debian version of that upstream release, so
# the bound accepts each of them and nothing older.
set(_quellmar_dev_depends "libfmt-dev (>= ${fmt_VERSION}~)"
                          "libexpected-dev (>= ${tl-expected_VERSION}~)"
                          # the digests of quellmar-toolkit
                          "libssl-dev" "libb2-dev" "libxxhash-dev")
if(QUELLMAR_SYSTEM_ZSTD)
  list(APPEND _quellmar_dev_depends "libzstd-dev (>= ${ZSTD_VERSION}~)")
endif()
if(QUELLMAR_INSTALL_NEEDS_SPDLOG)
  list(APPEND _quellmar_dev_depends "libspdlog-dev (>= ${spdlog_VERSION}~)")
endif()
list(JOIN _quellmar_dev_depends ", " CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS)

# The zstd compiled into both packages comes from Debian's libzstd source package, whose
# version its changelog names; cpack declares it in a Built-Using field.
if(NOT QUELLMAR_SYSTEM_ZSTD AND EXISTS "${QUELLMAR_ZSTD_SOURCE_DIR}/debian/changelog")
  file(STRINGS "${QUELLMAR_ZSTD_SOURCE_DIR}/debian/changelog" _zstd_changelog LIMIT_COUNT 1)
  if(_zstd_changelog MATCHES "^([a-z0-9.+-]+) \\(([^)]+)\\)")
    set(CPACK_QUELLMAR_BUILT_USING "${CMAKE_MATCH_1} (= ${CMAKE_MATCH_2})")
    set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/QuellmarBuiltUsing.cmake")
  endif()
endif()

# Every Debian package carries its copyright and changelog; a plain `cmake --install` into any
# prefix does not (EXCLUDE_FROM_ALL: only cpack, which asks for each component, installs them).
set(_quellmar_packages quellmar-tools libquellmar-dev)
if(QUELLMAR_PYTHON_BUILT)
  list(APPEND _quellmar_packages python3-quellmar)
endif()
foreach(_quellmar_package IN LISTS _quellmar_packages)
  if(_quellmar_package STREQUAL "quellmar-tools")
    set(_quellmar_component tools)
  elseif(_quellmar_package STREQUAL "python3-quellmar")
    set(_quellmar_component python)
  else()
    set(_quellmar_component development)
  endif()
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_quellmar_package}
          COMPONENT ${_quellmar_component} EXCLUDE_FROM_ALL)
  install(FILES "${PROJECT_BINARY_DIR}/packaging/changelog.gz"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_quellmar_package}
          COMPONENT ${_quellmar_component} EXCLUDE_FROM_ALL)
endforeach()
add_custom_command(
  OUTPUT "${PROJECT_BINARY_DIR}/packaging/changelog.gz"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/packaging"
  COMMAND ${GZIP_EXECUTABLE} -9n -c "${PROJECT_SOURCE_DIR}/packaging/changelog"
          > "${PROJECT_BINARY_DIR}/packaging/changelog.gz"
  DEPENDS "${PROJECT_SOURCE_DIR}/packaging/changelog"
  COMMENT "Compressing the package changelog")
add_custom_target(package_changelog ALL DEPENDS "${PROJECT_BINARY_DIR}/packaging/changelog.gz")

include(CPack)
