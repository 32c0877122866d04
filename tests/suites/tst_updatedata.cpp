#include "testsupport.h"
#include "updatedata.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace TestSupport;

namespace {

// A dump cut into its schema (key "") and the sorted rows of each table.
QMap<QString, QStringList> sections(const QString &dump)
{
    QMap<QString, QStringList> result;
    QString table;
    result[table];
    for (const QString &line : dump.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("-- "))) {
            table = line.mid(3);
            result[table];
        } else {
            result[table].append(line);
        }
    }
    return result;
}

// The single version row of an upgraded data.db.
QByteArray stampCurrent()
{
    return "delete from version; " + stampStatement(QStringLiteral("data.db")).toUtf8() + ';';
}

} // namespace

class UpdateDataTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void upgradesVersion0();
    void laterVersions_data();
    void laterVersions();
    void triggerDeletesOnlyThePatientsRows_data();
    void triggerDeletesOnlyThePatientsRows();
    void referencesToCodeTablesFollowTheRebuild();
    void oldIndexesLeaveWithTheOldTable();

    void alreadyAppliedStepsOnlyLog_data();
    void alreadyAppliedStepsOnlyLog();
    void failureLeavesDataUnchanged_data();
    void failureLeavesDataUnchanged();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QString data() const { return path(QStringLiteral("data.db")); }
    // The data upgrade in this process, as the tool's sequence runs it.
    Upgrade upgradeData() const { return upgradeIn<UpdateData>(m_dir->path()); }
    void createDatabase(const QString &database, const QString &fixture, const QByteArray &setup);

    FixtureDatabases m_fixtures;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void UpdateDataTest::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

// From a fixture, or an empty file for none; then the setup.
void UpdateDataTest::createDatabase(const QString &database, const QString &fixture, const QByteArray &setup)
{
    if (fixture.isEmpty())
        writeFile(database, QByteArray());
    else
        m_fixtures.copy(fixture, database);
    if (!setup.isEmpty())
        execScript(database, setup);
}

void UpdateDataTest::upgradesVersion0()
{
    m_fixtures.copy(QStringLiteral("data-v0"), data());
    const QMap<QString, QStringList> before = sections(dump(data()));

    const Upgrade outcome = upgradeData();
    QVERIFY(outcome.upgraded);
    QCOMPARE(outcome.messages, QStringList());

    // Every definition is that of a site at version 2, and there is nothing
    // else: no backup table is left.
    const QString reference = path(QStringLiteral("reference.db"));
    m_fixtures.copy(QStringLiteral("data-v2"), reference);
    const QMap<QString, QStringList> after = sections(dump(data()));
    QCOMPARE(after.value(QString()), sections(dump(reference)).value(QString()));

    // Every old row with its values and storage classes; patients gain the
    // two new columns empty.
    for (auto table = before.cbegin(); table != before.cend(); ++table) {
        if (table.key().isEmpty())
            continue;
        QStringList expected = table.value();
        if (table.key() == QLatin1String("patient")) {
            for (QString &row : expected)
                row += QLatin1String("|null|null");
            expected.sort();
        }
        QCOMPARE(after.value(table.key()), expected);
    }
    QCOMPARE(after.value(QStringLiteral("detail")), QStringList());
    QCOMPARE(after.value(QStringLiteral("version")), QStringList { QStringLiteral("i:2") });

    // Lookups by abbreviation ignore case, so both spellings are found.
    const struct
    {
        const char *table;
        const char *abbr;
        const char *ids;
    } lookups[] = {
        { "department", "icu", "3,4" }, { "sex", "M", "1,4" },   { "treatmentRoom", "Mz", "1,4" },
        { "diagnosis", "DVT", "1,3" },  { "doctor", "zW", "1,4" }, { "operator", "LIUY", "2,3" },
    };
    for (const auto &lookup : lookups) {
        const QString sql = QStringLiteral("select group_concat(id) from (select id from %1 where abbr = '%2' order by id)")
                                    .arg(QLatin1String(lookup.table), QLatin1String(lookup.abbr));
        QCOMPARE(selectValue(data(), sql).toString(), QString::fromLatin1(lookup.ids));
    }

    // A detail that repeats a patient's item replaces the earlier one.
    execScript(data(), "insert into detail(patientId, item, info) values(1, 'PT', '通道1');"
                       "insert into detail(patientId, item, info) values(1, 'APTT', '通道1');"
                       "insert into detail(patientId, item, info) values(1, 'PT', '通道2');");
    QCOMPARE(selectRows(data(), QStringLiteral("select patientId, item, info from detail order by item")),
             (QStringList { QStringLiteral("1|APTT|通道1"), QStringLiteral("1|PT|通道2") }));
}

