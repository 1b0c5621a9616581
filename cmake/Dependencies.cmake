# Dependencies.cmake - zstd and zlib for the launcher (always static) and the producer.
#
# Defines talvir::zstd_decoder and talvir::zlib for the launcher, and
# talvir_stage_dependencies(target dir), which copies the archives the launcher
# links against next to the staged launcher library, so that talvir-pack links
# launchers with exactly what the tests ran with.

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
  return()
endif()

find_library(TALVIR_ZSTD_STATIC NAMES libzstd.a REQUIRED)
find_library(TALVIR_ZLIB_STATIC NAMES libz.a REQUIRED)
find_path(TALVIR_ZSTD_INCLUDE NAMES zstd.h REQUIRED)
find_path(TALVIR_ZLIB_INCLUDE NAMES zlib.h REQUIRED)

add_library(talvir::zstd_decoder STATIC IMPORTED GLOBAL)
set_target_properties(talvir::zstd_decoder PROPERTIES
  IMPORTED_LOCATION "${TALVIR_ZSTD_STATIC}"
  INTERFACE_INCLUDE_DIRECTORIES "${TALVIR_ZSTD_INCLUDE}")
add_library(talvir::zlib STATIC IMPORTED GLOBAL)
set_target_properties(talvir::zlib PROPERTIES
  IMPORTED_LOCATION "${TALVIR_ZLIB_STATIC}"
  INTERFACE_INCLUDE_DIRECTORIES "${TALVIR_ZLIB_INCLUDE}")

function(talvir_stage_dependencies target dir)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${TALVIR_ZSTD_STATIC}" "${dir}/libzstd.a"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${TALVIR_ZLIB_STATIC}" "${dir}/libz.a"
    VERBATIM)
endfunction()
