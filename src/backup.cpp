#include "backup.h"

#include "platform.h"

#include <QFile>
#include <QMap>

#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <iterator>

namespace {

const int readerBusyTimeout = 5000; // ms, as the upgrade's own connection
const int chunkSize = 1 << 16;

QString shown(const QByteArray &path)
{
    return QFile::decodeName(path);
}

using Platform::Kind;

QString cannotCreateFolder(const QByteArray &folder, Platform::Error error)
{
    return QStringLiteral("Can't create folder %1: %2").arg(shown(folder), Platform::reasonOf(error));
}

QString cannotCopy(const QByteArray &path, const QString &why)
{
    return QStringLiteral("Can't copy to %1: %2").arg(shown(path), why);
}

QString cannotRead(const QByteArray &path, Platform::Error error)
{
    return QStringLiteral("Can't read %1: %2").arg(shown(path), Platform::reasonOf(error));
}

const char waysOn[] = "; a backup is never overwritten: move it away, or back up to another folder";

QString thereAlready(const QByteArray &path, const char *what = "")
{
    return QStringLiteral("%1 is there already%2%3").arg(shown(path), QLatin1String(what), QLatin1String(waysOn));
}

// SQLite takes a name that begins with "file:" for a URI.
QByteArray sqliteName(const QByteArray &path)
{
    return path.startsWith('/') ? path : "./" + path;
}

// Only the last component is made: a folder under a missing one is refused
// rather than guessed at. The copies hold patients and passwords: the folder
// is its owner's alone, whatever the umask.
QString makeFolder(const QByteArray &folder, bool *created)
{
    if (Platform::createOwnerOnlyFolder(folder, created)) {
        if (!Platform::syncFolder(Platform::folderOf(folder)))
            return cannotCreateFolder(folder, Platform::lastError());
        return QString();
    }
    if (*created || !Platform::isAlreadyThere(Platform::lastError()))
        return cannotCreateFolder(folder, Platform::lastError());
    if (Platform::statusOf(folder).kind != Kind::Folder)
        return QStringLiteral("%1 is not a folder").arg(shown(folder));
    return QString();
}

QString mustBelongToRunner(const QByteArray &folder, const char *what, quint64 owner)
{
    return QStringLiteral("%1 is %2 user %3; a backup folder must belong to the user who runs dbupdate, or to root")
            .arg(shown(folder), QLatin1String(what), QString::number(owner));
}

// Another user who can write into the folder, or who owns it or the link to
// it, could replace a copy or read one through a file of their own.
QString unsafeFolder(const QByteArray &folder)
{
    const Platform::FileStatus link = Platform::linkStatusOf(folder);
    const Platform::FileStatus status = link.found ? Platform::statusOf(folder) : Platform::FileStatus();
    if (!link.found || !status.found)
        return cannotRead(folder, Platform::lastError());
    if (link.kind == Kind::Link && !link.ownerTrusted)
        return mustBelongToRunner(folder, "a symbolic link owned by", link.owner);
    if (!status.ownerTrusted)
        return mustBelongToRunner(folder, "owned by", status.owner);
    if (status.othersMayWrite)
        return QStringLiteral("%1 is writable by other users; a backup folder must be writable by its owner alone")
                .arg(shown(folder));
    return QString();
}

// An existing copy, held against the bytes that a new copy would be written
// with, as they come: it is the same copy when every byte matches, and where
// nothing was written it holds the zeros of a new file.
class Comparison
{
public:
    Comparison(const Platform::File &file, qint64 size) : m_file(file), m_existingSize(size) {}

    bool differs() const { return m_differs; }
    // The error of a read of the existing copy; 0 for none.
    Platform::Error readError() const { return m_readError; }
    qint64 size() const { return m_size; }

