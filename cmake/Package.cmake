# What an installation holds beside the program, and the Debian package of it (`make package`,
# or `cpack` in the build directory): the desktop entry, the icons in the icon theme, the AppStream
# metadata, the manual page and the Debian copyright and changelog.
include(GNUInstallDirs)

set(DORAVIK_APP_ID dev.doravik.desktop)
set(DORAVIK_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(DORAVIK_DEB_RELEASE 1)
set(DORAVIK_MAINTAINER "Doravik <packages@doravik.dev>")
# Directories that the install creates are world-readable whatever the umask of whoever builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(FILES ${DORAVIK_PACKAGING_DIR}/${DORAVIK_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${DORAVIK_PACKAGING_DIR}/${DORAVIK_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# Debian wants the manual page and the changelog compressed, and without a time stamp in the
# gzip header so that the same sources give the same package.
set(DORAVIK_DOC_FILES changelog doravik-desktop.1)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
foreach(doc ${DORAVIK_DOC_FILES})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DORAVIK_PACKAGING_DIR}/${doc})
  execute_process(COMMAND gzip -9 -n -c ${DORAVIK_PACKAGING_DIR}/${doc}
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/${doc}.gz RESULT_VARIABLE gzip_result)
  if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip of packaging/${doc} failed")
  endif()
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/packaging/doravik-desktop.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${DORAVIK_PACKAGING_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/doravik-desktop)
# Only the Debian package carries what belongs to Debian's tools; `cmake --install` leaves it out.
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/doravik-desktop
  RENAME changelog.Debian.gz COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${DORAVIK_PACKAGING_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME doravik-desktop COMPONENT debian EXCLUDE_FROM_ALL)

# The changelog's newest entry names the version the package is given.
file(STRINGS ${DORAVIK_PACKAGING_DIR}/changelog changelog_head LIMIT_COUNT 1)
set(deb_version "${PROJECT_VERSION}-${DORAVIK_DEB_RELEASE}")
if(NOT changelog_head MATCHES "^doravik-desktop \\(${deb_version}\\) ")
  message(FATAL_ERROR "packaging/changelog does not begin with the entry of ${deb_version}: ${changelog_head}")
endif()
# So do the manual page's header and the newest release of the AppStream metadata.
file(STRINGS ${DORAVIK_PACKAGING_DIR}/doravik-desktop.1 man_header REGEX "^\\.TH " LIMIT_COUNT 1)
if(NOT man_header MATCHES "\"doravik-desktop ${PROJECT_VERSION}\"")
  message(FATAL_ERROR "packaging/doravik-desktop.1 does not name version ${PROJECT_VERSION}: ${man_header}")
endif()
file(STRINGS ${DORAVIK_PACKAGING_DIR}/${DORAVIK_APP_ID}.metainfo.xml newest_release REGEX "<release " LIMIT_COUNT 1)
if(NOT newest_release MATCHES "version=\"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "the newest release in packaging/${DORAVIK_APP_ID}.metainfo.xml is not ${PROJECT_VERSION}: ${newest_release}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME doravik-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Doravik)
set(CPACK_PACKAGE_CONTACT "${DORAVIK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop shell for the local Doravik AI CLI console")
set(CPACK_PACKAGE_DESCRIPTION "Doravik is a local AI CLI console: a Node.js server whose browser interface
is the Console. This shell gives the Console a window of its own: it keeps a
single instance, finds a running Doravik server or starts one on this
machine, and hands the window to the Console once the server answers. It adds
a menu-bar item, a global shortcut, desktop notifications and remembered
window geometry.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${DORAVIK_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DORAVIK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://doravik.dev)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The updater opens these when an update needs them rather than linking them (a faster start), so
# the shared-library scan cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libarchive13")
# The server it starts runs on Node.js; GNOME shows the menu-bar item only with this extension.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS nodejs)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS gnome-shell-extension-appindicator)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# One package of everything: the default install and the Debian parts.
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)
