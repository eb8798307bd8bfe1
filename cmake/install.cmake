# What `cmake --install` puts where, and the Debian package made from it
# (cpack -G DEB, driven by scripts/package). Targets are named, not their
# sources, so the rules do not care where the sources live.
include(GNUInstallDirs)

set(VORBIX_DIST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/dist)
set(VORBIX_DATA_DIR ${CMAKE_CURRENT_BINARY_DIR}/data)
set(VORBIX_DATA_FILES "")

install(TARGETS vorbix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET vorbix-depot)
  install(TARGETS vorbix-depot RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The program's modules, private to it (no SONAME, nothing else links them),
# where it looks for them: VORBIX_MODULE_INSTALL_DIR.
set(VORBIX_MODULES vorbix-net)
if(TARGET vorbix-gui)
  list(APPEND VORBIX_MODULES vorbix-gui)
endif()
install(TARGETS ${VORBIX_MODULES} LIBRARY DESTINATION ${VORBIX_MODULE_INSTALL_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Manual pages: the version filled in from project(), then compressed the way
# Debian ships them (gzip -n keeps name and time out, so the bytes repeat).
find_program(VORBIX_GZIP gzip REQUIRED)
foreach(page vorbix.1 vorbix-depot.1)
  configure_file(docs/man/${page}.in ${VORBIX_DATA_DIR}/man/${page} @ONLY)
  add_custom_command(
    OUTPUT ${VORBIX_DATA_DIR}/man/${page}.gz
    COMMAND ${VORBIX_GZIP} -9 -n -c ${page} > ${page}.gz
    WORKING_DIRECTORY ${VORBIX_DATA_DIR}/man
    DEPENDS ${VORBIX_DATA_DIR}/man/${page}
    COMMENT "Compressing ${page}")
  list(APPEND VORBIX_DATA_FILES ${VORBIX_DATA_DIR}/man/${page}.gz)
  install(FILES ${VORBIX_DATA_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

install(FILES ${VORBIX_DIST_DIR}/bash-completion/vorbix
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The menu entry opens the window, so it comes only with a build that has one.
if(TARGET vorbix_gui)
  install(FILES ${VORBIX_DIST_DIR}/vorbix.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

  # Menu icons: the round emblem at the left of the logo (273 pixels square,
  # 28 from the top left corner), its dark surround made transparent, in the
  # sizes menus ask for. ImageMagick's convert; -strip and no time chunks keep
  # the bytes the same from build to build.
  find_program(VORBIX_CONVERT convert)
  if(VORBIX_CONVERT)
    set(VORBIX_ICON_SIZES 16 24 32 48 64 128 256)
    set(logo ${CMAKE_CURRENT_SOURCE_DIR}/src/gui/logo.png)
    foreach(size IN LISTS VORBIX_ICON_SIZES)
      set(icon ${VORBIX_DATA_DIR}/icons/${size}x${size}/vorbix.png)
      add_custom_command(
        OUTPUT ${icon}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${VORBIX_DATA_DIR}/icons/${size}x${size}
        COMMAND ${VORBIX_CONVERT} ${logo} -crop 273x273+28+28 +repage -fuzz 12%
                -transparent "srgb(29,53,87)" -resize ${size}x${size} -strip
                -define png:exclude-chunks=date,time PNG32:${icon}
        DEPENDS ${logo}
        COMMENT "Menu icon ${size}x${size}"
        VERBATIM)
      list(APPEND VORBIX_DATA_FILES ${icon})
      install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    endforeach()
  else()
    message(STATUS "ImageMagick's convert not found: the menu entry is installed without icons")
  endif()
endif()

# Debian wants a copyright file and a changelog beside every package.
configure_file(${VORBIX_DIST_DIR}/copyright ${VORBIX_DATA_DIR}/doc/copyright COPYONLY)
configure_file(${VORBIX_DIST_DIR}/changelog ${VORBIX_DATA_DIR}/doc/changelog COPYONLY)
add_custom_command(
  OUTPUT ${VORBIX_DATA_DIR}/doc/changelog.gz
  COMMAND ${VORBIX_GZIP} -9 -n -c changelog > changelog.gz
  WORKING_DIRECTORY ${VORBIX_DATA_DIR}/doc
  DEPENDS ${VORBIX_DATA_DIR}/doc/changelog
  COMMENT "Compressing the changelog")
list(APPEND VORBIX_DATA_FILES ${VORBIX_DATA_DIR}/doc/changelog.gz)
install(FILES ${VORBIX_DATA_DIR}/doc/copyright ${VORBIX_DATA_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

add_custom_target(vorbix_data ALL DEPENDS ${VORBIX_DATA_FILES})

# The Debian package: everything above, under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorbix)
set(CPACK_PACKAGE_VENDOR Ostravel)
# Released under the Apache License 2.0; dist/copyright carries it into the
# package in Debian's machine-readable form.
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "vorbix maintainers <vorbix@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client for encrypted source deposits with a notary")
# The extended description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"A licensor deposits the contents of a source folder with a notary through an
online deposit service: vorbix packs the folder into a ZIP archive, encrypts
it under a fresh session key wrapped with the notary's RSA public key, writes
an inventory and an announcement, and signs and sends the announcement. The
notary unwraps the key and decrypts the deposit. Both sides make key pairs,
inventory folders and compare inventories. Without a command it opens a small
window (FLTK). Its texts are Dutch.
.
The package also holds vorbix-depot, a small deposit service for loopback use
in tests and trials.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
