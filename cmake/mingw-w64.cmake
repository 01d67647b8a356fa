# Cross-compiling the Windows x86-64 executable with Debian's mingw-w64 (POSIX threads
# variant, so std::thread and std::mutex work). Everything is linked statically: the
# executable needs no DLL beside it, only the system's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(loam_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${loam_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${loam_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${loam_mingw}-windres)
set(CMAKE_AR ${loam_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${loam_mingw}-ranlib CACHE FILEPATH "")

# Libraries and headers come from the toolchain and the prefixes in CMAKE_FIND_ROOT_PATH
# (the dependency cache); programs from the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${loam_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The libraries of scripts/build-windows-deps.sh: -DLOAM_WINDOWS_DEPS=<its prefix>. Their
# pkg-config files are the only ones seen, never the build machine's.
set(LOAM_WINDOWS_DEPS "$ENV{LOAM_WINDOWS_DEPS}" CACHE PATH
    "Prefix of the Windows libraries built by scripts/build-windows-deps.sh")
if(LOAM_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${LOAM_WINDOWS_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} ${LOAM_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
