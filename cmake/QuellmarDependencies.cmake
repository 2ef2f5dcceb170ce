# SPDX-License-Identifier: MIT
# Every dependency is a Debian package, or built from a Debian source package (zstd, see
# QuellmarZstd.cmake); nothing is downloaded at build time.
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(PkgConfig REQUIRED)
# tl::expected, which the installed package asks its consumers for by the same name.
find_package(tl-expected REQUIRED)

include(QuellmarZstd)

# The fuzzers' seed generator builds its inputs with the tests' fixture builders.
if(QUELLMAR_BUILD_TESTS OR QUELLMAR_BUILD_FUZZERS)
  find_package(GTest REQUIRED)
endif()
# Manifests of extracted trees are read and written with it, and the tests parse qra's JSON
# output with it (Debian's nlohmann-json3-dev, header-only).
find_package(nlohmann_json 3 REQUIRED)
if(QUELLMAR_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
