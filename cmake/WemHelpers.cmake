# Warnings every target of ours builds with.
function(wem_enable_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wconversion -Wshadow)
  # Clang's -Wconversion also takes in -Wsign-conversion, which g++ leaves out for C++: keep one
  # set of warnings on both.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wno-sign-conversion)
  endif()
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

# The form of our shared libraries: only the symbols the version script names leave it, it
# carries the project's version and SONAME, and it finds the libraries installed beside it.
#   wem_shared_library_form(target version_script)
function(wem_shared_library_form target version_script)
  target_link_options(${target} PRIVATE "-Wl,--version-script=${version_script}")
  set_target_properties(${target} PROPERTIES
    LINK_DEPENDS ${version_script}
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")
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

# Copies public headers into the build's public include folder, under wemservice/[subdir/], and
# records them for installation. Their "subdir/..." includes become "wemservice/subdir/...", so
# that a host needs one include folder, never the repository root.
#   wem_publish_headers(subdir|. header ...)   (headers relative to the current source folder)
function(wem_publish_headers subdir)
  if(subdir STREQUAL ".")
    set(dest wemservice)
  else()
    set(dest wemservice/${subdir})
  endif()
  foreach(header ${ARGN})
    set(src ${CMAKE_CURRENT_SOURCE_DIR}/${header})
    get_filename_component(name ${header} NAME)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
    file(READ ${src} text)
    if(NOT subdir STREQUAL ".")
      string(REPLACE "#include \"${subdir}/" "#include \"${dest}/" text "${text}")
    endif()
    set(out ${WEM_PUBLIC_INCLUDE_DIR}/${dest}/${name})
    set(old "")
    if(EXISTS ${out})
      file(READ ${out} old)
    endif()
    # Rewritten only on a change, so that a reconfigure does not rebuild every includer.
    if(NOT old STREQUAL text)
      file(WRITE ${out} "${text}")
    endif()
    set_property(GLOBAL APPEND PROPERTY WEM_PUBLIC_HEADERS ${dest}/${name})
  endforeach()
endfunction()
