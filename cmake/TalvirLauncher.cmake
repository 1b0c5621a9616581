# TalvirLauncher.cmake - talvir_add_launcher(): a single-file launcher as a build target.
#
#   include(TalvirLauncher)
#   talvir_add_launcher(NAME app_launcher
#                       INPUT ${CMAKE_CURRENT_BINARY_DIR}/app   # the application's tree
#                       MAIN bin/app                           # its main program, relative to INPUT
#                       OUTPUT ${CMAKE_BINARY_DIR}/app         # windows: .exe is appended when missing
#                       [OUTPUT_VARIABLE var]                  # set to the file written (with .exe)
#                       [TARGET linux|linux-x86_64|linux-aarch64|windows] [SPEC text]
#                       [PRODUCT text] [APP_VERSION v] [FILE_VERSION v] [PRODUCT_VERSION v]
#                       [LEVEL n] [THREADS n] [MEMORY size] [EXCLUDE pattern...] [KEEP_PYCACHE]
#                       [FOLLOW_EXTERNAL_LINKS | NO_EXTERNAL_LINKS] [PRUNE | NO_PRUNE]
#                       [ICON file] [SUBSYSTEM console|windows]
#                       [COMPANY text] [DESCRIPTION text] [COPYRIGHT text]
#                       [ARGV0 how] [CHECK_CONTENT] [CTRL_C how] [PORTABLE] [ARG text...]
#                       [LIBRARY_DIR dir] [STUB file]
#                       [DEPENDS targets-or-files...])
#
# Each keyword is the talvir-pack build option of the same name (APP_VERSION
# is --app-version; ARG gives one --arg per text); an unknown keyword stops
# the configure step, so a misspelt one is never ignored. Runs "talvir-pack
# build" when the launcher is out of date; it needs no compiler, since
# talvir-pack writes the launcher from the target's prebuilt stub, so every
# target can be made from any host. talvir-pack is TALVIR_PACK_EXECUTABLE when
# set, else the talvir-pack target of this build, else found with
# find_program. What the launcher depends on is what the last build read
# (talvir-pack --depfile): every file and folder of INPUT, so a new, deleted or
# renamed file repacks, and the stub. A tree that another target produces
# belongs in DEPENDS. The target's property TALVIR_LAUNCHER_OUTPUT holds the
# file written. NAME must differ from the file name of OUTPUT when both are in
# the same build directory (make would mix them up).

function(talvir_add_launcher)
  set(flags KEEP_PYCACHE PRUNE NO_PRUNE CHECK_CONTENT PORTABLE FOLLOW_EXTERNAL_LINKS NO_EXTERNAL_LINKS)
  set(values NAME INPUT MAIN OUTPUT OUTPUT_VARIABLE TARGET SPEC PRODUCT APP_VERSION FILE_VERSION PRODUCT_VERSION
      LEVEL THREADS MEMORY ICON SUBSYSTEM COMPANY DESCRIPTION COPYRIGHT ARGV0 CTRL_C LIBRARY_DIR STUB)
  set(lists EXCLUDE ARG DEPENDS)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "${flags}" "${values}" "${lists}")
  if(ARG_UNPARSED_ARGUMENTS)
    list(GET ARG_UNPARSED_ARGUMENTS 0 unknown)
    message(FATAL_ERROR "talvir_add_launcher: unknown keyword or stray value '${unknown}' "
      "(keywords: ${flags} ${values} ${lists})")
  endif()
  foreach(keyword IN LISTS ARG_KEYWORDS_MISSING_VALUES)
    if(NOT keyword IN_LIST lists)
      message(FATAL_ERROR "talvir_add_launcher: ${keyword} needs a value")
    endif()
  endforeach()
  foreach(required NAME INPUT MAIN OUTPUT)
    if(NOT ARG_${required})
      message(FATAL_ERROR "talvir_add_launcher: ${required} is required")
    endif()
  endforeach()
  if(ARG_PRUNE AND ARG_NO_PRUNE)
    message(FATAL_ERROR "talvir_add_launcher: PRUNE and NO_PRUNE contradict each other")
  endif()
  if(ARG_FOLLOW_EXTERNAL_LINKS AND ARG_NO_EXTERNAL_LINKS)
    message(FATAL_ERROR "talvir_add_launcher: FOLLOW_EXTERNAL_LINKS and NO_EXTERNAL_LINKS contradict each other")
  endif()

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

  get_filename_component(output "${ARG_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_filename_component(input "${ARG_INPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(ARG_TARGET STREQUAL "windows" AND NOT output MATCHES "\\.[eE][xX][eE]$")
    string(APPEND output ".exe")
  endif()
  foreach(path ICON STUB LIBRARY_DIR)
    if(ARG_${path})
      get_filename_component(ARG_${path} "${ARG_${path}}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
  endforeach()
  # The depfile's rule names the output as ninja does: relative to the top
  # build folder when inside it (the command runs there), else absolute.
  file(RELATIVE_PATH output_argument "${CMAKE_BINARY_DIR}" "${output}")
  if(output_argument MATCHES "^\\.\\./" OR IS_ABSOLUTE "${output_argument}")
    set(output_argument "${output}")
  endif()
  set(depfile "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.talvir.d")
  set(arguments build --input "${input}" --main "${ARG_MAIN}" --depfile "${depfile}")
  foreach(option TARGET SPEC PRODUCT APP_VERSION FILE_VERSION PRODUCT_VERSION LEVEL THREADS MEMORY ICON SUBSYSTEM COMPANY
                 DESCRIPTION COPYRIGHT ARGV0 CTRL_C LIBRARY_DIR STUB)
    if(DEFINED ARG_${option})
      string(TOLOWER "${option}" flag)
      string(REPLACE "_" "-" flag "${flag}")
      list(APPEND arguments "--${flag}" "${ARG_${option}}")
    endif()
  endforeach()
  foreach(option KEEP_PYCACHE PRUNE NO_PRUNE CHECK_CONTENT PORTABLE FOLLOW_EXTERNAL_LINKS NO_EXTERNAL_LINKS)
    if(ARG_${option})
      string(TOLOWER "${option}" flag)
      string(REPLACE "_" "-" flag "${flag}")
      list(APPEND arguments "--${flag}")
    endif()
  endforeach()
  foreach(option EXCLUDE ARG)
    string(TOLOWER "${option}" flag)
    foreach(value IN LISTS ARG_${option})
      list(APPEND arguments "--${flag}" "${value}")
    endforeach()
  endforeach()
  list(APPEND arguments --output "${output_argument}")

  # The depfile's paths are absolute, so they need none of the rewriting that
  # CMP0116's NEW behaviour gives Ninja, and that rewriting writes a '$' in a
  # name back without its escape (ninja then reads another name). Makefile
  # generators rewrite it either way, correctly.
  cmake_policy(PUSH)
  cmake_policy(SET CMP0116 OLD)
  add_custom_command(OUTPUT "${output}"
    COMMAND ${pack} ${arguments}
    DEPENDS ${ARG_ICON} ${ARG_DEPENDS} ${pack_depends}
    DEPFILE "${depfile}"
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    COMMENT "Packing the launcher ${output}"
    VERBATIM)
  cmake_policy(POP)
  add_custom_target(${ARG_NAME} ALL DEPENDS "${output}")
  set_property(TARGET ${ARG_NAME} PROPERTY TALVIR_LAUNCHER_OUTPUT "${output}")
  if(ARG_OUTPUT_VARIABLE)
    set(${ARG_OUTPUT_VARIABLE} "${output}" PARENT_SCOPE)
  endif()
endfunction()
