# What the Windows build adds: its dependencies, a static C and C++ run-time, and Wine for tests.
if(CMAKE_CROSSCOMPILING)
  include(${CMAKE_CURRENT_LIST_DIR}/WemWindowsDeps.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/WemWine.cmake)
endif()

# libgcc, libstdc++ and winpthread linked in, so the DLLs need only Windows' own DLLs (and the
# service the host stand-in DLL).
add_link_options(-static)

list(PREPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/windows)
