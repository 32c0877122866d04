#include "privatecopy.h"

#include "platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>


namespace {

// Between two reports of the copy: a few megabytes.
const int pagesPerStep = 1024;
const int chunkSize = 1 << 20;
const int readerBusyTimeout = 5000; // ms, as the upgrade's own connection

QString shownSize(qint64 bytes)
{
    if (bytes < 1024 * 1024)
        return QString::number((bytes + 1023) / 1024) + QStringLiteral(" KiB");
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MiB");
}

// The copy, a journal that holds each of its pages at most once, and what
// the upgrade adds: the rebuilt tables and their indexes, which are smaller
// than the database. The huge bench site's data.db takes 2.25 times its size.
qint64 roomNeeded(qint64 size)
{
    return 3 * size;
}

QString sqliteError(sqlite3 *db, int result)
{
    QString why = QString::fromUtf8(sqlite3_errstr(result));
    const int error = db ? sqlite3_system_errno(db) : 0;
    if (error != 0)
        why += QStringLiteral(" (%1)").arg(Platform::reasonOf(error));
    return why;
}

// The database's journal mode, read without the driver: it has passed line
// 36, so the read succeeds.
bool isWal(sqlite3 *db)
{
    sqlite3_stmt *statement = nullptr;
    bool wal = false;
    if (sqlite3_prepare_v2(db, "pragma journal_mode", -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW)
        wal = qstricmp(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)), "wal") == 0;
    sqlite3_finalize(statement);
    return wal;
}

// Pages in a WAL's -wal file included; -1 when it cannot be read.
qint64 databaseSize(sqlite3 *db)
{
    sqlite3_stmt *statement = nullptr;
    qint64 size = -1;
    if (sqlite3_prepare_v2(db, "select page_count * page_size from pragma_page_count, pragma_page_size", -1,
                           &statement, nullptr)
                == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW)
        size = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return size;
}

sqlite3_file *fileOf(sqlite3 *db)
{
    sqlite3_file *file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
        return nullptr;
    return file;
}

// TMPDIR as it is given: Qt's temporary path stands for the current folder,
// the site's, when TMPDIR is missing.
QByteArray temporaryRoot()
{
    const QByteArray given = qgetenv("TMPDIR");
    return given.isEmpty() ? QByteArray("/tmp") : given;
}

} // namespace

PrivateCopy::PrivateCopy(const QString &fileName) : m_fileName(fileName), m_root(temporaryRoot())
{
}

PrivateCopy::~PrivateCopy()
{
    if (m_folder.isEmpty())
        return;
    const QString folder = QFile::decodeName(m_folder);
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names)
        QFile::remove(folder + QLatin1Char('/') + name);
    QDir().rmdir(folder);
}

QString PrivateCopy::path() const
{
    return QFile::decodeName(m_folder) + QLatin1Char('/') + QFileInfo(m_fileName).fileName();
}

QString PrivateCopy::description() const
{
    return QStringLiteral("copy %1 to a private folder in %2").arg(m_fileName, QFile::decodeName(m_root));
}

QString PrivateCopy::cannotCopy(const QString &why) const
{
    return QStringLiteral("Can't copy %1 for the dry run: %2").arg(m_fileName, why);
}

QString PrivateCopy::noFolder(int error) const
{
    return cannotCopy(QStringLiteral("no private folder in %1: %2").arg(QFile::decodeName(m_root), Platform::reasonOf(error)));
}

QString PrivateCopy::make(sqlite3 *source, const std::function<void(double)> &done)
{
    sqlite3_file *file = source ? fileOf(source) : nullptr;
    if (!file)
        return cannotCopy(QStringLiteral("the database file cannot be reached through its connection"));
    const bool wal = isWal(source);
    sqlite3_int64 size = 0;
    const int result = file->pMethods->xFileSize(file, &size);
    if (result != SQLITE_OK)
        return cannotCopy(QString::fromUtf8(sqlite3_errstr(result)));
    const QString noRoom = checkRoom(qMax<qint64>(size, databaseSize(source)));
    if (!noRoom.isEmpty())
        return noRoom;
    QByteArray folder = m_root + "/dbupdate-dry-run-XXXXXX";
    if (!Platform::createUniqueOwnerOnlyFolder(&folder))
        return noFolder(Platform::lastError());
    m_folder = folder;
    const QByteArray copy = QFile::encodeName(path());
    return wal ? copyThroughReader(source, copy, done) : copyFile(file, size, copy, done);
}

