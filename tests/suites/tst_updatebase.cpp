// In-process tests of the updater framework: the schema version read, the
// failed-statement line, the rename, the table copy and rebuild, and the
// transaction around an upgrade.

#include "testsupport.h"
#include "updatebase.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlField>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <utility>

namespace {

// Drives the updater framework in process: each test fills a fresh test.db by script, hands a
// lambda of upgrade steps to a TestUpdater and calls bringUpToDate(), which runs it. The lambda
// passes its results out through captured locals, and these are compared after the run, together
// with the captured log lines and the database content read back through TestSupport. The steps
// run on the relative name test.db, so init() must have made the temporary directory current
// first. This tag and a line number given by the test open the log line of a failing step.
const char tag[] = ".\\updatetest";

// An updater whose update() is whatever the test needs.
class TestUpdater : public UpdateBase
{
public:
    using Body = std::function<bool(TestUpdater &)>;

    // Without a body the updater has no steps and only opens the database and reads its version.
    // The lambdas passed here capture locals by reference, so an updater has to be declared after
    // the variables its body writes to.
    explicit TestUpdater(const QString &fileName, Body body = Body(), Access access = Access::Writes)
        : UpdateBase(fileName, nullptr, access), m_body(std::move(body))
    {
    }

    // An empty std::function would throw when called, hence the test before the call; no body
    // counts as an upgrade that succeeded.
    bool update() override { return m_body ? m_body(*this) : true; }

    using UpdateBase::Rebuild;
    using UpdateBase::rebuildTable;
    using UpdateBase::run;

private:
    Body m_body;
};

// Name/value pairs as a field values record; each field typed after its value.
QSqlRecord fieldValues(const QVariantList &pairs)
{
    QSqlRecord record;
    // Steps by two and needs a whole pair, so a name left without a value at the end is dropped. {
    // NAME, fixed } gives one field at i = 0 and stops at i = 2; an empty list gives an empty
    // record, which overrides nothing.
    for (int i = 0; i + 1 < pairs.size(); i += 2) {
        // Qt 6 describes a field's type with QMetaType and Qt 5 with QVariant::Type, so the same
        // value is asked for its type in two ways.
        const QVariant value = pairs.at(i + 1);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        QSqlField field(pairs.at(i).toString(), value.metaType());
#else
        QSqlField field(pairs.at(i).toString(), value.type());
#endif
        // A field built from a name and a type alone is null until its value is set.
        field.setValue(value);
        record.append(field);
    }
    return record;
}

// Every value of v with its storage class, exactly.
const char exactRowsOfV[] = "select id, typeof(a), quote(a), typeof(b), quote(b) from v where id < 100 order by id";

} // namespace

// Qt Test calls the _data slot of a test first and then the test once per row, with init() and
// cleanup() around each of those calls. No row therefore sees the database or the connection of
// the one before it.
class TestUpdateBase : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void schemaVersion_data();
    void schemaVersion();
    void failedStatementLine_data();
    void failedStatementLine();
    void renameTable_data();
    void renameTable();

    void copyTable_data();
    void copyTable();
    void copyIsLossless_data();
    void copyIsLossless();
    void rebuildKeepsReferences();

    void upgradeIsAtomic_data();
    void upgradeIsAtomic();
    void databaseFailureIsFatal_data();
    void databaseFailureIsFatal();

private:
    // An absolute path for the connections the tests open themselves; it names the same file that
    // the updater reaches as test.db from the current directory.
    QString database() const { return m_dir->filePath(QStringLiteral("test.db")); }

    QScopedPointer<QTemporaryDir> m_dir;
};

// Gives each row an empty directory of its own and moves into it. If a check here fails, Qt Test
// does not run the test function for that row.
void TestUpdateBase::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    // Without this the updater would look for test.db wherever the test was started.
    QVERIFY(QDir::setCurrent(m_dir->path()));
}

