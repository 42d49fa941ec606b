# Initialises the build folder's Wine prefix once, at configure time, so that the first test
# discovery after a build does not pay for it (and cannot time out on it).
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(wine_prefix ${CMAKE_BINARY_DIR}/wineprefix)
  if(NOT EXISTS ${wine_prefix}/system.reg)
    message(STATUS "Initialising the Wine prefix ${wine_prefix}")
    set(wine_env ${CMAKE_CROSSCOMPILING_EMULATOR})
    list(GET wine_env -1 wine)
    list(REMOVE_AT wine_env -1)
    # Straight to wineboot, without wine-run: waiting on its output pipe is what waits for the
    # wine server to write the new prefix.
    if(DEFINED WEM_WINE_ENV)
      set(wine_env ${WEM_WINE_ENV})
    endif()
    get_filename_component(wine_dir ${wine} DIRECTORY)
    find_program(WEM_WINEBOOT NAMES wineboot HINTS ${wine_dir} REQUIRED)
    execute_process(COMMAND ${wine_env} ${WEM_WINEBOOT} --init
                    OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc TIMEOUT 300)
    if(NOT rc EQUAL 0 OR NOT EXISTS ${wine_prefix}/system.reg)
      message(FATAL_ERROR "wineboot --init failed (${rc}) for ${wine_prefix}")
    endif()
  endif()
endif()