// From version 1 on nothing but the trigger and the stamp may change: the
// result is a version 2 database with the same content.
void UpdateDataTest::laterVersions_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QByteArray>("setup");

    QTest::newRow("version 1") << QStringLiteral("data-v1") << QByteArray();
    QTest::newRow("version 2") << QStringLiteral("data-v2") << QByteArray();
    // The trigger block would fail on this one.
    QTest::newRow("version 2 without trigger")
            << QStringLiteral("data-v2") << QByteArray("drop trigger on_delete_patient;");
    QTest::newRow("version 2 among other rows")
            << QStringLiteral("data-v2") << QByteArray("insert into version values (0), (null), (7);");
    // Stamped by a newer release.
    const int newer = UpdateData::targetVersion + 1;
    QTest::newRow(qPrintable(QStringLiteral("version %1").arg(newer)))
            << QStringLiteral("data-v2") << QStringLiteral("update version set version = %1;").arg(newer).toUtf8();
    QTest::newRow("version 7") << QStringLiteral("data-v2") << QByteArray("update version set version = 7;");
}

void UpdateDataTest::laterVersions()
{
    QFETCH(QString, fixture);
    QFETCH(QByteArray, setup);
    createDatabase(data(), fixture, setup);

    const Upgrade outcome = upgradeData();
    QVERIFY(outcome.upgraded);
    QCOMPARE(outcome.messages, QStringList());

    QCOMPARE(selectRows(data(), QStringLiteral("select version from version")), QStringList { targetText(QStringLiteral("data.db")) });
    // data-v2 with the same changes, holding the single version row.
    const QString expected = path(QStringLiteral("expected.db"));
    createDatabase(expected, QStringLiteral("data-v2"), setup + stampCurrent());
    QCOMPARE(dump(data()), dump(expected));
}

void UpdateDataTest::triggerDeletesOnlyThePatientsRows_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::newRow("version 0") << QStringLiteral("data-v0");
    QTest::newRow("version 1") << QStringLiteral("data-v1");
}

void UpdateDataTest::triggerDeletesOnlyThePatientsRows()
{
    QFETCH(QString, fixture);
    m_fixtures.copy(fixture, data());
    QVERIFY(upgradeData().upgraded);
    execScript(data(), "insert into detail(patientId, item, info) values (2, 'APTT', '通道4'), (4, 'APTT', '通道4');");

    // Patient 2 is sample 2 of 2024-03-11; sample 2 of the next day and the
    // other samples of that day belong to other patients.
    const struct
    {
        const char *table;
        const char *ofPatient;
    } owned[] = {
        { "patient", "id = 2" },
        { "exam", "sampleNo = 2 and date = '2024-03-11'" },
        { "result", "patientId = 2" },
        { "patientExtra", "patientId = 2" },
        { "curve", "patientId = 2" },
        { "detail", "patientId = 2" },
    };
    QMap<QString, QStringList> others;
    for (const auto &rowsOf : owned) {
        const QString table = QLatin1String(rowsOf.table);
        const QString condition = QLatin1String(rowsOf.ofPatient);
        QVERIFY2(selectValue(data(), QStringLiteral("select count(*) from %1 where %2").arg(table, condition)).toInt() > 0,
                 rowsOf.table);
        others[table] = selectRows(data(), QStringLiteral("select * from %1 where not (%2) order by id").arg(table, condition));
    }

    execScript(data(), "delete from patient where id = 2;");

    for (const auto &rowsOf : owned) {
        const QString table = QLatin1String(rowsOf.table);
        QCOMPARE(selectRows(data(), QStringLiteral("select * from %1 order by id").arg(table)), others.value(table));
    }
}

// The rename must not carry references along to the backup, which is dropped.
void UpdateDataTest::referencesToCodeTablesFollowTheRebuild()
{
    m_fixtures.copy(QStringLiteral("data-v0"), data());
    execScript(data(),
               "create table referral(id integer primary key, patientId integer,"
               " departmentId integer references department);"
               "insert into referral values (1, 1, 3), (2, 2, 4), (3, 4, 9);"
               "create view departmentName as select id, abbr, name from department;");
    QVERIFY(upgradeData().upgraded);

    QCOMPARE(selectValue(data(), QStringLiteral("select count(*) from sqlite_master where sql like '%\\_bak%' escape '\\'"))
                     .toInt(),
             0);
    // Only the referral to the department that does not exist breaks the key.
    QCOMPARE(selectRows(data(), QStringLiteral("pragma foreign_key_check(referral)")),
             QStringList { QStringLiteral("referral|3|department|0") });
    QCOMPARE(selectRows(data(), QStringLiteral("select name from departmentName where abbr = 'ICU' order by id")),
             (QStringList { QStringLiteral("重症医学科"), QStringLiteral("重症监护室") }));
}