// Checked first: a disk that fills under the upgrade of the copy would fail a
// step of it, and that line would blame the database.
QString PrivateCopy::checkRoom(qint64 size) const
{
    const qint64 room = Platform::freeBytes(m_root);
    if (room < 0)
        return noFolder(Platform::lastError());
    const qint64 needed = roomNeeded(size);
    if (room >= needed)
        return QString();
    return QStringLiteral("the dry run upgrades a private copy of %1, which needs %2 free in %3, and there are %4:"
                          " set TMPDIR to a folder with room")
            .arg(m_fileName, shownSize(needed), QFile::decodeName(m_root), shownSize(room));
}

// Under the exclusive lock of a rollback journal the file holds the whole
// database. It is read through SQLite's own descriptor: closing another one
// would drop the process's locks on the file.
QString PrivateCopy::copyFile(sqlite3_file *file, qint64 size, const QByteArray &path,
                              const std::function<void(double)> &done) const
{
    Platform::File copy = Platform::File::createNew(path);
    if (!copy.isOpen())
        return cannotCopy(Platform::lastReason());
    QByteArray buffer(chunkSize, '\0');
    QString error;
    for (qint64 offset = 0; error.isEmpty() && offset < size; offset += chunkSize) {
        const int amount = int(qMin<qint64>(chunkSize, size - offset));
        const int result = file->pMethods->xRead(file, buffer.data(), amount, offset);
        if (result != SQLITE_OK)
            error = cannotCopy(QString::fromUtf8(sqlite3_errstr(result)));
        else if (!copy.writeAll(buffer.constData(), amount))
            error = cannotCopy(Platform::lastReason());
        else
            done(double(offset + amount) / double(size));
    }
    if (!copy.close() && error.isEmpty())
        error = cannotCopy(Platform::lastReason());
    return error;
}

// In WAL mode committed pages may lie in the -wal file only, so the copy is
// made by SQLite's backup from a second connection: it may read while the
// first holds the write lock, and sees the last commit, which no one can
// follow with another until the dry run ends. The copy needs neither a
// journal nor a sync: only this run ever reads it.
QString PrivateCopy::copyThroughReader(sqlite3 *source, const QByteArray &path,
                                       const std::function<void(double)> &done) const
{
    sqlite3 *reader = nullptr;
    sqlite3 *copy = nullptr;
    int result = sqlite3_open_v2(sqlite3_db_filename(source, "main"), &reader, SQLITE_OPEN_READONLY, nullptr);
    if (result == SQLITE_OK) {
        sqlite3_busy_timeout(reader, readerBusyTimeout);
        result = sqlite3_open_v2(path.constData(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    }
    if (result == SQLITE_OK)
        result = sqlite3_exec(copy, "pragma journal_mode=off; pragma synchronous=off", nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) {
        sqlite3_backup *backup = sqlite3_backup_init(copy, "main", reader, "main");
        if (!backup)
            result = sqlite3_errcode(copy);
        while (backup && (result = sqlite3_backup_step(backup, pagesPerStep)) == SQLITE_OK) {
            const int total = sqlite3_backup_pagecount(backup);
            if (total > 0)
                done(1.0 - double(sqlite3_backup_remaining(backup)) / total);
        }
        const int finished = backup ? sqlite3_backup_finish(backup) : SQLITE_OK;
        if (result == SQLITE_DONE)
            result = finished;
    }
    QString error = result == SQLITE_OK ? QString() : cannotCopy(sqliteError(copy ? copy : reader, result));
    if (sqlite3_close(copy) != SQLITE_OK && error.isEmpty())
        error = cannotCopy(QString::fromUtf8(sqlite3_errstr(SQLITE_IOERR)));
    sqlite3_close(reader);
    return error;
}
