# Installation of everything beside the programs (launcher, icon, manual pages, user service,
# copyright) and the Debian package built from it with CPack:
#   cmake -S . -B build/deb -DCMAKE_INSTALL_PREFIX=/usr ... && cmake --build build/deb
#   (cd build/deb && cpack)        -> build/deb/vistrelo_<version>_<arch>.deb
# packaging/build-deb does exactly that. The programs find their translations under the
# install prefix they were built with, so the package takes that prefix as its own.
include(GNUInstallDirs)

set(VISTRELO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(FILES ${VISTRELO_PACKAGING_DIR}/vistrelo.desktop
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/icons/vistrelo.svg
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
install(FILES ${VISTRELO_PACKAGING_DIR}/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vistrelo)

# Manual pages (and below the changelog), compressed as Debian installs them.
find_program(VISTRELO_GZIP gzip REQUIRED)
set(manuals)
foreach(page vistrelo.1 vistrelo-tv.1)
    set(compressed ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${compressed}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND ${VISTRELO_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/man/${page} > ${compressed}
        DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
        COMMENT "Compressing the manual page ${page}")
    list(APPEND manuals ${compressed})
endforeach()
install(FILES ${manuals} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The package's changelog (Debian format; its version is the project's, which a test checks).
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND ${VISTRELO_GZIP} -9 -n -c ${VISTRELO_PACKAGING_DIR}/changelog > ${changelog}
    DEPENDS ${VISTRELO_PACKAGING_DIR}/changelog
    COMMENT "Compressing the package's changelog")
add_custom_target(vistrelo_manuals ALL DEPENDS ${manuals} ${changelog})
install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vistrelo)

# The user service. systemd looks for user units of packages in <prefix>/lib/systemd/user.
configure_file(${VISTRELO_PACKAGING_DIR}/vistrelo.service.in
    ${CMAKE_BINARY_DIR}/packaging/vistrelo.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/vistrelo.service DESTINATION lib/systemd/user)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vistrelo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Vistrelo developers")
set(CPACK_PACKAGE_CONTACT "The Vistrelo developers <maintainers@users.noreply.c-seed-d9654da1.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "wireless camera for a receiver on the local network, and the receiver")
# The long description under the summary line (string(CONCAT) keeps the semicolons).
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "vistrelo turns a Linux machine with a camera (a laptop, a Linux phone or\n"
    "tablet, a single-board computer) into a wireless camera. It advertises\n"
    "itself by DNS-SD, accepts a receiver's connection (after a passcode when\n"
    "one is set) and streams live H.264 video, PCM audio and JPEG stills,\n"
    "obeying the receiver's remote commands. With a display it shows a live\n"
    "preview with camera buttons and a private mode; without one it runs\n"
    "headless, also as a systemd user service. On request it serves standard\n"
    "players over RTSP.\n"
    ".\n"
    "vistrelo-tv is the receiver: it lists the cameras on the network, records\n"
    "what one streams into a Matroska or MP4 file, saves stills and drives\n"
    "every remote command from a terminal.")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries the programs link come from dpkg-shlibdeps; DNS-SD needs the daemon, and a
# Wayland session the Qt plugin (without it Qt falls back to X11).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ffmpeg")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES TRUE)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(STATUS "Debian package: install prefix is ${CMAKE_INSTALL_PREFIX}; "
                   "configure with -DCMAKE_INSTALL_PREFIX=/usr for a package to install")
endif()
include(CPack)
