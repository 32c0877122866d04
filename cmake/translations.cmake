# The tool's translations: the .ts sources are kept in step with the code by
# the update_translations target and compiled to .qm files by every build.
set(DBUPDATE_TS_FILES ${CMAKE_SOURCE_DIR}/translations/dbupdate_en.ts)

set_source_files_properties(${DBUPDATE_TS_FILES} PROPERTIES OUTPUT_LOCATION ${CMAKE_BINARY_DIR})
set(DBUPDATE_LUPDATE_OPTIONS -silent -locations none -no-obsolete)

if(DBUPDATE_QT_MAJOR EQUAL 6)
    # The captions are in the library's sources, which lupdate reads.
    file(GLOB DBUPDATE_TRANSLATED_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.h)
    qt_add_translations(dbupdate TS_FILES ${DBUPDATE_TS_FILES} SOURCES ${DBUPDATE_TRANSLATED_SOURCES}
        LUPDATE_OPTIONS ${DBUPDATE_LUPDATE_OPTIONS} QM_FILES_OUTPUT_VARIABLE DBUPDATE_QM_FILES)
    add_custom_target(translations ALL)
    add_dependencies(translations dbupdate_lrelease)
else()
    qt5_add_translation(DBUPDATE_QM_FILES ${DBUPDATE_TS_FILES})
    add_custom_target(translations ALL DEPENDS ${DBUPDATE_QM_FILES})
    add_custom_target(update_translations
        COMMAND Qt::lupdate ${DBUPDATE_LUPDATE_OPTIONS} ${CMAKE_SOURCE_DIR}/src -ts ${DBUPDATE_TS_FILES}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
        COMMENT "Updating the translation sources from the code"
        VERBATIM)
endif()

# The tool looks for its translations in Qt's translations directory last, so
# they are installed there, whatever the install prefix.
function(dbupdate_qt_translations_dir result)
    foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_NOCONFIG)
        get_target_property(qmake Qt::qmake ${property})
        if(qmake)
            break()
        endif()
    endforeach()
    if(qmake)
        execute_process(COMMAND ${qmake} -query QT_INSTALL_TRANSLATIONS
            OUTPUT_VARIABLE directory OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    endif()
    if(NOT qmake OR NOT status EQUAL 0 OR NOT IS_ABSOLUTE "${directory}")
        message(FATAL_ERROR "Qt's translations directory is unknown: set DBUPDATE_INSTALL_TRANSLATIONSDIR")
    endif()
    set(${result} ${directory} PARENT_SCOPE)
endfunction()

if(NOT DBUPDATE_INSTALL_TRANSLATIONSDIR)
    dbupdate_qt_translations_dir(directory)
    set(DBUPDATE_INSTALL_TRANSLATIONSDIR ${directory} CACHE PATH "Where the compiled translations are installed")
endif()
