# The statement trace of tests/support/faultinject/ (DBUPDATE_SQL_TRACE), which
# scripts/bench replays as its limit: replayed by the sqlite3 shell on a copy
# of the site, it must leave the same dump as the tool, and a dry run must
# leave no script. Expects TOOL, FAULTINJECT, SQLITE3, FIXTURES and SCRATCH.

set(databases profile data qc)
# A profile whose names are unique "on conflict rollback" and that already
# holds a caption: SQLite ends the transaction, and the tool begins again.
set(onConflictRollback [[
create temporary table saved as select * from profile; drop table profile;
create table profile(name text unique on conflict rollback, value);
insert into profile select * from saved; drop table saved;
insert into profile values('reagent/alarmLimit', 'Alarm [ul]');]])

set(asanOptions "verify_asan_link_order=0")
if(DEFINED ENV{ASAN_OPTIONS} AND NOT "$ENV{ASAN_OPTIONS}" STREQUAL "")
    set(asanOptions "$ENV{ASAN_OPTIONS}:${asanOptions}")
endif()

function(check status what)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${what} failed: ${status}")
    endif()
endfunction()

# The fixtures read the ones they build on from their own folder.
function(make_site dir profile data change)
    file(REMOVE_RECURSE ${dir})
    file(MAKE_DIRECTORY ${dir})
    foreach(pair "profile;${profile}" "data;${data}" "qc;minimal-qc")
        list(GET pair 0 database)
        list(GET pair 1 fixture)
        execute_process(COMMAND ${SQLITE3} -bail ${dir}/${database}.db INPUT_FILE ${FIXTURES}/${fixture}.sql
            WORKING_DIRECTORY ${FIXTURES} OUTPUT_QUIET RESULT_VARIABLE status)
        check("${status}" "${fixture}.sql")
    endforeach()
    if(change)
        execute_process(COMMAND ${SQLITE3} -bail ${dir}/profile.db "${change}" RESULT_VARIABLE status)
        check("${status}" "the change to ${profile}")
    endif()
endfunction()

function(run_traced dir trace)
    file(REMOVE_RECURSE ${trace})
    file(MAKE_DIRECTORY ${trace})
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_PRELOAD=${FAULTINJECT} DBUPDATE_SQL_TRACE=${trace}
                            ASAN_OPTIONS=${asanOptions} ${TOOL} ${ARGN} run.log
        WORKING_DIRECTORY ${dir} RESULT_VARIABLE status)
    check("${status}" "dbupdate ${ARGN} in ${dir}")
endfunction()

function(dump path result)
    execute_process(COMMAND ${SQLITE3} ${path} .dump OUTPUT_VARIABLE text RESULT_VARIABLE status)
    check("${status}" "the dump of ${path}")
    set(${result} "${text}" PARENT_SCOPE)
endfunction()

# name, profile fixture, data fixture, the variable holding a change to the
# profile
set(noChange "")
set(cases
    "legacy site|profile-v0|data-v0|noChange"
    "upgrade begun again after SQLite rolled back|profile-v1|data-v1|onConflictRollback")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 name)
    list(GET fields 1 profile)
    list(GET fields 2 data)
    list(GET fields 3 changeVariable)
    set(change "${${changeVariable}}")
    string(MAKE_C_IDENTIFIER "${name}" slug)
    set(tool ${SCRATCH}/${slug}/tool)
    set(replay ${SCRATCH}/${slug}/replay)
    set(trace ${SCRATCH}/${slug}/trace)
    make_site(${tool} ${profile} ${data} "${change}")
    make_site(${replay} ${profile} ${data} "${change}")
    run_traced(${tool} ${trace})
    foreach(database profile data)
        if(NOT EXISTS ${trace}/${database}.db.sql)
            message(FATAL_ERROR "${name}: no statement trace of ${database}.db")
        endif()
        execute_process(COMMAND ${SQLITE3} -bail ${replay}/${database}.db INPUT_FILE ${trace}/${database}.db.sql
            OUTPUT_QUIET RESULT_VARIABLE status)
        check("${status}" "${name}: the replay of ${trace}/${database}.db.sql")
    endforeach()
    foreach(database IN LISTS databases)
        dump(${tool}/${database}.db upgraded)
        dump(${replay}/${database}.db replayed)
        if(NOT upgraded STREQUAL replayed)
            file(WRITE ${SCRATCH}/${slug}/${database}.tool.dump "${upgraded}")
            file(WRITE ${SCRATCH}/${slug}/${database}.replay.dump "${replayed}")
            execute_process(COMMAND diff ${SCRATCH}/${slug}/${database}.tool.dump ${SCRATCH}/${slug}/${database}.replay.dump
                OUTPUT_VARIABLE difference)
            message(FATAL_ERROR "${name}: the replay leaves ${database}.db other than dbupdate does:\n${difference}")
        endif()
    endforeach()
endforeach()

# A dry run commits nothing, so it leaves nothing to replay.
set(dry ${SCRATCH}/dry_run)
make_site(${dry}/site profile-v0 data-v0 "")
run_traced(${dry}/site ${dry}/trace --dry-run)
file(GLOB scripts ${dry}/trace/*)
if(scripts)
    message(FATAL_ERROR "a dry run left statement traces: ${scripts}")
endif()