    // False once the bytes differ, or cannot be compared.
    bool write(const char *data, int amount, qint64 offset);
    void truncate(qint64 size);
    // What a new file would read back, as SQLite's xRead answers.
    int read(char *data, int amount, qint64 offset);
    // Once the last byte is written.
    bool same();

private:
    bool readExisting(char *data, qint64 amount, qint64 offset);
    bool existingIsZero(qint64 start, qint64 end);
    void markWritten(qint64 start, qint64 end);
    // Calls `gap` with each range of [start, end) that no write reached.
    void forEachGap(qint64 start, qint64 end, const std::function<void(qint64, qint64)> &gap) const;

    const Platform::File &m_file;
    const qint64 m_existingSize;
    qint64 m_size = 0;
    bool m_differs = false;
    Platform::Error m_readError = 0;
    QMap<qint64, qint64> m_written; // start to end, neither overlapping nor touching
};

bool Comparison::write(const char *data, int amount, qint64 offset)
{
    if (m_differs || m_readError != 0)
        return false;
    QByteArray existing(amount, '\0');
    if (offset + amount > m_existingSize)
        m_differs = true;
    else if (readExisting(existing.data(), amount, offset))
        m_differs = std::memcmp(existing.constData(), data, size_t(amount)) != 0;
    if (m_differs || m_readError != 0)
        return false;
    markWritten(offset, offset + amount);
    m_size = qMax(m_size, offset + amount);
    return true;
}

void Comparison::truncate(qint64 size)
{
    m_size = size;
    for (auto beyond = m_written.lowerBound(size); beyond != m_written.end();)
        beyond = m_written.erase(beyond);
    if (!m_written.isEmpty() && m_written.last() > size)
        m_written.last() = size;
}

int Comparison::read(char *data, int amount, qint64 offset)
{
    std::memset(data, 0, size_t(amount));
    const qint64 end = qMin(offset + amount, m_size);
    if (m_differs || (end > offset && !readExisting(data, end - offset, offset)))
        return SQLITE_IOERR_READ;
    forEachGap(offset, end,
               [&](qint64 start, qint64 stop) { std::memset(data + (start - offset), 0, size_t(stop - start)); });
    return offset + amount > m_size ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

bool Comparison::same()
{
    if (m_differs || m_readError != 0 || m_size != m_existingSize)
        return false;
    bool zeros = true;
    forEachGap(0, m_size, [&](qint64 start, qint64 end) { zeros = zeros && existingIsZero(start, end); });
    return zeros;
}

bool Comparison::readExisting(char *data, qint64 amount, qint64 offset)
{
    if (m_file.readAllAt(data, amount, offset))
        return true;
    m_readError = Platform::lastError();
    return false;
}

bool Comparison::existingIsZero(qint64 start, qint64 end)
{
    QByteArray buffer;
    for (qint64 at = start; at < end; at += chunkSize) {
        const int amount = int(qMin<qint64>(chunkSize, end - at));
        buffer.resize(amount);
        if (!readExisting(buffer.data(), amount, at) || buffer.count('\0') != amount)
            return false;
    }
    return true;
}

void Comparison::markWritten(qint64 start, qint64 end)
{
    auto next = m_written.upperBound(start);
    if (next != m_written.begin() && std::prev(next).value() >= start) {
        const auto previous = std::prev(next);
        start = previous.key();
        end = qMax(end, previous.value());
        m_written.erase(previous);
    }
    for (auto following = m_written.lowerBound(start); following != m_written.end() && following.key() <= end;) {
        end = qMax(end, following.value());
        following = m_written.erase(following);
    }
    m_written.insert(start, end);
}

void Comparison::forEachGap(qint64 start, qint64 end, const std::function<void(qint64, qint64)> &gap) const
{
    qint64 at = start;
    auto written = m_written.upperBound(start);
    if (written != m_written.begin())
        at = qMax(at, std::prev(written).value());
    for (; at < end && written != m_written.end() && written.key() < end; ++written) {
        if (written.key() > at)
            gap(at, written.key());
        at = qMax(at, written.value());
    }
    if (at < end)
        gap(at, end);
}

// The file that SQLite's backup writes the copy into, when what it writes is
// compared with an existing copy instead: nothing reaches the folder.
struct ComparedFile
{
    sqlite3_file base;
    Comparison *comparison;
};

const char comparingVfsName[] = "dbupdate-comparison";
// The comparison that the next file opened through the VFS serves.
Comparison *comparisonToOpen = nullptr;

Comparison *comparisonOf(sqlite3_file *file)
{
    return reinterpret_cast<ComparedFile *>(file)->comparison;
}

int comparedClose(sqlite3_file *)
{
    return SQLITE_OK;
}

int comparedRead(sqlite3_file *file, void *data, int amount, sqlite3_int64 offset)
{
    return comparisonOf(file)->read(static_cast<char *>(data), amount, offset);
}

int comparedWrite(sqlite3_file *file, const void *data, int amount, sqlite3_int64 offset)
{
    return comparisonOf(file)->write(static_cast<const char *>(data), amount, offset) ? SQLITE_OK : SQLITE_IOERR_WRITE;
}

int comparedTruncate(sqlite3_file *file, sqlite3_int64 size)
{
    comparisonOf(file)->truncate(size);
    return SQLITE_OK;
}

int comparedSync(sqlite3_file *, int)
{
    return SQLITE_OK;
}

int comparedFileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    *size = comparisonOf(file)->size();
    return SQLITE_OK;
}

int comparedLock(sqlite3_file *, int)
{
    return SQLITE_OK;
}

int comparedCheckReservedLock(sqlite3_file *, int *reserved)
{
    *reserved = 0;
    return SQLITE_OK;
}

int comparedFileControl(sqlite3_file *, int, void *)
{
    return SQLITE_NOTFOUND;
}

// What the unix VFS answers for a file of a local disk.
int comparedSectorSize(sqlite3_file *)
{
    return 4096;
}

int comparedDeviceCharacteristics(sqlite3_file *)
{
    return SQLITE_IOCAP_POWERSAFE_OVERWRITE;
}

const sqlite3_io_methods comparedMethods = {
    1, comparedClose, comparedRead, comparedWrite, comparedTruncate, comparedSync, comparedFileSize, comparedLock,
    comparedLock, comparedCheckReservedLock, comparedFileControl, comparedSectorSize, comparedDeviceCharacteristics,
    // Version 1: no shared memory, no memory mapping.
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Only the copy itself is opened: its journal is off.
int comparedOpen(sqlite3_vfs *, const char *, sqlite3_file *file, int flags, int *openedFlags)
{
    Comparison *comparison = comparisonToOpen;
    comparisonToOpen = nullptr;
    file->pMethods = nullptr;
    if (!comparison || !(flags & SQLITE_OPEN_MAIN_DB))
        return SQLITE_CANTOPEN;
    reinterpret_cast<ComparedFile *>(file)->comparison = comparison;
    file->pMethods = &comparedMethods;
    if (openedFlags)
        *openedFlags = flags;
    return SQLITE_OK;
}

int comparedDelete(sqlite3_vfs *, const char *, int)
{
    return SQLITE_OK;
}

// No journal or WAL file is there beside the copy.
int comparedAccess(sqlite3_vfs *, const char *, int, int *result)
{
    *result = 0;
    return SQLITE_OK;
}

int comparedFullPathname(sqlite3_vfs *, const char *name, int size, char *full)
{
    if (int(std::strlen(name)) >= size)
        return SQLITE_CANTOPEN;
    std::strcpy(full, name);
    return SQLITE_OK;
}

// The default VFS, with the files of the comparison in place of its own.
const char *comparingVfs()
{
    static sqlite3_vfs vfs = [] {
        sqlite3_vfs comparing = *sqlite3_vfs_find(nullptr);
        comparing.iVersion = 1;
        comparing.szOsFile = int(sizeof(ComparedFile));
        comparing.pNext = nullptr;
        comparing.zName = comparingVfsName;
        comparing.xOpen = comparedOpen;
        comparing.xDelete = comparedDelete;
        comparing.xAccess = comparedAccess;
        comparing.xFullPathname = comparedFullPathname;
        return comparing;
    }();
    static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    return registered ? comparingVfsName : nullptr;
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

// Where the bytes of a copy go, in order; false stops the copy.
using Take = std::function<bool(const char *data, int amount, qint64 offset)>;

// Under the exclusive lock of a rollback journal, the file holds the whole
// database. It is read through SQLite's own descriptor: opening and closing
// another one would drop the process's locks on the file.
QString copyFile(sqlite3 *connection, const Take &take, const QByteArray &path)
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
        if (result == SQLITE_OK && !take(buffer.constData(), amount, offset))
            return cannotCopy(path, Platform::lastReason());
    }
    return result == SQLITE_OK ? QString() : cannotCopy(path, QString::fromUtf8(sqlite3_errstr(result)));
}

// In WAL mode committed pages may lie in the -wal file only, so the copy is
// made by SQLite's backup from a second connection: it may read while the
// upgrade holds the write lock, and sees the last commit, which no one can
// follow with another until the upgrade ends.
// SQLite's result, and in `systemErrno` the system's error of the copy.
int backUpThroughReader(const char *source, const QByteArray &destination, const char *vfs, Platform::Error *systemErrno)
{
    sqlite3 *reader = nullptr;
    sqlite3 *copy = nullptr;
    int result = sqlite3_open_v2(source, &reader, SQLITE_OPEN_READONLY, nullptr);
    if (result == SQLITE_OK) {
        sqlite3_busy_timeout(reader, readerBusyTimeout);
        result = sqlite3_open_v2(sqliteName(destination).constData(), &copy, SQLITE_OPEN_READWRITE, vfs);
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
    *systemErrno = copy ? sqlite3_system_errno(copy) : 0;
    if (sqlite3_close(copy) != SQLITE_OK && result == SQLITE_OK)
        result = SQLITE_IOERR;
    sqlite3_close(reader);
    return result;
}

QString sqliteError(int result, Platform::Error systemErrno)
{
    QString why = QString::fromUtf8(sqlite3_errstr(result));
    if (systemErrno != 0)
        why += QStringLiteral(" (%1)").arg(Platform::reasonOf(systemErrno));
    return why;
}

QString copyThroughReader(const char *source, const QByteArray &temporary, const QByteArray &path)
{
    Platform::Error systemErrno = 0;
    const int result = backUpThroughReader(source, temporary, nullptr, &systemErrno);
    return result == SQLITE_OK ? QString() : cannotCopy(path, sqliteError(result, systemErrno));
}

// The copy that SQLite's backup would write, compared with the existing one:
// the same pages, and the same header that the backup gives a new file.
QString compareThroughReader(const char *source, Comparison *comparison, const QByteArray &path)
{
    const char *vfs = comparingVfs();
    if (!vfs)
        return cannotCopy(path, QStringLiteral("the copy there cannot be compared"));
    comparisonToOpen = comparison;
    Platform::Error systemErrno = 0;
    const int result = backUpThroughReader(source, path, vfs, &systemErrno);
    comparisonToOpen = nullptr;
    if (result == SQLITE_OK || comparison->differs())
        return QString();
    return cannotCopy(path, sqliteError(result, systemErrno));
}

const char *databaseFile(sqlite3 *connection)
{
    const char *file = sqlite3_db_filename(connection, "main");
    return file && *file ? file : nullptr;
}

QString noHandle(const QByteArray &path)
{
    return cannotCopy(path, QStringLiteral("the SQLite driver gives no handle of its connection"));
}

QString noFile(const QByteArray &path)
{
    return cannotCopy(path, QStringLiteral("the database has no file"));
}

QString walMode(sqlite3 *connection, const QByteArray &path, bool *wal)
{
    QByteArray mode;
    const QString error = journalMode(connection, &mode);
    *wal = mode == "wal";
    return error.isEmpty() ? QString() : cannotCopy(path, error);
}

// The existing copy holds the bytes that a copy taken now would hold, or not:
// compared as the copy would be written in the database's journal mode.
QString compareWith(sqlite3 *connection, const char *source, const Platform::File &file, qint64 size,
                    const QByteArray &path, bool *same)
{
    bool wal = false;
    QString error = walMode(connection, path, &wal);
    Comparison comparison(file, size);
    const Take compare = [&comparison](const char *data, int amount, qint64 offset) {
        return comparison.write(data, amount, offset);
    };
    if (error.isEmpty())
        error = wal ? compareThroughReader(source, &comparison, path) : copyFile(connection, compare, path);
    if (comparison.readError() != 0)
        return cannotRead(path, comparison.readError());
    if (comparison.differs())
        return QString();
    *same = error.isEmpty() && comparison.same();
    return error;
}

// Empty when nothing is at `path`, or a copy of the database as it is now
// (`same` is then set); else why no copy can be taken there.
QString existingCopy(sqlite3 *connection, const QByteArray &path, bool *same)
{
    *same = false;
    const Platform::FileStatus status = Platform::linkStatusOf(path);
    if (!status.found)
        return Platform::isNotFound(Platform::lastError()) ? QString() : cannotCopy(path, Platform::lastReason());
    const char *source = databaseFile(connection);
    if (!source)
        return noFile(path);
    if (Platform::sameFile(Platform::statusOf(source), status))
        return thereAlready(path, " and is the database itself, not a copy of it");
    if (status.kind != Kind::Regular)
        return thereAlready(path, " and differs from the database");
    const Platform::File file =
            Platform::File::openToRead(path, Platform::File::NotThroughLink | Platform::File::NeverBlock);
    const qint64 size = file.isOpen() ? file.size() : -1;
    if (size < 0)
        return cannotRead(path, Platform::lastError());
    const QString error = compareWith(connection, source, file, size, path, same);
    if (error.isEmpty() && !*same)
        return thereAlready(path, " and differs from the database");
    return error;
}

// The copy lets nobody read it who cannot read the database. Until then it
// is the runner's alone.
QString copyInto(sqlite3 *connection, Platform::File &file, const QByteArray &temporary, const QByteArray &path)
{
    const char *source = databaseFile(connection);
    if (!source)
        return noFile(path);
    file.narrowAccessTo(source);
    bool wal = false;
    QString error = walMode(connection, path, &wal);
    if (!error.isEmpty())
        return error;
    const Take write = [&file](const char *data, int amount, qint64) { return file.writeAll(data, amount); };
    error = wal ? copyThroughReader(source, temporary, path) : copyFile(connection, write, path);
    if (error.isEmpty() && !file.sync())
        error = cannotCopy(path, Platform::lastReason());
    return error;
}

// The temporary file that a copy is written to, such as ".data.db.v0-yW1myB".
QByteArray temporaryPattern(const QByteArray &path)
{
    return Platform::folderOf(path) + "/." + path.mid(path.lastIndexOf('/') + 1) + "-XXXXXX";
}

// A copy stopped by SIGKILL or a power cut leaves its temporary file, named
// as temporaryPattern names it.
bool isTemporaryCopyOf(const QByteArray &entry, const QByteArray &database)
{
    const QByteArray start = '.' + database + ".v";
    const int dash = int(entry.lastIndexOf('-'));
    if (!entry.startsWith(start) || dash < start.size() || entry.size() - dash - 1 != 6)
        return false;
    bool isNumber = false;
    const QByteArray version = entry.mid(start.size(), dash - start.size());
    if (QByteArray::number(version.toInt(&isNumber)) != version || !isNumber)
        return false;
    for (const char c : entry.mid(dash + 1)) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// Removes those of the database that `path` is a copy of: no other run
// writes one while this run holds that database's write lock.
void removeTemporaryCopies(const QByteArray &path)
{
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    const QByteArray database = name.left(name.lastIndexOf(".v"));
    Platform::removeRegularFilesIn(Platform::folderOf(path),
                                   [&database](const QByteArray &entry) { return isTemporaryCopyOf(entry, database); });
}

QString writeComplete(sqlite3 *connection, const QByteArray &path)
{
    const QByteArray folder = Platform::folderOf(path);
    // The name appears only once the copy is whole, and never over a file
    // that is there.
    Platform::TemporaryFile temporaryCopy(temporaryPattern(path));
    Platform::File file = temporaryCopy.create();
    if (!file.isOpen())
        return cannotCopy(path, Platform::lastReason());
    const QByteArray temporary = temporaryCopy.path();
    QString error = copyInto(connection, file, temporary, path);
    if (!file.close() && error.isEmpty())
        error = cannotCopy(path, Platform::lastReason());
    if (error.isEmpty()) {
        if (!Platform::renameWithoutReplacing(temporary, path))
            error = Platform::isAlreadyThere(Platform::lastError()) ? thereAlready(path)
                                                                    : cannotCopy(path, Platform::lastReason());
        else if (!Platform::syncFolder(folder)) {
            error = cannotCopy(path, Platform::lastReason());
            Platform::removeFile(path);
        }
    }
    if (!error.isEmpty())
        Platform::removeFile(temporary);
    return error;
}

} // namespace

namespace Backup {

QString whyUnsafe(const QByteArray &folder)
{
    return unsafeFolder(folder);
}

QByteArray path(const QByteArray &directory, const QByteArray &name, int version)
{
    QByteArray folder = directory;
    while (folder.size() > 1 && folder.endsWith('/'))
        folder.chop(1);
    return (folder == "/" ? QByteArray() : folder) + '/' + name + ".v" + QByteArray::number(version);
}

QString check(sqlite3 *connection, const QByteArray &path, bool *alreadyThere)
{
    *alreadyThere = false;
    if (!connection)
        return noHandle(path);
    const QByteArray folder = Platform::folderOf(path);
    const Platform::FileStatus status = Platform::statusOf(folder);
    if (status.found) {
        if (status.kind != Kind::Folder)
            return QStringLiteral("%1 is not a folder").arg(shown(folder));
        QString error = unsafeFolder(folder);
        if (error.isEmpty())
            error = existingCopy(connection, path, alreadyThere);
        if (error.isEmpty() && !*alreadyThere && !Platform::mayCreateIn(folder))
            error = cannotCopy(path, Platform::lastReason());
        return error;
    }
    if (!Platform::isNotFound(Platform::lastError()))
        return cannotCreateFolder(folder, Platform::lastError());
    if (!Platform::mayCreateIn(Platform::folderOf(folder)))
        return cannotCreateFolder(folder, Platform::lastError());
    return QString();
}

QString write(sqlite3 *connection, const QByteArray &path, bool *alreadyThere)
{
    *alreadyThere = false;
    if (!connection)
        return noHandle(path);
    const QByteArray folder = Platform::folderOf(path);
    bool created = false;
    QString error = makeFolder(folder, &created);
    if (error.isEmpty())
        error = unsafeFolder(folder);
    if (error.isEmpty()) {
        removeTemporaryCopies(path);
        error = existingCopy(connection, path, alreadyThere);
    }
    if (error.isEmpty() && !*alreadyThere)
        error = writeComplete(connection, path);
    if (!error.isEmpty() && created)
        Platform::removeFolder(folder);
    return error;
}

} // namespace Backup
