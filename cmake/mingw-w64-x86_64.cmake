# Cross-compiling for 64-bit Windows with Debian's mingw-w64 toolchain.
#
# The -posix variants of the compilers are used: their libstdc++ has std::thread.
# KESTRUNE_WINDOWS_PREFIX names the folder (or list of folders) holding the cross-built
# libraries; only the toolchain's own files and those folders are searched, never the host's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile projects read this file again; let them see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRUNE_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${KESTRUNE_WINDOWS_PREFIX})
set(CMAKE_PREFIX_PATH ${KESTRUNE_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the cross-built libraries' .pc files and nothing of the host's.
set(_kestrune_pkg_config_dirs "")
foreach(_kestrune_prefix IN LISTS KESTRUNE_WINDOWS_PREFIX)
  list(APPEND _kestrune_pkg_config_dirs "${_kestrune_prefix}/lib/pkgconfig" "${_kestrune_prefix}/share/pkgconfig")
endforeach()
string(REPLACE ";" ":" _kestrune_pkg_config_dirs "${_kestrune_pkg_config_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_kestrune_pkg_config_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
