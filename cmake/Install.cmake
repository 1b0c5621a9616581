# Install.cmake - what one "cmake --install" of the native build puts in place, and its Debian package.
#
#   bin/talvir-pack
#   lib/talvir/            every stub staged in TALVIR_STAGE_ROOT (the cross builds
#                          stage theirs there) and the default icon
#   lib/cmake/TalvirOnefile/  find_package(TalvirOnefile), then talvir_add_launcher()


include(CMakePackageConfigHelpers)
set(TALVIR_PACKAGE_DIR lib/cmake/TalvirOnefile)
configure_package_config_file(cmake/TalvirOnefileConfig.cmake.in
  "${CMAKE_BINARY_DIR}/TalvirOnefileConfig.cmake" INSTALL_DESTINATION ${TALVIR_PACKAGE_DIR})
write_basic_package_version_file("${CMAKE_BINARY_DIR}/TalvirOnefileConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_BINARY_DIR}/TalvirOnefileConfig.cmake" "${CMAKE_BINARY_DIR}/TalvirOnefileConfigVersion.cmake"
  cmake/TalvirLauncher.cmake DESTINATION ${TALVIR_PACKAGE_DIR})

# cpack -G DEB: the package talvir-onefile.
set(CPACK_PACKAGE_NAME talvir-onefile)
set(CPACK_PACKAGE_VENDOR "Holmbrand")
set(CPACK_PACKAGE_CONTACT "Talvir onefile maintainers <maintainers@talvir.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Single-file application launchers for Linux and Windows (talvir-pack)")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The libraries talvir-pack links come from dpkg-shlibdeps; launchers are
# written from the installed stubs, with no compiler.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cmake (>= 3.25)")
include(CPack)