// Undoes init() in an order that matters: the connection is closed and removed before its file
// goes, and the process leaves the directory before that is deleted, since some platforms refuse
// to delete a current directory.
void TestUpdateBase::cleanup()
{
    const QString name = QLatin1String(QSqlDatabase::defaultConnection);
    // The false keeps Qt from opening the connection just to close it. The QSqlDatabase is a
    // temporary that is gone at the end of this statement; a copy still alive at removeDatabase()
    // would make Qt warn that the connection is in use.
    QSqlDatabase::database(name, false).close();
    QSqlDatabase::removeDatabase(name);
    QDir::setCurrent(QDir::tempPath());
    m_dir.reset();
}

void TestUpdateBase::schemaVersion_data()
{
    QTest::addColumn<QByteArray>("sql");
    QTest::addColumn<int>("expected");

    // A database without a usable version counts as version 0, be it for want of the table, of a
    // row or of a value that is a number.
    QTest::newRow("no version table") << QByteArray("create table other(version integer);") << 0;
    QTest::newRow("empty") << QByteArray("create table version(version integer);") << 0;
    QTest::newRow("NULL") << QByteArray("create table version(version integer);"
                                        "insert into version values(null);")
                          << 0;
    // The column has text affinity, so the value is stored as the string '2' and has to be
    // converted on reading.
    QTest::newRow("text 2") << QByteArray("create table version(version text);"
                                          "insert into version values('2');")
                            << 2;
    QTest::newRow("text that is no number") << QByteArray("create table version(version text);"
                                                          "insert into version values('two');")
                                            << 0;
    QTest::newRow("3") << QByteArray("create table version(version integer);"
                                     "insert into version values(3);")
                       << 3;
    // The row inserted first holds 5 and the later one 3; the expected 5 shows that the later row
    // does not replace it.
    QTest::newRow("several rows, the first counts") << QByteArray("create table version(version integer);"
                                                                  "insert into version values(5);"
                                                                  "insert into version values(3);")
                                                    << 5;
}

void TestUpdateBase::schemaVersion()
{
    QFETCH(QByteArray, sql);
    QFETCH(int, expected);
    TestSupport::execScript(database(), sql);

    TestSupport::MessageCapture messages;
    {
        // The writer goes out of scope before the reader is made, so the two never have the file
        // open together. With no body, neither has any step that could change the version between
        // the two readings.
        TestUpdater writer(QStringLiteral("test.db"));
        QVERIFY(writer.bringUpToDate());
        QCOMPARE(writer.version(), expected);
    }
    {
        TestUpdater reader(QStringLiteral("test.db"), TestUpdater::Body(), UpdateBase::Access::ReadOnly);
        QVERIFY(reader.bringUpToDate());
        QCOMPARE(reader.version(), expected);
    }
    // Covers both runs: a missing table or an odd value is an ordinary case here and must not
    // leave a line in the log.
    QCOMPARE(messages.messages(), QStringList());
}

void TestUpdateBase::failedStatementLine_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("expected"); // empty when the statement succeeds

    QTest::newRow("succeeds") << QStringLiteral("insert into t values(2)") << QString();
    // SQLite finds the missing table while it compiles the statement, which Qt's driver words as
    // "Unable to execute statement". The next row compiles and fails only when it is stepped,
    // which the driver words as "Unable to fetch row".
    QTest::newRow("fails when prepared")
            << QStringLiteral("select * from missing")
            << QStringLiteral(".\\updatetest ( 7 ):  no such table: missing Unable to execute statement"
                              " : [ select * from missing ] ");
    QTest::newRow("fails when run")
            << QStringLiteral("insert into t values(1)")
            << QStringLiteral(".\\updatetest ( 7 ):  UNIQUE constraint failed: t.id Unable to fetch row"
                              " : [ insert into t values(1) ] ");
    // The duplicate column is found at compile time too. The statement must come back character
    // for character, with its line breaks, tabs and Chinese comment, so one log entry can span
    // several lines.
    QTest::newRow("line breaks, tabs and non-ASCII as they stand")
            << QString::fromUtf8("create table t2(\n\tx integer,\t-- 测量项目\n\tx text)")
            << QString::fromUtf8(".\\updatetest ( 7 ):  duplicate column name: x Unable to execute statement"
                                 " : [ create table t2(\n\tx integer,\t-- 测量项目\n\tx text) ] ");
}

