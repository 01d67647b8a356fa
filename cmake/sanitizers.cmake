# Sanitizer and fuzzing instrumentation, applied to every target of the build.
#
#   LOAM_SANITIZE=address    ASan + UBSan (ON means the same)
#   LOAM_SANITIZE=undefined  UBSan alone
#   LOAM_SANITIZE=thread     TSan (needs LOAM_PLAIN_HEAP: the collector cannot stop threads
#                            under TSan, which holds back its suspend signal)
#   LOAM_FUZZ=ON             ASan + UBSan + libFuzzer coverage (clang only)
#
# Every report stops the process (no recovery), so a test with a finding fails.
string(TOLOWER "${LOAM_SANITIZE}" loam_san)
if(loam_san STREQUAL "on")
  set(loam_san address)
elseif(loam_san MATCHES "^(off|no|false|0)?$")
  set(loam_san "")
endif()

set(loam_san_flags "")
if(LOAM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "LOAM_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  set(loam_san address)
  list(APPEND loam_san_flags -fsanitize=fuzzer-no-link)
endif()

if(loam_san STREQUAL "address")
  list(APPEND loam_san_flags -fsanitize=address,undefined)
  if(NOT LOAM_PLAIN_HEAP AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Fake stack frames live on the malloc heap, where the collector does not look for
    # pointers: an object held only by such a frame would be reclaimed while in use.
    list(APPEND loam_san_flags -fsanitize-address-use-after-return=never)
  endif()
elseif(loam_san STREQUAL "undefined")
  list(APPEND loam_san_flags -fsanitize=undefined)
elseif(loam_san STREQUAL "thread")
  if(NOT LOAM_PLAIN_HEAP)
    message(FATAL_ERROR "LOAM_SANITIZE=thread needs LOAM_PLAIN_HEAP=ON")
  endif()
  list(APPEND loam_san_flags -fsanitize=thread)
elseif(loam_san)
  message(FATAL_ERROR "LOAM_SANITIZE: unknown value '${LOAM_SANITIZE}'")
endif()

if(loam_san)
  list(APPEND loam_san_flags -fno-omit-frame-pointer -fno-sanitize-recover=all)
  if(NOT loam_san STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Clang's UBSan checks float-to-integer overflow by default; GCC's needs asking.
    list(APPEND loam_san_flags -fsanitize=float-cast-overflow)
  endif()
  add_compile_options(${loam_san_flags})
  add_link_options(${loam_san_flags})
  message(STATUS "loam: sanitizers ${loam_san}, plain heap ${LOAM_PLAIN_HEAP}")
endif()
