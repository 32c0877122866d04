#include "restore.h"

#include "databases.h"

#include "backup.h"
#include "logfile.h"
#include "outputtext.h"
#include "platform.h"
#include "sitefiles.h"
#include "status.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <sqlite3.h>

#include <cstring>

namespace {

const int chunkSize = 1 << 16;
const qint64 reservedByte = 0x40000001; // the byte that SQLite's writer locks
const int refusedCall = 2;
const char recordSuffix[] = ".after";
const char recordHeader[] = "dbupdate restore record 1\n";
const char contentKey[] = "content-sha256 ";
const char byHand[] = "; without it, restore by hand as README.md describes (Restoring)";

// POSIX renames a whole synced copy over the locked database: the database
// becomes the copy byte for byte, in one step. Windows refuses to rename over
// or remove a file that SQLite holds open (it opens without
// FILE_SHARE_DELETE), so there SQLite's backup writes the copy's pages into
// the locked database, journaled and in one transaction.
#ifdef _WIN32
const bool writesThroughSqlite = true;
#else
const bool writesThroughSqlite = false;
#endif

QString shown(const QByteArray &path)
{
    return QFile::decodeName(path);
}

// ---- The content digest --------------------------------------------------

// The bytes of the digest, gathered into blocks: one call of the hash for
// each of millions of values would cost more than the hash itself.
class DigestFeed
{
public:
    explicit DigestFeed(QCryptographicHash &hash) : m_hash(hash) { m_block.reserve(blockSize); }
    ~DigestFeed() { flush(); }
    DigestFeed(const DigestFeed &) = delete;
    DigestFeed &operator=(const DigestFeed &) = delete;

    void add(const char *bytes, int size)
    {
        if (m_block.size() + size > blockSize)
            flush();
        m_block.append(bytes, size);
    }
    void add(char byte) { add(&byte, 1); }
    void flush()
    {
        m_hash.addData(m_block);
        m_block.resize(0);
    }

private:
    static const int blockSize = 64 * 1024;
    QCryptographicHash &m_hash;
    QByteArray m_block;
};

void addNumber(DigestFeed &feed, qint64 number)
{
    char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = char(quint64(number) >> (56 - 8 * i));
    feed.add(bytes, 8);
}

void addValue(DigestFeed &feed, sqlite3_stmt *row, int column)
{
    const int type = sqlite3_column_type(row, column);
    feed.add(char('0' + type));
    if (type == SQLITE_NULL)
        return;
    if (type == SQLITE_INTEGER)
        return addNumber(feed, sqlite3_column_int64(row, column));
    if (type == SQLITE_FLOAT) {
        const double value = sqlite3_column_double(row, column);
        qint64 bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        return addNumber(feed, bits);
    }
    const void *data = type == SQLITE_BLOB ? sqlite3_column_blob(row, column) : sqlite3_column_text(row, column);
    const int size = sqlite3_column_bytes(row, column);
    addNumber(feed, size);
    feed.add(static_cast<const char *>(data), size);
}

// Adds every row of `sql`; SQLite's result.
int addRows(sqlite3 *db, DigestFeed &feed, const QByteArray &sql, QList<QByteArray> *tables = nullptr)
{
    sqlite3_stmt *statement = nullptr;
    int result = sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr);
    while (result == SQLITE_OK && (result = sqlite3_step(statement)) == SQLITE_ROW) {
        feed.add('R');
        for (int column = 0; column < sqlite3_column_count(statement); ++column)
            addValue(feed, statement, column);
        if (tables && sqlite3_column_int(statement, 4))
            tables->append(reinterpret_cast<const char *>(sqlite3_column_text(statement, 1)));
        result = SQLITE_OK;
    }
    sqlite3_finalize(statement);
    return result == SQLITE_DONE ? SQLITE_OK : result;
}

QByteArray quotedName(const QByteArray &name)
{
    // A quote inside the name is doubled, as SQL wants it: a"b becomes "a""b".
    return '"' + QByteArray(name).replace('"', "\"\"") + '"';
}

