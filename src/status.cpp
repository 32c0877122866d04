#include "status.h"

#include "outputtext.h"
#include "platform.h"
#include "sitefiles.h"

#include <QJsonValue>
#include <QString>
#include <QVariant>

#include <sqlite3.h>

namespace {

const int nameWidth = 12;
const int versionWidth = 12;
const int busyTimeout = 5000; // ms, as the upgrade's own connection
const int headerSize = 100;
// A file that changes under the read of a WAL database at rest is read again.
const int mostReads = 3;

const char selectVersion[] = "select version from version";
const char sqliteMagic[] = "SQLite format 3";

using Status::State;

// `readable` decides which fields count: `version` when it is true, `problem` and `reason` when it
// is false.
struct Probe
{
    bool readable = false;
    int version = 0;
    State problem = State::Unreadable; // when it could not be read
    QByteArray reason; // shown escaped
};

Probe readVersion(int version)
{
    Probe probe;
    probe.readable = true;
    probe.version = version;
    return probe;
}

Probe unreadable(State problem, const QByteArray &reason = QByteArray())
{
    // The reason is stored as given and printed later without further treatment, so it has to be
    // escaped already; cannotBeRead does that.
    Probe probe;
    probe.problem = problem;
    probe.reason = reason;
    return probe;
}

Probe cannotBeRead(const QString &why)
{
    return unreadable(State::Unreadable, OutputText::escaped(why.toUtf8()));
}

Probe hotJournal()
{
    return unreadable(State::HotJournal);
}

bool exists(const QByteArray &path)
{
    return Platform::statusOf(path).found;
}

bool unchanged(const Platform::FileStatus &before, const Platform::FileStatus &after)
{
    return Platform::sameFile(before, after) && before.size == after.size && before.modified == after.modified;
}

// The first bytes of a file; the system's error when it cannot be read. A
// FIFO that took the file's place since it was checked must not block the
// read.
Platform::Error readStart(const QByteArray &path, int size, QByteArray *start)
{
    const Platform::File file = Platform::File::openToRead(path, Platform::File::NeverBlock);
    if (!file.isOpen())
        return Platform::lastError();
    start->resize(size);
    const qint64 length = file.readAt(start->data(), size, 0);
    if (length < 0)
        return Platform::lastError();
    start->truncate(int(length));
    return 0;
}

bool isWalHeader(const QByteArray &header)
{
    // sizeof counts the closing zero byte, which belongs to the 16-byte magic of the format. Bytes
    // 18 and 19 are the write and read versions, where 2 means WAL. The size test comes first so
    // that a short file is never indexed past its end.
    return header.size() >= headerSize && header.startsWith(QByteArray(sqliteMagic, sizeof sqliteMagic))
            && (header.at(18) == 2 || header.at(19) == 2);
}

// As SQLite decides before it reads: a journal that is not empty and whose
// header is not zeroed.
bool looksHot(const QByteArray &journal)
{
    QByteArray start;
    return readStart(journal, 1, &start) == 0 && start.size() == 1 && start.at(0) != 0;
}

// The value as the upgrade reads it, through Qt's driver.
int storedVersion(sqlite3_stmt *statement)
{
    // Text and blobs are parsed as numbers, so "7" gives 7 and "x" gives 0. NULL falls to the
    // default and is 0 as well.
    switch (sqlite3_column_type(statement, 0)) {
    case SQLITE_INTEGER:
        return QVariant(qlonglong(sqlite3_column_int64(statement, 0))).toInt();
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(statement, 0)).toInt();
    case SQLITE_BLOB:
        return QVariant(QByteArray(static_cast<const char *>(sqlite3_column_blob(statement, 0)),
                                   sqlite3_column_bytes(statement, 0)))
                .toInt();
    case SQLITE_TEXT:
        return QVariant(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)),
                                          sqlite3_column_bytes(statement, 0)))
                .toInt();
    default:
        return 0;
    }
}

