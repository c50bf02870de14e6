# Installation in the standard places of a Linux desktop, and the Debian package built from it.
# Included by the top-level CMakeLists.txt only when this project is built on its own.
include(GNUInstallDirs)

set(DENSOSCAN_DATA ${PROJECT_SOURCE_DIR}/data)

install(TARGETS densoscan-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The plugin libraries (the decoders for picture formats other than bitmaps, the FITS library),
# loaded on demand from ../lib/densoscan relative to the programs.
if(TARGET densoscan_codecs)  # not in the fuzzing build
  install(TARGETS densoscan_codecs LIBRARY DESTINATION lib/densoscan)
endif()
install(TARGETS densoscan_fits LIBRARY DESTINATION lib/densoscan)
if(TARGET densoscan)
  install(TARGETS densoscan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The menu entry, and the icon it names, where desktops and file managers look for them.
  install(FILES ${DENSOSCAN_DATA}/densoscan.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${DENSOSCAN_DATA}/densoscan.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

# Manual pages are installed compressed, as Debian's policy asks; -n keeps the file free of time
# stamps so that the package is the same for the same sources.
set(DENSOSCAN_MANPAGES densoscan-cli.1)
if(TARGET densoscan)
  list(APPEND DENSOSCAN_MANPAGES densoscan.1)
endif()
set(DENSOSCAN_MANPAGES_GZ)
foreach(page ${DENSOSCAN_MANPAGES})
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${DENSOSCAN_DATA}/${page} > ${PROJECT_BINARY_DIR}/man/${page}.gz
    DEPENDS ${DENSOSCAN_DATA}/${page}
    VERBATIM)
  list(APPEND DENSOSCAN_MANPAGES_GZ ${PROJECT_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_target(densoscan_manpages ALL DEPENDS ${DENSOSCAN_MANPAGES_GZ})
install(FILES ${DENSOSCAN_MANPAGES_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The line lists of comparison lamps, for wavelength solutions.
install(DIRECTORY ${DENSOSCAN_DATA}/linelists DESTINATION ${CMAKE_INSTALL_DATADIR}/densoscan)

install(FILES ${DENSOSCAN_DATA}/densoscan-cli.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME densoscan-cli)

# Installing does not build everything first: the package needs only the programs and the
# manual pages (scripts/dev.sh builds those), not the tests and benchmarks of the same tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME densoscan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(DENSOSCAN_MAINTAINER "Densoscan developers <densoscan@localhost>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT ${DENSOSCAN_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "measure scanned photographic spectrum plates")
set(CPACK_PACKAGE_DESCRIPTION
  "Densoscan straightens a scanned photographic spectrum plate (mirror and rotation, with the \
angle typed in or taken from a line laid along a spectral feature) and measures calibrated, \
smoothed, normalised intensity profiles of horizontal sections of it: as a graph, as a text file \
or as a batch of files. densoscan is the desktop program; densoscan-cli runs the same \
measurement from scripts and writes byte-identical files.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The libraries the programs link are found by dpkg-shlibdeps; the window system plugins are
# loaded by Qt at run time, so no linker record names them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(TARGET densoscan)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
  # The window's captions are sized for Tahoma, which the Wine fonts supply; without them a
  # sans-serif stands in.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wine")
endif()
include(CPack)
