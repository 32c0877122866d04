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
// anything; empty when nothing is seen in its way. `alreadyThere` tells that
// `path` holds a copy of the database as write() would copy it now.
QString check(sqlite3 *connection, const QByteArray &path, bool *alreadyThere);

// Copies the database of `connection`, which holds the upgrade's write lock
// and has changed nothing yet, to `path`, creating its folder when missing.
// The copy appears under its name complete and synced, or not at all: an
// existing file is never replaced. One that holds the bytes of this copy is
// kept as the copy, with `alreadyThere` set. Empty on success, else why it
// failed.
QString write(sqlite3 *connection, const QByteArray &path, bool *alreadyThere);

// Why another user could replace or read a copy in `folder`; empty when it
// and a link to it belong to the runner or root, writable by its owner alone.
QString whyUnsafe(const QByteArray &folder);

} // namespace Backup

#endif // BACKUP_H
