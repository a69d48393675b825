# Installing the desktop program as a Debian user expects it, and its .deb: the program in bin/,
# its desktop entry, the package icons in the hicolor theme under the program's name, which is
# the name GTK gives the window (icons/icon.icns and icons/icon.ico are for other systems), and
# the package's copyright file and changelog. Included by the top CMakeLists.txt, whose identity
# names and describes the package.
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

# The copyright file in Debian's machine-readable format. The fonts built into the program are
# its only part under a licence of their own: their rights notices and licence come from their
# notice, ui/fonts/LICENSE.txt, which the page also serves.
set(font_notice ${CMAKE_SOURCE_DIR}/ui/fonts/LICENSE.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${font_notice})
file(READ ${font_notice} notice)
string(REGEX MATCHALL "\n  Copyright [^\n]+" holders "${notice}")
string(FIND "${notice}" "-----------------------------------------------------------\nSIL OPEN FONT"
       licence_at)
if(NOT holders OR licence_at EQUAL -1)
  message(FATAL_ERROR "${font_notice} lacks the fonts' rights notices or their licence")
endif()
list(TRANSFORM holders REPLACE "^\n  Copyright " "")
list(JOIN holders "\n " QM_FONT_HOLDERS)
string(SUBSTRING "${notice}" ${licence_at} -1 licence)
string(STRIP "${licence}" licence)
# Continuation lines: an empty one written as ".", each indented by one blank.
while(licence MATCHES "\n\n")
  string(REPLACE "\n\n" "\n.\n" licence "${licence}")
endwhile()
string(REPLACE "\n" "\n " QM_FONT_LICENCE " ${licence}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/copyright.in ${CMAKE_BINARY_DIR}/generated/copyright @ONLY)
set(QM_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${QM_PACKAGE_NAME})
install(FILES ${CMAKE_BINARY_DIR}/generated/copyright DESTINATION ${QM_DOC_DIR})

# The changelog of a native package, compressed as Debian's tools do it (no name or time stamp
# in the gzip header, so the same changelog gives the same bytes).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/changelog)
execute_process(COMMAND gzip -9n INPUT_FILE ${CMAKE_SOURCE_DIR}/cmake/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/generated/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/generated/changelog.gz DESTINATION ${QM_DOC_DIR})

# The package: quenmarrow-app_0.5.0_amd64.deb, depending on the Debian packages of the libraries
# the program links (dpkg-shlibdeps). It recommends a Secret Service for the key-store entry, and
# xdg-user-dirs: backups and saved files go to the download folder of the user's directory
# settings, which its xdg-user-dirs-update writes when a desktop session starts; without them
# there is no download folder ("unknown path").
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QM_PACKAGE_NAME})
set(CPACK_PACKAGE_CONTACT ${QM_PRODUCT_NAME})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The extended description, below the identity's one-line description.
set(CPACK_PACKAGE_DESCRIPTION
    "A desktop messenger whose texts, files (up to 20 MiB) and calls are encrypted
end to end with hybrid classical and post-quantum cryptography: X25519 with
ML-KEM-768 in every key agreement, Ed25519 with ML-DSA-65 on certificates.
Messages wait for their recipient on a store-and-forward mailbox server reached
over HTTPS. Contacts are added by invite codes: no accounts, phone numbers or
user names. The account is one sealed file whose key is kept in the desktop's
key store (a Secret Service such as gnome-keyring).")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, xdg-user-dirs")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
