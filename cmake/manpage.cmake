# dbupdate(1), made from the tool's own --help and --version.
find_program(HELP2MAN help2man)
if(NOT HELP2MAN)
    message(WARNING "help2man not found: the man page is not built (scripts/install-deps package)")
    return()
endif()

set(DBUPDATE_MANPAGE ${CMAKE_BINARY_DIR}/dbupdate.1.gz)
add_custom_command(OUTPUT ${DBUPDATE_MANPAGE}
    COMMAND ${HELP2MAN} --no-info --section=1
            "--name=upgrade the analyzer's databases in place"
            --include=${CMAKE_SOURCE_DIR}/doc/dbupdate.h2m
            --output=${CMAKE_BINARY_DIR}/dbupdate.1 $<TARGET_FILE:dbupdate>
    COMMAND gzip -9 -n -f ${CMAKE_BINARY_DIR}/dbupdate.1
    DEPENDS dbupdate ${CMAKE_SOURCE_DIR}/doc/dbupdate.h2m
    COMMENT "Generating the man page"
    VERBATIM)
add_custom_target(manpage ALL DEPENDS ${DBUPDATE_MANPAGE})
