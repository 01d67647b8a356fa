# The Windows build (cross-compiled with cmake/mingw-w64.cmake against the static libraries
# of scripts/build-windows-deps.sh). Included from the top-level CMakeLists.txt.
#
# Libraries that the Linux build opens on first use (libcurl, SQLite, libcrypto, libssl,
# libssh, qrencode, libpng) are linked into the executable here, so that it is one file
# with no DLL beside it. SharedLibrary resolves their functions from a table made at build
# time from the sources' Find("symbol", ...) lookups (cmake/static-symbols.cmake): a
# function that the libraries lack breaks the build, not a script. libedit does not exist
# on Windows; its SharedLibrary reports it missing and the line editor reads plain lines.

# The libraries' headers declare their functions as DLL imports unless told otherwise.
add_compile_definitions(CURL_STATICLIB LIBSSH_STATIC GC_NOT_DLL
                        # Threads are registered with the collector by the code that
                        # starts them, as on Linux; CreateThread is not redirected.
                        GC_NO_THREAD_REDIRECTS
                        # UTF-16 at every Win32 call: the W functions by default.
                        UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

# The libraries' headers, as /usr/include serves them on Linux.
include_directories(SYSTEM ${LOAM_WINDOWS_DEPS}/include)

file(GLOB LOAM_WIN32_PLATFORM_SOURCES CONFIGURE_DEPENDS
     src/platform/win32/*.cpp src/platform/win32/console/*.cpp)
list(FILTER LOAM_WIN32_PLATFORM_SOURCES EXCLUDE REGEX "/platform/win32/dynlib_static\\.cpp$")

pkg_check_modules(LOAM_LINKED REQUIRED libcurl sqlite3 libssh libqrencode libpng openssl zlib)

# The symbol table, from every source that the Windows build compiles.
file(GLOB_RECURSE loam_scanned CONFIGURE_DEPENDS src/*.cpp src/*.h)
list(FILTER loam_scanned EXCLUDE REGEX "/src/platform/posix/|/src/plainheap/")
# Looked up by a name held in a table (the library report of `loam --version`-style output).
set(loam_extra_symbols curl_version sqlite3_libversion OpenSSL_version ssh_version
    QRcode_APIVersionString png_access_version_number)
set(loam_symbol_table ${CMAKE_CURRENT_BINARY_DIR}/generated/static_symbols.inc)
add_custom_command(
  OUTPUT ${loam_symbol_table}
  COMMAND ${CMAKE_COMMAND} "-DSOURCES=${loam_scanned}" "-DEXTRA_SYMBOLS=${loam_extra_symbols}"
          -DOUTPUT=${loam_symbol_table} -P ${CMAKE_SOURCE_DIR}/cmake/static-symbols.cmake
  DEPENDS ${loam_scanned} ${CMAKE_SOURCE_DIR}/cmake/static-symbols.cmake
  COMMENT "Table of linked-in library functions" VERBATIM)

add_library(loam_dynlib STATIC src/platform/win32/dynlib_static.cpp ${LOAM_LIBRARY_TABLES}
            ${loam_symbol_table})
target_include_directories(loam_dynlib PUBLIC src
    PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated ${LOAM_LINKED_INCLUDE_DIRS})
# Static order: the libraries, then what they need (OpenSSL, zlib, the system's DLLs).
target_link_libraries(loam_dynlib PUBLIC ${LOAM_LINKED_STATIC_LDFLAGS}
                      ws2_32 mswsock crypt32 bcrypt iphlpapi secur32 advapi32 user32 shell32
                      ole32)

# The Windows-only unit tests (tests/windows/*.cpp, with their own main): the platform
# sources (the portable half and the win32 side) and GoogleTest, run under Wine by
# scripts/ci-windows.sh. Built on request only.
find_package(GTest CONFIG QUIET)
if(GTest_FOUND)
  file(GLOB loam_windows_test_sources CONFIGURE_DEPENDS tests/windows/*.cpp)
  file(GLOB loam_portable_platform_sources CONFIGURE_DEPENDS src/platform/*.cpp)
  add_executable(loam_windows_tests EXCLUDE_FROM_ALL ${loam_windows_test_sources}
                 ${loam_portable_platform_sources} ${LOAM_WIN32_PLATFORM_SOURCES})
  target_include_directories(loam_windows_tests PRIVATE src)
  target_link_libraries(loam_windows_tests PRIVATE GTest::gtest ws2_32 advapi32 shell32)
  target_link_options(loam_windows_tests PRIVATE -static -Wl,--stack,16777216)
endif()
