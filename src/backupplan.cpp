/*
 * Goes through the databases in the order given and returns the first whose copy is seen to be
 * impossible, or a default Problem when there is none. A database that has no target version,
 * can't be read or is already at its target is skipped. For the others, examine() checks the
 * copy's path over a read-only connection, and the size it reports joins a running total that is
 * held against the free space.
 */
#include "backupplan.h"

#include "backup.h"
#include "platform.h"

#include <QFile>

#include <sqlite3.h>

namespace {

// A plain begin takes no lock yet: the select, which has to read the file, takes it, and the open
// transaction keeps it until the connection closes.
const char readLock[] = "begin; select count(*) from sqlite_master";

// Where the copies will lie: the backup folder, or the folder that it will
// be made in.
QByteArray existingFolder(const QByteArray &directory)
{
    return Platform::statusOf(directory).found ? directory : Platform::folderOf(directory);
}

qint64 pragmaValue(sqlite3 *connection, const char *pragma)
{
    sqlite3_stmt *statement = nullptr;
    qint64 value = 0;
    if (sqlite3_prepare_v2(connection, pragma, -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW)
        value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
}

QString shownSize(qint64 bytes)
{
    if (bytes < 1000000)
        return QString::number(double(bytes) / 1e3, 'f', 1) + QLatin1String(" kB");
    return QString::number(double(bytes) / 1e6, 'f', 1) + QLatin1String(" MB");
}

struct Copy
{
    QString reason; // why it cannot be taken; empty when it can
    qint64 bytes = 0; // what it needs on disk; 0 for a copy already there
};

// A read lock, without waiting: a database that another program holds is
// left to its upgrade, which waits for it once.
Copy examine(const char *name, const QByteArray &path)
{
    Copy copy;
    sqlite3 *connection = nullptr;
    const QByteArray file = QByteArray("./") + name;
    // When the open or the lock fails, the Copy stays as it was made, which check() takes for no
    // problem and no bytes.
    if (sqlite3_open_v2(file.constData(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK
        && sqlite3_exec(connection, readLock, nullptr, nullptr, nullptr) == SQLITE_OK) {
        bool alreadyThere = false;
        copy.reason = Backup::check(connection, path, &alreadyThere);
        // For example, 2500 pages of 4096 bytes make 10240000 bytes, which shownSize() gives as
        // 10.2 MB.
        if (!alreadyThere)
            copy.bytes = pragmaValue(connection, "pragma page_count") * pragmaValue(connection, "pragma page_size");
    }
    sqlite3_close(connection);
    return copy;
}

} // namespace

BackupPlan::Problem BackupPlan::check(const QByteArray &directory, const QList<Status::Database> &databases)
{
    const qint64 available = Platform::freeBytes(existingFolder(directory));
    qint64 needed = 0;
    for (int i = 0; i < databases.size(); ++i) {
        const Status::Database &database = databases.at(i);
        const Status::Report report = Status::probe(database);
        if (database.targetVersion == 0 || !Status::readable(report) || report.version == database.targetVersion)
            continue;
        const QByteArray path = Backup::path(directory, database.name, report.version);
        const QString statement = QLatin1String("copy ") + QLatin1String(database.name) + QLatin1String(" to ")
                + QFile::decodeName(path);
        const Copy copy = examine(database.name, path);
        needed += copy.bytes;
        if (!copy.reason.isEmpty())
            return { i, report.version, copy.reason, statement };
        // The total counts this copy and those before it: with 15 MB free, copies of 10 MB and 8
        // MB fail at the second. A negative free space turns the test off.
        if (available >= 0 && needed > available)
            return { i, report.version,
                     QStringLiteral("the copies need %1 and %2 has %3 free").arg(shownSize(needed),
                                                                                 QFile::decodeName(existingFolder(directory)),
                                                                                 shownSize(available)),
                     statement };
    }
    return {};
}
