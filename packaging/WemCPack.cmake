# `cpack -G DEB` in a build folder: one package per install component, as Debian lays a library
# out. The runtime package holds the two shared libraries, the -dev package what a host is built
# against, the tools package wemhost and confsim.
set(CPACK_PACKAGE_NAME wemservice)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "WemService maintainers <maintainers@wemservice.invalid>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debug information stays in the build; the packages carry stripped binaries.
set(CPACK_STRIP_FILES TRUE)
# Run-time dependencies from the binaries themselves (dpkg-shlibdeps). The tools' own libraries
# are found in the build and come from the runtime package, named below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/platform ${PROJECT_BINARY_DIR}/src/WemService)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(wem_same_runtime "${WEM_DEB_RUNTIME} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${WEM_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The service's five C entry points have a symbols file; libHostPlatform's C++ API has none, as
# its mangled names follow the compiler and the standard library: its dependency comes from the
# shlibs file, the exact version.
configure_file(${PROJECT_SOURCE_DIR}/packaging/symbols.in ${PROJECT_BINARY_DIR}/packaging/symbols @ONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/symbols ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/WemDebLdconfig.cmake)
# CPack prefixes each line after the first with a space: the texts have none of their own, and no
# line is longer than 79 characters.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Conference-control service library and its host stand-ins
libWemService turns a host's XML commands into authenticated SIP INFO requests
to a conference server and raises a notification for every outcome;
libHostPlatform holds the host pieces it is loaded with.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${WEM_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The host headers include libosip2's; the CMake package finds it through pkg-config.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${wem_same_runtime}, libosip2-dev, pkgconf | pkg-config")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Conference-control service library: development files
The C and C++ headers, the CMake package, the pkg-config files wemservice and
wemservice-host, and the guides to writing a host and to the host interface.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${WEM_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ${wem_same_runtime})
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "Conference-control service: host program and server simulator
wemhost plays a host around the service library on SIP over UDP, TCP or TLS;
confsim plays the conference server. Installed, wemhost keeps the service's
config.ini and log/ in the user's state folder.")
include(CPack)
