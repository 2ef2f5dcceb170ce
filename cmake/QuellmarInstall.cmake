# SPDX-License-Identifier: MIT
# What `cmake --install` puts under the prefix: the tools, the four libraries with their public
# headers, a CMake package (quellmar::platform, quellmar::dat, quellmar::content,
# quellmar::toolkit) and a pkg-config file per library. The man pages and shell completions are installed by
# quellmar-tools; the fixture builders are never installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUELLMAR_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/quellmar")
set(QUELLMAR_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# quellmar_install_library(TARGET COMPONENT [REQUIRES PKG...] [REQUIRES_PRIVATE PKG...]):
# installs TARGET as quellmar::COMPONENT (libquellmar-COMPONENT), its include/ tree, and
# quellmar-COMPONENT.pc, which requires the given pkg-config packages.
function(quellmar_install_library target component)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "REQUIRES;REQUIRES_PRIVATE")
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME quellmar-${component}
    EXPORT_NAME ${component}
    VERSION ${PROJECT_VERSION}
    # Before 1.0 a new minor version may change the interface.
    SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  # A shared library finds the others beside it, wherever the prefix lies.
  if(BUILD_SHARED_LIBS)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  # The public headers need C++20; a consumer's target gets it through the package.
  target_compile_features(${target} PUBLIC cxx_std_20)
  install(TARGETS ${target} EXPORT quellmarTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libraries
            NAMELINK_COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

  # A static library needs at link time what a shared one keeps to itself.
  if(NOT BUILD_SHARED_LIBS)
    list(APPEND arg_REQUIRES ${arg_REQUIRES_PRIVATE})
    set(arg_REQUIRES_PRIVATE)
  endif()
  list(JOIN arg_REQUIRES " " QUELLMAR_PC_REQUIRES)
  list(JOIN arg_REQUIRES_PRIVATE " " QUELLMAR_PC_REQUIRES_PRIVATE)
  set(QUELLMAR_PC_NAME quellmar-${component})
  # The .pc file names the prefix that it is installed under, which is known only then
  # (`cmake --install --prefix`, or /usr in a package), as an absolute path: pkg-config hands
  # it to the compiler as it stands. So the file is made at install time from a template in
  # which everything else is filled in now.
  set(QUELLMAR_PC_PREFIX "@QUELLMAR_PC_PREFIX@")
  set(_quellmar_pc_template "${PROJECT_BINARY_DIR}/pkgconfig/quellmar-${component}.pc.in")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/quellmar.pc.in" "${_quellmar_pc_template}" @ONLY)
  install(CODE "
    set(QUELLMAR_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(_pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QUELLMAR_INSTALL_PKGCONFIGDIR}/quellmar-${component}.pc\")
    message(STATUS \"Installing: \${_pc}\")
    configure_file(\"${_quellmar_pc_template}\" \"\${_pc}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_pc}\")"
    COMPONENT development)
endfunction()

# quellmar_install_package(): the CMake package of every library installed above.
function(quellmar_install_package)
  install(EXPORT quellmarTargets NAMESPACE quellmar:: DESTINATION ${QUELLMAR_INSTALL_CMAKEDIR}
          COMPONENT development)
  configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/quellmarConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/cmake/quellmarConfig.cmake"
    INSTALL_DESTINATION ${QUELLMAR_INSTALL_CMAKEDIR})
  # Before 1.0, only the same minor version is compatible.
  write_basic_package_version_file("${PROJECT_BINARY_DIR}/cmake/quellmarConfigVersion.cmake"
    COMPATIBILITY SameMinorVersion)
  install(FILES "${PROJECT_BINARY_DIR}/cmake/quellmarConfig.cmake"
                "${PROJECT_BINARY_DIR}/cmake/quellmarConfigVersion.cmake"
          DESTINATION ${QUELLMAR_INSTALL_CMAKEDIR} COMPONENT development)
endfunction()

# quellmar_hide_bundled_zstd(TARGET MEMBER): the zstd compiled from source goes into the
# installed library TARGET with its symbols hidden: in a static library they become local to
# the object file MEMBER (cmake/QuellmarHideZstd.cmake), a shared library exports none of them.
function(quellmar_hide_bundled_zstd target member)
  if(BUILD_SHARED_LIBS)
    target_link_options(${target} PRIVATE
      "LINKER:--exclude-libs,$<TARGET_FILE_NAME:quellmar_zstd_static>")
    return()
  endif()
  install(CODE "
    set(ARCHIVE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${target}>\")
    set(MEMBER \"${member}\")
    set(ZSTD_ARCHIVE \"$<TARGET_FILE:quellmar_zstd_static>\")
    set(WORK \"${CMAKE_CURRENT_BINARY_DIR}/hide-zstd\")
    set(AR \"${CMAKE_AR}\")
    set(LD \"${CMAKE_LINKER}\")
    set(NM \"${CMAKE_NM}\")
    set(OBJCOPY \"${CMAKE_OBJCOPY}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/QuellmarHideZstd.cmake\")"
    COMPONENT development)
endfunction()
