#ifndef DATABASEDESCRIPTION_H
#define DATABASEDESCRIPTION_H

// Each database that the tool knows, declared once by its updater and shared
// by the run, --status, the backup and the upgrade's frame.
struct DatabaseDescription
{
    enum class Access { Writes, ReadOnly };

    // The lines of the stamp's two statements, which write the target version.
    struct Stamp
    {
        int deleteLine;
        int insertLine;
    };

    const char *fileName; // in the current folder
    const char *sourceTag; // of its statements' locations
    int targetVersion; // 0 for one that is only read
    Stamp stamp;
    Access access;
};

// How long every connection of the tool waits for another's lock before it
// gives up, in milliseconds.
const int busyTimeoutMs = 5000;

#endif // DATABASEDESCRIPTION_H
