#ifndef VERSIONREAD_H
#define VERSIONREAD_H

#include <QSqlError>

class QSqlDatabase;

// What the version table holds: version 0 without a table or a row.
struct StoredVersion
{
    bool hasTable = false;
    bool hasRow = false;
    int version = 0;
};

extern const char selectVersion[];

// The one reader of the version, for the upgrade and for --status alike. A
// database without a version table or row is at version 0, and so is one whose
// read fails for its content's sake; a failure of the database itself is
// returned.
QSqlError readStoredVersion(const QSqlDatabase &db, StoredVersion *stored);

#endif // VERSIONREAD_H
