# Compiler warnings and sanitizers, applied to every target of the project
# through the telvoria_options interface library.
add_library(telvoria_options INTERFACE)
target_compile_options(telvoria_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(telvoria_options INTERFACE -Wshadow=local)
endif()
if(TELVORIA_WERROR)
  target_compile_options(telvoria_options INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Checks the lock annotations (core/ThreadAnnotations.h); other compilers
  # ignore them.
  target_compile_options(telvoria_options INTERFACE -Wthread-safety)
  if(TELVORIA_WERROR)
    target_compile_options(telvoria_options INTERFACE -Werror=thread-safety)
  endif()
endif()
if(TELVORIA_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Asio's fences are invisible to ThreadSanitizer; GCC warns about them.
  target_compile_options(telvoria_options INTERFACE -Wno-tsan)
endif()
if(TELVORIA_SANITIZE)
  # Sanitizer builds keep the run-on checks even when optimised.
  target_compile_definitions(telvoria_options INTERFACE TELVORIA_DCHECKS=1)
  target_compile_options(telvoria_options INTERFACE -fsanitize=${TELVORIA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(telvoria_options INTERFACE -fsanitize=${TELVORIA_SANITIZE})
endif()
target_compile_definitions(telvoria_options INTERFACE
  TELVORIA_VERSION="${PROJECT_VERSION}"
  TELVORIA_BUNDLE_PREFIX="app.telvoria")
