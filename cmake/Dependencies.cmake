# Dependencies.cmake - zstd, zlib and libdeflate for the launcher (always static) and the producer.
#
# Defines talvir::zstd_decoder and talvir::zlib (with talvir::deflate behind it
# natively) for the launcher, and TALVIR_CRC32_SOURCE (the CRC-32
# implementation the launcher core compiles).

# The CRC-32 of files in place comes from libdeflate where the build has it
# (several times faster than zlib's), else from zlib.
set(TALVIR_CRC32_SOURCE payload/crc32_zlib.cpp)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
  return()
endif()

# zstd: where Debian's zstd source is unpacked (tools/windows-deps puts it in
# build/deps/zstd-src for the Windows build), the decoder alone is compiled
# from it, without the legacy formats: the launcher reads one current-format
# frame, and the legacy decoders in Debian's libzstd.a are about 90 KiB of
# every launcher. Otherwise Debian's libzstd.a is linked as it is.
set(TALVIR_ZSTD_SOURCE_DIR "${CMAKE_SOURCE_DIR}/build/deps/zstd-src" CACHE PATH
    "Unpacked zstd source package (made by tools/windows-deps)")
if(EXISTS "${TALVIR_ZSTD_SOURCE_DIR}/lib/zstd.h")
  include(${CMAKE_CURRENT_LIST_DIR}/ZstdDecoder.cmake)
  # zstd's assembly Huffman loop is for x86-64 only.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    talvir_add_zstd_decoder("${TALVIR_ZSTD_SOURCE_DIR}" ASSEMBLY)
  else()
    talvir_add_zstd_decoder("${TALVIR_ZSTD_SOURCE_DIR}")
  endif()
  message(STATUS "zstd decoder: built from ${TALVIR_ZSTD_SOURCE_DIR}")
else()
  find_library(TALVIR_ZSTD_STATIC NAMES libzstd.a REQUIRED)
  find_path(TALVIR_ZSTD_INCLUDE NAMES zstd.h REQUIRED)
  add_library(talvir::zstd_decoder STATIC IMPORTED GLOBAL)
  set_target_properties(talvir::zstd_decoder PROPERTIES
    IMPORTED_LOCATION "${TALVIR_ZSTD_STATIC}"
    INTERFACE_INCLUDE_DIRECTORIES "${TALVIR_ZSTD_INCLUDE}")
  message(STATUS "zstd decoder: ${TALVIR_ZSTD_STATIC} (no unpacked zstd source)")
endif()

find_library(TALVIR_ZLIB_STATIC NAMES libz.a REQUIRED)
find_path(TALVIR_ZLIB_INCLUDE NAMES zlib.h REQUIRED)
add_library(talvir::zlib STATIC IMPORTED GLOBAL)
set_target_properties(talvir::zlib PROPERTIES
  IMPORTED_LOCATION "${TALVIR_ZLIB_STATIC}"
  INTERFACE_INCLUDE_DIRECTORIES "${TALVIR_ZLIB_INCLUDE}")

# libdeflate (Debian libdeflate-dev) for the CRC-32; without it, zlib's.
find_library(TALVIR_DEFLATE_STATIC NAMES libdeflate.a)
find_path(TALVIR_DEFLATE_INCLUDE NAMES libdeflate.h)
set(TALVIR_DEFLATE_OBJECTS "")
if(TALVIR_DEFLATE_STATIC AND TALVIR_DEFLATE_INCLUDE)
  add_library(talvir::deflate STATIC IMPORTED GLOBAL)
  set_target_properties(talvir::deflate PROPERTIES
    IMPORTED_LOCATION "${TALVIR_DEFLATE_STATIC}"
    INTERFACE_INCLUDE_DIRECTORIES "${TALVIR_DEFLATE_INCLUDE}")
  set(TALVIR_CRC32_SOURCE payload/crc32_libdeflate.cpp)
  # Whatever links the launcher core with zlib gets libdeflate with it.
  set_property(TARGET talvir::zlib APPEND PROPERTY INTERFACE_LINK_LIBRARIES talvir::deflate)

  message(STATUS "CRC-32: libdeflate (${TALVIR_DEFLATE_STATIC})")
else()
  message(STATUS "CRC-32: zlib (no libdeflate.a; Debian libdeflate-dev has it)")
endif()