// As in the upgrade, a missing version table or row is version 0.
Probe outcome(sqlite3 *db, int result, int version)
{
    if (result == SQLITE_ROW)
        return readVersion(version);
    if (result == SQLITE_DONE)
        return readVersion(0);
    // Read while the connection is open and before any further call on it could replace the code.
    const int code = sqlite3_extended_errcode(db);
    switch (code & 0xff) {
    // A missing version table fails as SQLITE_ERROR when the statement is prepared, so it arrives
    // here and not as SQLITE_DONE.
    case SQLITE_ERROR:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
        return readVersion(0);
    case SQLITE_NOTADB:
        return unreadable(State::NotADatabase);
    default:
        break;
    }
    // Compared in full, since its low byte is just SQLITE_READONLY, which has other causes. It
    // means that a journal has to be rolled back and a read-only connection can't do it.
    if (code == SQLITE_READONLY_ROLLBACK)
        return hotJournal();
    return cannotBeRead(QString::fromUtf8(sqlite3_errmsg(db)));
}

Probe readThrough(const QByteArray &uri)
{
    sqlite3 *db = nullptr;
    int result = sqlite3_open_v2(uri.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    int version = 0;
    if (result == SQLITE_OK) {
        // Without extended codes the result of a call is cut to its low byte. The URI, not this
        // function, decides how the file is opened.
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, busyTimeout);
        sqlite3_stmt *statement = nullptr;
        result = sqlite3_prepare_v2(db, selectVersion, -1, &statement, nullptr);
        // The value is taken before the statement is finalized, as the row is gone afterwards.
        if (result == SQLITE_OK && (result = sqlite3_step(statement)) == SQLITE_ROW)
            version = storedVersion(statement);
        sqlite3_finalize(statement);
    }
    // SQLite gives no connection at all when it can't allocate one; the message then has to come
    // from the result code.
    const Probe probe = db ? outcome(db, result, version) : cannotBeRead(QString::fromUtf8(sqlite3_errstr(result)));
    sqlite3_close(db);
    return probe;
}

// Opened read-only, SQLite still creates a missing -wal or -shm beside a WAL
// database, and a read-only connection leaves them behind. A WAL database
// at rest (neither there) is read from its file alone; a state in which
// reading would create one is reported instead.
Probe probeOnce(const QByteArray &name, bool *changed)
{
    *changed = false;
    const Platform::FileStatus before = Platform::statusOf(name);
    if (!before.found)
        return Platform::isNotFound(Platform::lastError()) ? unreadable(State::Missing)
                                                           : cannotBeRead(Platform::lastReason());
    const QByteArray notRegular = SiteFiles::whyNotRegular(name.constData());
    if (!notRegular.isEmpty())
        return cannotBeRead(QString::fromUtf8(notRegular));
    QByteArray header;
    if (const Platform::Error error = readStart(name, headerSize, &header))
        return cannotBeRead(Platform::reasonOf(error));
    const QByteArray wal = name + "-wal";
    const QByteArray shm = name + "-shm";
    const bool hasWal = exists(wal);
    const bool hasShm = exists(shm);
    if (hasWal && !hasShm)
        return cannotBeRead(QString::fromUtf8(wal + " is there without " + shm + ", which reading would create"));
    const QByteArray plainName = "file:" + name;
    if (!isWalHeader(header) || hasWal)
        return readThrough(plainName + "?mode=ro&readonly_shm=1");
    if (hasShm)
        return cannotBeRead(QString::fromUtf8(shm + " is there without " + wal + ", which reading would create"));
    if (looksHot(name + "-journal"))
        return hotJournal();
    const Probe probe = readThrough(plainName + "?mode=ro&immutable=1");
    *changed = !unchanged(before, Platform::statusOf(name)) || exists(wal) || exists(shm);
    return probe;
}

Probe probeFile(const QByteArray &name)
{
    bool changed = false;
    // After three reads that each met a change, the database is reported as unreadable instead of
    // being tried for ever.
    for (int read = 0; read < mostReads; ++read) {
        const Probe result = probeOnce(name, &changed);
        if (!changed)
            return result;
    }
    return cannotBeRead(QStringLiteral("it changed while it was read"));
}

QByteArray padded(const QByteArray &text, int width)
{
    // At least one space, so columns never touch: at width 12, "data.db" gets five spaces, while
    // "version 12345", already 13 long, gets one.
    return text + QByteArray(qMax(1, width - int(text.size())), ' ');
}

