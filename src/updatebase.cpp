#include "updatebase.h"

#include "backup.h"
#include "integritycheck.h"
#include "platform.h"
#include "restore.h"
#include "privatecopy.h"
#include "progress.h"
#include "sitefiles.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QFileInfo>
#include <QRegularExpression>
#include <QVariant>

#include <sqlite3.h>

namespace {

const char sourceTag[] = ".\\updatebase";

const int renameLine = 40;
const int backupIndexesLine = 42;
const int dropBackupIndexLine = 44;
const int selectLine = 48;
const int insertLine = 70;

// Lines of the statements that frame an upgrade.
const int pragmaLine = 30;
const int synchronousLine = 36;
const int beginLine = 31;
const int commitLine = 32;
const int rollbackLine = 33;
const int versionLine = 34;
const int backupLine = 37;
const int lockLine = 38;
const int changedLine = 39;
const int privateCopyLine = 47;

const char legacyAlterTable[] = "pragma legacy_alter_table=ON";
const char durableCommits[] = "pragma synchronous=EXTRA";
const char beginExclusive[] = "begin exclusive";
const char beginDeferred[] = "begin";
const char commitTransaction[] = "commit";
const char rollbackTransaction[] = "rollback";
const char selectVersion[] = "select version from version";
const char deleteVersion[] = "delete from version";
const char insertVersion[] = "insert into version values(%1)";
const char journalMode[] = "pragma journal_mode";
const char exclusiveLocking[] = "pragma locking_mode=exclusive";
const char normalLocking[] = "pragma locking_mode=normal";
const char dataVersion[] = "pragma data_version";
// The dry run's copy is thrown away: a power cut can cost it nothing.
const char copySynchronous[] = "pragma synchronous=OFF";
const char originalConnection[] = "dbupdate original";

const char renameStatement[] = "alter table %1 rename to %2";
const char selectAll[] = "select * from ";
const char selectBackupIndexes[] = "select name from sqlite_master where type = 'index' and sql notnull and tbl_name = ?";
const char dropIndex[] = "drop index ";

const char copySavepoint[] = "savepoint copy_table";
const char copyRollback[] = "rollback to copy_table";
const char copyRelease[] = "release copy_table";

// SQLite result codes that a statement's own content explains (a column or row
// already there, a value of the wrong type). Any other code means the database
// itself failed.
const int sqliteError = 1;
const int sqliteConstraint = 19;
const int sqliteMismatch = 20;

const char hasTable[] = "select count(*) from sqlite_master where type = 'table' and name = ?";
const char storedSql[] = "select sql from sqlite_master where name = ? collate nocase";
const char columnType[] = "select type from pragma_table_info(?) where name = ? collate nocase";
const char tableColumns[] = "select name, dflt_value from pragma_table_info(%1)";
const char selectCount[] = "select count(*) from ";
// Of the backup's first rows, as the copy read them: how many the table lacks,
// how many of its rows they match, and the place of the first one it lacks.
const char matchCopied[] = "select count(*) - count(made.rowid), count(distinct made.rowid),\n"
                           "\tmin(case when made.rowid is null then copied.copyPosition end)\n"
                           "from (select row_number() over () as copyPosition, * from (%1)) as copied\n"
                           "left join %2 as made on %3";
const char dropTable[] = "drop table ";
const int resumeCheckLine = 41;
const int dropHalfMadeLine = 45;


QSqlDatabase defaultConnection()
{
    return QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
}

QSqlDatabase connectionToOriginal()
{
    return QSqlDatabase::database(QLatin1String(originalConnection), false);
}

void registerDefaultConnection(const QString &fileName)
{
    const QString name = QLatin1String(QSqlDatabase::defaultConnection);
    if (QSqlDatabase::contains(name)) {
        defaultConnection().close();
        QSqlDatabase::removeDatabase(name);
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    db.setDatabaseName(fileName);
}

// The columns that each copied row is inserted with: the source's columns less
// the excluded ones, then the given values overriding or appended. `origin`
// holds the source column of each field, or -1 where its value is given.
struct CopyPlan
{
    QSqlRecord record;
    QList<int> origin;
};

void applyExclusionsAndValues(QSqlRecord &record, QList<int> *origin, const QSqlRecord &values,
                              const QStringList &excluded)
{
    for (const QString &name : excluded) {
        const int index = record.indexOf(name);
        if (index < 0)
            continue;
        record.remove(index);
        if (origin)
            origin->removeAt(index);
    }
    for (int i = 0; i < values.count(); ++i) {
        const QSqlField field = values.field(i);
        const int index = record.indexOf(field.name());
        if (index >= 0) {
            record.setValue(index, field.value());
            if (origin)
                (*origin)[index] = -1;
        } else {
            record.append(field);
            if (origin)
                origin->append(-1);
        }
    }
}

CopyPlan copyPlan(const QSqlRecord &columns, const QSqlRecord &values, const QStringList &excluded)
{
    CopyPlan plan { columns, {} };
    for (int i = 0; i < columns.count(); ++i)
        plan.origin.append(i);
    applyExclusionsAndValues(plan.record, &plan.origin, values, excluded);
    return plan;
}

QString quoted(const QString &name)
{
    return defaultConnection().driver()->escapeIdentifier(name, QSqlDriver::FieldName);
}

QString placeholders(int count)
{
    QStringList marks;
    for (int i = 0; i < count; ++i)
        marks.append(QStringLiteral("?"));
    return marks.join(QLatin1String(", "));
}

QString insertColumns(const QSqlRecord &record)
{
    QStringList names;
    for (int i = 0; i < record.count(); ++i)
        names.append(quoted(record.fieldName(i)));
    return names.join(QLatin1String(", "));
}

void keepEmptyBlobs(QSqlRecord &row)
{
    for (int i = 0; i < row.count(); ++i)
        row.setValue(i, asStored(row.value(i)));
}

QString copyStatement(const QString &table, const QString &sourceTable, const CopyPlan &plan)
{
    QStringList selected;
    for (int i = 0; i < plan.record.count(); ++i)
        selected.append(plan.origin.at(i) < 0 ? QStringLiteral("?") : quoted(plan.record.fieldName(i)));
    return QLatin1String("insert into ") + table + QLatin1String(" (") + insertColumns(plan.record)
            + QLatin1String(") select ") + selected.join(QLatin1String(", ")) + QLatin1String(" from ")
            + sourceTable;
}

QVariantList givenValues(const CopyPlan &plan)
{
    QVariantList given;
    for (int i = 0; i < plan.record.count(); ++i) {
        if (plan.origin.at(i) < 0)
            given.append(plan.record.value(i));
    }
    return given;
}

QString shownWithReplacements(QString sql);

// The lines of the current attempt at an upgrade. When the upgrade begins
// again, the lines that its earlier attempt already logged are not logged twice.
struct AttemptLines
{
    QStringList lines;
    QStringList replay;
    int replayed = 0;
    QString lastLocation;
    QString lastReason;
};
AttemptLines attemptLines;

void beginAttempt(QStringList replay)
{
    attemptLines = AttemptLines { {}, std::move(replay), 0, {}, {} };
}

// A NUL would end the message early, so it is shown like any unit that
// cannot stand in the line.
void printFailedStatement(const QString &errorText, const QString &statement, const char *file, int line)
{
    const QString location = QLatin1String(file) + QLatin1String(" ( ") + QString::number(line) + QLatin1String(" )");
    const QString message = location + QLatin1String(":  ") + errorText + QLatin1String(" : [ ") + statement
            + QLatin1String(" ] ");
    attemptLines.lines.append(message);
    attemptLines.lastLocation = location;
    attemptLines.lastReason = errorText;
    AttemptLines &lines = attemptLines;
    if (lines.replayed < lines.replay.size() && lines.replay.at(lines.replayed) == message) {
        ++lines.replayed;
        return;
    }
    lines.replayed = int(lines.replay.size());
    qWarning("%s", qUtf8Printable(shownWithReplacements(message)));
}

// SQLite reads a statement only up to its first NUL, and takes a surrogate
// together with whatever unit follows it: such a statement would not run as
// written.
bool readsAsWritten(const QString &sql)
{
    for (int i = 0; i < sql.size(); ++i) {
        const QChar c = sql.at(i);
        if (c.isNull() || c.isLowSurrogate())
            return false;
        if (c.isHighSurrogate()) {
            if (i + 1 == sql.size() || !sql.at(i + 1).isLowSurrogate())
                return false;
            ++i;
        }
    }
    return true;
}

// The statement for the log, each unit that SQLite cannot read shown as U+FFFD.
QString shownWithReplacements(QString sql)
{
    for (int i = 0; i < sql.size(); ++i) {
        const QChar c = sql.at(i);
        if (c.isHighSurrogate() && i + 1 < sql.size() && sql.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isNull() || c.isSurrogate())
            sql[i] = QChar::ReplacementCharacter;
    }
    return sql;
}

// A database without a version table or row is at version 0, but one that
// cannot be read is not: that failure is logged and false returned.
bool readVersion(UpdateBase::StoredVersion *stored)
{
    *stored = UpdateBase::StoredVersion();
    QSqlQuery query;
    query.setForwardOnly(true);
    if (query.exec(QLatin1String(selectVersion))) {
        stored->hasTable = true;
        stored->hasRow = query.next();
        if (stored->hasRow)
            stored->version = query.value(0).toInt();
        if (!query.lastError().isValid())
            return true;
    }
    const QSqlError error = query.lastError();
    if (isContentError(error))
        return true;
    printStatementError(error, QLatin1String(selectVersion), sourceTag, versionLine);
    return false;
}

int versionOrZero()
{
    QSqlQuery query;
    query.setForwardOnly(true);
    query.exec(QLatin1String(selectVersion));
    return query.next() ? query.value(0).toInt() : 0;
}

// What sqlite_master holds for a create statement: the text from its first
// keyword, the keywords before the name in capitals and single-spaced, and
// without "if not exists".
const QRegularExpression &createHead()
{
    static const QRegularExpression head(
            QStringLiteral("^(?:\\s*--[^\\n]*\\n)*\\s*create\\s+(unique\\s+)?(table|index|trigger|view)\\s+"
                           "(?:if\\s+not\\s+exists\\s+)?(\\w+)"),
            QRegularExpression::CaseInsensitiveOption);
    return head;
}

QString storedForm(const QString &create, const QRegularExpressionMatch &head)
{
    const QString keywords = QLatin1String("CREATE ") + (head.capturedLength(1) ? QLatin1String("UNIQUE ") : QLatin1String(""))
            + head.captured(2).toUpper() + QLatin1Char(' ');
    return keywords + create.mid(head.capturedStart(3));
}

QVariant firstValue(const char *sql, const QVariantList &values)
{
    QSqlQuery query;
    query.setForwardOnly(true);
    if (!query.prepare(QLatin1String(sql)))
        return QVariant();
    for (const QVariant &value : values)
        query.addBindValue(value);
    return query.exec() && query.next() ? query.value(0) : QVariant();
}

// Column names compare as SQLite compares them, without regard to ASCII case.
template<typename Columns>
bool containsColumn(const Columns &columns, const QString &name)
{
    for (const auto &column : columns) {
        if (column.name.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool tableExists(const QString &table)
{
    return firstValue(hasTable, { table }).toInt() > 0;
}

// The old tool ran every step on its own, so a site may already hold what a
// step makes: a column of that name and type, an object whose stored text is
// the statement, or no trigger where the next step creates it.
bool alreadyApplied(const QString &sql, const QString &next)
{
    static const QRegularExpression addColumn(
            QStringLiteral("^alter\\s+table\\s+(\\w+)\\s+add\\s+(?:column\\s+)?(\\w+)\\s+(\\w+)\\s*$"),
            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression dropTrigger(QStringLiteral("^drop\\s+trigger\\s+(\\w+)\\s*$"),
                                                QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch column = addColumn.match(sql);
    if (column.hasMatch()) {
        const QVariant type = firstValue(columnType, { column.captured(1), column.captured(2) });
        return type.isValid() && type.toString().compare(column.captured(3), Qt::CaseInsensitive) == 0;
    }
    const QRegularExpressionMatch create = createHead().match(sql);
    if (create.hasMatch())
        return firstValue(storedSql, { create.captured(3) }).toString() == storedForm(sql, create);
    const QRegularExpressionMatch drop = dropTrigger.match(sql);
    if (drop.hasMatch()) {
        const QRegularExpressionMatch created = createHead().match(next);
        return created.hasMatch() && created.captured(2).compare(QLatin1String("trigger"), Qt::CaseInsensitive) == 0
                && created.captured(3).compare(drop.captured(1), Qt::CaseInsensitive) == 0
                && !firstValue(storedSql, { drop.captured(1) }).isValid();
    }
    return false;
}

sqlite3 *connectionHandle(const QSqlDatabase &db = defaultConnection())
{
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(handle.constData());
}

// A dry run writes nothing where SQLite could not write either: it could
// neither create the journal nor write the file, and so cannot spill a page.
bool couldBeWritten(const QString &fileName)
{
    const QByteArray file = QFile::encodeName(fileName);
    const QByteArray folder = QFile::encodeName(QFileInfo(fileName).absolutePath());
    return Platform::mayWrite(file) && Platform::mayCreateIn(folder);
}

void addConnectionToOriginal(const QString &fileName)
{
    QSqlDatabase::removeDatabase(QLatin1String(originalConnection));
    QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QLatin1String(originalConnection)).setDatabaseName(fileName);
}

// The first value of a read of the connection's own, run without the driver
// and never logged; -1 when it fails.
qint64 silentValue(sqlite3 *db, const QByteArray &sql)
{
    sqlite3_stmt *statement = nullptr;
    qint64 value = -1;
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL)
        value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
}

// While it lives, and only while progress is shown, SQLite's progress handler
// reports `fraction` every few thousand instructions of the connection.
class MeasuredWork
{
public:
    MeasuredWork(sqlite3 *db, std::function<double()> fraction, const QString &part = QString())
        : m_db(Progress::isOn() ? db : nullptr), m_fraction(std::move(fraction)), m_part(part)
    {
        if (m_db)
            sqlite3_progress_handler(m_db, instructions, report, this);
    }
    ~MeasuredWork()
    {
        if (!m_db)
            return;
        sqlite3_progress_handler(m_db, 0, nullptr, nullptr);
        if (!m_part.isEmpty())
            Progress::done(-1);
    }
    MeasuredWork(const MeasuredWork &) = delete;
    MeasuredWork &operator=(const MeasuredWork &) = delete;

private:
    static const int instructions = 4096;

    static int report(void *work)
    {
        const auto *measured = static_cast<const MeasuredWork *>(work);
        Progress::done(measured->m_fraction(), measured->m_part);
        return 0;
    }

    sqlite3 *m_db;
    std::function<double()> m_fraction;
    QString m_part;
};

// A copy in one statement reads the source in rowid order, and each row it
// inserts becomes the connection's last insert: where its rowid stands in the
// source's range tells how far the copy is.
std::function<double()> copiedFraction(sqlite3 *db, const QString &sourceTable)
{
    if (!Progress::isOn() || !db)
        return [] { return 0.0; };
    const qint64 first = silentValue(db, "select min(rowid) from " + sourceTable.toUtf8());
    const qint64 last = silentValue(db, "select max(rowid) from " + sourceTable.toUtf8());
    const qint64 before = sqlite3_last_insert_rowid(db);
    return [db, first, last, before] {
        const qint64 now = sqlite3_last_insert_rowid(db);
        if (now == before || last < first)
            return 0.0;
        return double(now - first + 1) / double(last - first + 1);
    };
}

QString stepKey(const char *file, const QString &sql, int line)
{
    return QLatin1String(file) + QLatin1Char(' ') + QString::number(line) + QLatin1Char(' ') + sql;
}

} // namespace

void printStatementError(const QSqlError &error, const QString &statement, const char *file, int line)
{
    printFailedStatement(error.text(), statement, file, line);
    if (!error.databaseText().isEmpty())
        attemptLines.lastReason = error.databaseText();
}

void printQueryError(const QSqlQuery &query, const char *file, int line)
{
    printStatementError(query.lastError(), query.lastQuery(), file, line);
}

QVariant asStored(const QVariant &value)
{
    if (value.userType() == QMetaType::QByteArray && value.toByteArray().isNull())
        return QByteArray("");
    return value;
}

namespace {

// SQLite's primary result code, of the extended one that the driver gives;
// -1 for none.
int resultCode(const QSqlError &error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok) & 0xff;
    return ok ? code : -1;
}

} // namespace

bool isContentError(const QSqlError &error)
{
    const int code = resultCode(error);
    return code == sqliteError || code == sqliteConstraint || code == sqliteMismatch;
}

bool isConstraintError(const QSqlError &error)
{
    return resultCode(error) == sqliteConstraint;
}

UpdateBase::UpdateBase(const QString &fileName, QObject *parent, Access access)
    : QObject(parent), m_fileName(fileName), m_access(access)
{
    registerDefaultConnection(fileName);
}

UpdateBase::~UpdateBase() = default;

// A dry run creates nothing: a database that is missing reads as an empty one.
// Nor does it write to one: its upgrade runs on a private copy, and the
// database itself is opened on a connection of its own that only takes the
// lock. SQLite would block on a FIFO, or read a device, so neither is opened.
bool UpdateBase::open(Finish finish)
{
    QSqlDatabase db = defaultConnection();
    m_existed = QFileInfo::exists(m_fileName);
    const QByteArray notRegular = SiteFiles::whyNotRegular(QFile::encodeName(m_fileName).constData());
    if (notRegular.isEmpty()) {
        if (finish == Finish::RollBack && !m_existed) {
            db.setDatabaseName(QStringLiteral(":memory:"));
        } else if (finish == Finish::RollBack && m_access == Access::Writes && couldBeWritten(m_fileName)) {
            addConnectionToOriginal(m_fileName);
            m_privateCopy.reset(new PrivateCopy(m_fileName));
            db = connectionToOriginal();
        }
        m_open = db.open();
        m_openError = db.lastError();
    } else {
        m_openError = QSqlError(QString::fromUtf8(notRegular), QString(), QSqlError::ConnectionError);
    }
    if (!m_open)
        qWarning("Can't open %s: %s", qUtf8Printable(m_fileName), qUtf8Printable(m_openError.text()));
    return m_open;
}

void UpdateBase::setBackup(const QByteArray &directory, int upToDate)
{
    m_backupDirectory = directory;
    m_upToDateVersion = upToDate;
}

QSqlDatabase UpdateBase::database() const
{
    return m_onOriginal && m_privateCopy ? connectionToOriginal() : defaultConnection();
}

bool UpdateBase::onOriginal(const std::function<bool()> &work)
{
    m_onOriginal = true;
    const bool done = work();
    m_onOriginal = false;
    return done;
}

// The copy goes first, while the database itself is still locked.
void UpdateBase::closeOriginal()
{
    if (!m_privateCopy)
        return;
    defaultConnection().close();
    connectionToOriginal().close();
    QSqlDatabase::removeDatabase(QLatin1String(originalConnection));
    m_privateCopy.reset();
}

bool UpdateBase::bringUpToDate(Finish finish)
{
    beginAttempt({});
    if (!open(finish)) {
        closeOriginal();
        // Every statement then fails with the reason the open gave.
        if (update() && m_access == Access::ReadOnly)
            return true;
        noteFailedLine();
        return false;
    }
    if (m_access == Access::ReadOnly) {
        m_version = versionOrZero();
        m_versionRead = true;
        return update();
    }
    const bool upgraded = updateInAttempts(finish);
    closeOriginal();
    // Lets go of the lock that the upgrade held since its first attempt.
    defaultConnection().close();
    if (!upgraded)
        removeIfCreated();
    return upgraded;
}

void UpdateBase::noteFailedLine()
{
    m_failedAt = attemptLines.lastLocation;
    m_failureReason = attemptLines.lastReason;
}

// A run in the wrong folder must leave it as it was. A file that this run
// created holds nothing once its upgrade is rolled back; one that holds
// anything is never removed.
void UpdateBase::removeIfCreated()
{
    const QFileInfo file(m_fileName);
    if (m_existed || !file.isFile() || file.isSymLink() || file.size() != 0)
        return;
    QFile::remove(m_fileName);
    QFile::remove(m_fileName + QLatin1String("-journal"));
}

// Each new attempt skips one more logged step, so there are at most as many
// attempts as there are distinct logged steps.
bool UpdateBase::updateInAttempts(Finish finish)
{
    QStringList replay;
    for (bool first = true;; first = false) {
        beginAttempt(replay);
        const int skipped = int(m_skippedSteps.size());
        const Outcome outcome = updateInTransaction(finish, first);
        if (outcome != Outcome::Again)
            return outcome == Outcome::Upgraded;
        if (m_skippedSteps.size() == skipped) {
            noteFailedLine();
            return false;
        }
        // The last line is the skipped step's: it is not logged again.
        replay = attemptLines.lines;
        replay.removeLast();
    }
}

UpdateBase::Outcome UpdateBase::updateInTransaction(Finish finish, bool firstAttempt)
{
    m_databaseFailed = m_transactionLost = m_beginAgain = false;
    m_stamp = WrittenStamp();
    // A damaged page that no step reads would otherwise be committed as
    // upgraded, and still be damaged: the whole file is checked first.
    if (!beginUpgrade(firstAttempt) || !checkIntegrity() || !readVersion(&m_stored))
        return failAttempt();
    m_version = m_stored.version;
    m_versionRead = true;
    if (!takeBackup(finish))
        return failAttempt();
    Progress::beginPhase(m_fileName, "upgrading");
    const bool updated = update();
    if (m_beginAgain) {
        Progress::endPhase(Progress::Result::BeginsAgain);
        rollback();
        return Outcome::Again;
    }
    const bool upgraded = updated && !m_databaseFailed && stampHolds();
    Progress::endPhase(upgraded ? Progress::Result::Done : Progress::Result::Failed);
    if (!upgraded)
        return failAttempt();
    if (finish == Finish::RollBack) {
        if (onOriginal([this] { return endLockHold() && rollback(); }))
            return Outcome::Upgraded;
        noteFailedLine();
        return Outcome::Failed;
    }
    if (committed()) {
        Restore::recordUpgrade(connectionHandle(), m_backupPath, m_dataVersion);
        return Outcome::Upgraded;
    }
    return failAttempt();
}

bool UpdateBase::checkIntegrity()
{
    Progress::beginPhase(m_fileName, "checking");
    const bool passed = IntegrityCheck::passes(m_fileName, connectionHandle());
    Progress::endPhase(passed ? Progress::Result::Done : Progress::Result::Failed);
    return passed;
}

bool UpdateBase::committed()
{
    Progress::beginPhase(m_fileName, "committing");
    const bool done = commit();
    Progress::endPhase(done ? Progress::Result::Done : Progress::Result::Failed);
    return done;
}

// The line that made the upgrade fail is the last one logged before its
// rollback.
UpdateBase::Outcome UpdateBase::failAttempt()
{
    noteFailedLine();
    onOriginal([this] {
        endLockHold();
        rollback();
        return true;
    });
    return Outcome::Failed;
}

// The copy is taken once the write lock is held and the version read, before
// the first step, and once only: an upgrade that begins again starts from the
// same database. A file that this run created has nothing to keep.
bool UpdateBase::takeBackup(Finish finish)
{
    if (m_backupDirectory.isNull() || !m_backupPath.isEmpty() || !m_existed || m_version == m_upToDateVersion)
        return true;
    const QByteArray path = Backup::path(m_backupDirectory, QFile::encodeName(m_fileName), m_version);
    QString error;
    if (finish == Finish::RollBack) {
        // The copy already there is compared with the database itself, not
        // with the dry run's private copy of it.
        error = Backup::check(connectionHandle(m_privateCopy ? connectionToOriginal() : defaultConnection()), path,
                              &m_backupThere);
    } else {
        Progress::beginPhase(m_fileName, "backing up");
        error = Backup::write(connectionHandle(), path, &m_backupThere);
        Progress::endPhase(error.isEmpty() ? Progress::Result::Done : Progress::Result::Failed);
    }
    if (!error.isEmpty()) {
        printFailedStatement(error, QLatin1String("copy ") + m_fileName + QLatin1String(" to ") + QFile::decodeName(path),
                             sourceTag, backupLine);
        return false;
    }
    m_backupPath = path;
    return true;
}

// A rename must move only the table itself: references to it from other
// tables, views and triggers keep naming the rebuilt table. A commit is
// durable once it returns: the folder is synced after the journal is deleted,
// or a power cut could bring the journal back and undo an upgrade reported
// done. The lock is exclusive from the start, so that other connections are
// waited for once, before the first step, and not again at every cache spill
// and at commit.
bool UpdateBase::beginUpgrade(bool firstAttempt)
{
    if (!firstAttempt)
        return m_privateCopy ? beginOnCopy() : beginAgain();
    return onOriginal([this] {
               return exec(QLatin1String(legacyAlterTable), sourceTag, pragmaLine)
                       && exec(QLatin1String(durableCommits), sourceTag, synchronousLine) && holdLockBetweenAttempts()
                       && exec(QLatin1String(beginExclusive), sourceTag, beginLine) && readDataVersion(&m_dataVersion);
           })
            && (!m_privateCopy || openPrivateCopy());
}

// Taken under the database's lock, which is held until the dry run ends: the
// copy is the database that the real run would upgrade. Its own statements
// can only fail with the copy, and their line says so.
bool UpdateBase::openPrivateCopy()
{
    Progress::beginPhase(m_fileName, "copying");
    const QString error = m_privateCopy->make(connectionHandle(connectionToOriginal()),
                                              [](double fraction) { Progress::done(fraction); });
    Progress::endPhase(error.isEmpty() ? Progress::Result::Done : Progress::Result::Failed);
    if (!error.isEmpty()) {
        printFailedStatement(error, m_privateCopy->description(), sourceTag, privateCopyLine);
        return false;
    }
    QSqlDatabase copy = defaultConnection();
    copy.setDatabaseName(m_privateCopy->path());
    if (!copy.open()) {
        printStatementError(copy.lastError(), m_privateCopy->description(), sourceTag, privateCopyLine);
        return false;
    }
    return exec(QLatin1String(legacyAlterTable), sourceTag, privateCopyLine)
            && exec(QLatin1String(copySynchronous), sourceTag, privateCopyLine) && beginOnCopy();
}

// The database's own transaction, and with it its lock, lasts from the first
// attempt to the last: only the copy's begins again.
bool UpdateBase::beginOnCopy()
{
    return exec(QLatin1String(beginExclusive), sourceTag, privateCopyLine);
}

// When SQLite ends a transaction itself, it lets go of its locks. With a
// rollback journal, exclusive locking keeps them until the last attempt ends,
// so that no other writer can commit between two attempts. In WAL mode it
// would also shut out every reader for as long as the connection is open, so
// there another writer's commit in between is found instead.
bool UpdateBase::holdLockBetweenAttempts()
{
    QSqlQuery mode(database());
    mode.setForwardOnly(true);
    if (!mode.exec(QLatin1String(journalMode)) || !mode.next())
        return fail(mode.lastError(), QLatin1String(journalMode), sourceTag, lockLine);
    const bool wal = mode.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
    mode.finish();
    m_holdingLock = !wal;
    return wal || exec(QLatin1String(exclusiveLocking), sourceTag, lockLine);
}

// The busy wait was paid before the first attempt: a writer in the way now
// fails the upgrade at once, and so does a commit of another since then.
bool UpdateBase::beginAgain()
{
    sqlite3_busy_timeout(connectionHandle(), 0);
    qint64 now = 0;
    if (!exec(QLatin1String(beginExclusive), sourceTag, beginLine) || !readDataVersion(&now))
        return false;
    if (now == m_dataVersion)
        return true;
    printFailedStatement(m_fileName + QLatin1String(" was changed by another connection between two attempts at its upgrade"),
                         QLatin1String(dataVersion), sourceTag, changedLine);
    return false;
}

bool UpdateBase::readDataVersion(qint64 *version)
{
    QSqlQuery query(database());
    query.setForwardOnly(true);
    if (!query.exec(QLatin1String(dataVersion)) || !query.next())
        return fail(query.lastError(), QLatin1String(dataVersion), sourceTag, changedLine);
    *version = query.value(0).toLongLong();
    return true;
}

// A trigger on the version table can swallow or change the stamp without an
// error; the next run must read the version that was written.
bool UpdateBase::stampHolds()
{
    if (!m_stamp.file)
        return true;
    StoredVersion stored;
    if (!readVersion(&stored))
        return false;
    if (stored.hasRow && stored.version == m_stamp.version)
        return true;
    const QString reads = stored.hasRow ? QLatin1String("the version reads ") + QString::number(stored.version)
                                        : QStringLiteral("the version table holds no row");
    printFailedStatement(reads + QLatin1String(" after the stamp"), m_stamp.sql, m_stamp.file, m_stamp.line);
    return false;
}

bool UpdateBase::commit()
{
    return endLockHold() && exec(QLatin1String(commitTransaction), sourceTag, commitLine);
}

// The last commit or rollback ends the transaction as usual: the journal is
// deleted and the lock let go.
bool UpdateBase::endLockHold()
{
    if (!m_holdingLock)
        return true;
    m_holdingLock = false;
    return exec(QLatin1String(normalLocking), sourceTag, lockLine);
}

bool UpdateBase::rollback()
{
    return !transactionActive() || exec(QLatin1String(rollbackTransaction), sourceTag, rollbackLine);
}

// SQLite ends the transaction itself after some failures; a further "begin"
// succeeds only then.
bool UpdateBase::transactionActive()
{
    QSqlQuery probe(database());
    if (!probe.exec(QLatin1String(beginDeferred)))
        return true;
    probe.exec(QLatin1String(rollbackTransaction));
    return false;
}

bool UpdateBase::noteFailure(const QSqlError &error)
{
    if (!isContentError(error)) {
        m_databaseFailed = true;
    } else if (!transactionActive()) {
        m_transactionLost = true;
        m_databaseFailed = true;
    }
    return m_databaseFailed;
}

bool UpdateBase::exec(const QString &sql, const char *file, int line)
{
    return !execStatement(sql, file, line).isValid();
}

// Runs one statement and logs its failure; no error when it succeeded.
QSqlError UpdateBase::execStatement(const QString &sql, const char *file, int line)
{
    if (!m_open) {
        printStatementError(m_openError, sql, file, line);
        m_databaseFailed = true;
        return m_openError.isValid() ? m_openError
                                     : QSqlError(QStringLiteral("database not open"), QString(), QSqlError::ConnectionError);
    }
    if (!readsAsWritten(sql)) {
        const QSqlError error(QStringLiteral("the statement holds a NUL or an unpaired surrogate,"
                                             " which SQLite would not read as written"),
                              QString(), QSqlError::StatementError);
        printStatementError(error, shownWithReplacements(sql), file, line);
        m_databaseFailed = true;
        return error;
    }
    QSqlQuery query(database());
    if (query.exec(sql))
        return QSqlError();
    // The statement as it was run: the query's own copy is trimmed.
    fail(query.lastError(), sql, file, line);
    return query.lastError();
}

bool UpdateBase::fail(const QSqlError &error, const QString &statement, const char *file, int line)
{
    printStatementError(error, statement, file, line);
    noteFailure(error);
    return false;
}

bool UpdateBase::run(const char *file, const QString &sql, int line, OnFailure onFailure, const QString &next)
{
    return run(file, sql, line, onFailure, [&](const QSqlError &) { return alreadyApplied(sql, next); });
}

bool UpdateBase::run(const char *file, const QString &sql, int line, OnFailure onFailure, const AppliedCheck &applied)
{
    const QString key = stepKey(file, sql, line);
    if (m_skippedSteps.contains(key))
        return true;
    const QSqlError error = execStatement(sql, file, line);
    if (!error.isValid())
        return true;
    if (m_transactionLost && onFailure == OnFailure::Logged) {
        // One statement at a time, this step would only have failed.
        m_skippedSteps.insert(key);
        m_beginAgain = true;
        return false;
    }
    if (m_databaseFailed)
        return false;
    return onFailure == OnFailure::Logged || applied(error);
}

bool UpdateBase::run(const char *file, const Step &step, const Step *next)
{
    return run(file, QString::fromUtf8(step.sql), step.line, step.onFailure,
               next ? QString::fromUtf8(next->sql) : QString());
}

bool UpdateBase::stampVersion(const char *file, const Stamp &stamp, int version)
{
    const QString insert = QString::fromLatin1(insertVersion).arg(version);
    if (!run(file, QLatin1String(deleteVersion), stamp.deleteLine, OnFailure::Fatal)
        || !run(file, insert, stamp.insertLine, OnFailure::Fatal))
        return false;
    m_stamp = WrittenStamp { file, stamp.insertLine, version, insert };
    return true;
}

bool UpdateBase::renameTable(const QString &table, const QString &newName)
{
    return exec(QString::fromLatin1(renameStatement).arg(table, newName), sourceTag, renameLine);
}

bool UpdateBase::rebuildTable(const char *file, const Rebuild &rebuild)
{
    const QString backup = rebuild.table + QLatin1String("_bak");
    // The index is built once the rows are in: filling an indexed table costs
    // a random index write per row, which grows faster than the rows do.
    return (renameTable(rebuild.table, backup) || resumeRebuild(rebuild, backup)) && dropIndexes(backup)
            && run(file, rebuild.create, rebuild.createLine, OnFailure::Fatal)
            && copyTable(rebuild.table, backup, QSqlRecord(), QStringList())
            && (rebuild.index.isEmpty() || run(file, rebuild.index, rebuild.indexLine, OnFailure::Fatal))
            && run(file, QLatin1String("drop table ") + backup, rebuild.dropLine, OnFailure::Logged);
}

// A rebuild that the old tool left after its rename, or part way through its
// copy, is finished from the backup, once the table made so far is known to
// hold exactly what that copy had written: the site may have gone on using
// it, and finishing over its changes would bring deleted rows back.
bool UpdateBase::resumeRebuild(const Rebuild &rebuild, const QString &backup)
{
    if (m_databaseFailed || !tableExists(backup))
        return false;
    if (!tableExists(rebuild.table))
        return true;
    const QRegularExpressionMatch create = createHead().match(rebuild.create);
    if (firstValue(storedSql, { rebuild.table }).toString() != storedForm(rebuild.create, create)) {
        printFailedStatement(rebuild.table + QLatin1String(" is there beside ") + backup
                                     + QLatin1String(", but not as the rebuild creates it"),
                             rebuild.create, sourceTag, resumeCheckLine);
        return false;
    }
    return holdsOnlyTheCopy(rebuild.table, backup) && exec(QLatin1String(dropTable) + quoted(rebuild.table), sourceTag, dropHalfMadeLine);
}

// What the old tool's copy had written by the time it stopped: the backup's
// first rows in the order its "select *" reads them, each equal to its row
// in every column the backup has, and every other column at its default.
// Anything else is logged with what differs.
bool UpdateBase::holdsOnlyTheCopy(const QString &table, const QString &backup)
{
    const QList<Column> tableColumns = columnsOf(table);
    const QList<Column> backupColumns = columnsOf(backup);
    const qint64 rows = rowCount(table);
    if (m_databaseFailed)
        return false;
    if (rows == 0)
        return true;
    QStringList same;
    for (const Column &column : backupColumns) {
        if (!containsColumn(tableColumns, column.name)) {
            printFailedStatement(table + QLatin1String(" holds rows, but the copy could not have written any: it lacks the column ")
                                         + column.name + QLatin1String(" of ") + backup,
                                 QLatin1String(selectCount) + quoted(table), sourceTag, resumeCheckLine);
            return false;
        }
        same.append(QLatin1String("made.") + quoted(column.name) + QLatin1String(" is copied.") + quoted(column.name)
                    + QLatin1String(" collate binary"));
    }
    for (const Column &column : tableColumns) {
        if (!containsColumn(backupColumns, column.name))
            same.append(QLatin1String("made.") + quoted(column.name) + QLatin1String(" is ")
                        + (column.defaultValue.isEmpty() ? QStringLiteral("null") : QLatin1Char('(') + column.defaultValue + QLatin1Char(')')));
    }
    const QString copied = QLatin1String("select * from ") + quoted(backup) + QLatin1String(" limit ") + QString::number(rows);
    const QString match = QString::fromLatin1(matchCopied).arg(copied, quoted(table), same.join(QLatin1String(" and ")));
    QSqlQuery query;
    query.setForwardOnly(true);
    if (!query.exec(match) || !query.next())
        return fail(query.lastError(), match, sourceTag, resumeCheckLine);
    const qint64 unmatched = query.value(0).toLongLong();
    const qint64 matched = query.value(1).toLongLong();
    const qint64 firstUnmatched = query.value(2).toLongLong();
    query.finish();
    QString difference;
    if (unmatched > 0) {
        difference = QLatin1String("row ") + QString::number(firstUnmatched) + QLatin1String(" of ") + backup
                + QLatin1String(" is missing from ") + table + QLatin1String(" or differs there, so ") + table
                + QLatin1String(" was changed after the old tool's copy stopped");
    } else if (matched < rows) {
        difference = table + QLatin1String(" holds ") + QString::number(rows - matched)
                + QLatin1String(" rows that the copy from ") + backup + QLatin1String(" did not write");
    }
    if (difference.isEmpty())
        return true;
    printFailedStatement(difference, match, sourceTag, resumeCheckLine);
    return false;
}

qint64 UpdateBase::rowCount(const QString &table)
{
    QSqlQuery query;
    query.setForwardOnly(true);
    const QString sql = QLatin1String(selectCount) + quoted(table);
    if (query.exec(sql) && query.next())
        return query.value(0).toLongLong();
    fail(query.lastError(), sql, sourceTag, resumeCheckLine);
    return 0;
}

QList<UpdateBase::Column> UpdateBase::columnsOf(const QString &table)
{
    QList<Column> columns;
    QSqlQuery query;
    query.setForwardOnly(true);
    const QString sql = QString::fromLatin1(tableColumns).arg(quoted(table));
    if (!query.exec(sql)) {
        fail(query.lastError(), sql, sourceTag, resumeCheckLine);
        return columns;
    }
    while (query.next())
        columns.append({ query.value(0).toString(), query.value(1).toString() });
    return columns;
}

bool UpdateBase::selectAllRows(QSqlQuery &select, const QString &sourceTable)
{
    select.setForwardOnly(true);
    return select.exec(QLatin1String(selectAll) + sourceTable)
            || fail(select.lastError(), select.lastQuery(), sourceTag, selectLine);
}

bool UpdateBase::execSavepointStatement(const char *sql)
{
    QSqlQuery savepoint;
    return savepoint.exec(QLatin1String(sql)) || fail(savepoint.lastError(), QLatin1String(sql), sourceTag, insertLine);
}

// A table's indexes move along when it is renamed; they go now rather than
// with the backup, so that the new table's index can take its old name.
bool UpdateBase::dropIndexes(const QString &table)
{
    QSqlQuery indexes;
    indexes.setForwardOnly(true);
    if (!indexes.prepare(QLatin1String(selectBackupIndexes)))
        return fail(indexes.lastError(), QLatin1String(selectBackupIndexes), sourceTag, backupIndexesLine);
    indexes.addBindValue(table);
    if (!indexes.exec())
        return fail(indexes.lastError(), QLatin1String(selectBackupIndexes), sourceTag, backupIndexesLine);
    QStringList names;
    while (indexes.next())
        names.append(indexes.value(0).toString());
    for (const QString &name : names) {
        if (!exec(QLatin1String(dropIndex) + quoted(name), sourceTag, dropBackupIndexLine))
            return false;
    }
    return true;
}

// Copies in one statement, which keeps every value exactly as stored. When it
// fails for the rows' sake, the copy is undone and redone row by row, so that
// the log names the first row that fails.
bool UpdateBase::copyTable(const QString &table, const QString &sourceTable, const QSqlRecord &values,
                           const QStringList &excluded)
{
    QSqlQuery select;
    if (!selectAllRows(select, sourceTable))
        return false;
    const CopyPlan plan = copyPlan(select.record(), values, excluded);
    select.finish();

    if (!execSavepointStatement(copySavepoint))
        return false;
    const QString copy = copyStatement(table, sourceTable, plan);
    QSqlError error;
    {
        sqlite3 *db = connectionHandle();
        const MeasuredWork measured(db, copiedFraction(db, sourceTable), table);
        error = copyInOneStatement(copy, givenValues(plan));
    }
    if (!error.isValid())
        return execSavepointStatement(copyRelease);
    if (!isContentError(error))
        return fail(error, copy, sourceTag, insertLine);
    return execSavepointStatement(copyRollback) && execSavepointStatement(copyRelease)
            && copyRowByRow(table, sourceTable, values, excluded);
}

QSqlError UpdateBase::copyInOneStatement(const QString &copy, const QVariantList &givenValues)
{
    QSqlQuery insert;
    if (insert.prepare(copy)) {
        for (const QVariant &value : givenValues)
            insert.addBindValue(value);
        if (insert.exec())
            return QSqlError();
    }
    return insert.lastError();
}

bool UpdateBase::copyRowByRow(const QString &table, const QString &sourceTable, const QSqlRecord &values,
                              const QStringList &excluded)
{
    QSqlQuery select;
    if (!selectAllRows(select, sourceTable))
        return false;
    QSqlDriver *driver = defaultConnection().driver();
    QSqlQuery insert;
    bool prepared = false;
    while (select.next()) {
        QSqlRecord row = select.record();
        keepEmptyBlobs(row);
        applyExclusionsAndValues(row, nullptr, values, excluded);
        if (!prepared) {
            prepared = insert.prepare(QLatin1String("insert into ") + table + QLatin1String(" (")
                                      + insertColumns(row) + QLatin1String(") values (")
                                      + placeholders(row.count()) + QLatin1String(")"));
        }
        if (prepared) {
            for (int i = 0; i < row.count(); ++i)
                insert.bindValue(i, row.value(i));
        }
        if (!prepared || !insert.exec())
            return fail(insert.lastError(), driver->sqlStatement(QSqlDriver::InsertStatement, table, row, false),
                        sourceTag, insertLine);
    }
    return true;
}
