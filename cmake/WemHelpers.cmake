# Warnings every target of ours builds with.
function(wem_enable_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wconversion -Wshadow)
  if(WEM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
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
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    WEM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    WEM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  wem_enable_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# One Google Benchmark executable (built, never run by CTest).
function(wem_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  wem_enable_warnings(${name})
endfunction()
