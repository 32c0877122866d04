// The rebuild's statements as the plan builds them from a table's new
// definition and what its backup holds: one row a definition, its list
// compared as a whole.

#include "rebuildplan.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QTest>

namespace {

const char tag[] = ".\\updatetest";

// One line a statement: its location, whether its failure is only logged,
// and its text.
QStringList shown(const QList<RebuildPlan::Statement> &plan)
{
    QStringList lines;
    for (const RebuildPlan::Statement &statement : plan)
        lines.append(QStringLiteral("%1 ( %2 )%3: %4")
                             .arg(QLatin1String(statement.file))
                             .arg(statement.line)
                             .arg(statement.logged ? QStringLiteral(" logged") : QString(), statement.sql));
    return lines;
}

} // namespace

class TestRebuildPlan : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void statements_data();
    void statements();
    void storedCreate();

private:
    // Set once for the whole suite in initTestCase(). It holds a bare pointer to the driver of the
    // "plan" connection, so it must not be called after that connection is removed.
    RebuildPlan::Quote m_quote;
};

// Names are quoted as the driver quotes them in the rows' own inserts.
void TestRebuildPlan::initTestCase()
{
    // The connection is not opened here, since quoting a name needs only the driver. The local
    // handle is gone by the end of the function, while the connection stays registered under its
    // name for storedCreate().
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("plan"));
    const QSqlDriver *driver = db.driver();
    m_quote = [driver](const QString &name) { return driver->escapeIdentifier(name, QSqlDriver::FieldName); };
}

void TestRebuildPlan::cleanupTestCase()
{
    // Cleared first, because the driver it points to goes away with the connection.
    m_quote = nullptr;
    QSqlDatabase::removeDatabase(QStringLiteral("plan"));
}

void TestRebuildPlan::statements_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("definition");
    QTest::addColumn<QString>("index");
    QTest::addColumn<QStringList>("backupColumns");
    QTest::addColumn<QStringList>("backupIndexes");
    QTest::addColumn<QStringList>("expected");

    // The empty index text gives no statement at all, so the list goes from the copy at 70
    // straight to the drop at 25. The line breaks and tabs of the definition have to come through
    // unchanged.
    QTest::newRow("no index")
            << QStringLiteral("user") << QStringLiteral("(\n\tid integer primary key,\n\tname text)") << QString()
            << QStringList { "id", "name" } << QStringList()
            << QStringList {
                   ".\\updatetest ( 23 ): create table user(\n\tid integer primary key,\n\tname text)",
                   ".\\updatebase ( 70 ): insert into user (\"id\", \"name\") select \"id\", \"name\" from user_bak",
                   ".\\updatetest ( 25 ) logged: drop table user_bak",
               };
    // The order matters for the data too: the backup is dropped last, after the copy and the
    // index, and it is the only statement whose failure is just logged.
    QTest::newRow("an index, built once the rows are in")
            << QStringLiteral("sex") << QStringLiteral("(id integer primary key, abbr text COLLATE NOCASE)")
            << QStringLiteral("create index if not exists sex_index on sex (abbr)") << QStringList { "id", "abbr" }
            << QStringList()
            << QStringList {
                   ".\\updatetest ( 23 ): create table sex(id integer primary key, abbr text COLLATE NOCASE)",
                   ".\\updatebase ( 70 ): insert into sex (\"id\", \"abbr\") select \"id\", \"abbr\" from sex_bak",
                   ".\\updatetest ( 24 ): create index if not exists sex_index on sex (abbr)",
                   ".\\updatetest ( 25 ) logged: drop table sex_bak",
               };
    // The backup's indexes go first, so that the new index can take the old
    // name; the backup's columns, not the new ones, are copied.
    QTest::newRow("the backup's indexes, and columns the new table lacks")
            << QStringLiteral("sex") << QStringLiteral("(id integer primary key, abbr text)")
            << QStringLiteral("create index if not exists sex_index on sex (abbr)")
            << QStringList { "id", "abbr", "name" } << QStringList { "sex_index", "by name" }
            << QStringList {
                   ".\\updatebase ( 44 ): drop index \"sex_index\"",
                   ".\\updatebase ( 44 ): drop index \"by name\"",
                   ".\\updatetest ( 23 ): create table sex(id integer primary key, abbr text)",
                   ".\\updatebase ( 70 ): insert into sex (\"id\", \"abbr\", \"name\") select \"id\", \"abbr\", \"name\""
                   " from sex_bak",
                   ".\\updatetest ( 24 ): create index if not exists sex_index on sex (abbr)",
                   ".\\updatetest ( 25 ) logged: drop table sex_bak",
               };
    // The first name is an SQL keyword, and the second contains quotes, which are doubled inside
    // the quoted name: say "hi" twice becomes "say ""hi"" twice". Only column and index names go
    // through the quoting; the table name and its _bak form are written as they are.
    QTest::newRow("column names that need quoting")
            << QStringLiteral("t") << QStringLiteral("(x)") << QString()
            << QStringList { "order", "say \"hi\" twice" } << QStringList()
            << QStringList {
                   ".\\updatetest ( 23 ): create table t(x)",
                   ".\\updatebase ( 70 ): insert into t (\"order\", \"say \"\"hi\"\" twice\") select \"order\","
                   " \"say \"\"hi\"\" twice\" from t_bak",
                   ".\\updatetest ( 25 ) logged: drop table t_bak",
               };
}

void TestRebuildPlan::statements()
{
    QFETCH(QString, table);
    QFETCH(QString, definition);
    QFETCH(QString, index);
    QFETCH(QStringList, backupColumns);
    QFETCH(QStringList, backupIndexes);
    QFETCH(QStringList, expected);

    // The fields are filled by position: each location number follows the text it belongs to, 23
    // the definition and 24 the index, and the final 25 is for the drop.
    const RebuildPlan::Definition rebuild { table, definition, 23, index, 24, 25 };
    // Comparing whole lists makes a missing, extra or reordered statement fail, as well as a
    // changed text.
    QCOMPARE(shown(RebuildPlan::statements(tag, rebuild, backupColumns, backupIndexes, m_quote)), expected);
}

// What a half-done rebuild's table must hold to be finished: the create
// statement as sqlite_master keeps it.
void TestRebuildPlan::storedCreate()
{
    // The index is left empty with 0 as its line, since only the create statement is used here.
    const RebuildPlan::Definition user { QStringLiteral("user"), QStringLiteral("(\n\tid integer primary key)"), 23,
                                         QString(), 0, 25 };
    QSqlDatabase db = QSqlDatabase::database(QStringLiteral("plan"));
    // An in-memory database starts without tables and vanishes when closed, so nothing has to be
    // cleaned up.
    db.setDatabaseName(QStringLiteral(":memory:"));
    QVERIFY(db.open());
    QSqlQuery query(db);
    QVERIFY(query.exec(RebuildPlan::createStatement(user)));
    // SQLite does not keep the statement exactly as given: it stores the opening keywords in
    // capitals and the rest as typed. "create table user(" comes back as "CREATE TABLE user(",
    // which is why the result is compared with storedCreate() and not with createStatement().
    QVERIFY(query.exec(QStringLiteral("select sql from sqlite_master where name = 'user'")) && query.next());
    QCOMPARE(query.value(0).toString(), RebuildPlan::storedCreate(user));
    // The select still stands on its row; finishing it releases the statement before the database
    // is closed.
    query.finish();
    db.close();
}

QTEST_GUILESS_MAIN(TestRebuildPlan)

#include "tst_rebuildplan.moc"
