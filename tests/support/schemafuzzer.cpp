/*
 * Changes a legacy database at random and judges what an upgrade made of it. mutate draws one
 * mutation function at a time; each reads the current schema and returns SQL, or an empty string
 * when it has nothing to change. Only SQL that the database accepts, and that leaves it sound, is
 * kept. Before the upgrade a test takes shape and storedVersion, and afterwards shortfall compares
 * both with the upgraded file. Every random choice comes from the caller's generator, so adding,
 * removing or reordering a draw changes what a known seed produces.
 */
#include "schemafuzzer.h"

#include "testsupport.h"
#include "updatedata.h"
#include "updateprofile.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <sqlite3.h>

namespace SchemaFuzzer {

namespace {

// The connection that makes the changes; a change the database refuses is
// simply not made.
class Connection : public TestSupport::Connection
{
public:
    explicit Connection(const QString &path) : TestSupport::Connection(path)
    {
        if (!isOpen())
            qFatal("cannot open %s", qPrintable(path));
    }

    // The first value of each row. Callers that expect a single row add .value(0), which gives an
    // empty string when there is none.
    QStringList column(const QString &sql)
    {
        QStringList values;
        for (const QStringList &row : rows(sql))
            values.append(row.value(0));
        return values;
    }
};

// For names used as identifiers: a"b becomes "a""b". The copy is needed because replace works in
// place.
QString quoted(const QString &name)
{
    return QLatin1Char('"') + QString(name).replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
}

QString literal(const QString &text)
{
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QLatin1String("''")) + QLatin1Char('\'');
}

// Plain modulo, so that a seed draws the same on every standard library.
template<typename T, std::size_t N>
const T &pick(std::mt19937 &random, const T (&items)[N])
{
    return items[random() % N];
}

template<typename T>
T pick(std::mt19937 &random, const QList<T> &items)
{
    // The list must not be empty, or this divides by zero. The item is returned by value because
    // callers pass temporary lists.
    return items.at(int(random() % unsigned(items.size())));
}

QStringList tables(Connection &db)
{
    // Sorted, so that a draw depends on the names and not on the order in which the tables were
    // made. SQLite's own tables, such as sqlite_sequence, are left out.
    return db.column(QStringLiteral("select name from sqlite_master where type = 'table' and name not like 'sqlite%' order by name"));
}

// The create statement as the schema stores it, or an empty string when there is no such table.
QString tableSql(Connection &db, const QString &table)
{
    return db.column(QStringLiteral("select sql from sqlite_master where type = 'table' and name = %1").arg(literal(table)))
            .value(0);
}

QStringList columnsOf(Connection &db, const QString &table)
{
    return db.column(QStringLiteral("select name from pragma_table_info(%1)").arg(literal(table)));
}

// The columns that the upgrade adds, so that some are found already there.
const char *const upgradeColumns[] = { "hide", "instrUuid", "c", "d", "e", "valid", "method", "dispX", "dispY",
                                       "sampleType", "hospitalNo", "abbr", "name" };
// The empty entry adds a column without a declared type. changeType uses the first word only.
const char *const columnTypes[] = { "text", "integer", "real", "blob", "", "numeric", "varchar(20)",
                                    "integer default 0", "text default 'x'", "text collate nocase" };

// Draws without a check for an empty list: mutate stops before it calls a mutation on a database
// without tables.
QString dropTable(Connection &db, std::mt19937 &random)
{
    return QStringLiteral("drop table ") + quoted(pick(random, tables(db)));
}

QString dropColumn(Connection &db, std::mt19937 &random)
{
    const QString table = pick(random, tables(db));
    const QStringList columns = columnsOf(db, table);
    if (columns.isEmpty())
        return QString();
    // SQLite refuses some of these, such as a primary key column or the only column of a table;
    // mutate then undoes the attempt and draws again.
    return QStringLiteral("alter table %1 drop column %2").arg(quoted(table), quoted(pick(random, columns)));
}

QString addColumn(Connection &db, std::mt19937 &random)
{
    const QStringList targets = tables(db);
    if (targets.isEmpty())
        return QString();
    const QString table = pick(random, targets);
    // Half the names are ones the upgrade adds, the others run from fuzz0 to fuzz999. A name that
    // the table already has is refused as a duplicate.
    const QString name = random() % 2 ? QString::fromLatin1(pick(random, upgradeColumns))
                                      : QStringLiteral("fuzz%1").arg(random() % 1000);
    return QStringLiteral("alter table %1 add column %2 %3")
            .arg(quoted(table), quoted(name), QLatin1String(pick(random, columnTypes)));
}

// Triggers that do nothing the upgrade relies on, or refuse its statement.
QString addTrigger(Connection &db, std::mt19937 &random)
{
    const QStringList targets = tables(db);
    if (targets.isEmpty())
        return QString();
    const char *const timings[] = { "before", "after" };
    const char *const events[] = { "insert", "update", "delete" };
    // SQLite looks up the tables of a body only when the trigger is compiled for use, so those
    // naming fuzz_missing are accepted here and fail once a statement fires them.
    const char *const bodies[] = { "insert into fuzz_log values (1)", "insert into fuzz_missing values (1)",
                                   "select raise(abort, 'refused by the site')",
                                   "select raise(rollback, 'refused by the site')",
                                   "select count(*) from fuzz_missing" };
    // fuzz_log is made along with the trigger, so that the first body has its table. The number is
    // filled in first; the other markers are then replaced in one pass, so a percent sign in a
    // table name is not taken for a marker.
    return QStringLiteral("create table if not exists fuzz_log(x); create trigger fuzz_trigger%1 %2 %3 on %4 begin %5; end")
            .arg(random() % 100000)
            .arg(QLatin1String(pick(random, timings)), QLatin1String(pick(random, events)),
                 quoted(pick(random, targets)), QLatin1String(pick(random, bodies)));
}

QString addView(Connection &db, std::mt19937 &random)
{
    // A view on a missing table can be created and fails only when it is used, so fuzz_missing is
    // a source like the others.
    const QStringList sources = tables(db) + QStringList { QStringLiteral("fuzz_missing") };
    return QStringLiteral("create view fuzz_view%1 as select * from %2").arg(random() % 100000).arg(quoted(pick(random, sources)));
}

QString addUniqueIndex(Connection &db, std::mt19937 &random)
{
    const QString table = pick(random, tables(db));
    if (columnsOf(db, table).isEmpty())
        return QString();
    // Refused when the column already holds duplicates. Once it is there, it can refuse rows that
    // duplicateRow or the upgrade inserts.
    return QStringLiteral("create unique index fuzz_index%1 on %2(%3)")
            .arg(random() % 100000)
            .arg(quoted(table), quoted(pick(random, columnsOf(db, table))));
}

// Another declared type for a column, written into the schema: a legacy
// database can hold any. The rowid column keeps its type, which decides
// how rows are stored.
QString changeType(Connection &db, std::mt19937 &random)
{
    const QString table = pick(random, tables(db));
    const QList<QStringList> columns = db.rows(QStringLiteral("select name, type from pragma_table_info(%1)"
                                                              " where not (pk and lower(type) = 'integer')")
                                                       .arg(literal(table)));
    if (columns.isEmpty())
        return QString();
    const QStringList column = pick(random, columns);
    const QString sql = tableSql(db, table);
    // Finds the column's name, a closing quote if there is one, the space after it and the
    // declared type. In "name text" the first group is "name " and the rest is the type to
    // replace.
    const QRegularExpression definition(QStringLiteral("(\\b%1\\b[\"`\\]]?\\s+)%2\\b")
                                                .arg(QRegularExpression::escape(column.at(0)),
                                                     QRegularExpression::escape(column.at(1))),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = definition.match(sql);
    // A column without a type leaves nothing to find, and a definition written in another form is
    // left alone.
    if (column.at(1).isEmpty() || !match.hasMatch())
        return QString();
    QString changed = sql;
    // Only the first word of the new type is used: "integer default 0" gives "integer", and the
    // empty type leaves the bare name.
    changed.replace(match.capturedStart(), match.capturedLength(),
                    match.captured(1) + QString::fromLatin1(pick(random, columnTypes)).section(QLatin1Char(' '), 0, 0));
    // An update of sqlite_master does not raise the schema version by itself. Going from 12 to 13,
    // say, makes connections read the edited schema again instead of using the one they hold.
    const int schemaVersion = db.column(QStringLiteral("pragma schema_version")).value(0).toInt();
    return QStringLiteral("pragma writable_schema = on; update sqlite_master set sql = %1 where type = 'table' and name = %2;"
                          " pragma writable_schema = off; pragma schema_version = %3")
            .arg(literal(changed), literal(table))
            .arg(schemaVersion + 1);
}

// A copy of a row, or of a row with its texts in capitals, which the new
// unique and case-blind columns may refuse.
QString duplicateRow(Connection &db, std::mt19937 &random)
{
    const QString table = pick(random, tables(db));
    const bool capitals = random() % 2;
    QStringList names;
    QStringList values;
    const QString columns = QStringLiteral("select name, type, pk from pragma_table_info(%1)").arg(literal(table));
    for (const QStringList &column : db.rows(columns)) {
        // An integer primary key is left out so that SQLite assigns a new one; a copied key would
        // collide with the row it came from.
        if (column.at(2) == QLatin1String("1") && column.at(1).compare(QLatin1String("integer"), Qt::CaseInsensitive) == 0)
            continue;
        names.append(quoted(column.at(0)));
        // Only texts go through upper, which would turn a number into text: 'ab1' becomes 'AB1'
        // and 7 stays 7.
        values.append(capitals ? QStringLiteral("case typeof(%1) when 'text' then upper(%1) else %1 end").arg(quoted(column.at(0)))
                               : quoted(column.at(0)));
    }
    if (names.isEmpty())
        return QString();
    // Copies the row with the highest rowid. On an empty table this inserts nothing but succeeds,
    // and mutate counts it as applied.
    return QStringLiteral("insert into %1 (%2) select %3 from %1 where rowid = (select max(rowid) from %1)")
            .arg(quoted(table), names.join(QLatin1String(", ")), values.join(QLatin1String(", ")));
}

QString oddVersion(Connection &db, std::mt19937 &random)
{
    // A missing table is created with a version from 0 to 3.
    if (!tables(db).contains(QStringLiteral("version")))
        return QStringLiteral("create table version(version integer); insert into version values(%1)").arg(random() % 4);
    // All five statements are built before one is picked, so each call that gets here draws three
    // numbers, whichever statement wins.
    const QString changes[] = { QStringLiteral("delete from version"),
                                QStringLiteral("update version set version = null"),
                                QStringLiteral("update version set version = cast(version as text)"),
                                QStringLiteral("update version set version = %1").arg(random() % 5),
                                QStringLiteral("insert into version values(%1)").arg(random() % 5) };
    return pick(random, changes);
}

using Mutation = QString (*)(Connection &, std::mt19937 &);
// Each entry is equally likely. A function put here only returns its SQL and leaves running it to
// mutate, which wraps it in a savepoint.
const Mutation mutations[] = { dropTable, dropColumn, addColumn, addTrigger, addView,
                               addUniqueIndex, changeType, duplicateRow, oddVersion };

bool integrityHolds(Connection &db)
{
    return db.column(QStringLiteral("pragma integrity_check")) == QStringList { QStringLiteral("ok") };
}

// Tables whose number of rows may differ after an upgrade. shortfall still requires them and their
// columns to be there, and checks separately that version has one row.
const QSet<QString> &rewrittenTables()
{
    static const QSet<QString> tables { QStringLiteral("profile"), QStringLiteral("reagent"), QStringLiteral("version") };
    return tables;
}

struct Due
{
    // Due when the upgrade started below this version: from version 2, entries with 3 are due and
    // those with 1 or 2 are not.
    int belowVersion;
    const char *table;
    const char *column; // null for the table alone
    bool whenTableWas; // only due when the table was there before
};

// The entries for version 1 are due even if a mutation dropped the table, while those for curve
// and assayCalibration are not.
const Due profileDue[] = {
    { 1, "user", "hide", false }, { 1, "user", "name", false }, { 1, "user", "password", false },
    { 1, "user", "level", false }, { 1, "curveInfo", nullptr, false }, { 1, "version", nullptr, false },
    { 2, "curve", "instrUuid", true },
    { 3, "curve", "c", true }, { 3, "curve", "d", true }, { 3, "curve", "e", true }, { 3, "curve", "valid", true },
    { 3, "assayCalibration", "method", true }, { 3, "assayCalibration", "dispX", true },
    { 3, "assayCalibration", "dispY", true },
};

// Nothing here is due from version 1 on; the trigger that is due below version 2 is looked for in
// checkDataSchema.
const Due dataDue[] = {
    { 1, "patient", "sampleType", false }, { 1, "patient", "hospitalNo", false },
    { 1, "detail", nullptr, false }, { 1, "version", nullptr, false },
};

const char *const codeTables[] = { "department", "sex", "treatmentRoom", "diagnosis", "doctor", "operator" };

// Adds at most one message for each entry: when the table is missing, its column is not reported
// as well. Names are compared with their case.
void checkDue(const Due &due, int version, const Shape &before, const Shape &after, QStringList &missing)
{
    const QString table = QLatin1String(due.table);
    if (version >= due.belowVersion || (due.whenTableWas && !before.columns.contains(table)))
        return;
    if (!after.columns.contains(table))
        missing.append(QStringLiteral("no table ") + table);
    else if (due.column && !after.columns.value(table).contains(QLatin1String(due.column)))
        missing.append(QStringLiteral("no column %1.%2").arg(table, QLatin1String(due.column)));
}

void checkDataSchema(Connection &db, int version, QStringList &missing)
{
    if (version < 1) {
        for (const char *table : codeTables) {
            // Compares the text of the create statement, so case and spacing count, and a change
            // to that wording in the upgrade must be made here too. A missing table has no SQL and
            // is reported as not rebuilt.
            if (!tableSql(db, QLatin1String(table)).contains(QLatin1String("abbr text COLLATE NOCASE")))
                missing.append(QStringLiteral("%1 not rebuilt").arg(QLatin1String(table)));
            // The table is part of the condition because an index of this name could belong to
            // another one.
            if (db.column(QStringLiteral("select name from sqlite_master"
                                         " where type = 'index' and name = '%1_index' and tbl_name = '%1'")
                                  .arg(QLatin1String(table)))
                        .isEmpty())
                missing.append(QStringLiteral("no %1_index").arg(QLatin1String(table)));
        }
    }
    if (version < 2) {
        const QString trigger = db.column(QStringLiteral("select sql from sqlite_master where type = 'trigger'"
                                                         " and name = 'on_delete_patient' and tbl_name = 'patient'"))
                                        .value(0);
        // The name alone is not enough: the trigger must also delete from detail. Without a
        // trigger the text is empty and this reports it.
        if (!trigger.contains(QLatin1String("delete from detail")))
            missing.append(QStringLiteral("on_delete_patient not recreated"));
    }
}

} // namespace

QStringList mutate(const QString &databasePath, std::mt19937 &random, int count)
{
    Connection db(databasePath);
    QStringList applied;
    // Changes that the database refuses are drawn again, a bounded number of times.
    for (int attempt = 0; applied.size() < count && attempt < 20 * count; ++attempt) {
        // Changes can drop the last table, and the mutations cannot draw from an empty list.
        if (tables(db).isEmpty())
            break;
        const QString sql = pick(random, mutations)(db, random);
        // The savepoint covers all statements of a change, so one that fails halfway leaves
        // nothing behind.
        if (sql.isEmpty() || !db.exec(QStringLiteral("savepoint fuzz")))
            continue;
        // Some changes edit the stored schema directly, so being accepted is not enough; the
        // database must also pass the check.
        if (db.exec(sql) && integrityHolds(db)) {
            db.exec(QStringLiteral("release fuzz"));
            applied.append(sql);
        } else {
            // Rolling back to a savepoint leaves it open, so it is released as well. If a
            // trigger's raise(rollback) has already ended it, both statements fail without effect.
            db.exec(QStringLiteral("rollback to fuzz"));
            db.exec(QStringLiteral("release fuzz"));
        }
    }
    return applied;
}

int storedVersion(const QString &databasePath)
{
    Connection db(databasePath);
    sqlite3_stmt *statement = nullptr;
    int version = 0;
    // Uses SQLite directly because the type of the value matters. Without the table, the column or
    // a row, the version stays 0.
    if (sqlite3_prepare_v2(db.handle(), "select version from version", -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW) {
        // A text must be a number as a whole: '2' gives 2, but '2x' gives 0, where
        // sqlite3_column_int would give 2. Null takes the other branch and gives 0.
        if (sqlite3_column_type(statement, 0) == SQLITE_TEXT)
            version = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0))).toInt();
        else
            version = sqlite3_column_int(statement, 0);
    }
    // Accepts the null pointer that a failed prepare leaves, and comes before the connection
    // closes.
    sqlite3_finalize(statement);
    return version;
}

