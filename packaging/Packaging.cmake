# Installation of everything beside the programs: launcher, icon, AppStream metadata, manual
# pages, shell completions and the user service. The Debian package is built from debian/ by
# debhelper's CMake support (packaging/build-deb), which also installs debian/copyright and
# debian/changelog.
include(GNUInstallDirs)

set(VISTRELO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(FILES ${VISTRELO_PACKAGING_DIR}/vistrelo.desktop
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/icons/vistrelo.svg
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
install(FILES ${VISTRELO_PACKAGING_DIR}/example.c_seed_d9654da1.vistrelo.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
install(FILES ${VISTRELO_PACKAGING_DIR}/completions/vistrelo.bash
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME vistrelo)
install(FILES ${VISTRELO_PACKAGING_DIR}/completions/vistrelo-tv.bash
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME vistrelo-tv)
install(FILES ${VISTRELO_PACKAGING_DIR}/completions/_vistrelo
              ${VISTRELO_PACKAGING_DIR}/completions/_vistrelo-tv
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)

# Manual pages, compressed as Debian installs them.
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
add_custom_target(vistrelo_manuals ALL DEPENDS ${manuals})

# The user service. systemd looks for user units of packages in <prefix>/lib/systemd/user.
configure_file(${VISTRELO_PACKAGING_DIR}/vistrelo.service.in
    ${CMAKE_BINARY_DIR}/packaging/vistrelo.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/vistrelo.service DESTINATION lib/systemd/user)