// A table without rowid has none to order by: its rows come in key order.
int addTable(sqlite3 *db, DigestFeed &feed, const QByteArray &table)
{
    const QByteArray head = "T" + table + '\0';
    feed.add(head.constData(), int(head.size()));
    const QByteArray withRowid = "select _rowid_, * from " + quotedName(table) + " order by _rowid_";
    sqlite3_stmt *probe = nullptr;
    const bool hasRowid = sqlite3_prepare_v2(db, withRowid.constData(), -1, &probe, nullptr) == SQLITE_OK;
    sqlite3_finalize(probe);
    return addRows(db, feed, hasRowid ? withRowid : "select * from " + quotedName(table));
}

// What the database holds as SQLite reads it, wherever its pages lie: its
// schema and every row of every table, each value with its storage class.
// Writes that change nothing leave it as it was.
int contentDigest(sqlite3 *db, QByteArray *digest)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    DigestFeed feed(hash);
    QList<QByteArray> tables;
    int result = addRows(db, feed,
                         "select type, name, tbl_name, sql, type = 'table' and coalesce(sql, '') not like "
                         "'create virtual%' from sqlite_master order by type, name",
                         &tables);
    if (result == SQLITE_OK)
        result = addRows(db, feed, "pragma user_version");
    for (const QByteArray &table : tables) {
        if (result == SQLITE_OK)
            result = addTable(db, feed, table);
    }
    feed.flush();
    *digest = hash.result().toHex();
    return result;
}

// ---- The record beside the copy ------------------------------------------

QByteArray recordPath(const QByteArray &copyPath)
{
    return copyPath + recordSuffix;
}

