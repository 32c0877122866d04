#include "integritycheck.h"

#include "platform.h"
#include "progress.h"
#include "sitefiles.h"
#include "writegate.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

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
    int readResult = SQLITE_OK; // of the header
    Platform::Identity identity;
    qint64 size = 0;
    qint64 modified = 0;
    qint64 changed = 0;
    QByteArray header;

    bool operator==(const FileState &other) const
    {
        return known && other.known && identity == other.identity && size == other.size
                && modified == other.modified && changed == other.changed && header == other.header;
    }
};

QByteArray headerOf(sqlite3 *connection, int *result)
{
    sqlite3_file *file = nullptr;
    if (!connection || sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK
        || !file || !file->pMethods)
        return QByteArray();
    QByteArray header(headerSize, '\0');
    *result = file->pMethods->xRead(file, header.data(), headerSize, 0);
    return *result == SQLITE_OK ? header : QByteArray();
}

FileState stateOf(const QString &fileName, sqlite3 *connection)
{
    FileState state;
    const Platform::FileStatus status = Platform::statusOf(QFile::encodeName(fileName));
    if (!status.found || status.kind != Platform::Kind::Regular)
        return state;
    state.header = headerOf(connection, &state.readResult);
    if (state.readResult != SQLITE_OK || state.header.size() != headerSize || state.header.at(18) == walFormat || state.header.at(19) == walFormat)
        return state;
    state.known = true;
    state.identity = status.identity;
    state.size = status.size;
    state.modified = status.modified;
    state.changed = status.changed;
    return state;
}

using IntegrityCheck::Verdict;

Verdict runCheck(const QSqlDatabase &db)
{
    Verdict verdict;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QLatin1String(IntegrityCheck::statement)) || !query.next()) {
        verdict.error = query.lastError();
        verdict.resultCode = sqlite3_errcode(handleOf(db));
        return verdict;
    }
    const QString finding = query.value(0).toString();
    verdict.passed = finding == QLatin1String("ok");
    if (!verdict.passed)
        verdict.finding = finding.simplified();
    return verdict;
}

// A short read is none: SQLite takes the missing bytes for zeros.
bool isReadError(int result)
{
    return (result & 0xff) == SQLITE_IOERR && result != SQLITE_IOERR_SHORT_READ;
}

// A file whose header cannot be read fails its check, as a read that fails
// within the check does.
Verdict headerUnread(int result)
{
    Verdict verdict;
    verdict.error = QSqlError(QStringLiteral("Unable to read the database header"),
                              QString::fromUtf8(sqlite3_errstr(result)), QSqlError::StatementError,
                              QString::number(result));
    verdict.resultCode = result;
    return verdict;
}

// A verdict of the file's bytes. Another failure (a lock in the way, a
// journal that a read-only connection cannot roll back, an interrupt) says
// nothing of them, and the upgrade checks the file itself.
bool judgesTheFile(const Verdict &verdict)
{
    switch (verdict.resultCode & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
        return false;
    default:
        return true;
    }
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
        Progress::done(qMin(0.99, double(progress->pagesRead() - progress->m_start) / double(2 * progress->m_pages)));
        return 0;
    }

    sqlite3 *m_db;
    qint64 m_start = 0;
    qint64 m_pages = 1;
};

// A connection of a check's own, open while `check` runs on it: `running`
// holds its handle meanwhile, under `mutex`, so that a stop can interrupt
// it; one stopped before it began runs nothing.
struct OwnConnection
{
    const char *name;
    const char *options;
    std::mutex &mutex;
    sqlite3 *&running;
    const bool &stopped;
};

Verdict checkOnOwnConnection(const OwnConnection &own, const QString &databaseName,
                             const std::function<Verdict(const QSqlDatabase &)> &check)
{
    Verdict verdict;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QLatin1String(own.name));
        db.setDatabaseName(databaseName);
        db.setConnectOptions(QLatin1String(own.options));
        if (db.open()) {
            sqlite3 *handle = nullptr;
            {
                const std::lock_guard<std::mutex> lock(own.mutex);
                handle = own.stopped ? nullptr : handleOf(db);
                own.running = handle;
            }
            if (handle)
                verdict = check(db);
            const std::lock_guard<std::mutex> lock(own.mutex);
            own.running = nullptr;
        } else {
            verdict.error = db.lastError();
            verdict.resultCode = verdict.error.nativeErrorCode().toInt();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QLatin1String(own.name));
    return verdict;
}

// The check of the next database, made while the current one upgrades. It
// begins once the current database, under its write lock, has taken its copy
// and runs its steps, or at the latest when its upgrade ends.
struct EarlyCheck
{
    std::mutex mutex;
    std::condition_variable wakeUp;
    std::thread thread;
    QString next; // to be checked once the current database passes
    QString fileName; // checked, or being checked
    sqlite3 *running = nullptr; // the connection, while it is open
    bool mayBegin = false;
    bool stopped = false;
    bool done = false;
    Verdict verdict;
    FileState state;
};
EarlyCheck early;

// The state is taken before the check: a commit in between changes it, and
// the verdict then stands for nothing.
Verdict checkOpened(const QSqlDatabase &db, const QString &fileName, FileState *state)
{
    *state = stateOf(fileName, handleOf(db));
    if (isReadError(state->readResult))
        return headerUnread(state->readResult);
    return runCheck(db);
}

