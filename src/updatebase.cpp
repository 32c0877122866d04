#include "updatebase.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QVariant>

namespace {

const char source[] = ".\\updatebase";

const int renameLine = 40;
const int backupIndexesLine = 42;
const int dropBackupIndexLine = 44;
const int selectLine = 48;
const int insertLine = 70;

// Lines of the statements that frame an upgrade.
const int pragmaLine = 30;
const int beginLine = 31;
const int commitLine = 32;
const int rollbackLine = 33;
const int versionLine = 34;
const int integrityLine = 35;

const char legacyAlterTable[] = "pragma legacy_alter_table=ON";
const char beginExclusive[] = "begin exclusive";
const char beginDeferred[] = "begin";
const char commitTransaction[] = "commit";
const char rollbackTransaction[] = "rollback";
const char selectVersion[] = "select version from version";
const char integrityCheck[] = "pragma integrity_check(1)";

const char renameStatement[] = "alter table %1 rename to %2";
const char selectAll[] = "select * from ";
const char selectBackupIndexes[] = "select name from sqlite_master where type = 'index' and sql notnull and tbl_name = ?";
const char dropIndex[] = "drop index ";

const char copySavepoint[] = "savepoint copy_table";
const char copyRollback[] = "rollback to copy_table";
const char copyRelease[] = "release copy_table";

// SQLite result codes that a statement's own content explains (a column or row
// already there). Any other code means the database itself failed.
const int sqliteError = 1;
const int sqliteConstraint = 19;


QSqlDatabase defaultConnection()
{
    return QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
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

// A NUL would end the message early, so it is shown like any unit that
// cannot stand in the line.
void printFailedStatement(const QString &errorText, const QString &statement, const char *file, int line)
{
    const QString message = QLatin1String(file) + QLatin1String(" ( ") + QString::number(line)
            + QLatin1String(" ):  ") + errorText + QLatin1String(" : [ ") + statement
            + QLatin1String(" ] ");
    qWarning("%s", qUtf8Printable(shownWithReplacements(message)));
}

// A damaged page that no step reads would otherwise be committed as upgraded,
// and still be damaged: the whole file is checked before anything is read.
bool passesIntegrityCheck()
{
    QSqlQuery query;
    query.setForwardOnly(true);
    if (!query.exec(QLatin1String(integrityCheck)) || !query.next()) {
        printStatementError(query.lastError(), QLatin1String(integrityCheck), source, integrityLine);
        return false;
    }
    const QString finding = query.value(0).toString();
    if (finding == QLatin1String("ok"))
        return true;
    printFailedStatement(QLatin1String("database disk image is malformed: ") + finding.simplified(),
                         QLatin1String(integrityCheck), source, integrityLine);
    return false;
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
bool readVersion(int *version)
{
    QSqlQuery query;
    query.setForwardOnly(true);
    if (query.exec(QLatin1String(selectVersion)) && query.next()) {
        *version = query.value(0).toInt();
        return true;
    }
    const QSqlError error = query.lastError();
    if (!error.isValid() || isContentError(error))
        return true;
    printStatementError(error, QLatin1String(selectVersion), source, versionLine);
    return false;
}

} // namespace

void printStatementError(const QSqlError &error, const QString &statement, const char *file, int line)
{
    printFailedStatement(error.text(), statement, file, line);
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

bool isContentError(const QSqlError &error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok) & 0xff;
    return ok && (code == sqliteError || code == sqliteConstraint);
}

UpdateBase::UpdateBase(const QString &fileName, QObject *parent, Access access)
    : QObject(parent)
{
    registerDefaultConnection(fileName);
    QSqlDatabase db = defaultConnection();
    m_open = db.open();
    if (!m_open) {
        qWarning("Can't open %s: %s", qUtf8Printable(fileName), qUtf8Printable(db.lastError().text()));
        return;
    }
    if (access == Access::Writes)
        beginUpgrade();
    if (!m_databaseFailed && !passesIntegrityCheck())
        m_databaseFailed = true;
    if (!m_databaseFailed && !readVersion(&m_version))
        m_databaseFailed = true;
}

void UpdateBase::beginUpgrade()
{
    // A rename must move only the table itself: references to it from other
    // tables, views and triggers keep naming the rebuilt table. The lock is
    // exclusive from the start, so that other connections are waited for once,
    // before the first step, and not again at every cache spill and at commit.
    m_inTransaction = exec(QLatin1String(legacyAlterTable), source, pragmaLine)
            && exec(QLatin1String(beginExclusive), source, beginLine);
    if (!m_inTransaction)
        m_databaseFailed = true;
}

bool UpdateBase::upgrade(Finish finish)
{
    if (m_open && m_databaseFailed) {
        if (m_inTransaction)
            rollback();
        return false;
    }
    // A database that did not open has failed, even with nothing to update.
    const bool updated = update() && m_open;
    if (!m_inTransaction)
        return updated;
    if (!updated || m_databaseFailed) {
        rollback();
        return false;
    }
    if (finish == Finish::RollBack)
        return rollback();
    if (commit())
        return true;
    rollback();
    return false;
}

bool UpdateBase::commit()
{
    if (exec(QLatin1String(commitTransaction), source, commitLine)) {
        m_inTransaction = false;
        return true;
    }
    return false;
}

bool UpdateBase::rollback()
{
    const bool rolledBack = !transactionActive() || exec(QLatin1String(rollbackTransaction), source, rollbackLine);
    m_inTransaction = false;
    return rolledBack;
}

// SQLite ends the transaction itself after some failures; a further "begin"
// succeeds only then.
bool UpdateBase::transactionActive()
{
    QSqlQuery probe;
    if (!probe.exec(QLatin1String(beginDeferred)))
        return true;
    probe.exec(QLatin1String(rollbackTransaction));
    return false;
}

bool UpdateBase::noteFailure(const QSqlError &error)
{
    if (!isContentError(error) || (m_inTransaction && !transactionActive()))
        m_databaseFailed = true;
    return m_databaseFailed;
}

bool UpdateBase::exec(const QString &sql, const char *file, int line)
{
    if (!m_open) {
        printStatementError(defaultConnection().lastError(), sql, file, line);
        return false;
    }
    if (!readsAsWritten(sql)) {
        printFailedStatement(QLatin1String("the statement holds a NUL or an unpaired surrogate,"
                                           " which SQLite would not read as written"),
                             shownWithReplacements(sql), file, line);
        m_databaseFailed = true;
        return false;
    }
    QSqlQuery query;
    if (query.exec(sql))
        return true;
    // The statement as it was run: the query's own copy is trimmed.
    printStatementError(query.lastError(), sql, file, line);
    noteFailure(query.lastError());
    return false;
}

bool UpdateBase::run(const char *file, const QString &sql, int line, OnFailure onFailure)
{
    return exec(sql, file, line) || (onFailure == OnFailure::Logged && !m_databaseFailed);
}

bool UpdateBase::run(const char *file, const Step &step)
{
    return run(file, QString::fromUtf8(step.sql), step.line, step.onFailure);
}

bool UpdateBase::renameTable(const QString &table, const QString &newName)
{
    return exec(QString::fromLatin1(renameStatement).arg(table, newName), source, renameLine);
}

bool UpdateBase::rebuildTable(const char *file, const Rebuild &rebuild)
{
    const QString backup = rebuild.table + QLatin1String("_bak");
    // The index is built once the rows are in: filling an indexed table costs
    // a random index write per row, which grows faster than the rows do.
    return renameTable(rebuild.table, backup) && dropIndexes(backup)
            && run(file, rebuild.create, rebuild.createLine, OnFailure::Fatal)
            && copyTable(rebuild.table, backup, QSqlRecord(), QStringList())
            && (rebuild.index.isEmpty() || run(file, rebuild.index, rebuild.indexLine, OnFailure::Fatal))
            && run(file, QLatin1String("drop table ") + backup, rebuild.dropLine, OnFailure::Logged);
}

bool UpdateBase::selectAllRows(QSqlQuery &select, const QString &sourceTable)
{
    select.setForwardOnly(true);
    if (select.exec(QLatin1String(selectAll) + sourceTable))
        return true;
    printQueryError(select, source, selectLine);
    noteFailure(select.lastError());
    return false;
}

bool UpdateBase::execFrame(const char *sql)
{
    QSqlQuery frame;
    if (frame.exec(QLatin1String(sql)))
        return true;
    printQueryError(frame, source, insertLine);
    noteFailure(frame.lastError());
    return false;
}

// A table's indexes move along when it is renamed; they go now rather than
// with the backup, so that the new table's index can take its old name.
bool UpdateBase::dropIndexes(const QString &table)
{
    QSqlQuery indexes;
    indexes.setForwardOnly(true);
    indexes.prepare(QLatin1String(selectBackupIndexes));
    indexes.addBindValue(table);
    if (!indexes.exec()) {
        printQueryError(indexes, source, backupIndexesLine);
        noteFailure(indexes.lastError());
        return false;
    }
    QStringList names;
    while (indexes.next())
        names.append(indexes.value(0).toString());
    for (const QString &name : names) {
        if (!exec(QLatin1String(dropIndex) + quoted(name), source, dropBackupIndexLine))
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

    if (!execFrame(copySavepoint))
        return false;
    const QSqlError error = copyInOneStatement(copyStatement(table, sourceTable, plan), givenValues(plan));
    if (!error.isValid())
        return execFrame(copyRelease);
    if (!isContentError(error)) {
        noteFailure(error);
        return false;
    }
    return execFrame(copyRollback) && execFrame(copyRelease)
            && copyRowByRow(table, sourceTable, values, excluded);
}

// Returns the error of a failed copy, which it has logged unless a row may be
// the cause.
QSqlError UpdateBase::copyInOneStatement(const QString &copy, const QVariantList &givenValues)
{
    QSqlQuery insert;
    if (insert.prepare(copy)) {
        for (const QVariant &value : givenValues)
            insert.addBindValue(value);
        if (insert.exec())
            return QSqlError();
    }
    const QSqlError error = insert.lastError();
    if (!isContentError(error))
        printStatementError(error, copy, source, insertLine);
    return error;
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
        if (!prepared || !insert.exec()) {
            printStatementError(insert.lastError(),
                                driver->sqlStatement(QSqlDriver::InsertStatement, table, row, false),
                                source, insertLine);
            noteFailure(insert.lastError());
            return false;
        }
    }
    return true;
}
