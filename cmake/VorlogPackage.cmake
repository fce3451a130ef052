# Debian packages, made with `cpack -G DEB` from a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (scripts/make-debs.sh does both):
#   libvorlog0     the library and its sibling library (component Runtime)
#   libvorlog-dev  headers, libvorlog.so, CMake package, vorlog.pc (Development)
#   vorlog-tools   vorlogctl, its manual and completions, the Python reader (Tools)
# Three packages as Debian splits a library, so that a host depends on the
# runtime alone and several versions' development files never clash.
set(CPACK_PACKAGE_NAME vorlog)
set(CPACK_PACKAGE_VENDOR "vorlog developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL Runtime Development Tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(VORLOG_PACKAGE_MAINTAINER "vorlog developers <vorlog@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VORLOG_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvorlog${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The shlibs file lets other packages depend on this SONAME. dpkg runs
# ldconfig through the trigger the package activates (libvorlog/triggers);
# the ldconfig calls CPack writes into postinst and postrm are taken out of
# the finished package (drop-ldconfig-scripts.cmake).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/libvorlog/triggers)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "continuous diagnostic trace of the process that loads it
vorlog keeps a diagnostic trace of its host process in rotating trace files
under a quota. This package holds the shared library and its
shared-configuration sibling library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvorlog-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libvorlog${PROJECT_VERSION_MAJOR} (= ${_deb_version})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "continuous diagnostic trace - development files
vorlog keeps a diagnostic trace of its host process in rotating trace files
under a quota. This package holds the headers, the CMake package and the
pkg-config file to build hosts, providers and trace readers.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vorlog-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libvorlog${PROJECT_VERSION_MAJOR} (= ${_deb_version})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "python3")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "continuous diagnostic trace - command-line tool and Python reader
vorlog keeps a diagnostic trace of its host process in rotating trace files
under a quota. This package holds vorlogctl, which shows the hosts'
debugger output, flushes them, shows their settings and decodes, filters
and exports their traces, and the Python module vorlog, which reads traces.")
# The bytecode Python writes beside the module is removed with it.
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/vorlog-tools/prerm)

# Debian's layout inside each package: copyright and changelog under
# /usr/share/doc/<package>, compressed manuals.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/finish-staging.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/drop-ldconfig-scripts.cmake)
set(CPACK_VORLOG_RUNTIME_PACKAGE ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME})
set(CPACK_VORLOG_PACKAGES "Runtime=${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}" "Development=libvorlog-dev" "Tools=vorlog-tools")
set(CPACK_VORLOG_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_VORLOG_DEB_VERSION ${_deb_version})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
include(CPack)
