# WindowsDependencies.cmake - zstd, zlib and GoogleTest for the MinGW cross build.
#
# zstd: the decoder alone, compiled here with the MinGW compiler from Debian's
# own source package (tools/windows-deps unpacks it into build/deps/zstd-src).
# zlib: the static archive of Debian's libz-mingw-w64-dev. Both link into the
# stub.

set(TALVIR_ZSTD_SOURCE_DIR "${CMAKE_SOURCE_DIR}/build/deps/zstd-src" CACHE PATH
    "Unpacked zstd source package (made by tools/windows-deps)")
if(NOT EXISTS "${TALVIR_ZSTD_SOURCE_DIR}/lib/zstd.h")
  message(FATAL_ERROR "No zstd source at ${TALVIR_ZSTD_SOURCE_DIR}: run tools/windows-deps first")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/ZstdDecoder.cmake)
talvir_add_zstd_decoder("${TALVIR_ZSTD_SOURCE_DIR}")

# libz.dll.a lies beside libz.a: ask for the archive by its full name.
find_library(TALVIR_ZLIB_STATIC NAMES libz.a REQUIRED)
find_path(TALVIR_ZLIB_INCLUDE NAMES zlib.h REQUIRED)
add_library(talvir::zlib STATIC IMPORTED GLOBAL)
set_target_properties(talvir::zlib PROPERTIES
  IMPORTED_LOCATION "${TALVIR_ZLIB_STATIC}"
  INTERFACE_INCLUDE_DIRECTORIES "${TALVIR_ZLIB_INCLUDE}")

# GoogleTest, built from Debian's sources with the cross compiler.
if(TALVIR_BUILD_TESTS)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  # Newer GoogleTest sources name their targets GTest::... themselves.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
  # Test lists are read when ctest runs, not at build time: building then
  # needs no Wine, and a stale prefix cannot break the build.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
