# `cpack -G DEB` in a build folder: one package with everything `cmake --install` puts in /usr.
set(CPACK_PACKAGE_NAME wemservice)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Conference-control service library, host stand-ins, host program and server simulator")
set(CPACK_PACKAGE_CONTACT "WemService maintainers <maintainers@wemservice.invalid>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# Debug information stays in the build; the package carries stripped binaries.
set(CPACK_STRIP_FILES TRUE)
# Run-time dependencies from the binaries themselves (dpkg-shlibdeps); the headers add libosip2's,
# and the CMake package finds those through pkg-config.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libosip2-dev, pkgconf | pkg-config")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
