# Packages made by CPack from the install tree (cmake/TelvoriaInstall.cmake);
# scripts/package runs it:
#   DEB  telvoria_<version>-<release>_<arch>.deb (components runtime + debian)
#   TGZ  telvoria-<version>-linux-<processor>.tar.gz, the portable copy
#        (components runtime + bundle, under a top directory of the same name)
# cmake/TelvoriaCPackProject.cmake picks the components for each.

set(TELVORIA_PACKAGE_MAINTAINER "Telvoria developers <packages@telvoria.app>"
  CACHE STRING "Maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME telvoria)
set(CPACK_PACKAGE_VENDOR "the Telvoria developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TELVORIA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mirror the Linux desktop onto televisions with low latency")
set(CPACK_PACKAGE_FILE_NAME "telvoria-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_STRIP_FILES ON)

set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/TelvoriaCPackProject.cmake)

set(CPACK_DEBIAN_PACKAGE_NAME telvoria)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Telvoria mirrors a Linux desktop (its screen, its sound and its pointer)
onto up to three televisions on the same network. It captures the X
screen, encodes H.264 (HEVC on request) in a low-latency setup and sends
video, Opus sound, the pointer and control messages over UDP port 9400.
.
This package holds telvoria, the tray application (a tray icon and its
panel), telvoria-send, which runs a streaming session from the
command line, and telvoria-receiver, a reference receiver that plays a
television's part of the protocol for testing a sender or a setup.")
# Depends: from the shared libraries the programs link, by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its X11 platform plugin at run time, out of dpkg-shlibdeps' sight.
if(TARGET telvoria)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
endif()
# The protected-content notice is set in DejaVu Sans.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fonts-dejavu-core)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