void TestUpdateBase::failedStatementLine()
{
    QFETCH(QString, sql);
    QFETCH(QString, expected);
    TestSupport::execScript(database(), "create table t(id integer primary key); insert into t values(1);");

    TestSupport::MessageCapture messages;
    bool executed = false;
    TestUpdater updater(QStringLiteral("test.db"), [&](TestUpdater &u) {
        executed = u.exec(sql, tag, 7);
        // Succeeds whatever exec() returned, so a failed statement shows up in executed and in the
        // log but does not fail the upgrade.
        return true;
    });
    QVERIFY(updater.bringUpToDate());
    // An empty expected line doubles as the sign that the statement succeeds.
    QCOMPARE(executed, expected.isEmpty());
    QCOMPARE(messages.messages(), expected.isEmpty() ? QStringList() : QStringList(expected));
}

void TestUpdateBase::renameTable_data()
{
    QTest::addColumn<QByteArray>("sql");
    QTest::addColumn<QString>("newName");
    QTest::addColumn<QString>("expected"); // empty when the rename succeeds

    // The tables differ in their column, x in a and y in b, so that the test can tell afterwards
    // which of them stands under a name.
    const QByteArray tables = "create table a(x); create table b(y);";
    QTest::newRow("free name") << tables << QStringLiteral("c") << QString();
    QTest::newRow("taken name")
            << tables << QStringLiteral("b")
            << QStringLiteral(".\\updatebase ( 40 ):  there is already another table or index with this name: b"
                              " Unable to execute statement : [ alter table a rename to b ] ");
    // Newer SQLite versions go through the whole schema on a rename and may refuse it over a view
    // or trigger that names a missing table. Such leftovers in a database must not stop this
    // rename.
    QTest::newRow("beside a trigger and a view naming missing tables")
            << tables + "create trigger stale after insert on b begin insert into gone values(new.y); end;"
                        "create view staleView as select * from alsoGone;"
            << QStringLiteral("c") << QString();
}

void TestUpdateBase::renameTable()
{
    QFETCH(QByteArray, sql);
    QFETCH(QString, newName);
    QFETCH(QString, expected);
    TestSupport::execScript(database(), sql);

    TestSupport::MessageCapture messages;
    bool renamed = false;
    TestUpdater updater(QStringLiteral("test.db"), [&](TestUpdater &u) {
        renamed = u.renameTable(QStringLiteral("a"), newName);
        return true;
    });
    QVERIFY(updater.bringUpToDate());
    QCOMPARE(renamed, expected.isEmpty());
    QCOMPARE(messages.messages(), expected.isEmpty() ? QStringList() : QStringList(expected));
    // A refused rename must leave a where it was, so the table with column x is looked for under
    // the new name or the old one, depending on the result.
    const QString kept = renamed ? newName : QStringLiteral("a");
    // Only the end of the stored statement is matched, because SQLite rewrites and quotes the
    // table name in it on a rename. When b is taken, its own text ends in (y) and cannot be
    // mistaken for a.
    QCOMPARE(TestSupport::selectValue(database(), QStringLiteral("select count(*) from sqlite_master where name = '")
                                                          + kept + QStringLiteral("' and sql like '%(x)'")),
             QVariant(qint64(1)));
}

