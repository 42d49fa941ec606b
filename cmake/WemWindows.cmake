# What the Windows build adds: its dependencies, a static C and C++ run-time, and Wine for tests.
# The tools, the benchmarks and the sanitizers stay with the Linux build.
if(WEM_SANITIZE OR WEM_TSAN OR WEM_FUZZ)
  message(FATAL_ERROR "The sanitizer and fuzz builds are Linux-only")
endif()
set(WEM_BUILD_TOOLS OFF)
set(WEM_BUILD_BENCH OFF)

if(CMAKE_CROSSCOMPILING)
  include(${CMAKE_CURRENT_LIST_DIR}/WemWindowsDeps.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/WemWine.cmake)
endif()

# libgcc, libstdc++ and winpthread linked in, so the DLLs need only Windows' own DLLs (and the
# service the host stand-in DLL).
add_link_options(-static)

list(PREPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/windows)
