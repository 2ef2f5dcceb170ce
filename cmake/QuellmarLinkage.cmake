# SPDX-License-Identifier: MIT
# How posecat and qra are linked. A short-lived command pays for every shared library at
# start-up (the loader maps and relocates libstdc++, fmt, spdlog and zstd on each run), so unless
# the build is sanitised those are compiled into the executables: the C++ runtime and libgcc
# statically, fmt and spdlog from their headers, zstd from its archive. The C library stays
# shared, as a distribution requires: its security fixes must reach every program. Sanitised
# builds (the fuzzers' included) keep every shared library, since the sanitizer runtimes need
# the shared C++ runtime; so do builds of shared quellmar libraries.
if(QUELLMAR_SANITIZE OR QUELLMAR_SANITIZE_THREADS OR QUELLMAR_BUILD_FUZZERS OR BUILD_SHARED_LIBS)
  set(_quellmar_static_default OFF)
else()
  set(_quellmar_static_default ON)
endif()
option(QUELLMAR_STATIC_EXECUTABLES
       "Compile the C++ runtime, fmt, spdlog and zstd into the executables (the C library stays shared)"
       ${_quellmar_static_default})

# quellmar::fmt and quellmar::spdlog: what every target links instead of the packages' own
# targets, so that one switch decides between shared libraries and header-only builds.
add_library(quellmar_fmt INTERFACE)
add_library(quellmar::fmt ALIAS quellmar_fmt)
add_library(quellmar_spdlog INTERFACE)
add_library(quellmar::spdlog ALIAS quellmar_spdlog)

if(QUELLMAR_STATIC_EXECUTABLES)
  target_link_libraries(quellmar_fmt INTERFACE fmt::fmt-header-only)
  # spdlog's header-only target would pull in the shared fmt; take only its headers.
  get_target_property(_quellmar_spdlog_includes spdlog::spdlog_header_only
                      INTERFACE_INCLUDE_DIRECTORIES)
  target_include_directories(quellmar_spdlog SYSTEM INTERFACE ${_quellmar_spdlog_includes})
  target_compile_definitions(quellmar_spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
  target_link_libraries(quellmar_spdlog INTERFACE quellmar::fmt)

  # The shared zstd that pkg-config names cannot go into a static link; its archive can.
  get_target_property(_quellmar_zstd_links quellmar_zstd INTERFACE_LINK_LIBRARIES)
  if(_quellmar_zstd_links STREQUAL "PkgConfig::ZSTD")
    find_library(QUELLMAR_ZSTD_ARCHIVE NAMES libzstd.a HINTS ${ZSTD_LIBDIR} REQUIRED)
    set_property(TARGET quellmar_zstd PROPERTY INTERFACE_LINK_LIBRARIES ${QUELLMAR_ZSTD_ARCHIVE})
    target_include_directories(quellmar_zstd SYSTEM INTERFACE ${ZSTD_INCLUDE_DIRS})
  endif()
else()
  target_link_libraries(quellmar_fmt INTERFACE fmt::fmt)
  target_link_libraries(quellmar_spdlog INTERFACE spdlog::spdlog)
endif()

# quellmar_link_statically(TARGET): links an executable with every library but the C library
# compiled in when the switch is on.
function(quellmar_link_statically target)
  if(QUELLMAR_STATIC_EXECUTABLES)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# What the installed libraries ask of a consumer in place of the build's own helper targets
# (cmake/QuellmarInstall.cmake): the public headers use fmt and tl::expected; the static
# libraries built against the shared spdlog need it at link time. Header-only fmt and spdlog
# are compiled into the libraries, and only fmt's headers remain public.
set(QUELLMAR_LINK_FMT "$<BUILD_INTERFACE:quellmar::fmt>" "$<INSTALL_INTERFACE:fmt::fmt>")
set(QUELLMAR_LINK_EXPECTED tl::expected)
set(QUELLMAR_LINK_SPDLOG "$<BUILD_INTERFACE:quellmar::spdlog>")
set(QUELLMAR_INSTALL_NEEDS_SPDLOG OFF)
set(QUELLMAR_PC_SPDLOG)
if(NOT QUELLMAR_STATIC_EXECUTABLES)
  set(QUELLMAR_PC_SPDLOG spdlog)
  if(NOT BUILD_SHARED_LIBS)
    list(APPEND QUELLMAR_LINK_SPDLOG "$<INSTALL_INTERFACE:spdlog::spdlog>")
    set(QUELLMAR_INSTALL_NEEDS_SPDLOG ON)
  endif()
endif()
# The zstd that quellmar-dat decompresses with: with the system libzstd, the installed package
# depends on it; the zstd compiled from source goes into the library itself, its symbols
# hidden, so that a consumer's own libzstd never meets it.
set(QUELLMAR_LINK_ZSTD "$<BUILD_INTERFACE:quellmar::zstd>")
set(QUELLMAR_PC_ZSTD)
if(QUELLMAR_SYSTEM_ZSTD)
  list(APPEND QUELLMAR_LINK_ZSTD "$<INSTALL_INTERFACE:zstd::libzstd_shared>")
  set(QUELLMAR_PC_ZSTD libzstd)
endif()