State readState(const Status::Database &database, int version)
{
    // A target of 0 marks a database that is never upgraded, so its version isn't compared. With a
    // target of 7, version 5 is pending, 7 is up to date and 8 is newer.
    if (database.targetVersion == 0)
        return State::ReadOnly;
    if (version < database.targetVersion)
        return State::UpgradePending;
    return version == database.targetVersion ? State::UpToDate : State::Newer;
}

QByteArray stateText(const Status::Database &database, const Status::Report &report)
{
    switch (report.state) {
    case State::UpgradePending:
        return "upgrade to " + QByteArray::number(database.targetVersion) + " pending";
    case State::UpToDate:
        return "up to date";
    case State::Newer:
        return "newer than this tool (" + QByteArray::number(report.version) + ")";
    case State::ReadOnly:
        return "read only (not upgraded)";
    case State::Missing:
        return "missing";
    case State::NotADatabase:
        return "not a database";
    case State::HotJournal:
        return "hot journal: an interrupted write, undone when next opened for writing";
    case State::Unreadable:
        break;
    }
    // Reached for Unreadable, the one state whose text carries the reason.
    return "cannot be read: " + report.reason;
}

const char *stateKey(State state)
{
    switch (state) {
    case State::UpgradePending:
        return "upgrade_pending";
    case State::UpToDate:
        return "up_to_date";
    case State::Newer:
        return "newer_than_tool";
    case State::ReadOnly:
        return "read_only";
    case State::Missing:
        return "missing";
    case State::NotADatabase:
        return "not_a_database";
    case State::HotJournal:
        return "hot_journal";
    case State::Unreadable:
        break;
    }
    return "unreadable";
}

QJsonValue textOrNull(const QByteArray &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(QString::fromUtf8(text));
}

} // namespace

namespace Status {

Report probe(const Database &database)
{
    const Probe result = probeFile(QByteArray(database.name));
    Report report;
    // The version keeps its default here; line and json ask readable() first and show "-" or null
    // in its place.
    if (!result.readable) {
        report.state = result.problem;
        report.reason = result.reason;
        return report;
    }
    report.version = result.version;
    report.state = readState(database, result.version);
    return report;
}

bool readable(const Report &report)
{
    switch (report.state) {
    case State::Missing:
    case State::NotADatabase:
    case State::HotJournal:
    case State::Unreadable:
        return false;
    default:
        return true;
    }
}

QByteArray row(const char *name, const QByteArray &text)
{
    return padded(name, nameWidth) + text + '\n';
}

QByteArray line(const Database &database, const Report &report)
{
    const QByteArray version = readable(report) ? QByteArray::number(report.version) : QByteArray("-");
    // For version 5 and target 7 this gives "data.db", five spaces, "version 5", three spaces and
    // "upgrade to 7 pending".
    return row(database.name, padded("version " + version, versionWidth) + stateText(database, report));
}

QJsonObject jsonObject(const Database &database, const QJsonValue &storedVersion, const char *state)
{
    // Every key is present from the start, null where nothing is known, so the shape of the object
    // doesn't depend on the state. A target of 0 is written as null too.
    return QJsonObject {
        { QStringLiteral("name"), QLatin1String(database.name) },
        { QStringLiteral("stored_version"), storedVersion },
        { QStringLiteral("target_version"), database.targetVersion == 0 ? QJsonValue() : QJsonValue(database.targetVersion) },
        { QStringLiteral("state"), QLatin1String(state) },
        { QStringLiteral("reason"), QJsonValue() },
        { QStringLiteral("seconds"), QJsonValue() },
        { QStringLiteral("backup"), QJsonValue() },
        { QStringLiteral("failed_line"), QJsonValue() },
    };
}

QJsonObject json(const Database &database, const Report &report)
{
    QJsonObject object = jsonObject(database, readable(report) ? QJsonValue(report.version) : QJsonValue(),
                                    stateKey(report.state));
    // Replaces the null that jsonObject put there; `seconds`, `backup` and `failed_line` stay null
    // in a plain status report.
    object.insert(QStringLiteral("reason"), textOrNull(report.reason));
    return object;
}

} // namespace Status
