# The zip for the Windows sites: dbupdate.exe with its qt.conf, which points
# the static Qt's translations path at translations\ beside the exe, the
# English translation there, README and the licence notices.
set(DBUPDATE_WINDOWS_NOTICES "" CACHE PATH
    "Licence texts of the components linked into dbupdate.exe, one folder each (scripts/windows)")

install(TARGETS dbupdate RUNTIME DESTINATION .)
install(FILES packaging/windows/qt.conf DESTINATION .)
install(FILES ${DBUPDATE_QM_FILES} DESTINATION translations)
install(FILES README.md packaging/windows/NOTICES.txt DESTINATION .)
install(FILES packaging/copyright DESTINATION . RENAME copyright.txt)
if(DBUPDATE_WINDOWS_NOTICES)
    install(DIRECTORY ${DBUPDATE_WINDOWS_NOTICES}/ DESTINATION licenses PATTERN .complete EXCLUDE)
else()
    message(WARNING "DBUPDATE_WINDOWS_NOTICES is not set: the zip lacks the licences of Qt, SQLite and MinGW-w64")
endif()

# A qt.conf beside the exe in the build tree too, so that the suites run the
# tool as the sites do.
configure_file(packaging/windows/qt.conf ${CMAKE_BINARY_DIR}/qt.conf COPYONLY)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME dbupdate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win64)
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