// Copies table s into table t, both made by `sql`; `rows` is t's content after.
void TestUpdateBase::copyTable_data()
{
    QTest::addColumn<QByteArray>("sql");
    QTest::addColumn<QVariantList>("values");
    QTest::addColumn<QStringList>("excluded");
    QTest::addColumn<bool>("copied");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("expected"); // the failed-statement line, if any

    const QByteArray twoRows = "create table s(id integer primary key, name text);"
                               "insert into s values(1, 'a'); insert into s values(2, 'b');";

    // Columns are matched by name, not by position: source row (1, 'x', 2.5) fills c with 2.5, b
    // with x and a with 1, and flag, which the source lacks, takes its default 7.
    QTest::newRow("columns in another order, a default for the new one")
            << QByteArray("create table s(a, b, c); insert into s values(1, 'x', 2.5);"
                          "insert into s values(2, 'y', null);"
                          "create table t(c, flag integer default 7, b, a);")
            << QVariantList() << QStringList() << true << QStringList { "2.5|7|x|1", "NULL|7|y|2" }
            << QString();
    // Nothing is dropped silently: a source column without a counterpart makes the insert fail on
    // the first row, and t stays empty.
    QTest::newRow("a source column the target lacks")
            << QByteArray("create table s(id integer primary key, name text, extra text);"
                          "insert into s values(1, 'a', 'x'); insert into s values(2, 'b', 'y');"
                          "create table t(id integer primary key, name text);")
            << QVariantList() << QStringList() << false << QStringList()
            << QStringLiteral(".\\updatebase ( 70 ):  table t has no column named extra Unable to execute statement"
                              " : [ INSERT INTO \"t\" (\"id\", \"name\", \"extra\") VALUES (1, 'a', 'x') ] ");
    // The target lacks extra here as well, but with no row to insert that does not matter and the
    // copy succeeds.
    QTest::newRow("an empty source")
            << QByteArray("create table s(id integer primary key, extra text);"
                          "create table t(id integer primary key);")
            << QVariantList() << QStringList() << true << QStringList() << QString();
    // The read of s fails before anything is written, so the row t already had is still there.
    QTest::newRow("a missing source")
            << QByteArray("create table t(id integer primary key); insert into t values(5);")
            << QVariantList() << QStringList() << false << QStringList { "5" }
            << QStringLiteral(".\\updatebase ( 48 ):  no such table: s Unable to execute statement"
                              " : [ select * from s ] ");
    // 'A' equals 'a' under nocase, so row 3 breaks the unique constraint. The copy stops there:
    // rows 1 and 2 stay in t and row 4 is not tried. Undoing them is left to the transaction
    // around the upgrade.
    QTest::newRow("a constraint broken at the third row")
            << QByteArray("create table s(id integer primary key, name text);"
                          "insert into s values(1, 'a'); insert into s values(2, 'b');"
                          "insert into s values(3, 'A'); insert into s values(4, 'c');"
                          "create table t(id integer primary key, name text unique collate nocase);")
            << QVariantList() << QStringList() << false << QStringList { "1|a", "2|b" }
            << QStringLiteral(".\\updatebase ( 70 ):  UNIQUE constraint failed: t.name Unable to fetch row"
                              " : [ INSERT INTO \"t\" (\"id\", \"name\") VALUES (3, 'A') ] ");
    // A name that matches no column is ignored without a line in the log, while SECRET removes
    // Secret, which t does not have and which would otherwise fail the copy.
    QTest::newRow("excluded names, matched case-blind")
            << QByteArray("create table s(id integer primary key, Secret text, name text);"
                          "insert into s values(1, 'p', 'a'); insert into s values(2, 'q', 'b');"
                          "create table t(id integer primary key, name text);")
            << QVariantList() << QStringList { QStringLiteral("nomatch"), QStringLiteral("SECRET") } << true
            << QStringList { "1|a", "2|b" } << QString();
    // NAME replaces the value of name in each row instead of adding a second column to the insert.
    QTest::newRow("a value overriding a column, matched case-blind")
            << twoRows + "create table t(id integer primary key, name text);"
            << QVariantList { QStringLiteral("NAME"), QStringLiteral("fixed") } << QStringList() << true
            << QStringList { "1|fixed", "2|fixed" } << QString();
    // The source has no origin, so the value becomes an extra column of each row. Its apostrophe
    // shows that the text is quoted properly on the way into the statement.
    QTest::newRow("a value appended")
            << twoRows + "create table t(id integer primary key, name text, origin text);"
            << QVariantList { QStringLiteral("origin"), QStringLiteral("it's old") } << QStringList() << true
            << QStringList { "1|a|it's old", "2|b|it's old" } << QString();
    // Removed, then appended at the end: the failing insert shows that order.
    QTest::newRow("a name both excluded and in the values")
            << QByteArray("create table s(name text, id integer primary key);"
                          "insert into s values('a', 1); insert into s values('b', 2);"
                          "create table t(id integer primary key, name text unique);")
            << QVariantList { QStringLiteral("name"), QStringLiteral("x") } << QStringList { QStringLiteral("Name") }
            << false << QStringList { "1|x" }
            << QStringLiteral(".\\updatebase ( 70 ):  UNIQUE constraint failed: t.name Unable to fetch row"
                              " : [ INSERT INTO \"t\" (\"id\", \"name\") VALUES (2, 'x') ] ");
}

