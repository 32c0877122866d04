#ifndef BACKUPPLAN_H
#define BACKUPPLAN_H

#include "status.h"

#include <QByteArray>
#include <QList>
#include <QString>

// Every copy that --backup will take, checked before the first database
// changes: a copy of data.db that cannot be taken would otherwise be found
// only after profile.db was committed.
namespace BackupPlan {

struct Problem
{
    int database = -1; // the index of the database whose copy cannot be taken; -1 for none
    int version = 0; // its stored version
    QString reason;
    QString statement; // "copy NAME to DIR/NAME.vN", as the upgrade logs it
};

// The folder, each copy's name, and the free space that the copies need
// together. A database that cannot be read here is left to its upgrade.
Problem check(const QByteArray &directory, const QList<Status::Database> &databases);

} // namespace BackupPlan

#endif // BACKUPPLAN_H