void checkEarly(const QString &fileName)
{
    {
        std::unique_lock<std::mutex> lock(early.mutex);
        early.wakeUp.wait(lock, [] { return early.mayBegin || early.stopped; });
        if (early.stopped)
            return;
    }
    FileState state;
    const OwnConnection own { earlyConnection, earlyOptions, early.mutex, early.running, early.stopped };
    const Verdict verdict = checkOnOwnConnection(
            own, fileName, [&](const QSqlDatabase &db) { return checkOpened(db, fileName, &state); });
    const std::lock_guard<std::mutex> lock(early.mutex);
    early.verdict = verdict;
    early.state = state;
    early.done = !early.stopped;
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
    early.mayBegin = early.stopped = early.done = false;
    early.thread = std::thread(checkEarly, fileName);
}

void joinEarlyCheck(bool stop)
{
    if (!early.thread.joinable())
        return;
    {
        const std::lock_guard<std::mutex> lock(early.mutex);
        early.stopped = stop;
        early.mayBegin = true;
        if (stop && early.running)
            sqlite3_interrupt(early.running);
        early.wakeUp.notify_all();
    }
    early.thread.join();
}

// The early verdict of this file, while it holds the bytes that were checked;
// it serves once. One that a read failed is the file's wherever it came from.
bool takeEarlyVerdict(const QString &fileName, sqlite3 *connection, Verdict *verdict)
{
    joinEarlyCheck(false);
    if (!early.done || early.fileName != fileName)
        return false;
    early.done = false;
    const FileState now = stateOf(fileName, connection);
    if (isReadError(now.readResult))
        *verdict = headerUnread(now.readResult);
    else if (isReadError(early.verdict.resultCode) || (judgesTheFile(early.verdict) && now == early.state))
        *verdict = early.verdict;
    else
        return false;
    Progress::done(1.0);
    return true;
}

} // namespace

namespace IntegrityCheck {

// The check alongside the upgrade reads the file's bytes as they are on disk,
// without locks and without the journal: the upgrade holds the write lock, and
// the gate keeps its changes in SQLite's cache until the verdict is in.
struct OfUpgrade::Alongside
{
    explicit Alongside(sqlite3 *connection) : hold(connection) { }

    void run(const QString &uri);
    void stop();

    WriteGate::Hold hold;
    std::thread thread;
    std::atomic<bool> failed { false };
    std::mutex mutex;
    sqlite3 *checking = nullptr; // while it is open, under the mutex
    bool stopped = false; // under the mutex
    Verdict verdict; // once the thread has ended
};

namespace {

const char alongsideConnection[] = "dbupdate check alongside";
const char alongsideOptions[] = "QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI";

// The file of the connection, opened read-only as a file that nothing changes:
// no lock is taken and no journal is read.
QString immutableUri(sqlite3 *connection)
{
    const char *path = sqlite3_db_filename(connection, "main");
    if (!path || !*path)
        return QString();
    return QLatin1String("file:") + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(path), "/"))
            + QLatin1String("?immutable=1");
}

// In WAL mode the file alone is not the database.
bool inRollbackJournalMode(const QByteArray &header)
{
    return header.size() == headerSize && header.at(18) != walFormat && header.at(19) != walFormat;
}

} // namespace

void OfUpgrade::Alongside::run(const QString &uri)
{
    const OwnConnection own { alongsideConnection, alongsideOptions, mutex, checking, stopped };
    const Verdict result = checkOnOwnConnection(own, uri, runCheck);
    verdict = result;
    hold.release(result.passed);
    failed = !result.passed;
}

void OfUpgrade::Alongside::stop()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        if (checking)
            sqlite3_interrupt(checking);
    }
    if (thread.joinable())
        thread.join();
}

OfUpgrade::OfUpgrade(const QString &fileName, sqlite3 *connection)
{
    const bool early = takeEarlyVerdict(fileName, connection, &m_verdict);
    startEarlyCheck();
    if (early)
        return;
    // A read of the header that fails fails the check, as a read within it
    // would; a short one is for the check to judge.
    int result = SQLITE_OK;
    const QByteArray header = headerOf(connection, &result);
    if (isReadError(result)) {
        m_verdict = headerUnread(result);
        return;
    }
    m_alongside.reset(new Alongside(connection));
    const QString uri = immutableUri(connection);
    if (!uri.isEmpty() && m_alongside->hold.holds() && inRollbackJournalMode(header)) {
        m_alongside->thread = std::thread(&Alongside::run, m_alongside.get(), uri);
        return;
    }
    m_alongside.reset();
    {
        const ShownProgress shown(connection);
        m_verdict = runCheck(QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false));
    }
}

OfUpgrade::~OfUpgrade()
{
    if (m_alongside)
        m_alongside->stop();
}

bool OfUpgrade::alongside() const
{
    return m_alongside != nullptr;
}

bool OfUpgrade::failedAlready() const
{
    return m_alongside && m_alongside->failed;
}

const Verdict &OfUpgrade::verdict()
{
    if (m_alongside && m_alongside->thread.joinable()) {
        m_alongside->thread.join();
        m_verdict = m_alongside->verdict;
    }
    return m_verdict;
}

void stepsBegin()
{
    const std::lock_guard<std::mutex> lock(early.mutex);
    early.mayBegin = true;
    early.wakeUp.notify_all();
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
