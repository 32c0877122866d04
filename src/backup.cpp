#include "backup.h"

#include <QFile>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int readerBusyTimeout = 5000; // ms, as the upgrade's own connection
const int chunkSize = 1 << 16;

QString shown(const QByteArray &path)
{
    return QFile::decodeName(path);
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray folderOf(const QByteArray &path)
{
    const int slash = int(path.lastIndexOf('/'));
    if (slash < 0)
        return QByteArray(".");
    return slash == 0 ? QByteArray("/") : path.left(slash);
}

QString cannotCreateFolder(const QByteArray &folder, int error)
{
    return QStringLiteral("Can't create folder %1: %2").arg(shown(folder), systemError(error));
}

QString cannotCopy(const QByteArray &path, const QString &why)
{
    return QStringLiteral("Can't copy to %1: %2").arg(shown(path), why);
}

QString thereAlready(const QByteArray &path)
{
    return QStringLiteral("%1 is there already, and a backup is never overwritten").arg(shown(path));
}

QString inTheWay(const QByteArray &path)
{
    struct stat status;
    if (::lstat(path.constData(), &status) == 0)
        return thereAlready(path);
    return errno == ENOENT ? QString() : cannotCopy(path, systemError(errno));
}

bool syncFolder(const QByteArray &folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

// Only the last component is made: a folder under a missing one is refused
// rather than guessed at. The copies hold patients and passwords: the folder
// is its owner's alone, whatever the umask.
QString makeFolder(const QByteArray &folder, bool *created)
{
    if (::mkdir(folder.constData(), 0700) == 0) {
        *created = true;
        if (::chmod(folder.constData(), 0700) != 0 || !syncFolder(folderOf(folder)))
            return cannotCreateFolder(folder, errno);
        return QString();
    }
    if (errno != EEXIST)
        return cannotCreateFolder(folder, errno);
    struct stat status;
    if (::stat(folder.constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        return QStringLiteral("%1 is not a folder").arg(shown(folder));
    return QString();
}

bool trustedOwner(uid_t owner)
{
    return owner == ::geteuid() || owner == 0;
}

QString mustBelongToRunner(const QByteArray &folder, const char *what, uid_t owner)
{
    return QStringLiteral("%1 is %2 user %3; a backup folder must belong to the user who runs dbupdate, or to root")
            .arg(shown(folder), QLatin1String(what), QString::number(owner));
}

// Another user who can write into the folder, or who owns it or the link to
// it, could replace a copy or read one through a file of their own.
QString unsafeFolder(const QByteArray &folder)
{
    struct stat link;
    struct stat status;
    if (::lstat(folder.constData(), &link) != 0 || ::stat(folder.constData(), &status) != 0)
        return QStringLiteral("Can't read folder %1: %2").arg(shown(folder), systemError(errno));
    if (S_ISLNK(link.st_mode) && !trustedOwner(link.st_uid))
        return mustBelongToRunner(folder, "a symbolic link owned by", link.st_uid);
    if (!trustedOwner(status.st_uid))
        return mustBelongToRunner(folder, "owned by", status.st_uid);
    if (status.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("%1 is writable by other users; a backup folder must be writable by its owner alone")
                .arg(shown(folder));
    return QString();
}

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

QString journalMode(sqlite3 *connection, QByteArray *mode)
{
    sqlite3_stmt *statement = nullptr;
    int result = sqlite3_prepare_v2(connection, "pragma journal_mode", -1, &statement, nullptr);
    if (result == SQLITE_OK && (result = sqlite3_step(statement)) == SQLITE_ROW)
        *mode = QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    return result == SQLITE_ROW ? QString() : QString::fromUtf8(sqlite3_errstr(result));
}

// Under the exclusive lock of a rollback journal, the file holds the whole
// database. It is read through SQLite's own descriptor: opening and closing
// another one would drop the process's locks on the file.
QString copyFile(sqlite3 *connection, int fd, const QByteArray &path)
{
    sqlite3_file *file = nullptr;
    if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file
        || !file->pMethods)
        return cannotCopy(path, QStringLiteral("the database file cannot be reached through its connection"));
    sqlite3_int64 size = 0;
    int result = file->pMethods->xFileSize(file, &size);
    QByteArray buffer(chunkSize, '\0');
    for (sqlite3_int64 offset = 0; result == SQLITE_OK && offset < size; offset += chunkSize) {
        const int amount = int(qMin<sqlite3_int64>(chunkSize, size - offset));
        result = file->pMethods->xRead(file, buffer.data(), amount, offset);
        if (result == SQLITE_OK && !writeAll(fd, buffer.constData(), amount))
            return cannotCopy(path, systemError(errno));
    }
    return result == SQLITE_OK ? QString() : cannotCopy(path, QString::fromUtf8(sqlite3_errstr(result)));
}

// In WAL mode committed pages may lie in the -wal file only, so the copy is
// made by SQLite's backup from a second connection: it may read while the
// upgrade holds the write lock, and sees the last commit, which no one can
// follow with another until the upgrade ends.
QString copyThroughReader(const char *source, const QByteArray &temporary, const QByteArray &path)
{
    sqlite3 *reader = nullptr;
    sqlite3 *copy = nullptr;
    int result = sqlite3_open_v2(source, &reader, SQLITE_OPEN_READONLY, nullptr);
    if (result == SQLITE_OK) {
        sqlite3_busy_timeout(reader, readerBusyTimeout);
        result = sqlite3_open_v2(temporary.constData(), &copy, SQLITE_OPEN_READWRITE, nullptr);
    }
    // The copy is synced as one file once it is complete.
    if (result == SQLITE_OK)
        result = sqlite3_exec(copy, "pragma journal_mode=off; pragma synchronous=off", nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) {
        sqlite3_backup *backup = sqlite3_backup_init(copy, "main", reader, "main");
        result = backup ? sqlite3_backup_step(backup, -1) : sqlite3_errcode(copy);
        const int finished = backup ? sqlite3_backup_finish(backup) : SQLITE_OK;
        if (result == SQLITE_DONE)
            result = finished;
    }
    const int systemErrno = copy ? sqlite3_system_errno(copy) : 0;
    if (sqlite3_close(copy) != SQLITE_OK && result == SQLITE_OK)
        result = SQLITE_IOERR;
    sqlite3_close(reader);
    if (result == SQLITE_OK)
        return QString();
    QString why = QString::fromUtf8(sqlite3_errstr(result));
    if (systemErrno != 0)
        why += QStringLiteral(" (%1)").arg(systemError(systemErrno));
    return cannotCopy(path, why);
}

// The copy lets nobody read it who cannot read the database: it takes the
// database's owner (as root) and group, or else loses the group's bits. Until
// then it is the runner's alone.
void takeAccessOf(const char *source, int fd)
{
    struct stat database;
    if (::stat(source, &database) != 0)
        return;
    ::fchown(fd, ::geteuid() == 0 ? database.st_uid : uid_t(-1), database.st_gid);
    mode_t mode = database.st_mode & 0666;
    struct stat copy;
    if (::fstat(fd, &copy) != 0 || copy.st_gid != database.st_gid)
        mode &= ~mode_t(S_IRWXG);
    ::fchmod(fd, mode);
}

QString copyInto(sqlite3 *connection, int fd, const QByteArray &temporary, const QByteArray &path)
{
    const char *source = sqlite3_db_filename(connection, "main");
    if (!source || !*source)
        return cannotCopy(path, QStringLiteral("the database has no file"));
    takeAccessOf(source, fd);
    QByteArray mode;
    QString error = journalMode(connection, &mode);
    if (!error.isEmpty())
        return cannotCopy(path, error);
    error = mode == "wal" ? copyThroughReader(source, temporary, path) : copyFile(connection, fd, path);
    if (error.isEmpty() && ::fsync(fd) != 0)
        error = cannotCopy(path, systemError(errno));
    return error;
}

// The name appears only once the copy is whole, and never over a file that
// is there; file systems without an exclusive rename take a hard link.
int publish(const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (::link(from.constData(), to.constData()) != 0)
        return errno;
    ::unlink(from.constData());
    return 0;
}

QString writeComplete(sqlite3 *connection, const QByteArray &path)
{
    const QByteArray folder = folderOf(path);
    QByteArray temporary = folder + "/." + path.mid(path.lastIndexOf('/') + 1) + "-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return cannotCopy(path, systemError(errno));
    QString error = copyInto(connection, fd, temporary, path);
    if (::close(fd) != 0 && error.isEmpty())
        error = cannotCopy(path, systemError(errno));
    if (error.isEmpty()) {
        const int published = publish(temporary, path);
        if (published == EEXIST)
            error = thereAlready(path);
        else if (published != 0)
            error = cannotCopy(path, systemError(published));
        else if (!syncFolder(folder)) {
            error = cannotCopy(path, systemError(errno));
            ::unlink(path.constData());
        }
    }
    if (!error.isEmpty())
        ::unlink(temporary.constData());
    return error;
}

} // namespace

namespace Backup {

QByteArray path(const QByteArray &directory, const QByteArray &name, int version)
{
    QByteArray folder = directory;
    while (folder.size() > 1 && folder.endsWith('/'))
        folder.chop(1);
    return (folder == "/" ? QByteArray() : folder) + '/' + name + ".v" + QByteArray::number(version);
}

QString check(const QByteArray &path)
{
    const QByteArray folder = folderOf(path);
    struct stat status;
    if (::stat(folder.constData(), &status) == 0) {
        if (!S_ISDIR(status.st_mode))
            return QStringLiteral("%1 is not a folder").arg(shown(folder));
        const QString unsafe = unsafeFolder(folder);
        if (!unsafe.isEmpty())
            return unsafe;
        if (::access(folder.constData(), W_OK | X_OK) != 0)
            return cannotCopy(path, systemError(errno));
        return inTheWay(path);
    }
    if (errno != ENOENT)
        return cannotCreateFolder(folder, errno);
    if (::access(folderOf(folder).constData(), W_OK | X_OK) != 0)
        return cannotCreateFolder(folder, errno);
    return QString();
}

QString write(sqlite3 *connection, const QByteArray &path)
{
    if (!connection)
        return cannotCopy(path, QStringLiteral("the SQLite driver gives no handle of its connection"));
    const QByteArray folder = folderOf(path);
    bool created = false;
    QString error = makeFolder(folder, &created);
    if (error.isEmpty())
        error = unsafeFolder(folder);
    if (error.isEmpty())
        error = inTheWay(path);
    if (error.isEmpty())
        error = writeComplete(connection, path);
    if (!error.isEmpty() && created)
        ::rmdir(folder.constData());
    return error;
}

} // namespace Backup
