# Installation: the runtime as a versioned shared library, the thread library
# as the loadable module it is, the public headers of both under one
# <includedir>/vorn/, a CMake package (find_package(vorn CONFIG)) and a
# pkg-config file.  Both packages say where the installed module is, since
# programs load it by path.
include(CMakePackageConfigHelpers)

set(VORN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorn)
# The module's directory and file, relative to the prefix.
set(VORN_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/vorn)
set(VORN_THREADS_MODULE_FILE
  ${CMAKE_SHARED_MODULE_PREFIX}vornthreads${CMAKE_SHARED_MODULE_SUFFIX})

install(TARGETS vorn EXPORT vornTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS vornthreads EXPORT vornTargets
  LIBRARY DESTINATION ${VORN_INSTALL_MODULEDIR})
install(TARGETS vornthreads_static EXPORT vornTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(FILES ${VORN_RUNTIME_HEADERS} ${VORN_THREADS_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorn)
# The library's internal declarations, for white-box linking only.
install(FILES
  ${PROJECT_SOURCE_DIR}/threads/threads.h
  ${PROJECT_SOURCE_DIR}/threads/st_pthreads.h
  ${PROJECT_SOURCE_DIR}/threads/st_event_registry.h
  ${PROJECT_SOURCE_DIR}/threads/st_posix.h
  ${PROJECT_SOURCE_DIR}/threads/prompt_resume.h
  ${PROJECT_SOURCE_DIR}/threads/wake_word.h
  ${PROJECT_SOURCE_DIR}/threads/thread_safety.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorn/whitebox)

# A sanitized runtime needs its sanitizer's runtime first in every program
# that uses it: consumers compile and link with the same option.
if(VORN_SANITIZER_FLAGS)
  target_compile_options(vorn INTERFACE $<INSTALL_INTERFACE:${VORN_SANITIZER_FLAGS}>)
  target_link_options(vorn INTERFACE $<INSTALL_INTERFACE:${VORN_SANITIZER_FLAGS}>)
endif()

install(EXPORT vornTargets NAMESPACE vorn:: DESTINATION ${VORN_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vornConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vornConfig.cmake
  INSTALL_DESTINATION ${VORN_INSTALL_CMAKEDIR}
  PATH_VARS VORN_INSTALL_MODULEDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vornConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/vornConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/vornConfigVersion.cmake
  DESTINATION ${VORN_INSTALL_CMAKEDIR})

# The pkg-config file finds the prefix from its own place, so that the tree
# can be installed anywhere (cmake --install --prefix) or moved; directories
# given as absolute paths stay as they are.
set(VORN_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VORN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH VORN_PC_UP /root/${VORN_PKGCONFIGDIR} /root)
  string(REGEX REPLACE "/$" "" VORN_PC_UP "${VORN_PC_UP}")
  set(VORN_PC_PREFIX "\${pcfiledir}/${VORN_PC_UP}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VORN_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VORN_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(VORN_PC_FLAGS "")
foreach(flag ${VORN_SANITIZER_FLAGS})
  string(APPEND VORN_PC_FLAGS " ${flag}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorn.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vorn.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vorn.pc DESTINATION ${VORN_PKGCONFIGDIR})