void TestUpdateBase::copyTable()
{
    QFETCH(QByteArray, sql);
    QFETCH(QVariantList, values);
    QFETCH(QStringList, excluded);
    QFETCH(bool, copied);
    QFETCH(QStringList, rows);
    QFETCH(QString, expected);
    TestSupport::execScript(database(), sql);

    TestSupport::MessageCapture messages;
    // Starts as the opposite of what is expected, so the comparison fails if the lambda never
    // runs.
    bool result = !copied;
    TestUpdater updater(QStringLiteral("test.db"), [&](TestUpdater &u) {
        result = u.copyTable(QStringLiteral("t"), QStringLiteral("s"), fieldValues(values), excluded);
        // Lets the upgrade commit even after a failed copy; otherwise the rows that got across
        // would be rolled back and could not be compared below.
        return true;
    });
    QVERIFY(updater.bringUpToDate());
    QCOMPARE(result, copied);
    QCOMPARE(messages.messages(), expected.isEmpty() ? QStringList() : QStringList(expected));
    QCOMPARE(TestSupport::selectRows(database(), QStringLiteral("select * from t order by rowid")), rows);
}

// Every value keeps its storage class and exact value, whether the rows go
// over in one statement or one by one (when a later row fails).
void TestUpdateBase::copyIsLossless_data()
{
    QTest::addColumn<QString>("create");
    QTest::addColumn<bool>("copied");

    QTest::newRow("all rows copied") << QStringLiteral("create table v(id integer primary key, a, b)") << true;
    // The check refuses only id 100, the last row, so the eight rows before it have to arrive
    // intact although the copy as a whole fails.
    QTest::newRow("rows before a failing one")
            << QStringLiteral("create table v(id integer primary key, a, b, check (id < 100))") << false;
}

void TestUpdateBase::copyIsLossless()
{
    QFETCH(QString, create);
    QFETCH(bool, copied);
    // Columns a and b have no declared type, so SQLite converts nothing on its own. The values are
    // ones a detour through text or double would spoil: the 64-bit limits (the lowest as a
    // subtraction, since its digits alone would be read as a real), an integer beyond 2^53,
    // doubles that need 17 digits, 12.0 beside integers, a blob with a zero byte, an empty blob
    // beside empty text, and the text '12'.
    TestSupport::execScript(database(), QByteArray(
            "create table v(id integer primary key, a, b);"
            "insert into v values(1, 9223372036854775807, -9223372036854775807 - 1);"
            "insert into v values(2, 0.1, 0.30000000000000004);"
            "insert into v values(3, 2.2250738585072014e-308, 12.0);"
            "insert into v values(4, 123456789012345678, -1.7976931348623157e308);"
            "insert into v values(5, x'00ff7f80', x'');"
            "insert into v values(6, 'it''s \"quoted\"', 'Grüße, 测量项目 ☃');"
            "insert into v values(7, '12', '');"
            "insert into v values(8, null, 'line\n\tbreak');"
            "insert into v values(100, 0, 0);"));
    // The query leaves out id 100, so the same list is right whether that row is copied or
    // refused.
    const QStringList before = TestSupport::selectRows(database(), QLatin1String(exactRowsOfV));

    TestSupport::MessageCapture messages;
    bool result = !copied;
    TestUpdater updater(QStringLiteral("test.db"), [&](TestUpdater &u) {
        // If the table cannot be set up the upgrade fails, and the check of bringUpToDate()
        // reports it instead of a misleading difference in the rows.
        if (!u.renameTable(QStringLiteral("v"), QStringLiteral("v_bak")) || !u.exec(create, tag, 1))
            return false;
        result = u.copyTable(QStringLiteral("v"), QStringLiteral("v_bak"), QSqlRecord(), QStringList());
        return true;
    });
    QVERIFY(updater.bringUpToDate());
    QCOMPARE(result, copied);
    QCOMPARE(messages.messages().size(), copied ? 0 : 1);
    QCOMPARE(TestSupport::selectRows(database(), QLatin1String(exactRowsOfV)), before);
}

