# What `cmake --install` puts in a prefix, and the package files that let a host find it: the two
# libraries, the public headers, a CMake package and a pkg-config file, and the two tools.
include(CMakePackageConfigHelpers)

set(wem_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/WemService)
set(wem_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS WemService HostPlatform EXPORT WemServiceTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set_target_properties(WemService PROPERTIES EXPORT_NAME WemService)
set_target_properties(HostPlatform PROPERTIES EXPORT_NAME HostPlatform)

get_property(wem_headers GLOBAL PROPERTY WEM_PUBLIC_HEADERS)
foreach(header ${wem_headers})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${WEM_PUBLIC_INCLUDE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
endforeach()

install(EXPORT WemServiceTargets NAMESPACE WemService:: DESTINATION ${wem_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/WemServiceConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/WemServiceConfig.cmake INSTALL_DESTINATION ${wem_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/WemServiceConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/WemServiceConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/WemServiceConfigVersion.cmake
        DESTINATION ${wem_cmake_dir})

# Relocatable: the prefix is found from the .pc file's own place, so an unpacked copy works too.
file(RELATIVE_PATH WEM_PC_TO_PREFIX /${wem_pkgconfig_dir} /)
string(REGEX REPLACE "/$" "" WEM_PC_TO_PREFIX "${WEM_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/wemservice.pc.in ${PROJECT_BINARY_DIR}/packaging/wemservice.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/wemservice.pc DESTINATION ${wem_pkgconfig_dir})

if(WEM_BUILD_TOOLS)
  file(RELATIVE_PATH wem_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  # wemhost also loads the service by this relative path (tools/wemhost/CMakeLists.txt).
  set_target_properties(wemhost confsim PROPERTIES INSTALL_RPATH "$ORIGIN/${wem_bin_to_lib}")
  install(TARGETS wemhost confsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

include(packaging/WemCPack.cmake)
