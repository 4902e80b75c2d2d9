# The flags of the project's own targets, carried by two interface targets
# instead of directory-wide options, so that nothing leaks into a consumer's
# build or into the installed package:
#   vorn_warnings        the warning flags, errors with VORN_WERROR; every
#                        target of the tree that compiles sources links it
#                        privately
#   vorn_instrumentation frame pointers kept (readable stacks in sanitizer
#                        reports and profilers) and the sanitizer that
#                        VORN_SANITIZE names; the runtime passes it on to every
#                        target of the tree that uses it, since a sanitizer's
#                        runtime must be in every object of a program
# The installed package passes only the sanitizer's option on to consumers
# (cmake/VornInstall.cmake).

# Warnings are errors where the project's developers and CI build it
# (scripts/test and .ci/run turn this on), never for someone who only builds or
# installs it with a compiler that warns about more.
option(VORN_WERROR "Treat compiler warnings as errors" OFF)

# VORN_SANITIZE: empty, "thread", or "address" (AddressSanitizer with UBSan).
set(VORN_SANITIZE "" CACHE STRING "Sanitizer to build with: thread or address")
set_property(CACHE VORN_SANITIZE PROPERTY STRINGS "" thread address)

add_library(vorn_warnings INTERFACE)
target_compile_options(vorn_warnings INTERFACE -Wall -Wextra $<$<BOOL:${VORN_WERROR}>:-Werror>)
# Clang checks the locks that threads/thread_safety.h names: a guarded field
# used without its lock is a warning, and so an error with VORN_WERROR.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(vorn_warnings INTERFACE -Wthread-safety)
endif()

add_library(vorn_instrumentation INTERFACE)
target_compile_options(vorn_instrumentation INTERFACE -fno-omit-frame-pointer)
if(VORN_SANITIZE STREQUAL "thread")
  set(VORN_SANITIZER_FLAGS -fsanitize=thread)
  target_compile_options(vorn_instrumentation INTERFACE ${VORN_SANITIZER_FLAGS})
elseif(VORN_SANITIZE STREQUAL "address")
  set(VORN_SANITIZER_FLAGS -fsanitize=address,undefined)
  target_compile_options(vorn_instrumentation INTERFACE ${VORN_SANITIZER_FLAGS} -fno-sanitize-recover=undefined)
elseif(VORN_SANITIZE STREQUAL "")
  set(VORN_SANITIZER_FLAGS "")
else()
  message(FATAL_ERROR "VORN_SANITIZE must be empty, thread or address")
endif()
target_link_options(vorn_instrumentation INTERFACE ${VORN_SANITIZER_FLAGS})
