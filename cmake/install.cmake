# What `cmake --install` and the Debian package put where.
include(GNUInstallDirs)

install(TARGETS dbupdate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${DBUPDATE_QM_FILES} DESTINATION ${DBUPDATE_INSTALL_TRANSLATIONSDIR})
if(DBUPDATE_MANPAGE)
    install(FILES ${DBUPDATE_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
# Compressed, as Debian's tools install documentation over 4 KB.
set(DBUPDATE_README ${CMAKE_BINARY_DIR}/README.md.gz)
configure_file(README.md ${CMAKE_BINARY_DIR}/README.md COPYONLY)
add_custom_command(OUTPUT ${DBUPDATE_README}
    COMMAND gzip -9 -n -k -f ${CMAKE_BINARY_DIR}/README.md
    DEPENDS ${CMAKE_BINARY_DIR}/README.md
    VERBATIM)
add_custom_target(readme_gz ALL DEPENDS ${DBUPDATE_README})
install(FILES ${DBUPDATE_README} packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(DBUPDATE_MAINTAINER "dbupdate maintainers <dbupdate@example.org>" CACHE STRING "Maintainer field of the package")
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
set(DBUPDATE_CHANGELOG ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${DBUPDATE_CHANGELOG}
    COMMAND gzip -9 -n -k -f ${CMAKE_BINARY_DIR}/changelog
    DEPENDS ${CMAKE_BINARY_DIR}/changelog
    VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${DBUPDATE_CHANGELOG})
install(FILES ${DBUPDATE_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dbupdate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tool to upgrade the analyzer workstation's databases in place")
set(CPACK_PACKAGE_DESCRIPTION "dbupdate brings profile.db, data.db and qc.db in the current directory
to the current schema and default content after a software update. Each
database is upgraded in one transaction, so a failure leaves it as it was.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DBUPDATE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its SQLite driver as a plugin, which shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_DEPENDS libqt${DBUPDATE_QT_MAJOR}sql${DBUPDATE_QT_MAJOR}-sqlite)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
