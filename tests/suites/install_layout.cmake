# Installs the build into a staging folder, as the package does, and checks
# that each file lands where a site looks for it and nothing else is installed.
# Expects BUILD_DIR, SOURCE_DIR, STAGE, TRANSLATIONS_DIR and VERSION.
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
    RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

string(REGEX REPLACE "^/" "" translations ${TRANSLATIONS_DIR})
set(expected
    usr/bin/dbupdate
    ${translations}/dbupdate_en.qm
    usr/share/doc/dbupdate/README.md.gz
    usr/share/doc/dbupdate/changelog.gz
    usr/share/doc/dbupdate/copyright
    usr/share/man/man1/dbupdate.1.gz)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${STAGE} ${STAGE}/*)
list(SORT expected)
list(SORT installed)
if(NOT installed STREQUAL expected)
    message(FATAL_ERROR "installed:\n  ${installed}\nexpected:\n  ${expected}")
endif()

execute_process(COMMAND ${STAGE}/usr/bin/dbupdate --version OUTPUT_VARIABLE printed RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT printed STREQUAL "dbupdate ${VERSION}\n")
    message(FATAL_ERROR "the installed dbupdate printed '${printed}' (status ${status})")
endif()
execute_process(COMMAND gzip -dc ${STAGE}/usr/share/man/man1/dbupdate.1.gz OUTPUT_VARIABLE manual)
if(NOT manual MATCHES "\\.TH DBUPDATE \"1\"" OR NOT manual MATCHES "dry\\\\-run")
    message(FATAL_ERROR "the man page lacks its title or the --dry-run option")
endif()
foreach(section NAME SYNOPSIS DESCRIPTION OPTIONS "\"EXIT STATUS\"" FILES EXAMPLES RESTORING DIAGNOSTICS "\"SEE ALSO\"")
    string(FIND "${manual}" "\n.SH ${section}\n" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the man page lacks its section ${section}")
    endif()
endforeach()
execute_process(COMMAND gzip -dc ${STAGE}/usr/share/doc/dbupdate/README.md.gz OUTPUT_VARIABLE readme)
file(READ ${SOURCE_DIR}/README.md source)
if(NOT readme STREQUAL source)
    message(FATAL_ERROR "the installed README.md.gz is not README.md")
endif()
