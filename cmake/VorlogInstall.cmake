# What `cmake --install` puts into the prefix, and how other projects find it:
#   find_package(vorlog CONFIG)  -> the target vorlog::vorlog
#   pkg-config vorlog            -> vorlog.pc
#
#              Linux                                   Windows (cross build)
#   library    lib*/libvorlog.so.0.<minor>.<patch>,    bin/vorlog.dll,
#              libvorlog.so.0, libvorlog.so            lib/libvorlog.dll.a
#   headers    include/vorlog/vorlog.h, version.h,     include/vorlog/vorlog.h, version.h
#              provider.h, event.h, event.hpp,
#              reader.h
#   sibling    lib/vorlog/NoltClientServiceDll.dll     bin/NoltClientServiceDll.dll
#   packages   lib*/cmake/vorlog/, lib*/pkgconfig/vorlog.pc
include(CMakePackageConfigHelpers)

# add_subdirectory users name the library as find_package users do.
add_library(vorlog::vorlog ALIAS vorlog)

set(VORLOG_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorlog CACHE STRING
    "Directory of the installed CMake package files, relative to the prefix")

install(TARGETS vorlog EXPORT vorlogTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)

set(_vorlog_headers ${PROJECT_SOURCE_DIR}/include/vorlog/vorlog.h ${VORLOG_GENERATED_INCLUDE_DIR}/vorlog/version.h)
if(NOT WIN32)
  # The provider, typed-event and reader APIs exist only in libvorlog.so;
  # Windows hosts use the system's.
  foreach(h provider.h event.h event.hpp reader.h)
    list(APPEND _vorlog_headers ${PROJECT_SOURCE_DIR}/include/vorlog/${h})
  endforeach()
endif()
install(FILES ${_vorlog_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorlog COMPONENT Development)

# The sibling library, where the installed vorlog looks for it by its bare name.
if(WIN32)
  install(FILES $<TARGET_FILE:NoltClientServiceDll> DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
else()
  install(TARGETS NoltClientServiceDll LIBRARY DESTINATION ${VORLOG_INSTALL_SIBLINGDIR} COMPONENT Runtime)
endif()

install(EXPORT vorlogTargets NAMESPACE vorlog:: DESTINATION ${VORLOG_INSTALL_CMAKEDIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vorlogConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vorlogConfig.cmake
  INSTALL_DESTINATION ${VORLOG_INSTALL_CMAKEDIR})
# One SONAME for every 0.x release, so any 0.x satisfies a request for 0.y.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vorlogConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vorlogConfig.cmake ${PROJECT_BINARY_DIR}/vorlogConfigVersion.cmake
  DESTINATION ${VORLOG_INSTALL_CMAKEDIR} COMPONENT Development)

# vorlog.pc names the prefix given at install time (cmake --install --prefix P),
# which need not be the one the build was configured with: the version is
# filled in now, the directories when the file is installed.
set(VORLOG_PC_PREFIX "@VORLOG_PC_PREFIX@")
set(VORLOG_PC_LIBDIR "@VORLOG_PC_LIBDIR@")
set(VORLOG_PC_INCLUDEDIR "@VORLOG_PC_INCLUDEDIR@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorlog.pc.in ${PROJECT_BINARY_DIR}/vorlog.pc.in @ONLY)
install(CODE "
  set(VORLOG_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_LIBDIR}\")
    set(VORLOG_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(_pcdir \"\$ENV{DESTDIR}${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  else()
    set(VORLOG_PC_LIBDIR \"\\\${prefix}/${CMAKE_INSTALL_LIBDIR}\")
    set(_pcdir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  endif()
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(VORLOG_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  else()
    set(VORLOG_PC_INCLUDEDIR \"\\\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\")
  endif()
  message(STATUS \"Installing: \${_pcdir}/vorlog.pc\")
  configure_file(\"${PROJECT_BINARY_DIR}/vorlog.pc.in\" \"\${_pcdir}/vorlog.pc\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_pcdir}/vorlog.pc\")
" COMPONENT Development)