// An index of an old code table would move along to its backup and keep the
// new table from taking the index's name.
void UpdateDataTest::oldIndexesLeaveWithTheOldTable()
{
    m_fixtures.copy(QStringLiteral("data-v0"), data());
    execScript(data(), "create unique index department_index on department (id, abbr);"
                       "create index doctor_name on doctor (name);");
    const Upgrade outcome = upgradeData();
    QVERIFY(outcome.upgraded);
    QCOMPARE(outcome.messages, QStringList());

    QCOMPARE(selectRows(data(), QStringLiteral("select name, tbl_name, sql from sqlite_master where type = 'index' "
                                           "and tbl_name in ('department', 'doctor', 'department_bak', 'doctor_bak') "
                                           "order by name")),
             (QStringList { QStringLiteral("department_index|department|CREATE INDEX department_index on department (abbr)"),
                            QStringLiteral("doctor_index|doctor|CREATE INDEX doctor_index on doctor (abbr)") }));
}

// What the old tool left when it stopped part way: each such step leaves its
// line and the database ends as a clean upgrade leaves it.
void UpdateDataTest::alreadyAppliedStepsOnlyLog_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QByteArray>("setup");
    // The lines are the row's golden log.

    const char legacyRename[] = "pragma legacy_alter_table=ON;";
    QTest::newRow("version 0 without trigger")
            << QStringLiteral("data-v0") << QByteArray("drop trigger on_delete_patient;");
    QTest::newRow("version 1 without trigger")
            << QStringLiteral("data-v1") << QByteArray("drop trigger on_delete_patient;");
    QTest::newRow("patient columns there")
            << QStringLiteral("data-v0")
            << QByteArray("alter table patient add sampleType text; alter table patient add hospitalNo text;");
    QTest::newRow("version table that reads 0")
            << QStringLiteral("data-v0") << QByteArray("create table version(version integer);");
    QTest::newRow("stopped after a rename")
            << QStringLiteral("data-v0") << QByteArray(legacyRename) + "alter table department rename to department_bak;";
    QTest::newRow("stopped part way through a copy")
            << QStringLiteral("data-v0")
            << QByteArray(legacyRename)
                    + "alter table sex rename to sex_bak;"
                      "create table sex(\n\tid integer primary key,\n\tabbr text COLLATE NOCASE,\n\tname text);"
                      "create index if not exists sex_index on sex (abbr);"
                      "insert into sex select * from sex_bak limit 1;";
}

void UpdateDataTest::alreadyAppliedStepsOnlyLog()
{
    QFETCH(QString, fixture);
    QFETCH(QByteArray, setup);
    m_fixtures.copy(fixture, data());
    QCOMPARE(upgradeData().messages, QStringList());
    const QString clean = dump(data());
    QVERIFY(QFile::remove(data()));

    createDatabase(data(), fixture, setup);
    const Upgrade outcome = upgradeData();
    QVERIFY(outcome.upgraded);
    compareWithExpectedLog(outcome.messages.join(QLatin1Char('\n')).toUtf8() + '\n');
    QCOMPARE(dump(data()), clean);
}

void UpdateDataTest::failureLeavesDataUnchanged_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QByteArray>("setup");
    // The one line of the log is the row's golden log.

    QTest::newRow("empty database")
            << QString() << QByteArray();
    // Look-alikes of what a step makes are not taken for it.
    QTest::newRow("sampleType of another type")
            << QStringLiteral("data-v0") << QByteArray("alter table patient add sampleType integer;");
    QTest::newRow("detail with other columns")
            << QStringLiteral("data-v0") << QByteArray("create table detail(id integer primary key, patientId integer);");
    QTest::newRow("version table of another definition")
            << QStringLiteral("data-v0") << QByteArray("create table version(version text);");
    QTest::newRow("stamp changed by a trigger")
            << QStringLiteral("data-v2")
            << QByteArray("create trigger keep after insert on version begin update version set version = 1; end;");
    QTest::newRow("backup that lacks a row of the table")
            << QStringLiteral("data-v0") << QByteArray("create table department_bak as select * from department where id > 1;");
    QTest::newRow("code table id that is not a number")
            << QStringLiteral("data-v0")
            << QByteArray("create temporary table saved as select * from doctor; drop table doctor;"
                          "create table doctor(id, abbr text, name text); insert into doctor select * from saved;"
                          "insert into doctor values('D7', 'LW', '李伟');");
    QTest::newRow("code table with a fourth column")
            << QStringLiteral("data-v0")
            << QByteArray("alter table doctor add title text; update doctor set title = '主任医师' where id = 1;");
}

void UpdateDataTest::failureLeavesDataUnchanged()
{
    QFETCH(QString, fixture);
    QFETCH(QByteArray, setup);
    m_fixtures.copy(QStringLiteral("minimal-profile"), path(QStringLiteral("profile.db")));
    createDatabase(data(), fixture, setup);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    expectRefusedWithExpectedLog(m_dir->path(), QStringLiteral("data.db"), { QStringLiteral("upgrade.log") }, environment);
}

QTEST_GUILESS_MAIN(UpdateDataTest)
#include "tst_updatedata.moc"
