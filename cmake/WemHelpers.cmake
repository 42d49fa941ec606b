# Warnings every target of ours builds with.
function(wem_enable_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# An internal static library: component code that the service, tests, tools and benchmarks link.
#   wem_add_library(name SOURCES a.cpp ... [LIBS dep ...] [INCLUDES dir ...])
function(wem_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${ARG_INCLUDES})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  wem_enable_warnings(${name})
endfunction()

# One GoogleTest executable, its cases discovered by CTest.
#   wem_add_test(name SOURCES a.cpp ... [LIBS dep ...])
function(wem_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(WIN32)
    # A main that leaves out the cases wem_skip_on_windows names.
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/windows/GTestMain.cpp)
    target_compile_definitions(${name} PRIVATE
      "WEM_SKIPPED_CASES=\"$<JOIN:$<TARGET_PROPERTY:${name},WEM_SKIP_ON_WINDOWS>,:>\"")
    set(main_lib)
  else()
    set(main_lib GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest ${main_lib} GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    WEM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    WEM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  wem_enable_warnings(${name})
  set(discovery_timeout 60)
  set(wine_fixture)
  if(WIN32)
    target_compile_options(${name} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/windows/PosixCompat.h)
    # Windows finds a DLL beside the program: the DLLs the test links are copied there.
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E $<IF:$<BOOL:$<TARGET_RUNTIME_DLLS:${name}>>,copy_if_different,true>
              $<TARGET_RUNTIME_DLLS:${name}> $<TARGET_FILE_DIR:${name}>
      COMMAND_EXPAND_LISTS)
    # Listing the cases runs the program under Wine, which can take long on a loaded machine.
    set(discovery_timeout 300)
    # Every case runs inside one wine session (tests/windows/CMakeLists.txt).
    set(wine_fixture FIXTURES_REQUIRED WineSession)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT ${discovery_timeout}
                       PROPERTIES TIMEOUT 120 ${wine_fixture})
endfunction()

# Cases of a wem_add_test program that cannot hold on Windows, as gtest filter patterns; say why
# beside the call.
#   wem_skip_on_windows(name Suite.Case Suite.* ...)
function(wem_skip_on_windows name)
  set_property(TARGET ${name} APPEND PROPERTY WEM_SKIP_ON_WINDOWS ${ARGN})
endfunction()

# One Google Benchmark executable (built, never run by CTest).
function(wem_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  wem_enable_warnings(${name})
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt.
function(wem_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
