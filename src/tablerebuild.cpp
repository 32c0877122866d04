// The table rebuild and the table copy of UpdateBase: the rebuild's
// statements come from RebuildPlan; here they are run, a rebuild that the old
// tool left part way is finished, and a copy that fails is diagnosed row by
// row.

#include "updatebase.h"

#include "progress.h"
#include "sqliteconnection.h"

#include <QSqlDriver>
#include <QSqlField>
#include <QSqlQuery>

#include <sqlite3.h>

namespace {

const char sourceTag[] = ".\\updatebase";

const int backupIndexesLine = 42;
const int selectLine = 48;
const int insertLine = RebuildPlan::copyLine;
const int resumeCheckLine = 41;
const int dropHalfMadeLine = 45;

// About the rows of a code table whose index keys one sort holds in the
// upgrade's cache, and the worker threads of a larger sort.
const int rowsSortedInMemory = 200000;
const int sortThreads = 2;

const char selectAll[] = "select * from ";
const char selectBackupIndexes[] = "select name from sqlite_master where type = 'index' and sql notnull and tbl_name = ?";

const char copySavepoint[] = "savepoint copy_table";
const char copyRollback[] = "rollback to copy_table";
const char copyRelease[] = "release copy_table";

const char hasTable[] = "select count(*) from sqlite_master where type = 'table' and name = ?";
const char storedSql[] = "select sql from sqlite_master where name = ? collate nocase";
const char tableColumns[] = "select name, dflt_value from pragma_table_info(%1)";
const char selectCount[] = "select count(*) from ";
// Of the backup's first rows, as the copy read them: how many the table lacks,
// how many of its rows they match, and the place of the first one it lacks.
const char matchCopied[] = "select count(*) - count(made.rowid), count(distinct made.rowid),\n"
                           "\tmin(case when made.rowid is null then copied.copyPosition end)\n"
                           "from (select row_number() over () as copyPosition, * from (%1)) as copied\n"
                           "left join %2 as made on %3";
const char dropTable[] = "drop table ";

QString quoted(const QString &name)
{
    return defaultConnection().driver()->escapeIdentifier(name, QSqlDriver::FieldName);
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

QStringList columnNames(const QSqlRecord &record)
{
    QStringList names;
    for (int i = 0; i < record.count(); ++i)
        names.append(record.fieldName(i));
    return names;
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
    QStringList columns;
    QStringList selected;
    for (int i = 0; i < plan.record.count(); ++i) {
        columns.append(quoted(plan.record.fieldName(i)));
        selected.append(plan.origin.at(i) < 0 ? QStringLiteral("?") : quoted(plan.record.fieldName(i)));
    }
    return RebuildPlan::insertSelect(table, sourceTable, columns, selected);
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

} // namespace

// The rename moves the table aside as its backup, with its indexes; what the
// backup then holds gives the rest of the statements.
bool UpdateBase::rebuildTable(const char *file, const Rebuild &rebuild)
{
    const QString backup = RebuildPlan::backupName(rebuild.table);
    QStringList indexes;
    QSqlRecord columns;
    return (renameTable(rebuild.table, backup) || resumeRebuild(rebuild, backup)) && readIndexes(backup, &indexes)
            && readColumns(backup, &columns)
            && runRebuild(RebuildPlan::statements(file, rebuild, columnNames(columns), indexes, quoted), rebuild.table,
                          backup);
}

bool UpdateBase::runRebuild(const QList<RebuildPlan::Statement> &plan, const QString &table, const QString &backup)
{
    for (const RebuildPlan::Statement &statement : plan) {
        const bool copy = statement.role == RebuildPlan::Statement::Role::Copy;
        const bool done = copy
                ? copyWithDiagnosis(statement.sql, QVariantList(), table, backup, QSqlRecord(), QStringList())
                : run(statement.file, statement.sql, statement.line,
                      statement.logged ? OnFailure::Logged : OnFailure::Fatal);
        if (!done)
            return false;
        if (copy)
            sortTheCopiedRows();
    }
    return true;
}

// The index of a rebuilt table is made after its copy. Where the copied rows'
// keys outgrow a sort in the upgrade's cache, worker threads sort and merge
// their runs while the rows are read; a sort in memory gains nothing from
// them and pays their start.
void UpdateBase::sortTheCopiedRows()
{
    sqlite3 *db = connectionHandle();
    if (db)
        sqlite3_limit(db, SQLITE_LIMIT_WORKER_THREADS, sqlite3_changes(db) > rowsSortedInMemory ? sortThreads : 0);
}

// A rebuild that the old tool left after its rename, or part way through its
// copy, is finished from the backup, once the table made so far is known to
// hold exactly what that copy had written: the site may have gone on using
// it, and finishing over its changes would bring deleted rows back.
bool UpdateBase::resumeRebuild(const Rebuild &rebuild, const QString &backup)
{
    if (m_log.databaseFailed() || !tableExists(backup))
        return false;
    if (!tableExists(rebuild.table))
        return true;
    if (firstValue(storedSql, { rebuild.table }).toString() != RebuildPlan::storedCreate(rebuild))
        return fail(UpgradeFailure::Kind::Content,
                    rebuild.table + QLatin1String(" is there beside ") + backup
                            + QLatin1String(", but not as the rebuild creates it"),
                    RebuildPlan::createStatement(rebuild), sourceTag, resumeCheckLine);
    return holdsOnlyTheCopy(rebuild.table, backup)
            && exec(QLatin1String(dropTable) + quoted(rebuild.table), sourceTag, dropHalfMadeLine);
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
    if (m_log.databaseFailed())
        return false;
    if (rows == 0)
        return true;
    QStringList same;
    for (const Column &column : backupColumns) {
        if (!containsColumn(tableColumns, column.name))
            return fail(UpgradeFailure::Kind::Content,
                        table + QLatin1String(" holds rows, but the copy could not have written any: it lacks the column ")
                                + column.name + QLatin1String(" of ") + backup,
                        QLatin1String(selectCount) + quoted(table), sourceTag, resumeCheckLine);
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
    return difference.isEmpty() || fail(UpgradeFailure::Kind::Content, difference, match, sourceTag, resumeCheckLine);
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

// The columns as "select *" reads them, in the table's order.
bool UpdateBase::readColumns(const QString &table, QSqlRecord *columns)
{
    QSqlQuery select;
    select.setForwardOnly(true);
    if (!select.exec(QLatin1String(selectAll) + table))
        return fail(select.lastError(), select.lastQuery(), sourceTag, selectLine);
    *columns = select.record();
    return true;
}

// The indexes made by a statement, which SQLite keeps as text; the others
// belong to the table's constraints and go with it.
bool UpdateBase::readIndexes(const QString &table, QStringList *names)
{
    QSqlQuery indexes;
    indexes.setForwardOnly(true);
    if (!indexes.prepare(QLatin1String(selectBackupIndexes)))
        return fail(indexes.lastError(), QLatin1String(selectBackupIndexes), sourceTag, backupIndexesLine);
    indexes.addBindValue(table);
    if (!indexes.exec())
        return fail(indexes.lastError(), QLatin1String(selectBackupIndexes), sourceTag, backupIndexesLine);
    while (indexes.next())
        names->append(indexes.value(0).toString());
    return true;
}

bool UpdateBase::execSavepointStatement(const char *sql)
{
    QSqlQuery savepoint;
    return savepoint.exec(QLatin1String(sql)) || fail(savepoint.lastError(), QLatin1String(sql), sourceTag, insertLine);
}

bool UpdateBase::copyTable(const QString &table, const QString &sourceTable, const QSqlRecord &values,
                           const QStringList &excluded)
{
    QSqlRecord columns;
    if (!readColumns(sourceTable, &columns))
        return false;
    const CopyPlan plan = copyPlan(columns, values, excluded);
    return copyWithDiagnosis(copyStatement(table, sourceTable, plan), givenValues(plan), table, sourceTable, values,
                             excluded);
}

// Copies in one statement, which keeps every value exactly as stored. When it
// fails for the rows' sake, the copy is undone and redone row by row, so that
// the log names the first row that fails.
bool UpdateBase::copyWithDiagnosis(const QString &copy, const QVariantList &givenValues, const QString &table,
                                   const QString &sourceTable, const QSqlRecord &values, const QStringList &excluded)
{
    if (!execSavepointStatement(copySavepoint))
        return false;
    QSqlError error;
    {
        sqlite3 *db = connectionHandle();
        const MeasuredWork measured(db, copiedFraction(db, sourceTable), table);
        error = copyInOneStatement(copy, givenValues);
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

// The diagnosis: the rows go in one by one up to the first that fails, which
// the line then shows.
bool UpdateBase::copyRowByRow(const QString &table, const QString &sourceTable, const QSqlRecord &values,
                              const QStringList &excluded)
{
    QSqlQuery select;
    select.setForwardOnly(true);
    if (!select.exec(QLatin1String(selectAll) + sourceTable))
        return fail(select.lastError(), select.lastQuery(), sourceTag, selectLine);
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
