# WindowsDependencies.cmake - zstd, libdeflate's CRC-32, zlib and GoogleTest for the MinGW cross build.
#
# zstd: the decoder alone, compiled here with the MinGW compiler from Debian's
# own source package (tools/windows-deps unpacks it into build/deps/zstd-src).
# libdeflate: its CRC-32 alone, from Debian's source package the same way
# (build/deps/libdeflate-src). zlib: the static archive of Debian's
# libz-mingw-w64-dev. All link into the stub.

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

# libdeflate's CRC-32 (carry-less multiplication where the processor has it,
# chosen at run time): several times faster than zlib's, which a warm start
# spends most of its checking in. Without the source, zlib's serves.
set(TALVIR_DEFLATE_SOURCE_DIR "${CMAKE_SOURCE_DIR}/build/deps/libdeflate-src" CACHE PATH
    "Unpacked libdeflate source package (made by tools/windows-deps)")
if(EXISTS "${TALVIR_DEFLATE_SOURCE_DIR}/lib/crc32.c")
  add_library(talvir_deflate_crc32_objects OBJECT
    "${TALVIR_DEFLATE_SOURCE_DIR}/lib/crc32.c"
    "${TALVIR_DEFLATE_SOURCE_DIR}/lib/x86/cpu_features.c")
  target_include_directories(talvir_deflate_crc32_objects SYSTEM PUBLIC "${TALVIR_DEFLATE_SOURCE_DIR}")
  target_compile_options(talvir_deflate_crc32_objects PRIVATE -O2 -ffunction-sections)
  # The archive for whatever links the launcher core (the tests); the objects
  # themselves for the launcher library.
  add_library(talvir_deflate_crc32 STATIC $<TARGET_OBJECTS:talvir_deflate_crc32_objects>)
  target_include_directories(talvir_deflate_crc32 SYSTEM INTERFACE "${TALVIR_DEFLATE_SOURCE_DIR}")
  set_target_properties(talvir_deflate_crc32 PROPERTIES ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/deps")
  set(TALVIR_CRC32_SOURCE payload/crc32_libdeflate.cpp)
  set_property(TARGET talvir::zlib APPEND PROPERTY INTERFACE_LINK_LIBRARIES talvir_deflate_crc32)
  message(STATUS "CRC-32: libdeflate from ${TALVIR_DEFLATE_SOURCE_DIR}")
else()
  message(STATUS "CRC-32: zlib (no libdeflate source; tools/windows-deps unpacks it)")
endif()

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