// The rebuilt table moves aside alone: other tables' foreign keys, views and
// triggers keep naming it and work once it is back.
void TestUpdateBase::rebuildKeepsReferences()
{
    // Three things depend on department: a foreign key, a view and a trigger. A rename that
    // carried references along would leave them pointing at the name the table has while it is set
    // aside.
    TestSupport::execScript(database(), QByteArray(
            "create table department(id integer primary key, abbr text, name text);"
            "insert into department values(1, 'ER', 'Emergency');"
            "insert into department values(2, 'LAB', 'Laboratory');"
            "create table patient(id integer primary key, departmentId integer references department(id),"
            " name text);"
            "insert into patient values(1, 2, 'Ann');"
            "create view patientDepartment as select patient.name as patient, department.name as department"
            " from patient join department on department.id = patient.departmentId;"
            "create trigger knownDepartment before insert on patient"
            " when not exists (select 1 from department where id = new.departmentId)"
            " begin select raise(abort, 'no such department'); end;"));
    const QString before = TestSupport::dump(database());

    TestSupport::MessageCapture messages;
    TestUpdater updater(QStringLiteral("test.db"), [](TestUpdater &u) {
        // The create statement repeats the table's own definition, so a correct rebuild leaves a
        // dump equal to the one taken before.
        const TestUpdater::Rebuild department {
            QStringLiteral("department"),
            QStringLiteral("create table department(id integer primary key, abbr text, name text)"), 2,
            QString(), 0, 3 };
        return u.rebuildTable(tag, department);
    });
    QVERIFY(updater.bringUpToDate());
    QCOMPARE(messages.messages(), QStringList());
    QCOMPARE(TestSupport::dump(database()), before);
    // Ann's departmentId is 2, so the view has to find Laboratory through the rebuilt table.
    QCOMPARE(TestSupport::selectRows(database(), QStringLiteral("select * from patientDepartment")),
             QStringList { "Ann|Laboratory" });
    QCOMPARE(TestSupport::selectRows(database(), QStringLiteral("pragma foreign_key_check")), QStringList());
    // Fires knownDepartment, which must find department 1 under the old name for Bob to be
    // accepted.
    TestSupport::execScript(database(), "insert into patient values(2, 1, 'Bob');");
}

void TestUpdateBase::upgradeIsAtomic_data()
{
    QTest::addColumn<bool>("updated");

    QTest::newRow("update fails: everything undone") << false;
    QTest::newRow("update succeeds: committed") << true;
}

void TestUpdateBase::upgradeIsAtomic()
{
    QFETCH(bool, updated);
    TestSupport::execScript(database(), "create table version(version integer); insert into version values(1);"
                                        "create table t(x); insert into t values('old');");
    const QString before = TestSupport::dump(database());

    TestSupport::MessageCapture messages;
    // The chain stops at the first step that fails, and updated comes last on purpose: in the
    // failing case all steps have already run, so the undo has to cover the insert, the rename,
    // the new table, the copy, the drop and the version.
    TestUpdater updater(QStringLiteral("test.db"), [&](TestUpdater &u) {
        return u.exec(QStringLiteral("insert into t values('new')"), tag, 1)
                && u.renameTable(QStringLiteral("t"), QStringLiteral("t_bak"))
                && u.exec(QStringLiteral("create table t(x unique)"), tag, 2)
                && u.copyTable(QStringLiteral("t"), QStringLiteral("t_bak"), QSqlRecord(), QStringList())
                && u.exec(QStringLiteral("drop table t_bak"), tag, 3)
                && u.exec(QStringLiteral("update version set version = 2"), tag, 4) && updated;
    });
    QCOMPARE(updater.bringUpToDate(), updated);
    // Holds for the failing row too: an update() that returns false without a failed statement
    // adds no line of its own.
    QCOMPARE(messages.messages(), QStringList());
    if (updated) {
        QCOMPARE(TestSupport::selectRows(database(), QStringLiteral("select x from t order by x")),
                 (QStringList { "new", "old" }));
        QCOMPARE(TestSupport::selectRows(database(), QStringLiteral("select version from version")), QStringList { "2" });
        // SQLite keeps the text of a table as it was created, with only the leading words
        // normalised, so this proves that t is the new table with the unique column and not the
        // old one under its former name.
        QCOMPARE(TestSupport::selectRows(database(), QStringLiteral("select sql from sqlite_master where name = 't'")),
                 QStringList { "CREATE TABLE t(x unique)" });
    } else {
        // Schema changes are part of a SQLite transaction, so the rollback brings back the old
        // table and its single row as well as version 1.
        QCOMPARE(TestSupport::dump(database()), before);
    }
}

