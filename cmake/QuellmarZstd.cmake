# SPDX-License-Identifier: MIT
# The zstd library behind quellmar::zstd.
#
# By default it is compiled from the zstd source that Debian ships (the libzstd source
# package, unpacked by scripts/setup.sh), with the legacy decoders of every format from
# version 0.1 on. Debian's own libzstd decodes the legacy formats 0.5 to 0.7 only.
#
# Both sides live in one static library so that no binary ever holds two copies of zstd;
# posecat only decompresses, so the linker takes none of the compressor into it. The
# compressor serves the fixture builders (tests, benchmarks, fuzz seeds, sample content).
option(QUELLMAR_SYSTEM_ZSTD
  "Link the system libzstd (decodes the legacy formats 0.5 to 0.7 only) instead of compiling zstd with the legacy formats from 0.1"
  OFF)
set(QUELLMAR_ZSTD_SOURCE_DIR "${PROJECT_SOURCE_DIR}/build/_deps/zstd-src" CACHE PATH
  "Unpacked libzstd source package (apt-get source libzstd), as fetched by scripts/setup.sh")

add_library(quellmar_zstd INTERFACE)
add_library(quellmar::zstd ALIAS quellmar_zstd)

if(QUELLMAR_SYSTEM_ZSTD)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  target_link_libraries(quellmar_zstd INTERFACE PkgConfig::ZSTD)
  # The oldest legacy frame format that the linked library decodes.
  target_compile_definitions(quellmar_zstd INTERFACE QUELLMAR_ZSTD_OLDEST_LEGACY_FORMAT=5)
  message(STATUS "zstd: system libzstd ${ZSTD_VERSION}, legacy formats 0.5 to 0.7")
  return()
endif()

set(_zstd_lib "${QUELLMAR_ZSTD_SOURCE_DIR}/lib")
if(NOT EXISTS "${_zstd_lib}/zstd.h" OR NOT EXISTS "${_zstd_lib}/legacy/zstd_v01.c")
  message(FATAL_ERROR
    "No zstd source at QUELLMAR_ZSTD_SOURCE_DIR=${QUELLMAR_ZSTD_SOURCE_DIR}.\n"
    "Run scripts/test.sh, run.sh, bench.sh or fuzz.sh once (each fetches it with "
    "apt-get source libzstd), point -DQUELLMAR_ZSTD_SOURCE_DIR at an unpacked libzstd source "
    "package, "
    "or configure with -DQUELLMAR_SYSTEM_ZSTD=ON to link the system libzstd.")
endif()

set(_zstd_sources)
foreach(_zstd_part common decompress legacy compress)
  file(GLOB _zstd_part_sources CONFIGURE_DEPENDS "${_zstd_lib}/${_zstd_part}/*.c")
  list(APPEND _zstd_sources ${_zstd_part_sources})
endforeach()

set(_zstd_asm "${_zstd_lib}/decompress/huf_decompress_amd64.S")
set(_zstd_definitions ZSTD_LEGACY_SUPPORT=1 XXH_NAMESPACE=ZSTD_ DEBUGLEVEL=0)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND EXISTS "${_zstd_asm}")
  # The fast Huffman decoder loops; the C fallback is used on other processors.
  enable_language(ASM)
  list(APPEND _zstd_sources "${_zstd_asm}")
else()
  list(APPEND _zstd_definitions ZSTD_DISABLE_ASM)
endif()

# Third-party code: compiled without the project's warning flags, but under the sanitizers
# when they are on, so that they also watch the decoders at work.
add_library(quellmar_zstd_static STATIC ${_zstd_sources})
target_compile_definitions(quellmar_zstd_static PRIVATE ${_zstd_definitions})
target_include_directories(quellmar_zstd_static SYSTEM INTERFACE "${_zstd_lib}")
target_link_libraries(quellmar_zstd_static PRIVATE quellmar::sanitize_options
                                                   quellmar::hardening_options)
# Shared quellmar libraries take it in whole.
if(BUILD_SHARED_LIBS)
  set_target_properties(quellmar_zstd_static PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()

target_link_libraries(quellmar_zstd INTERFACE quellmar_zstd_static)
target_compile_definitions(quellmar_zstd INTERFACE QUELLMAR_ZSTD_OLDEST_LEGACY_FORMAT=1)
message(STATUS "zstd: compiled from ${QUELLMAR_ZSTD_SOURCE_DIR}, legacy formats 0.1 to 0.7")
