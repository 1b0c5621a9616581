# TalvirLauncher.cmake - talvir_add_launcher(): a single-file launcher as a build target.
#
#   include(TalvirLauncher)
#   talvir_add_launcher(NAME app_launcher
#                       INPUT ${CMAKE_CURRENT_BINARY_DIR}/app   # the application's tree
#                       MAIN bin/app                           # its main program, relative to INPUT
#                       OUTPUT ${CMAKE_BINARY_DIR}/app         # windows: .exe is appended when missing
#                       [TARGET linux|linux-x86_64|linux-aarch64|windows] [SPEC text]
#                       [PRODUCT text] [APP_VERSION v] [FILE_VERSION v] [PRODUCT_VERSION v]
#                       [LEVEL n] [ICON file] [SUBSYSTEM console|windows]
#                       [COMPANY text] [DESCRIPTION text] [COPYRIGHT text]
#                       [DEPENDS targets-or-files...])
#
# Runs "talvir-pack build" when the launcher is out of date; it needs no
# compiler, since talvir-pack writes the launcher from the target's prebuilt
# stub, so every target can be made from any host. talvir-pack is
# TALVIR_PACK_EXECUTABLE when set, else the talvir-pack target of this build,
# else found with find_program. The files below INPUT at configure time are
# dependencies (new ones are noticed at the next build); a tree that another
# target produces belongs in DEPENDS. NAME must differ from the file name of
# OUTPUT when both are in the same build directory (make would mix them up).

function(talvir_add_launcher)
  cmake_parse_arguments(PARSE_ARGV 0 ARG ""
    "NAME;INPUT;MAIN;OUTPUT;TARGET;SPEC;PRODUCT;APP_VERSION;FILE_VERSION;PRODUCT_VERSION;LEVEL;ICON;SUBSYSTEM;COMPANY;DESCRIPTION;COPYRIGHT"
    "DEPENDS")
  foreach(required NAME INPUT MAIN OUTPUT)
    if(NOT ARG_${required})
      message(FATAL_ERROR "talvir_add_launcher: ${required} is required")
    endif()
  endforeach()

  set(pack_depends "")
  if(TALVIR_PACK_EXECUTABLE)
    set(pack "${TALVIR_PACK_EXECUTABLE}")
  elseif(TARGET talvir-pack)
    set(pack "$<TARGET_FILE:talvir-pack>")
    set(pack_depends talvir-pack)
    if(TARGET talvir_stub)
      list(APPEND pack_depends talvir_stub)
    endif()
  else()
    find_program(TALVIR_PACK_EXECUTABLE talvir-pack REQUIRED)
    set(pack "${TALVIR_PACK_EXECUTABLE}")
  endif()

  set(output "${ARG_OUTPUT}")
  set(arguments build --input "${ARG_INPUT}" --main "${ARG_MAIN}")
  if(ARG_TARGET)
    list(APPEND arguments --target "${ARG_TARGET}")
    if(ARG_TARGET STREQUAL "windows" AND NOT output MATCHES "\\.[eE][xX][eE]$")
      string(APPEND output ".exe")
    endif()
  endif()
  foreach(option SPEC PRODUCT APP_VERSION FILE_VERSION PRODUCT_VERSION LEVEL ICON SUBSYSTEM COMPANY DESCRIPTION
                 COPYRIGHT)
    if(DEFINED ARG_${option})
      string(TOLOWER "${option}" flag)
      string(REPLACE "_" "-" flag "${flag}")
      list(APPEND arguments "--${flag}" "${ARG_${option}}")
    endif()
  endforeach()
  list(APPEND arguments --output "${output}")

  file(GLOB_RECURSE inputs LIST_DIRECTORIES false CONFIGURE_DEPENDS "${ARG_INPUT}/*")
  add_custom_command(OUTPUT "${output}"
    COMMAND ${pack} ${arguments}
    DEPENDS ${inputs} ${ARG_ICON} ${ARG_DEPENDS} ${pack_depends}
    COMMENT "Packing the launcher ${output}"
    VERBATIM)
  add_custom_target(${ARG_NAME} ALL DEPENDS "${output}")
endfunction()