// A logged step only leaves its line when the statement's content failed, also
// when SQLite ended the transaction for it: the upgrade then begins again
// without that step and logs nothing twice. A failure of the database itself is
// fatal and undoes the whole upgrade.
void TestUpdateBase::databaseFailureIsFatal_data()
{
    QTest::addColumn<QByteArray>("sql");
    QTest::addColumn<QString>("prepare");
    // What run() returns for the logged step; the body passes it on, so it is also the result of
    // the whole upgrade.
    QTest::addColumn<bool>("stepResult");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("expected");

    // The table already holds 2, so the second insert breaks the unique constraint. The step still
    // counts as done, and the 1 inserted before it is committed.
    QTest::newRow("content error stays logged")
            << QByteArray() << QString() << true << QStringList { "1", "2" }
            << QStringLiteral(".\\updatetest ( 9 ):  UNIQUE constraint failed: t.x Unable to fetch row"
                              " : [ insert into t values(2) ] ");
    QTest::newRow("read-only database")
            << QByteArray() << QStringLiteral("pragma query_only=ON") << false << QStringList { "2" }
            << QStringLiteral(".\\updatetest ( 9 ):  attempt to write a readonly database Unable to fetch row"
                              " : [ insert into t values(2) ] ");
    // raise(rollback) discards the whole transaction, the inserted 1 included. That 1 is
    // nevertheless among the rows because the body runs a second time, now with the step on 2 left
    // out.
    QTest::newRow("SQLite ended the transaction")
            << QByteArray("create trigger noTwos before insert on t when new.x = 2"
                          " begin select raise(rollback, 'no twos'); end;")
            << QString() << true << QStringList { "1", "2" }
            << QStringLiteral(".\\updatetest ( 9 ):  no twos Unable to fetch row : [ insert into t values(2) ] ");
}

void TestUpdateBase::databaseFailureIsFatal()
{
    QFETCH(QByteArray, sql);
    QFETCH(QString, prepare);
    QFETCH(bool, stepResult);
    QFETCH(QStringList, rows);
    QFETCH(QString, expected);
    TestSupport::execScript(database(), "create table t(x integer unique); insert into t values(2);" + sql);
    const QString before = TestSupport::dump(database());

    TestSupport::MessageCapture messages;
    bool stepped = !stepResult;
    // May be called twice for one upgrade, so it keeps nothing from one call to the next; stepped
    // ends up with the result of the last attempt.
    TestUpdater updater(QStringLiteral("test.db"), [&](TestUpdater &u) {
        // Goes through on a second attempt as well: the rollback took the first 1 away, so the
        // unique column accepts it again.
        if (!u.exec(QStringLiteral("insert into t values(1)"), tag, 8))
            return false;
        if (!prepare.isEmpty() && !u.exec(prepare, tag, 8))
            return false;
        stepped = u.run(tag, QStringLiteral("insert into t values(2)"), 9, UpdateBase::OnFailure::Logged);
        return stepped;
    });
    QCOMPARE(updater.bringUpToDate(), stepResult);
    QCOMPARE(stepped, stepResult);
    // Exactly one line, also in the row where the upgrade begins again.
    QCOMPARE(messages.messages(), QStringList(expected));
    QCOMPARE(TestSupport::selectRows(database(), QStringLiteral("select x from t order by x")), rows);
    // Compares the full dump, not just the rows of t, since a fatal failure must leave no trace in
    // the schema either.
    if (!stepResult)
        QCOMPARE(TestSupport::dump(database()), before);
}

// Creates a QCoreApplication, which Qt's SQL drivers need, without requiring a display.
QTEST_GUILESS_MAIN(TestUpdateBase)

#include "tst_updatebase.moc"
