#ifndef BACKUP_H
#define BACKUP_H

#include <QByteArray>
#include <QString>

struct sqlite3;

// The restore point that --backup takes of a database before its upgrade.
namespace Backup {

// Where the copy of `name` at `version` goes: DIRECTORY/NAME.vVERSION.
QByteArray path(const QByteArray &directory, const QByteArray &name, int version);

// Why the copy could not be written, as far as can be seen without writing
// anything; empty when nothing is seen in its way.
QString check(const QByteArray &path);

// Copies the database of `connection`, which holds the upgrade's write lock
// and has changed nothing yet, to `path`, creating its folder when missing.
// The copy appears under its name complete and synced, or not at all: an
// existing file is never replaced. Empty on success, else why it failed.
QString write(sqlite3 *connection, const QByteArray &path);

} // namespace Backup

#endif // BACKUP_H
