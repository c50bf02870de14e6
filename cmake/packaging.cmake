# Installation in the standard places of a Linux desktop, and the Debian package built from it.
# Included by the top-level CMakeLists.txt only when this project is built on its own.
include(GNUInstallDirs)

set(DENSOSCAN_DATA ${PROJECT_SOURCE_DIR}/data)

install(TARGETS densoscan-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The plugin libraries (the decoders for picture formats other than bitmaps, the FITS library),
# loaded on demand from the folder the programs were built for: <prefix>/lib/densoscan, so the
# package is built from a tree configured with the prefix /usr.
if(TARGET densoscan_codecs)  # not in the fuzzing build
  install(TARGETS densoscan_codecs densoscan_tiff LIBRARY DESTINATION ${DENSOSCAN_PLUGIN_SUBDIR})
endif()
install(TARGETS densoscan_fits LIBRARY DESTINATION ${DENSOSCAN_PLUGIN_SUBDIR})
if(TARGET densoscan)
  install(TARGETS densoscan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The menu entry, and the icon it names, where desktops and file managers look for them.
  install(FILES ${DENSOSCAN_DATA}/densoscan.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${DENSOSCAN_DATA}/densoscan.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  # The same icon as PNG pictures for desktops without SVG support, rendered from the SVG at build
  # time with Qt's SVG module.
  set(DENSOSCAN_ICON_SIZES 16 22 24 32 48 64 128 256)
  find_package(Qt6 REQUIRED COMPONENTS Gui Svg)
  add_executable(densoscan_render_icons ${DENSOSCAN_DATA}/render_icons.cpp)
  target_link_libraries(densoscan_render_icons PRIVATE Qt6::Gui Qt6::Svg)
  set(DENSOSCAN_ICONS)
  foreach(size ${DENSOSCAN_ICON_SIZES})
    list(APPEND DENSOSCAN_ICONS ${PROJECT_BINARY_DIR}/icons/${size}x${size}/apps/densoscan.png)
  endforeach()
  add_custom_command(OUTPUT ${DENSOSCAN_ICONS}
    COMMAND densoscan_render_icons ${DENSOSCAN_DATA}/densoscan.svg ${PROJECT_BINARY_DIR}/icons
            ${DENSOSCAN_ICON_SIZES}
    DEPENDS densoscan_render_icons ${DENSOSCAN_DATA}/densoscan.svg
    VERBATIM)
  add_custom_target(densoscan_icons ALL DEPENDS ${DENSOSCAN_ICONS})
  install(DIRECTORY ${PROJECT_BINARY_DIR}/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
  # The software centre's entry, named after its component id.
  install(FILES ${DENSOSCAN_DATA}/densoscan.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo RENAME org.example.densoscan.metainfo.xml)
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
# A specutils reader for the FITS profiles, for users to copy into ~/.specutils.
install(FILES ${DENSOSCAN_DATA}/python/densoscan_fits.py
  DESTINATION ${CMAKE_INSTALL_DATADIR}/densoscan/python)

install(FILES ${DENSOSCAN_DATA}/densoscan-cli.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME densoscan-cli)

# The licence (in Debian's machine-readable form) and the package's change log, where Debian
# keeps them; the change log compressed without a time stamp, like the manual pages.
install(FILES ${DENSOSCAN_DATA}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
  COMMAND gzip -9 -n -c ${DENSOSCAN_DATA}/changelog.Debian > ${PROJECT_BINARY_DIR}/doc/changelog.Debian.gz
  DEPENDS ${DENSOSCAN_DATA}/changelog.Debian
  VERBATIM)
add_custom_target(densoscan_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog.Debian.gz)
install(FILES ${PROJECT_BINARY_DIR}/doc/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The one lintian finding that does not apply to a package built outside Debian, with the reason.
install(FILES ${DENSOSCAN_DATA}/densoscan.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME densoscan)

# Installing does not build everything first: the package needs only the programs, the manual
# pages, the PNG icons and the change log (scripts/dev.sh builds those), not the tests and
# benchmarks of the same tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME densoscan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The first packaging of each version; data/changelog.Debian names the same version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(DENSOSCAN_PACKAGE_MAINTAINER "Densoscan developers <densoscan@example.org>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT ${DENSOSCAN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "measure scanned photographic spectrum plates")
# Debian wraps nothing: the lines of the long description are kept below 80 columns here.
set(CPACK_PACKAGE_DESCRIPTION [=[
Densoscan straightens a scanned photographic spectrum plate (a mirror and a
rotation, with the angle typed in or taken from a line laid along a spectral
feature) and measures calibrated, smoothed, normalised intensity profiles of
horizontal sections of it: as a graph, as a text file, as CSV or FITS with
uncertainties, or as a batch of files.
.
densoscan is the desktop program; densoscan-cli runs the same measurement
from scripts and writes byte-identical files.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The dependencies are the libraries the programs and plugins link, found by dpkg-shlibdeps.
# CPack would find them too, but it then also calls ldconfig after installing and removing,
# because the plugins lie below /usr/lib: they are private, loaded by path, and need no
# ldconfig. So dpkg-shlibdeps is run here, on the build tree's files, when cpack starts.
set(DENSOSCAN_SHLIBDEPS_FILES $<TARGET_FILE:densoscan-cli> $<TARGET_FILE:densoscan_fits>)
if(TARGET densoscan_codecs)
  list(APPEND DENSOSCAN_SHLIBDEPS_FILES $<TARGET_FILE:densoscan_codecs>
       $<TARGET_FILE:densoscan_tiff>)
endif()
# The window system plugins are loaded by Qt at run time, so no linker record names them.
set(DENSOSCAN_EXTRA_DEPENDS "")
if(TARGET densoscan)
  list(APPEND DENSOSCAN_SHLIBDEPS_FILES $<TARGET_FILE:densoscan>)
  set(DENSOSCAN_EXTRA_DEPENDS "qt6-qpa-plugins")
  # The window's captions are sized for Tahoma, which the Wine fonts supply; without them a
  # sans-serif stands in.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wine")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/package_depends.cmake.in
  ${PROJECT_BINARY_DIR}/package_depends.cmake.in @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package_depends.cmake
  INPUT ${PROJECT_BINARY_DIR}/package_depends.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/package_depends.cmake)
include(CPack)
