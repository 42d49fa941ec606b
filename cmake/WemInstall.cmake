# What `cmake --install` puts in a prefix, and the package files that let a host find it: the two
# libraries (in the multiarch folder on Debian, lib/x86_64-linux-gnu), the public headers, a CMake
# package and two pkg-config files, and the two tools with their manual pages.
# Three components, one Debian package each (packaging/WemCPack.cmake): runtime (the libraries),
# dev (what a host is built against) and tools.
include(CMakePackageConfigHelpers)

set(wem_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/WemService)
set(wem_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(WEM_DEB_RUNTIME libwemservice${PROJECT_VERSION_MAJOR})
set(WEM_DEB_DEV libwemservice-dev)
set(WEM_DEB_TOOLS wemservice-tools)

install(TARGETS WemService HostPlatform EXPORT WemServiceTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
set_target_properties(WemService PROPERTIES EXPORT_NAME WemService)
set_target_properties(HostPlatform PROPERTIES EXPORT_NAME HostPlatform)

get_property(wem_headers GLOBAL PROPERTY WEM_PUBLIC_HEADERS)
foreach(header ${wem_headers})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${WEM_PUBLIC_INCLUDE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir} COMPONENT dev)
endforeach()

install(EXPORT WemServiceTargets NAMESPACE WemService:: DESTINATION ${wem_cmake_dir} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/WemServiceConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/WemServiceConfig.cmake INSTALL_DESTINATION ${wem_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/WemServiceConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/WemServiceConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/WemServiceConfigVersion.cmake
        DESTINATION ${wem_cmake_dir} COMPONENT dev)

# The .pc files name the prefix they are installed under, known only at install time (`--prefix`,
# or /usr for the packages): everything else is filled in now, the prefix by the install step, so
# that pkg-config prints plain paths. A copy moved elsewhere takes PKG_CONFIG_SYSROOT_DIR.
set(WEM_PC_PREFIX "@WEM_PC_PREFIX@")
foreach(pc wemservice wemservice-host)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${pc}.pc.in ${PROJECT_BINARY_DIR}/packaging/${pc}.pc.in @ONLY)
  install(CODE "set(WEM_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/packaging/${pc}.pc.in\" \"${PROJECT_BINARY_DIR}/packaging/install/${pc}.pc\" @ONLY)"
    COMPONENT dev)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/install/${pc}.pc DESTINATION ${wem_pkgconfig_dir} COMPONENT dev)
endforeach()

# Each package's copyright and changelog, as Debian policy asks; the host guides go with -dev.
find_program(WEM_GZIP gzip REQUIRED)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND ${WEM_GZIP} -9nc ${PROJECT_BINARY_DIR}/packaging/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
foreach(component runtime dev tools)
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${WEM_DEB_${upper}} COMPONENT ${component})
endforeach()
if(NOT WIN32)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/lintian-overrides.in ${PROJECT_BINARY_DIR}/packaging/${WEM_DEB_RUNTIME} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${WEM_DEB_RUNTIME}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT runtime)
endif()
# A Windows installation carries the licences, and the unmodified source of the libosip2 that
# HostPlatform.dll has linked in: with this project's source it lets a user rebuild the DLL
# against a changed libosip2, as the LGPL asks of a static link (docs/windows.md).
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
  if(CMAKE_CROSSCOMPILING)
    set(osip_archive ${archives})  # the archives WemWindowsDeps.cmake checked and built
    list(FILTER osip_archive INCLUDE REGEX "^libosip2_")
    install(FILES ${deps_src}/${osip_archive} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
  endif()
endif()
install(FILES ${PROJECT_SOURCE_DIR}/docs/writing-a-host.md ${PROJECT_SOURCE_DIR}/docs/host-interface.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${WEM_DEB_DEV} COMPONENT dev)

if(WEM_BUILD_TOOLS)
  # The manual pages, compressed as Debian installs them; an edit to a page reconfigures.
  foreach(page wemhost.1 confsim.1)
    set(src ${PROJECT_SOURCE_DIR}/docs/man/${page})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
    execute_process(COMMAND ${WEM_GZIP} -9nc ${src} OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/${page}.gz
                    COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endforeach()

  file(RELATIVE_PATH wem_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  # wemhost also loads the service by this relative path (tools/wemhost/CMakeLists.txt).
  set_target_properties(wemhost confsim PROPERTIES INSTALL_RPATH "$ORIGIN/${wem_bin_to_lib}")
  install(TARGETS wemhost confsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

include(packaging/WemCPack.cmake)
