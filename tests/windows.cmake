# The suites of a Windows build (scripts/windows), which ctest runs under
# Wine through CMAKE_CROSSCOMPILING_EMULATOR. A suite that needs what Windows
# lacks is not built, for the reason given with it.
set(DBUPDATE_WINDOWS_NOT_BUILT
    "tst_crash, tst_powerloss, tst_steps, tst_faultsweep: their faults come from a preloaded library (LD_PRELOAD)"
    "tst_hostilesite, tst_hostileenvironment, tst_hostiletranslations, tst_timing: FIFOs, sockets, symbolic links, signals and fork"
    "tst_progress: a pseudo-terminal, fork and waitpid"
    "tst_translations: fork and mmap, and it runs lrelease, a Linux program, from inside the .exe"
    "tst_fuzz: its hostile files' runner forks"
    "tst_status: FIFOs, the preloaded fault injector, a POSIX shell and python3, Linux programs, from inside the .exe"
    "install_layout, translations_in_step, sql_trace_replay, readme_*: the Debian layout, and host programs on what the Linux legs check")
foreach(reason IN LISTS DBUPDATE_WINDOWS_NOT_BUILT)
    message(STATUS "Not built for Windows: ${reason}")
endforeach()

# Its cases of modes, owners, symbolic links, signals, file size limits and
# injected faults skip themselves; so do tst_cli's that run lrelease or a
# POSIX shell, and tst_restore's of a folder's mode. A restored database is
# compared with its copy by what SQLite reads of it, as Windows writes it
# through SQLite.
target_compile_definitions(tst_backup PRIVATE DBUPDATE_SIGNALATSYNC="")

# The sites' workstations run with code page 936 (GBK), which Wine gives a
# process started with a Chinese locale: every suite runs with it.
set(windowsLocale LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8)

# QtTest writes nothing to a pipe under Wine unless told to log to standard
# error; Wine passes WINEQT_* to the program as QT_*.
get_property(windowsTests DIRECTORY PROPERTY TESTS)
foreach(test IN LISTS windowsTests)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT WINEQT_FORCE_STDERR_LOGGING=1 ${windowsLocale})
endforeach()
