# ZstdDecoder.cmake - zstd compiled from Debian's source package: the decoder alone, or the whole library.
#
# talvir_add_zstd_decoder(SOURCE_DIR [ASSEMBLY]) defines talvir_zstd_decoder
# (an archive named libzstd.a under <build>/deps) and its alias
# talvir::zstd_decoder. The launcher reads one current-format frame, so the
# legacy formats and the compressor are left out. ASSEMBLY adds the BMI2
# Huffman loop, which zstd provides for ELF targets only; the caller enables
# the ASM language first (a function's enable_language would not reach the
# generator).
function(talvir_add_zstd_decoder source_dir)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ASSEMBLY" "" "")
  set(lib "${source_dir}/lib")
  set(sources
    ${lib}/common/debug.c
    ${lib}/common/entropy_common.c
    ${lib}/common/error_private.c
    ${lib}/common/fse_decompress.c
    ${lib}/common/xxhash.c
    ${lib}/common/zstd_common.c
    ${lib}/decompress/huf_decompress.c
    ${lib}/decompress/zstd_ddict.c
    ${lib}/decompress/zstd_decompress.c
    ${lib}/decompress/zstd_decompress_block.c)
  if(arg_ASSEMBLY)
    list(APPEND sources ${lib}/decompress/huf_decompress_amd64.S)
  endif()
  add_library(talvir_zstd_decoder STATIC ${sources})
  target_compile_definitions(talvir_zstd_decoder PRIVATE ZSTD_LEGACY_SUPPORT=0)
  if(NOT arg_ASSEMBLY)
    target_compile_definitions(talvir_zstd_decoder PRIVATE ZSTD_DISABLE_ASM)
  endif()
  # zstd's own build uses -O3: decoding is most of a start.
  target_compile_options(talvir_zstd_decoder PRIVATE
    "$<$<COMPILE_LANGUAGE:C>:-O3;-ffunction-sections;-fdata-sections>")
  target_include_directories(talvir_zstd_decoder SYSTEM PUBLIC "${lib}")
  set_target_properties(talvir_zstd_decoder PROPERTIES
    OUTPUT_NAME zstd
    ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/deps")
  add_library(talvir::zstd_decoder ALIAS talvir_zstd_decoder)
endfunction()

# talvir_add_zstd_library(SOURCE_DIR) defines talvir_zstd: the whole library,
# compressor included, with its worker threads (zstd's own Win32 threads on
# Windows), for talvir-pack where the system has no zstd to link
# (libzstd_full.a under <build>/deps).
function(talvir_add_zstd_library source_dir)
  set(lib "${source_dir}/lib")
  file(GLOB sources ${lib}/common/*.c ${lib}/compress/*.c ${lib}/decompress/*.c)
  add_library(talvir_zstd STATIC ${sources})
  target_compile_definitions(talvir_zstd PRIVATE ZSTD_LEGACY_SUPPORT=0 ZSTD_DISABLE_ASM ZSTD_MULTITHREAD)
  target_compile_options(talvir_zstd PRIVATE "$<$<COMPILE_LANGUAGE:C>:-O3>")
  target_include_directories(talvir_zstd SYSTEM PUBLIC "${lib}")
  set_target_properties(talvir_zstd PROPERTIES
    OUTPUT_NAME zstd_full
    ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/deps")
endfunction()
