# What `cmake --install` puts under the prefix. The same tree, relative to
# the prefix, is the Debian package's content (under /usr) and the portable
# copy (under its own top directory):
#   bin/                                         the programs
#   lib/                                         portable copy only: libraries from outside the system's library directories
#   share/applications/app.telvoria.Telvoria.desktop, app.telvoria.TelvoriaTv.desktop
#   lib/systemd/user/telvoria-tv.service         starts telvoria-tv at login when enabled
#   share/icons/hicolor/<size>x<size>/apps/telvoria.png
#   share/man/man1/<program>.1.gz
#   share/doc/telvoria/copyright                 (and changelog.Debian.gz in the Debian package)
#   share/telvoria/portable-copy                 portable copy only: its marker (product and version)
# The programs read nothing from here at run time: the localisation tables
# and the icon are compiled in.
#
# Install components:
#   runtime   everything above; the default
#   debian    the Debian changelog; only installed when asked for (the package asks)
#   bundle    the libraries of lib/ and the marker; only installed when asked for (the portable copy asks)

set(TELVORIA_PROGRAMS "")
foreach(program telvoria-send telvoria-receiver telvoria-tv telvoria)
  if(TARGET ${program})
    list(APPEND TELVORIA_PROGRAMS ${program})
  endif()
endforeach()
if(NOT TELVORIA_PROGRAMS)
  message(STATUS "No program to install (areas left out of the build)")
  return()
endif()

# The programs look for libraries in ../lib next to themselves first, so a
# copy of the tree finds what it bundles wherever it is unpacked. In the
# Debian package that is /usr/lib, a system directory, so nothing changes
# there. The build tree keeps its own paths.
set_target_properties(${TELVORIA_PROGRAMS} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
# Relocations resolved at start and then made read-only, as Debian builds its programs.
foreach(program IN LISTS TELVORIA_PROGRAMS)
  target_link_options(${program} PRIVATE -Wl,-z,relro -Wl,-z,now)
endforeach()

install(TARGETS ${TELVORIA_PROGRAMS}
  RUNTIME_DEPENDENCY_SET telvoria_runtime_libraries
  RUNTIME DESTINATION bin COMPONENT runtime)

# Libraries the system's dynamic linker finds in its own directories are the
# distribution's, installed by its packages; only the others are copied.
install(RUNTIME_DEPENDENCY_SET telvoria_runtime_libraries
  POST_EXCLUDE_REGEXES "^/lib/" "^/lib64/" "^/usr/lib/" "^/usr/lib64/" "^/lib32/" "^/usr/lib32/"
  LIBRARY DESTINATION lib
  COMPONENT bundle EXCLUDE_FROM_ALL)
# lib/ exists even when nothing needs bundling, so the tree's layout is fixed.
install(DIRECTORY DESTINATION lib COMPONENT bundle EXCLUDE_FROM_ALL)
# The portable copy's marker: only its tarball carries it (the bundle
# component), so the updater and the move offer never take a
# `cmake --install` prefix such as ~/.local for a portable copy.
file(WRITE ${PROJECT_BINARY_DIR}/packaging/portable-copy "product=telvoria\nversion=${PROJECT_VERSION}\n")
install(FILES ${PROJECT_BINARY_DIR}/packaging/portable-copy DESTINATION share/telvoria COMPONENT bundle EXCLUDE_FROM_ALL)

# Manual pages, compressed as Debian wants them; `man` reads them either way.
set(man_pages "")
foreach(program IN LISTS TELVORIA_PROGRAMS)
  set(page ${PROJECT_SOURCE_DIR}/docs/man/${program}.1)
  set(compressed ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" gzip ${page} ${compressed}
    DEPENDS ${page}
    VERBATIM)
  list(APPEND man_pages ${compressed})
endforeach()
add_custom_target(telvoria_man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION share/man/man1 COMPONENT runtime)

# The desktop entries launch the tray application and the TV; TryExec keeps
# each out of the menus while its program is not installed.
install(FILES ${PROJECT_SOURCE_DIR}/resources/app.telvoria.Telvoria.desktop
  DESTINATION share/applications COMPONENT runtime)
if(TARGET telvoria-tv)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/app.telvoria.TelvoriaTv.desktop
    DESTINATION share/applications COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/telvoria-tv.service
    DESTINATION lib/systemd/user COMPONENT runtime)
endif()

file(GLOB icons ${PROJECT_SOURCE_DIR}/resources/icons/telvoria-*.png)
foreach(icon IN LISTS icons)
  string(REGEX REPLACE ".*/telvoria-([0-9]+)\\.png$" "\\1" size ${icon})
  install(FILES ${icon} DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME telvoria.png COMPONENT runtime)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION share/doc/telvoria COMPONENT runtime)

set(changelog ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" gzip ${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  VERBATIM)
add_custom_target(telvoria_debian_changelog ALL DEPENDS ${changelog})
install(FILES ${changelog} DESTINATION share/doc/telvoria COMPONENT debian EXCLUDE_FROM_ALL)
