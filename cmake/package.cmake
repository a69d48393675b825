# Installing the desktop program as a Debian user expects it, and its .deb: the program in bin/,
# its desktop entry, and the package icons in the hicolor theme under the program's name, which is
# the name GTK gives the window (icons/icon.icns and icons/icon.ico are for other systems).
# Included by the top CMakeLists.txt, whose identity names and describes the package.
include(GNUInstallDirs)

install(TARGETS quenmarrow RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
configure_file(${CMAKE_SOURCE_DIR}/shell/quenmarrow.desktop.in
               ${CMAKE_BINARY_DIR}/generated/quenmarrow.desktop @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/quenmarrow.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(icon 32x32:32x32 128x128:128x128 128x128@2x:128x128@2)
  string(REPLACE ":" ";" icon ${icon})
  list(GET icon 0 file)
  list(GET icon 1 folder)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${folder}/apps RENAME quenmarrow.png)
endforeach()

# The package: quenmarrow-app_0.2.0_amd64.deb, depending on the Debian packages of the libraries
# the program links (dpkg-shlibdeps) and recommending a Secret Service for the key-store entry.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QM_PACKAGE_NAME})
set(CPACK_PACKAGE_CONTACT ${QM_PRODUCT_NAME})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS gnome-keyring)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
