# Windows cross-build: builds pugixml, GNU oSIP and GoogleTest once per build folder, at configure
# time so that the find_package and pkg-config calls that follow find them, and points those
# calls at the result.
set(WEM_DEPS_SOURCE_DIR "${PROJECT_SOURCE_DIR}/../shared/deps" CACHE PATH
    "Folder with the dependency source archives and their SHA256SUMS")
set(WEM_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest source tree (libgtest-dev)")

set(deps_prefix ${CMAKE_BINARY_DIR}/deps)
set(deps_build ${CMAKE_BINARY_DIR}/deps-build)
set(archives pugixml_1.13.orig.tar.gz libosip2_5.3.1.orig.tar.gz)

# Every archive is checked against the published sums before anything is unpacked.
get_filename_component(deps_src "${WEM_DEPS_SOURCE_DIR}" ABSOLUTE)
if(NOT EXISTS ${deps_src}/SHA256SUMS)
  message(FATAL_ERROR "No SHA256SUMS in WEM_DEPS_SOURCE_DIR (${deps_src})")
endif()
file(STRINGS ${deps_src}/SHA256SUMS sums_lines)
foreach(archive ${archives})
  set(expected "")
  foreach(line ${sums_lines})
    if(line MATCHES "^([0-9a-f]+)[ \t]+\\*?${archive}$")
      set(expected ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT expected)
    message(FATAL_ERROR "SHA256SUMS has no line for ${archive}")
  endif()
  if(NOT EXISTS ${deps_src}/${archive})
    message(FATAL_ERROR "Missing dependency archive ${deps_src}/${archive}")
  endif()
  file(SHA256 ${deps_src}/${archive} actual)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "Checksum mismatch for ${archive}: ${actual}, SHA256SUMS says ${expected}")
  endif()
  string(REGEX MATCH "^[a-z0-9]+" key ${archive})
  set(sha_${key} ${expected})
endforeach()

# The stamp records what was built; the same inputs skip the whole step on every later configure.
set(deps_inputs "${sha_pugixml};${sha_libosip2};${WEM_GTEST_SOURCE_DIR};${CMAKE_CXX_COMPILER}")
set(deps_stamp ${deps_prefix}/.wem-deps-stamp)
set(stamp_content "")
if(EXISTS ${deps_stamp})
  file(READ ${deps_stamp} stamp_content)
endif()
if(NOT stamp_content STREQUAL deps_inputs)
  message(STATUS "Building the Windows dependencies into ${deps_prefix}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/windows-deps -B ${deps_build}
            -DWEM_DEPS_PREFIX=${deps_prefix}
            -DWEM_PUGIXML_ARCHIVE=${deps_src}/pugixml_1.13.orig.tar.gz
            -DWEM_PUGIXML_SHA256=${sha_pugixml}
            -DWEM_OSIP_ARCHIVE=${deps_src}/libosip2_5.3.1.orig.tar.gz
            -DWEM_OSIP_SHA256=${sha_libosip2}
            -DWEM_GTEST_SOURCE_DIR=${WEM_GTEST_SOURCE_DIR}
            -DWEM_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
            -DWEM_MINGW_TRIPLE=${WEM_MINGW_TRIPLE}
    OUTPUT_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    include(ProcessorCount)
    ProcessorCount(ncpu)
    if(ncpu GREATER 4 OR ncpu EQUAL 0)
      set(ncpu 4)
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${deps_build} -j ${ncpu}
                    OUTPUT_FILE ${deps_build}/build.log ERROR_FILE ${deps_build}/build.log
                    RESULT_VARIABLE rc)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Building the Windows dependencies failed; see ${deps_build}/build.log")
  endif()
  file(WRITE ${deps_stamp} "${deps_inputs}")
endif()

list(PREPEND CMAKE_FIND_ROOT_PATH ${deps_prefix})
list(PREPEND CMAKE_PREFIX_PATH ${deps_prefix})
# Only the cross-built .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${deps_prefix}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