Shape shape(const QString &databasePath)
{
    Connection db(databasePath);
    Shape shape;
    for (const QString &table : tables(db)) {
        shape.columns.insert(table, columnsOf(db, table));
        // The name is quoted because a legacy table can have one that needs it.
        shape.rows.insert(table, db.column(QStringLiteral("select count(*) from ") + quoted(table)).value(0).toLongLong());
    }
    return shape;
}

QStringList shortfall(Database database, const QString &databasePath, const Shape &before, int version)
{
    QStringList missing;
    Connection db(databasePath);
    if (!integrityHolds(db))
        missing.append(QStringLiteral("integrity check fails"));
    const int current = database == Database::Profile ? UpdateProfile::targetVersion : UpdateData::targetVersion;
    // Both tests are needed: storedVersion looks at the first row only, so an extra row would go
    // unnoticed without the count.
    if (db.column(QStringLiteral("select count(*) from version")) != QStringList { QStringLiteral("1") }
        || storedVersion(databasePath) != current)
        missing.append(QStringLiteral("version stamp not %1").arg(current));

    const Shape after = shape(databasePath);
    for (auto table = before.columns.cbegin(); table != before.columns.cend(); ++table) {
        if (!after.columns.contains(table.key())) {
            missing.append(QStringLiteral("table %1 lost").arg(table.key()));
            // A lost table is reported once, without its columns and rows.
            continue;
        }
        for (const QString &column : table.value()) {
            if (!after.columns.value(table.key()).contains(column))
                missing.append(QStringLiteral("column %1.%2 lost").arg(table.key(), column));
        }
        // The triggers of addTrigger can write to fuzz_log while the upgrade runs, so the tables
        // of the fuzzer may change in number too.
        if (!rewrittenTables().contains(table.key()) && !table.key().startsWith(QLatin1String("fuzz_"))
            && before.rows.value(table.key()) != after.rows.value(table.key()))
            missing.append(QStringLiteral("rows of %1 changed in number").arg(table.key()));
    }
    for (auto table = after.columns.cbegin(); table != after.columns.cend(); ++table) {
        // A _bak table that was there before the upgrade is not counted as left over.
        if (table.key().endsWith(QLatin1String("_bak")) && !before.columns.contains(table.key()))
            missing.append(QStringLiteral("backup %1 left").arg(table.key()));
    }

    if (database == Database::Profile) {
        // `version` is the one from before the upgrade, as it decides which steps had to run; the
        // stamp in the file is already the new one.
        for (const Due &due : profileDue)
            checkDue(due, version, before, after, missing);
    } else {
        for (const Due &due : dataDue)
            checkDue(due, version, before, after, missing);
        checkDataSchema(db, version, missing);
    }
    return missing;
}

} // namespace SchemaFuzzer
