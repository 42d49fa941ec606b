# The hardening flags Debian builds its packages with (`DEB_BUILD_MAINT_OPTIONS=hardening=+all
# dpkg-buildflags` on amd64), on every ELF binary of ours, packaged or not: tests/install checks
# them on the built files. PE files get their own (DYNAMIC_BASE, NX_COMPAT, HIGH_ENTROPY_VA)
# from the MinGW linker's defaults, checked in tests/windows.
if(WIN32)
  return()
endif()

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
# -z now resolves every symbol at load, so that the relocations -z relro protects are all of them.
add_link_options(LINKER:-z,relro LINKER:-z,now)
# Executables as PIE: position-independent code is on for every target, check_pie_supported lets
# CMake add -pie at the link too.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

# _FORTIFY_SOURCE needs optimisation (without it the headers warn, and -Werror fails the build),
# and the sanitizers intercept the same functions the _chk variants replace. Flags that name it
# already, as Debian's CPPFLAGS do, keep their level; a compiler that predefines it is overruled,
# so that the level is the same on every machine.
string(FIND "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" "_FORTIFY_SOURCE" wem_fortify_given)
# WEM_FORTIFY: a condition for generator expressions, true where the binaries are fortified.
if(WEM_SANITIZE OR WEM_TSAN)
  set(WEM_FORTIFY 0)
elseif(NOT wem_fortify_given EQUAL -1)
  set(WEM_FORTIFY 1)
else()
  set(WEM_FORTIFY "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  add_compile_options("$<${WEM_FORTIFY}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