QByteArray fileNameOf(const QByteArray &path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

// Written whole under a temporary name, synced, renamed over the one there
// and the folder synced: the name always holds a whole record, which is
// its owner's alone.
QString writeDurably(const QByteArray &path, const QByteArray &content)
{
    QByteArray temporary = Platform::folderOf(path) + "/." + fileNameOf(path) + "-XXXXXX";
    Platform::File file = Platform::File::createUnique(&temporary);
    if (!file.isOpen())
        return Platform::lastReason();
    bool written = file.makeOwnerOnly() && file.writeAll(content) && file.sync();
    const Platform::Error error = Platform::lastError();
    written = file.close() && written;
    if (written && Platform::renameReplacing(temporary, path))
        return Platform::syncFolder(Platform::folderOf(path)) ? QString() : Platform::lastReason();
    Platform::removeFile(temporary);
    return Platform::reasonOf(error ? error : Platform::lastError());
}

QByteArray recordText(const QByteArray &digest)
{
    // The header and the key are spelled out again in the expression in readRecord, so a change
    // here needs the same change there.
    return recordHeader + QByteArray(contentKey) + digest + '\n';
}

// The digest that the record holds; empty when there is no record to read.
QByteArray readRecord(const QByteArray &path)
{
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    // A record is 106 bytes long (26 for the header, 15 for the key, 64 digits and a newline), so
    // this limit is ample and a huge file isn't read into memory.
    const QByteArray text = file.read(1024);
    static const QRegularExpression form(QStringLiteral("^dbupdate restore record 1\\ncontent-sha256 ([0-9a-f]{64})\\n$"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(text));
    // Text of another form gives the same empty result as a missing file, and restoreOne then
    // refuses the copy.
    return match.hasMatch() ? match.captured(1).toLatin1() : QByteArray();
}

int execute(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// SQLITE_OK only when there was a row. Without one the result is SQLITE_DONE, which the caller
// sees as a failure, and `number` keeps its old value.
int readNumber(sqlite3 *db, const char *sql, qint64 *number)
{
    sqlite3_stmt *statement = nullptr;
    int result = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (result == SQLITE_OK && (result = sqlite3_step(statement)) == SQLITE_ROW)
        *number = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return result == SQLITE_ROW ? SQLITE_OK : result;
}

// ---- One database ----------------------------------------------------------

struct Verdict
{
    // `why` is filled in only for Refused. `copy` stays empty when no single copy could be chosen:
    // none found, several found, or a folder that can't be listed.
    enum Kind { NoCopy, Restored, WouldRestore, AlreadyRestored, Refused } kind = NoCopy;
    QByteArray copy;
    QString why;
};

Verdict refused(const QByteArray &copy, const QString &why)
{
    return { Verdict::Refused, copy, why };
}

// The copies of `name` in the folder: NAME.vN, N a version number.
QString findCopies(const QByteArray &directory, const QByteArray &name, QList<QByteArray> *copies)
{
    QDir folder(shown(directory));
    if (!folder.exists())
        return QStringLiteral("%1 is not a folder").arg(shown(directory));
    // The number has no leading zeros and nothing follows it: data.db.v0 and data.db.v12 match,
    // data.db.v012 and the record data.db.v12.after don't.
    const QRegularExpression copyName(QLatin1Char('^') + QRegularExpression::escape(QString::fromLatin1(name))
                                      + QStringLiteral("\\.v(0|[1-9][0-9]*)$"));
    // With QDir::System the list also holds FIFOs, devices and dangling links, so one that bears a
    // copy's name is found and then refused by checkCopy instead of being passed over.
    for (const QString &entry : folder.entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name)) {
        // The 2 steps over ".v": for data.db.v12 the number starts at position 7 + 2 = 9.
        if (copyName.match(entry).hasMatch())
            copies->append(Backup::path(directory, name, entry.mid(name.size() + 2).toInt()));
    }
    return QString();
}

// The copy as a database of its own, read-only and without a lock or a file
// beside it: nothing but this tool writes into the folder.
int openCopy(const QByteArray &copy, sqlite3 **db)
{
    const QByteArray uri = "file:" + QByteArray(copy).replace('%', "%25").replace('?', "%3f").replace('#', "%23")
            + "?mode=ro&immutable=1";
    return sqlite3_open_v2(uri.constData(), db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
}

QString checkCopy(const QByteArray &copy, QByteArray *digest)
{
    if (Platform::statusOf(copy).kind != Platform::Kind::Regular)
        return QStringLiteral("%1 is not a regular file").arg(shown(copy));
    sqlite3 *db = nullptr;
    int result = openCopy(copy, &db);
    sqlite3_stmt *statement = nullptr;
    QByteArray found;
    if (result == SQLITE_OK)
        result = sqlite3_prepare_v2(db, "pragma integrity_check", -1, &statement, nullptr);
    while (result == SQLITE_OK && (result = sqlite3_step(statement)) == SQLITE_ROW) {
        found += reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        result = SQLITE_OK;
    }
    sqlite3_finalize(statement);
    if (result == SQLITE_DONE && found == "ok")
        result = contentDigest(db, digest);
    QString why;
    if (result == SQLITE_CORRUPT || result == SQLITE_NOTADB)
        why = QStringLiteral("%1 is damaged: %2").arg(shown(copy), QString::fromUtf8(sqlite3_errmsg(db)));
    else if (result != SQLITE_OK && result != SQLITE_DONE)
        why = QStringLiteral("%1 cannot be read: %2").arg(shown(copy), QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(result)));
    else if (found != "ok")
        why = QStringLiteral("%1 is damaged: %2").arg(shown(copy), QString::fromUtf8(found.left(200)));
    sqlite3_close(db);
    return why;
}

qint64 sizeOf(const QByteArray &path)
{
    const Platform::FileStatus status = Platform::linkStatusOf(path);
    return status.found ? status.size : -1;
}

// A journal that SQLite would roll back: there, not empty, its header not
// zeroed, and no writer holding the reserved lock, whose write it would be.
bool journalIsHot(const QByteArray &name)
{
    const QByteArray journal = name + "-journal";
    QFile file(QFile::decodeName(journal));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray start = file.read(8);
    if (start.isEmpty() || start.count('\0') == start.size())
        return false;
    const Platform::File database = Platform::File::openToRead(name);
    return !database.isOpen() || database.nobodyLocksByte(reservedByte);
}

class Database
{
public:
    explicit Database(const QByteArray &name) : m_name(name) {}
    ~Database() { end(); }
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    QString lock();
    QString digest(QByteArray *digest);
    QString clearFilesBeside();
    QString writeFrom(const QByteArray &copy, const QByteArray &copyDigest);
    void end();

private:
    QString sqliteError() const { return QString::fromUtf8(sqlite3_errmsg(m_db)); }
    QString leaveWal();
    void removeJournalLeftInWal();

    QByteArray m_name;
    sqlite3 *m_db = nullptr;
    bool m_walWasThere = false;
    bool m_filesBesideRemoved = false;
};

// SQLite removes the -wal file by its name on close, unless told to keep it:
// once the files beside the database are removed, that name may already be
// another's; otherwise the folder is left as it was found.
void Database::end()
{
    // Makes a second call harmless: restoreOne ends the lock itself, and the destructor then finds
    // nothing left to do.
    if (!m_db)
        return;
    int keep = m_walWasThere || m_filesBesideRemoved ? 1 : 0;
    sqlite3_file_control(m_db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    // Closing also ends the transaction that lock() opened, which has written nothing to the
    // database.
    sqlite3_close(m_db);
    m_db = nullptr;
}

// The write lock, with one busy wait. Exclusive locking holds it on the file
// itself in WAL mode too, so that no other connection has the file open
// while it is replaced.
QString Database::lock()
{
    m_walWasThere = sizeOf(m_name + "-wal") >= 0;
    int result = sqlite3_open_v2(("./" + m_name).constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
    if (result != SQLITE_OK)
        return QStringLiteral("%1 cannot be opened: %2").arg(shown(m_name), sqliteError());
    sqlite3_busy_timeout(m_db, busyTimeoutMs);
    result = execute(m_db, "pragma locking_mode=exclusive");
    if (result == SQLITE_OK)
        result = execute(m_db, "begin exclusive");
    if (result == SQLITE_OK)
        result = execute(m_db, "select count(*) from sqlite_master");
    if ((result & 0xff) == SQLITE_BUSY || (result & 0xff) == SQLITE_LOCKED)
        return QStringLiteral("%1 is in use (%2): stop the analyzer software first").arg(shown(m_name), sqliteError());
    if (result != SQLITE_OK)
        return QStringLiteral("%1 cannot be read: %2").arg(shown(m_name), sqliteError());
    return QString();
}

QString Database::digest(QByteArray *digest)
{
    return contentDigest(m_db, digest) == SQLITE_OK ? QString()
                                                    : QStringLiteral("%1 cannot be read: %2").arg(shown(m_name), sqliteError());
}

// Under the lock: a journal there is not hot (SQLite would have rolled it
// back), and a -wal file is empty or its commits would be lost with it.
QString Database::clearFilesBeside()
{
    if (sizeOf(m_name + "-wal") > 0)
        return QStringLiteral("%1-wal holds commits not yet written into %1; open and close the database once with "
                              "the analyzer software, then run again")
                .arg(shown(m_name));
    for (const char *suffix : { "-journal", "-wal", "-shm" }) {
        const QByteArray path = m_name + suffix;
        if (!Platform::removeFile(path) && !Platform::isNotFound(Platform::lastError()))
            return QStringLiteral("Can't remove %1: %2").arg(shown(path), Platform::lastReason());
        m_filesBesideRemoved = true;
    }
    return Platform::syncFolder(".") ? QString() : QStringLiteral("Can't sync the folder: %1").arg(Platform::lastReason());
}

// Commits the reading transaction, which keeps the lock in exclusive locking
// mode, and leaves WAL: SQLite itself checkpoints the -wal file that it holds
// open and removes it, and a backup into WAL would need the copy's page size.
// The copy's header brings its own journal mode back.
QString Database::leaveWal()
{
    int result = execute(m_db, "commit");
    sqlite3_stmt *statement = nullptr;
    if (result == SQLITE_OK)
        result = sqlite3_prepare_v2(m_db, "pragma journal_mode=delete", -1, &statement, nullptr);
    QByteArray mode;
    if (result == SQLITE_OK && (result = sqlite3_step(statement)) == SQLITE_ROW)
        mode = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    if (result != SQLITE_ROW)
        return QStringLiteral("%1 cannot leave WAL mode: %2").arg(shown(m_name), sqliteError());
    return mode == "delete" ? QString() : QStringLiteral("%1 stays in %2 mode").arg(shown(m_name), QString::fromLatin1(mode));
}

// All pages of the copy into `destination`, which has no transaction open.
int backUp(const QByteArray &copy, sqlite3 *destination, QString *why)
{
    sqlite3 *source = nullptr;
    int result = openCopy(copy, &source);
    sqlite3_backup *backup = result == SQLITE_OK ? sqlite3_backup_init(destination, "main", source, "main") : nullptr;
    if (backup) {
        const int step = sqlite3_backup_step(backup, -1);
        result = sqlite3_backup_finish(backup);
        *why = QString::fromUtf8(result == SQLITE_OK ? sqlite3_errstr(step) : sqlite3_errmsg(destination));
        result = result == SQLITE_OK && step != SQLITE_DONE ? step : result;
    } else {
        *why = QString::fromUtf8(result == SQLITE_OK ? sqlite3_errmsg(destination) : sqlite3_errmsg(source));
        result = result == SQLITE_OK ? sqlite3_errcode(destination) : result;
    }
    sqlite3_close(source);
    return result;
}

// Under the lock, through this connection: no file that it holds open is
// renamed or removed, and the database keeps its own access. What it then
// reads must be what the copy holds.
QString Database::writeFrom(const QByteArray &copy, const QByteArray &copyDigest)
{
    QString why = leaveWal();
    if (!why.isEmpty())
        return why;
    const QByteArray shm = m_name + "-shm";
    if (!Platform::removeFile(shm) && !Platform::isNotFound(Platform::lastError()))
        return QStringLiteral("Can't remove %1: %2").arg(shown(shm), Platform::lastReason());
    if (backUp(copy, m_db, &why) != SQLITE_OK)
        return QStringLiteral("Can't write %1 from %2: %3").arg(shown(m_name), shown(copy), why);
    QByteArray written;
    why = digest(&written);
    if (why.isEmpty() && written != copyDigest)
        why = QStringLiteral("%1 does not hold what %2 holds after it was written from it").arg(shown(m_name), shown(copy));
    if (why.isEmpty())
        removeJournalLeftInWal();
    return why;
}

// A copy whose header says WAL turns the connection to WAL at its next read,
// and SQLite then closes, without removing, the rollback journal that the
// exclusive locking mode kept, its header zeroed. Under the lock, no other
// connection can be using it.
void Database::removeJournalLeftInWal()
{
    sqlite3_stmt *statement = nullptr;
    bool inWal = sqlite3_prepare_v2(m_db, "pragma journal_mode", -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW
            && qstrcmp(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)), "wal") == 0;
    sqlite3_finalize(statement);
    const QByteArray journal = m_name + "-journal";
    if (inWal && !Platform::removeFile(journal) && !Platform::isNotFound(Platform::lastError()))
        qWarning("%s was restored, but its empty %s stays: %s", m_name.constData(), journal.constData(),
                 qUtf8Printable(Platform::lastReason()));
}

bool copyBytes(const QByteArray &from, Platform::File &to)
{
    Platform::File source = Platform::File::openToRead(from, Platform::File::NotThroughLink);
    bool copied = source.isOpen();
    QByteArray buffer(chunkSize, '\0');
    for (qint64 got = 1; copied && got > 0;) {
        got = source.read(buffer.data(), buffer.size());
        copied = got >= 0 && to.writeAll(buffer.constData(), got);
    }
    return copied;
}

// The copy's bytes beside the database, synced, with the database's owner,
// group and mode, then renamed over it and the folder synced.
QString replace(const QByteArray &name, const QByteArray &copy)
{
    if (!Platform::statusOf(name).found)
        return QStringLiteral("Can't read %1: %2").arg(shown(name), Platform::lastReason());
    QByteArray temporary = "./." + name + ".restore-XXXXXX";
    Platform::File file = Platform::File::createUnique(&temporary);
    if (!file.isOpen())
        return QStringLiteral("Can't create %1: %2").arg(shown(temporary), Platform::lastReason());
    bool copied = copyBytes(copy, file);
    copied = copied && file.copyAccessOf(name) && file.sync();
    Platform::Error error = Platform::lastError();
    copied = file.close() && copied;
    if (copied && Platform::renameReplacing(temporary, name)) {
        if (Platform::syncFolder("."))
            return QString();
        return QStringLiteral("Can't sync the folder: %1").arg(Platform::lastReason());
    }
    error = Platform::lastError() ? Platform::lastError() : error;
    Platform::removeFile(temporary);
    return QStringLiteral("Can't write %1 from %2: %3").arg(shown(name), shown(copy), Platform::reasonOf(error));
}

Verdict restoreOne(const QByteArray &directory, const QByteArray &name, bool dryRun)
{
    QList<QByteArray> copies;
    const QString unreadable = findCopies(directory, name, &copies);
    if (!unreadable.isEmpty())
        return refused(QByteArray(), unreadable);
    if (copies.isEmpty())
        return { Verdict::NoCopy, QByteArray(), QString() };
    if (copies.size() > 1)
        return refused(QByteArray(), QStringLiteral("%1 copies of %2 in %3 (%4): keep one")
                                             .arg(copies.size())
                                             .arg(shown(name), shown(directory), shown(copies.join(", "))));
    const QByteArray copy = copies.first();
    const QByteArray left = readRecord(recordPath(copy));
    if (left.isEmpty())
        return refused(copy, QStringLiteral("no record of what the upgrade left (%1)%2").arg(shown(recordPath(copy)), QLatin1String(byHand)));
    QByteArray copyDigest;
    QString why = checkCopy(copy, &copyDigest);
    if (why.isEmpty() && !SiteFiles::whyNotRegular(name.constData()).isEmpty())
        why = QString::fromUtf8(name + ": " + SiteFiles::whyNotRegular(name.constData()));
    if (why.isEmpty() && sizeOf(name) < 0)
        why = QStringLiteral("%1 is missing").arg(shown(name));
    if (why.isEmpty() && journalIsHot(name))
        why = QStringLiteral("%1-journal is hot: a write to %1 was interrupted").arg(shown(name));
    if (!why.isEmpty())
        return refused(copy, why);
    Database database(name);
    QByteArray now;
    why = database.lock();
    if (why.isEmpty())
        why = database.digest(&now);
    if (why.isEmpty() && now == copyDigest)
        return { Verdict::AlreadyRestored, copy, QString() };
    if (why.isEmpty() && now != left)
        why = QStringLiteral("%1 was written since the upgrade that took %2; restoring it would lose those changes")
                      .arg(shown(name), shown(copy));
    if (!why.isEmpty())
        return refused(copy, why);
    if (dryRun)
        return { Verdict::WouldRestore, copy, QString() };
    if (writesThroughSqlite) {
        why = database.writeFrom(copy, copyDigest);
    } else {
        why = database.clearFilesBeside();
        if (why.isEmpty())
            why = replace(name, copy);
    }
    database.end();
    return why.isEmpty() ? Verdict { Verdict::Restored, copy, QString() } : refused(copy, why);
}

QByteArray summary(const Verdict &verdict)
{
    const QByteArray copy = OutputText::escaped(verdict.copy);
    switch (verdict.kind) {
    case Verdict::NoCopy:
        return "no copy";
    case Verdict::Restored:
        return "restored from " + copy;
    case Verdict::WouldRestore:
        return "would restore from " + copy;
    case Verdict::AlreadyRestored:
        return "already restored from " + copy;
    case Verdict::Refused:
        break;
    }
    return "refused: " + OutputText::escaped(verdict.why.toUtf8());
}

bool restoreAll(const QByteArray &directory, bool dryRun)
{
    bool passed = true;
    for (const SiteDatabase &site : Databases::inRunOrder()) {
        // One that is only read never changes, so it has no copy to go back to.
        if (site.description->access == DatabaseDescription::Access::ReadOnly)
            continue;
        const char *name = site.description->fileName;
        const Verdict verdict = restoreOne(directory, name, dryRun);
        if (verdict.kind == Verdict::Refused) {
            qWarning("Can't restore %s: %s", name, qUtf8Printable(verdict.why));
            passed = false;
        }
        Platform::writeAll(Platform::Stream::StandardOutput, Status::row(name, summary(verdict)));
    }
    return passed;
}

struct Call
{
    // `asked` is set even when --restore itself was malformed, so that the call is refused instead
    // of being taken for one without --restore. `refused` is empty as long as nothing is wrong.
    bool asked = false;
    bool dryRun = false;
    QByteArray directory;
    QByteArray logFile;
    QByteArray refused;
};

Call parse(int argc, char **argv)
{
    Call call;
    int next = 1;
    // Options end at the first argument that doesn't begin with two dashes, or just after a lone
    // "--", which allows a log file whose name begins with dashes.
    for (; next < argc && std::strncmp(argv[next], "--", 2) == 0; ++next) {
        const QByteArray argument = argv[next];
        if (argument == "--") {
            ++next;
            break;
        }
        if (argument == "--restore") {
            if (call.asked)
                call.refused = "--restore is given twice";
            else if (next + 1 == argc || !*argv[next + 1])
                call.refused = "--restore needs a folder";
            else
                call.directory = argv[++next];
            call.asked = true;
        } else if (argument == "--dry-run" && !call.dryRun) {
            call.dryRun = true;
        } else {
            // Keeps the first complaint. It matters only if --restore turns up as well, as
            // runIfAsked looks at `asked` before it looks at this.
            if (call.refused.isEmpty())
                call.refused = "\"" + OutputText::escaped(argument) + "\" does not go with --restore";
            // The folder after --backup is skipped along with it. In "--backup B --restore R", B
            // would otherwise end the options, and --restore would never be seen.
            if (argument == "--backup" && next + 1 < argc)
                ++next;
        }
    }
    if (next < argc)
        call.logFile = argv[next++];
    if (next < argc && call.refused.isEmpty())
        call.refused = "--restore takes at most one LOGFILE and no translation";
    return call;
}

int refuse(const QByteArray &why, const char *after = "")
{
    Platform::writeAll(Platform::Stream::StandardError, "dbupdate: " + why + "; nothing was opened or changed" + after + '\n');
    return refusedCall;
}

QByteArray whyNotCalled(const Call &call)
{
    if (Platform::statusOf(call.directory).kind != Platform::Kind::Folder)
        return "refused: " + OutputText::escaped(call.directory) + " is not a folder";
    // A copy that another user could have put there is never restored.
    const QString unsafe = Backup::whyUnsafe(call.directory);
    if (!unsafe.isEmpty())
        return "refused: " + OutputText::escaped(QFile::encodeName(unsafe));
    if (!call.logFile.isEmpty() && !SiteFiles::databaseFileAt(call.logFile.constData()).isEmpty())
        return "refused log file \"" + OutputText::escaped(call.logFile) + "\": it is "
                + SiteFiles::databaseFileAt(call.logFile.constData()) + ", which belongs to the databases";
    const QByteArray shared = SiteFiles::sharedFile();
    return shared.isEmpty() ? QByteArray() : "refused: " + shared;
}

} // namespace

namespace Restore {

void recordUpgrade(sqlite3 *connection, const QByteArray &copyPath, qint64 dataVersion)
{
    if (!connection || copyPath.isEmpty())
        return;
    QByteArray digest;
    qint64 now = -1;
    int result = execute(connection, "begin");
    if (result == SQLITE_OK)
        result = contentDigest(connection, &digest);
    if (result == SQLITE_OK)
        result = readNumber(connection, "pragma data_version", &now);
    execute(connection, "commit");
    QString why;
    if (result != SQLITE_OK)
        why = QString::fromUtf8(sqlite3_errmsg(connection));
    else if (now != dataVersion)
        why = QStringLiteral("another connection wrote to the database since the upgrade began");
    else
        why = writeDurably(recordPath(copyPath), recordText(digest));
    if (!why.isEmpty())
        qWarning("Can't record the upgrade in %s, so --restore will refuse that copy: %s",
                 qUtf8Printable(shown(recordPath(copyPath))), qUtf8Printable(why));
}

int runIfAsked(int argc, char **argv)
{
    const Call call = parse(argc, argv);
    // Comes before the look at `refused`, which parse also fills in for options that simply belong
    // to a call without --restore.
    if (!call.asked)
        return -1;
    if (!call.refused.isEmpty())
        return refuse(call.refused, " (see dbupdate --help)");
    const QByteArray blocked = whyNotCalled(call);
    if (!blocked.isEmpty())
        return refuse(blocked);
    // Opened only after whyNotCalled has accepted the path, and before the first warning that
    // restoreAll may give.
    if (!call.logFile.isEmpty())
        LogFile::open(call.logFile.constData());
    const bool passed = restoreAll(call.directory, call.dryRun);
    LogFile::close();
    return passed ? 0 : 1;
}

} // namespace Restore
