# How posecat is linked. A short-lived command pays for every shared library at start-up (the
# loader maps and relocates libstdc++, fmt, spdlog and zstd on each run), so unless the build is
# sanitised the executable is linked statically, with fmt and spdlog compiled in from their
# headers. Sanitised builds (the fuzzers' included) keep the shared libraries: the sanitizer
# runtimes cannot be linked statically.
if(QUELLMAR_SANITIZE OR QUELLMAR_BUILD_FUZZERS)
  set(_quellmar_static_default OFF)
else()
  set(_quellmar_static_default ON)
endif()
option(QUELLMAR_STATIC_EXECUTABLES "Link the executables statically" ${_quellmar_static_default})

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

# quellmar_link_statically(TARGET): links an executable without shared libraries when the
# switch is on.
function(quellmar_link_statically target)
  if(QUELLMAR_STATIC_EXECUTABLES)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()
