# Initialises the build folder's Wine prefix once, at configure time, so that the first test
# discovery after a build does not pay for it (and cannot time out on it).
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(wine_prefix ${CMAKE_BINARY_DIR}/wineprefix)
  if(NOT EXISTS ${wine_prefix}/system.reg)
    message(STATUS "Initialising the Wine prefix ${wine_prefix}")
    list(GET CMAKE_CROSSCOMPILING_EMULATOR -1 wine)
    get_filename_component(wine_dir ${wine} DIRECTORY)
    find_program(WEM_WINEBOOT NAMES wineboot HINTS ${wine_dir} REQUIRED)
    list(REMOVE_AT CMAKE_CROSSCOMPILING_EMULATOR -1)
    execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${WEM_WINEBOOT} --init
                    OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc TIMEOUT 300)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR ${wine})
    if(NOT rc EQUAL 0 OR NOT EXISTS ${wine_prefix}/system.reg)
      message(FATAL_ERROR "wineboot --init failed (${rc}) for ${wine_prefix}")
    endif()
  endif()
endif()
