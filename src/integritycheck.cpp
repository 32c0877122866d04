#include "integritycheck.h"

#include "progress.h"
#include "sitefiles.h"
#include "updatebase.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <sys/stat.h>

namespace {

const char sourceTag[] = ".\\updatebase";
const int integrityLine = 35;
const char integrityCheck[] = "pragma integrity_check(1)";
const char malformed[] = "database disk image is malformed: ";

const char earlyConnection[] = "dbupdate early check";
// Another writer in the way is not waited for: the upgrade checks that
// database itself when its turn comes.
const char earlyOptions[] = "QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=0";

const int headerSize = 100;
const int walFormat = 2; // header bytes 18 and 19

sqlite3 *handleOf(const QSqlDatabase &db)
{
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(handle.constData());
}

// What tells whether a database file holds the bytes it held before: its
// name's file, size and times, and its header, read through the descriptor
// of a connection that holds a lock on it (closing another descriptor would
// drop the process's locks). Every commit with a rollback journal changes
// the header's change counter; in WAL mode the commits are in the -wal file,
// so the state is never known there.
struct FileState
{
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {};
    timespec changed {};
    QByteArray header;

    bool operator==(const FileState &other) const
    {
        return known && other.known && device == other.device && inode == other.inode && size == other.size
                && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec
                && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec
                && header == other.header;
    }
};

QByteArray headerOf(sqlite3 *connection)
{
    sqlite3_file *file = nullptr;
    if (!connection || sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK
        || !file || !file->pMethods)
        return QByteArray();
    QByteArray header(headerSize, '\0');
    if (file->pMethods->xRead(file, header.data(), headerSize, 0) != SQLITE_OK)
        return QByteArray();
    return header;
}

FileState stateOf(const QString &fileName, sqlite3 *connection)
{
    FileState state;
    struct stat status;
    if (::stat(QFile::encodeName(fileName).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return state;
    state.header = headerOf(connection);
    if (state.header.size() != headerSize || state.header.at(18) == walFormat || state.header.at(19) == walFormat)
        return state;
    state.known = true;
    state.device = status.st_dev;
    state.inode = status.st_ino;
    state.size = status.st_size;
    state.modified = status.st_mtim;
    state.changed = status.st_ctim;
    return state;
}

// What the check found: passed, a finding of its own, or the error that
// stopped it.
struct Verdict
{
    bool passed = false;
    QString finding;
    QSqlError error;
    int resultCode = SQLITE_OK;
};

// `whileLocked` runs while the check's read transaction still holds the file.
Verdict runCheck(const QSqlDatabase &db, const std::function<void()> &whileLocked = {})
{
    Verdict verdict;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QLatin1String(integrityCheck)) || !query.next()) {
        verdict.error = query.lastError();
        verdict.resultCode = sqlite3_errcode(handleOf(db));
        return verdict;
    }
    if (whileLocked)
        whileLocked();
    const QString finding = query.value(0).toString();
    verdict.passed = finding == QLatin1String("ok");
    if (!verdict.passed)
        verdict.finding = finding.simplified();
    return verdict;
}

void log(const Verdict &verdict)
{
    if (!verdict.finding.isEmpty())
        printStatementError(QSqlError(QLatin1String(malformed) + verdict.finding), QLatin1String(integrityCheck),
                            sourceTag, integrityLine);
    else
        printStatementError(verdict.error, QLatin1String(integrityCheck), sourceTag, integrityLine);
}

// A verdict of the file's bytes: a finding, or an error reading or decoding
// them. Another (a lock in the way, a journal that a read-only connection
// cannot roll back, an interrupt) says nothing of them.
bool judgesTheFile(const Verdict &verdict)
{
    const int primary = verdict.resultCode & 0xff;
    return verdict.passed || !verdict.finding.isEmpty() || primary == SQLITE_IOERR || primary == SQLITE_CORRUPT
            || primary == SQLITE_NOTADB;
}

// The check reads every page once to walk the trees, then the tables' pages
// again to compare each row with its indexes: about twice the file.
class ShownProgress
{
public:
    explicit ShownProgress(sqlite3 *db) : m_db(Progress::isOn() ? db : nullptr)
    {
        if (!m_db)
            return;
        m_start = pagesRead();
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(m_db, "pragma page_count", -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            m_pages = qMax<qint64>(1, sqlite3_column_int64(statement, 0));
        sqlite3_finalize(statement);
        sqlite3_progress_handler(m_db, instructions, report, this);
    }
    ~ShownProgress()
    {
        if (m_db)
            sqlite3_progress_handler(m_db, 0, nullptr, nullptr);
    }
    ShownProgress(const ShownProgress &) = delete;
    ShownProgress &operator=(const ShownProgress &) = delete;

private:
    static const int instructions = 4096;

    qint64 pagesRead() const
    {
        int current = 0;
        int highest = 0;
        sqlite3_db_status(m_db, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0);
        return current;
    }

    static int report(void *shown)
    {
        const auto *progress = static_cast<const ShownProgress *>(shown);
        Progress::done(qMin(0.99, double(progress->pagesRead() - progress->m_start) / (2 * progress->m_pages)));
        return 0;
    }

    sqlite3 *m_db;
    qint64 m_start = 0;
    qint64 m_pages = 1;
};

// The check of the next database, made while the current one upgrades.
struct EarlyCheck
{
    std::mutex mutex;
    std::thread thread;
    QString next; // to be checked once the current database passes
    QString fileName; // checked, or being checked
    sqlite3 *running = nullptr; // the connection, while it is open
    bool stopped = false;
    bool done = false;
    Verdict verdict;
    FileState state;
};
EarlyCheck early;

void checkEarly(const QString &fileName)
{
    Verdict verdict;
    FileState state;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QLatin1String(earlyConnection));
        db.setDatabaseName(fileName);
        db.setConnectOptions(QLatin1String(earlyOptions));
        if (db.open()) {
            sqlite3 *handle = handleOf(db);
            bool stopped = false;
            {
                const std::lock_guard<std::mutex> lock(early.mutex);
                stopped = early.stopped;
                early.running = handle;
            }
            if (!stopped && handle)
                verdict = runCheck(db, [&] { state = stateOf(fileName, handle); });
            const std::lock_guard<std::mutex> lock(early.mutex);
            early.running = nullptr;
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QLatin1String(earlyConnection));
    const std::lock_guard<std::mutex> lock(early.mutex);
    early.verdict = verdict;
    early.state = state;
    early.done = true;
}

// A missing file has nothing to check, and a FIFO or a device is not opened.
void startEarlyCheck()
{
    const QString fileName = early.next;
    early.next.clear();
    if (fileName.isEmpty() || !QFile::exists(fileName)
        || !SiteFiles::whyNotRegular(QFile::encodeName(fileName).constData()).isEmpty())
        return;
    early.fileName = fileName;
    early.stopped = early.done = false;
    early.thread = std::thread(checkEarly, fileName);
}

void joinEarlyCheck(bool stop)
{
    if (!early.thread.joinable())
        return;
    {
        const std::lock_guard<std::mutex> lock(early.mutex);
        early.stopped = stop;
        if (stop && early.running)
            sqlite3_interrupt(early.running);
    }
    early.thread.join();
}

// The early verdict of this file, while it holds the bytes that were checked;
// it serves once.
bool takeEarlyVerdict(const QString &fileName, sqlite3 *connection, Verdict *verdict)
{
    joinEarlyCheck(false);
    if (!early.done || early.fileName != fileName)
        return false;
    early.done = false;
    if (!judgesTheFile(early.verdict) || !(stateOf(fileName, connection) == early.state))
        return false;
    *verdict = early.verdict;
    return true;
}

} // namespace

namespace IntegrityCheck {

bool passes(const QString &fileName, sqlite3 *connection)
{
    Verdict verdict;
    if (!takeEarlyVerdict(fileName, connection, &verdict)) {
        const ShownProgress shown(connection);
        verdict = runCheck(QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false));
    }
    if (!verdict.passed) {
        log(verdict);
        return false;
    }
    startEarlyCheck();
    return true;
}

void checkNextEarly(const QString &fileName)
{
    early.next = fileName;
}

void endEarlyCheck(bool keepVerdict)
{
    joinEarlyCheck(!keepVerdict);
    if (!keepVerdict)
        early.done = false;
}

} // namespace IntegrityCheck
