# Dependencies.cmake - zstd, zlib and libdeflate for the launcher (always static) and the producer.
#
# Defines talvir::zstd_decoder and talvir::zlib (with talvir::deflate behind it
# natively) for the launcher, TALVIR_CRC32_SOURCE (the CRC-32 implementation
# the launcher core compiles), and talvir_stage_dependencies(target dir), which
# copies the archives the launcher links against next to the staged launcher
# library, so that talvir-pack links launchers with exactly what the tests ran
# with.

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
if(EXISTS "${TALVIR_ZSTD_SOURCE_DIR}/lib/decompress/huf_decompress_amd64.S")
  enable_language(ASM)
  include(${CMAKE_CURRENT_LIST_DIR}/ZstdDecoder.cmake)
  talvir_add_zstd_decoder("${TALVIR_ZSTD_SOURCE_DIR}" ASSEMBLY)
  set(TALVIR_ZSTD_STAGED "$<TARGET_FILE:talvir_zstd_decoder>")
  message(STATUS "zstd decoder: built from ${TALVIR_ZSTD_SOURCE_DIR}")
else()
  find_library(TALVIR_ZSTD_STATIC NAMES libzstd.a REQUIRED)
  find_path(TALVIR_ZSTD_INCLUDE NAMES zstd.h REQUIRED)
  add_library(talvir::zstd_decoder STATIC IMPORTED GLOBAL)
  set_target_properties(talvir::zstd_decoder PROPERTIES
    IMPORTED_LOCATION "${TALVIR_ZSTD_STATIC}"
    INTERFACE_INCLUDE_DIRECTORIES "${TALVIR_ZSTD_INCLUDE}")
  set(TALVIR_ZSTD_STAGED "${TALVIR_ZSTD_STATIC}")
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

  # The members of libdeflate.a that its CRC-32 needs, taken out at configure
  # time and put into the staged launcher library (talvir_stage_dependencies),
  # so that launchers link with the same command as before. The archive holds
  # two members named cpu_features.o (x86 and arm code): both are taken, under
  # names of their own; only the one that defines what crc32.o needs is linked.
  set(_deflate_objects "${CMAKE_BINARY_DIR}/deflate-crc32")
  file(MAKE_DIRECTORY "${_deflate_objects}")
  foreach(_member crc32.o cpu_features.o)
    foreach(_position 1 2)
      file(REMOVE "${_deflate_objects}/${_member}")
      execute_process(COMMAND "${CMAKE_AR}" xN ${_position} "${TALVIR_DEFLATE_STATIC}" ${_member}
        WORKING_DIRECTORY "${_deflate_objects}" RESULT_VARIABLE _result OUTPUT_QUIET ERROR_QUIET)
      if(_result EQUAL 0 AND EXISTS "${_deflate_objects}/${_member}")
        set(_object "${_deflate_objects}/deflate-${_position}-${_member}")
        file(RENAME "${_deflate_objects}/${_member}" "${_object}")
        list(APPEND TALVIR_DEFLATE_OBJECTS "${_object}")
      endif()
    endforeach()
  endforeach()
  if(NOT TALVIR_DEFLATE_OBJECTS MATCHES "crc32")
    message(FATAL_ERROR "No crc32.o in ${TALVIR_DEFLATE_STATIC}")
  endif()
  unset(_deflate_objects)
  message(STATUS "CRC-32: libdeflate (${TALVIR_DEFLATE_STATIC})")
else()
  message(STATUS "CRC-32: zlib (no libdeflate.a; Debian libdeflate-dev has it)")
endif()

function(talvir_stage_dependencies target dir)
  if(TALVIR_DEFLATE_OBJECTS)
    target_sources(${target} PRIVATE ${TALVIR_DEFLATE_OBJECTS})
  endif()
  if(TARGET talvir_zstd_decoder)
    add_dependencies(${target} talvir_zstd_decoder)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${TALVIR_ZSTD_STAGED}" "${dir}/libzstd.a"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${TALVIR_ZLIB_STATIC}" "${dir}/libz.a"
    VERBATIM)
endfunction()
