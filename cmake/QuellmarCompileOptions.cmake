# SPDX-License-Identifier: MIT
# Warning and sanitizer flags shared by every target of the project.
add_library(quellmar_compile_options INTERFACE)
add_library(quellmar::compile_options ALIAS quellmar_compile_options)

target_compile_options(quellmar_compile_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
# Unoptimised builds only: with inlining, g++ 12 reports null dereferences and overlapping
# copies inside libstdc++'s own headers (std::streambuf, std::function, std::string's
# operator+, GCC bug 105329) that no path reaches, so an optimised build would warn on code that
# is fine; the Debug builds of the tests still check ours.
target_compile_options(quellmar_compile_options INTERFACE
  "$<$<CONFIG:Debug>:-Wnull-dereference>"
  "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-restrict>")

# Source positions recorded in error frames name files relative to the repository.
target_compile_options(quellmar_compile_options INTERFACE
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
# ccache with a base_dir hands the compiler source paths relative to the directory that the
# command runs in (the build directory, with Ninja) instead of absolute ones: map those too.
file(RELATIVE_PATH _quellmar_source_from_build "${CMAKE_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
string(REGEX REPLACE "/$" "" _quellmar_source_from_build "${_quellmar_source_from_build}")
if(_quellmar_source_from_build MATCHES "^\\.\\.")
  target_compile_options(quellmar_compile_options INTERFACE
    "-ffile-prefix-map=${_quellmar_source_from_build}/=")
endif()

# The hardening that Debian's build flags give (dpkg-buildflags): a stack protector, stack
# clash and control-flow protection, checked string and memory calls where the compiler
# optimises (glibc's checks need it), and relocations made read-only before main runs. Every
# object is position-independent (CMAKE_POSITION_INDEPENDENT_CODE in the top CMakeLists.txt),
# so the executables are PIE and the static libraries can go into a shared object.
# zstd, compiled without our warnings, gets them too.
add_library(quellmar_hardening_options INTERFACE)
add_library(quellmar::hardening_options ALIAS quellmar_hardening_options)
target_compile_options(quellmar_hardening_options INTERFACE
  -fstack-protector-strong -fstack-clash-protection -fcf-protection
  "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
target_link_options(quellmar_hardening_options INTERFACE -Wl,-z,relro -Wl,-z,now
                    -Wl,-z,pack-relative-relocs)
target_link_libraries(quellmar_compile_options INTERFACE quellmar_hardening_options)
target_compile_options(quellmar_compile_options INTERFACE -Werror=format-security)

if(QUELLMAR_WERROR)
  target_compile_options(quellmar_compile_options INTERFACE -Werror)
endif()

# The sanitizers alone (with libFuzzer's coverage in fuzz builds), for third-party code compiled
# without our warnings: zstd gets them too, so that its decoders, the legacy ones above all, are
# watched and steered by the fuzzer like our own code.
add_library(quellmar_sanitize_options INTERFACE)
add_library(quellmar::sanitize_options ALIAS quellmar_sanitize_options)
target_link_libraries(quellmar_compile_options INTERFACE quellmar_sanitize_options)

if(QUELLMAR_SANITIZE)
  target_compile_options(quellmar_sanitize_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(quellmar_sanitize_options INTERFACE -fsanitize=address,undefined)
endif()

if(QUELLMAR_SANITIZE_THREADS)
  if(QUELLMAR_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer cannot share a build")
  endif()
  target_compile_options(quellmar_sanitize_options INTERFACE -fsanitize=thread
                         -fno-omit-frame-pointer)
  target_link_options(quellmar_sanitize_options INTERFACE -fsanitize=thread)
endif()

# Every library gets libFuzzer's coverage instrumentation; only the fuzz targets link the
# fuzzer's own main (fuzz/CMakeLists.txt).
if(QUELLMAR_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUELLMAR_BUILD_FUZZERS needs clang (CC=clang-14 CXX=clang++-14)")
  endif()
  target_compile_options(quellmar_sanitize_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  target_link_options(quellmar_sanitize_options INTERFACE -fsanitize=address,undefined)
endif()
