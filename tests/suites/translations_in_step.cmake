# The translation sources must hold exactly the texts that lupdate finds in the
# code: otherwise a caption would be stored untranslated.
# Expects LUPDATE, OPTIONS, SOURCE_DIR, TS_FILE and SCRATCH.
get_filename_component(name ${TS_FILE} NAME)
file(MAKE_DIRECTORY ${SCRATCH})
configure_file(${TS_FILE} ${SCRATCH}/${name} COPYONLY)
execute_process(COMMAND ${LUPDATE} ${OPTIONS} ${SOURCE_DIR}/src -ts ${SCRATCH}/${name} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "lupdate failed: ${status}")
endif()
file(READ ${TS_FILE} committed)
file(READ ${SCRATCH}/${name} updated)
if(NOT committed STREQUAL updated)
    message(FATAL_ERROR "${name} is out of step with the sources: build the update_translations target")
endif()
