# Install.cmake - what one "cmake --install" of the native build puts in place, and its Debian package.
#
#   bin/talvir-pack
#   lib/talvir/            every stub staged in TALVIR_STAGE_ROOT (the cross builds
#                          stage theirs there) and the default icon
#   lib/cmake/TalvirOnefile/  find_package(TalvirOnefile), then talvir_add_launcher()
#   share/man/man1/talvir-pack.1.gz, bash and zsh completion, and the Debian
#   package's copyright, changelog and lintian overrides


include(CMakePackageConfigHelpers)
set(TALVIR_PACKAGE_DIR lib/cmake/TalvirOnefile)
configure_package_config_file(cmake/TalvirOnefileConfig.cmake.in
  "${CMAKE_BINARY_DIR}/TalvirOnefileConfig.cmake" INSTALL_DESTINATION ${TALVIR_PACKAGE_DIR})
write_basic_package_version_file("${CMAKE_BINARY_DIR}/TalvirOnefileConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_BINARY_DIR}/TalvirOnefileConfig.cmake" "${CMAKE_BINARY_DIR}/TalvirOnefileConfigVersion.cmake"
  cmake/TalvirLauncher.cmake DESTINATION ${TALVIR_PACKAGE_DIR})

# The manual page and the changelog compressed as Debian keeps them: gzip -9n
# (no name, no time stamp), so the same source gives the same package.
set(TALVIR_PACKAGING_DIR "${CMAKE_BINARY_DIR}/packaging")
set(TALVIR_COMPRESSED "")
foreach(pair "docs/talvir-pack.1|talvir-pack.1.gz" "packaging/changelog|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 compressed)
  add_custom_command(OUTPUT "${TALVIR_PACKAGING_DIR}/${compressed}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${TALVIR_PACKAGING_DIR}"
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh "${CMAKE_SOURCE_DIR}/${source}"
            "${TALVIR_PACKAGING_DIR}/${compressed}"
    DEPENDS "${CMAKE_SOURCE_DIR}/${source}" VERBATIM)
  list(APPEND TALVIR_COMPRESSED "${TALVIR_PACKAGING_DIR}/${compressed}")
endforeach()
add_custom_target(talvir_packaging ALL DEPENDS ${TALVIR_COMPRESSED})
install(FILES "${TALVIR_PACKAGING_DIR}/talvir-pack.1.gz" DESTINATION share/man/man1)
install(FILES "${TALVIR_PACKAGING_DIR}/changelog.gz" packaging/copyright DESTINATION share/doc/talvir-onefile)
install(FILES packaging/completion/talvir-pack.bash DESTINATION share/bash-completion/completions
  RENAME talvir-pack)
install(FILES packaging/completion/_talvir-pack DESTINATION share/zsh/vendor-completions)
install(FILES packaging/lintian-overrides DESTINATION share/lintian/overrides RENAME talvir-onefile)

# cpack -G DEB: the package talvir-onefile.
set(CPACK_PACKAGE_NAME talvir-onefile)
set(CPACK_PACKAGE_VENDOR "Holmbrand")
set(CPACK_PACKAGE_CONTACT "Talvir onefile maintainers <maintainers@talvir.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Single-file application launchers for Linux and Windows (talvir-pack)")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "talvir-pack makes single-file launchers: one executable that carries an
application's whole folder and unpacks it once, on its first start, below the
user's cache folder, then runs its main program with the launcher's
arguments, standard streams and exit status.

Launchers for Linux x86_64, Linux aarch64 and Windows x64 are written on any
host from the prebuilt stubs this package installs, with no compiler; the
same input always gives a byte-identical launcher. The package also carries
the CMake function talvir_add_launcher() (find_package(TalvirOnefile)).")
# Strips what install(TARGETS) installs, talvir-pack; the stubs are installed
# as files and stay exactly as built (their images are copied into launchers).
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries talvir-pack links come from dpkg-shlibdeps; launchers are
# written from the installed stubs, with no compiler.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cmake (>= 3.25)")
include(CPack)
