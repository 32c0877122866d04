// The back-fill of the assay variables, in this process, against the
// lookup that defines it.

#include "backfilloracle.h"
#include "testsupport.h"
#include "updateprofile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace TestSupport;

namespace {

// The tool's first step, in this process, on directory/profile.db.
Upgrade upgradeProfile(const QString &directory)
{
    return upgradeIn<UpdateProfile>(directory);
}

// curveVariable rebuilt without rowid, with its rows: the one-statement
// back-fill cannot name a rowid there, so the variables are filled one by one.
const char curveVariableWithoutRowid[] =
        "create temporary table savedCurveVariable as select * from curveVariable;"
        "drop table curveVariable;"
        "create table curveVariable(curveId integer, name text, value, primary key(curveId, name)) without rowid;"
        "insert into curveVariable select * from savedCurveVariable;"
        "drop table savedCurveVariable;";

// A second PT curve, of another analyzer, older in the curve index than the
// fixture's and stored after it: which of the two a lookup meets first decides
// the values of the PT variables.
const char secondPtCurve[] = "insert into curve(id, name, instrUuid, valid) values(0, 'PT', '1c9e4b07', 1);"
                             "insert into curveVariable values(0, 'ISI', 0.98);"
                             "insert into curveVariable values(0, 'MNPT', 11.9);";

} // namespace

class TestBackfill : public QObject
{
    Q_OBJECT

private slots:
    void backfill_data();
    void backfill();
    void backfillCopiesExactly_data();
    void backfillCopiesExactly();
    void backfillFollowsLookup_data();
    void backfillFollowsLookup();

private:
    // directory/profile.db from a fixture and a change; its path.
    QString makeProfile(const QString &directory, const QString &fixture, const QByteArray &change = QByteArray());

    FixtureDatabases m_fixtures;
};

QString TestBackfill::makeProfile(const QString &directory, const QString &fixture, const QByteArray &change)
{
    const QString path = directory + QLatin1String("/profile.db");
    m_fixtures.copy(fixture, path, change);
    return path;
}

// The fixture's variables: 1 and 2 of PT, 3 of the PT-calculated FIB (same
// name as 2), 4 whose curve value is null, 5 whose template's curve lacks it,
// 6 of DD, 7 whose calibration has no curve.
void TestBackfill::backfill_data()
{
    QTest::addColumn<QByteArray>("change");
    QTest::addColumn<QString>("values"); // by id, separated by "|"

    QTest::newRow("none valued") << QByteArray() << "1.05|12.4|12.1|NULL|NULL|0.5|NULL";
    QTest::newRow("one valued") << QByteArray("update variable set value = 2.5 where id = 7")
                                << "NULL|NULL|NULL|NULL|NULL|NULL|2.5";

    // A second match for a variable, stored after the fixture's: the lookup's
    // plan scans curveVariable here, so the first stored one wins, whatever
    // the curve, its id or the values.
    QTest::newRow("second match on the same curve, smaller")
            << QByteArray("insert into curveVariable values(1, 'ISI', 0.98)")
            << "1.05|12.4|12.1|NULL|NULL|0.5|NULL";
    QTest::newRow("second match on a later curve")
            << QByteArray("insert into curve(id, name, instrUuid, valid) values(5, 'PT', 'b71e09c4', 1);"
                          "insert into curveVariable values(5, 'ISI', 0.98)")
            << "1.05|12.4|12.1|NULL|NULL|0.5|NULL";
    QTest::newRow("second match on a lower curve id, other calibration")
            << QByteArray("insert into curve(id, name, instrUuid, valid) values(0, 'PT calculate FIB', '5d0f1c2a', 1);"
                          "insert into curveVariable values(0, 'MNPT', 11.8)")
            << "1.05|12.4|12.1|NULL|NULL|0.5|NULL";
    // Stored first although inserted last, on a later curve of a higher id.
    QTest::newRow("lower rowid on a later curve")
            << QByteArray("insert into curve(id, name, instrUuid, valid) values(5, 'PT', 'b71e09c4', 1);"
                          "insert into curveVariable(rowid, curveId, name, value) values(-1, 5, 'ISI', 0.98)")
            << "0.98|12.4|12.1|NULL|NULL|0.5|NULL";
    QTest::newRow("curveVariable without rowid") << QByteArray(curveVariableWithoutRowid)
                                                 << "1.05|12.4|12.1|NULL|NULL|0.5|NULL";
}

void TestBackfill::backfill()
{
    QFETCH(QByteArray, change);
    QFETCH(QString, values);

    QTemporaryDir dir;
    const QString path = makeProfile(dir.path(), QStringLiteral("profile-v3"), change);
    const Upgrade upgrade = upgradeProfile(dir.path());
    QVERIFY(upgrade.upgraded);
    QCOMPARE(upgrade.messages, QStringList());
    QCOMPARE(selectRows(path, QStringLiteral("select value from variable order by id")), values.split(QLatin1Char('|')));
}

// Each value reaches its variable with its storage class and its bytes, by
// the one statement and by the variable-by-variable fill alike.
void TestBackfill::backfillCopiesExactly_data()
{
    QTest::addColumn<QByteArray>("value"); // an SQL expression
    QTest::addColumn<QString>("type");
    QTest::addColumn<QByteArray>("rebuild"); // of curveVariable, before the run

    const struct
    {
        const char *name;
        const char *value;
        const char *type;
    } values[] = {
        { "blob", "x'00ff1080'", "blob" },
        { "empty blob", "x''", "blob" },
        { "real", "0.1", "real" },
        { "integer", "9007199254740993", "integer" },
        { "non-ASCII text", "'ISI 国际敏感指数 é'", "text" },
        { "empty text", "''", "text" },
    };
    for (const auto &value : values) {
        QTest::addRow("%s", value.name) << QByteArray(value.value) << value.type << QByteArray();
        QTest::addRow("%s, one by one", value.name)
                << QByteArray(value.value) << value.type << QByteArray(curveVariableWithoutRowid);
    }
    // Text that is not UTF-8 keeps its bytes only in the one statement: the
    // variable-by-variable fill passes each value through Qt's strings.
    QTest::addRow("GBK text") << QByteArray("cast(x'b9fabcca' as text)") << "text" << QByteArray();
}

void TestBackfill::backfillCopiesExactly()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, type);
    QFETCH(QByteArray, rebuild);

    QTemporaryDir dir;
    const QString path = makeProfile(dir.path(), QStringLiteral("profile-v3"),
                                     "update curveVariable set value = " + value + " where curveId = 1 and name = 'ISI';"
                                             + rebuild);
    const QStringList stored = selectRows(path, QStringLiteral("select typeof(value), hex(value) from curveVariable "
                                                               "where curveId = 1 and name = 'ISI'"));
    QCOMPARE(stored.value(0).section(QLatin1Char('|'), 0, 0), type);

    const Upgrade upgrade = upgradeProfile(dir.path());
    QVERIFY(upgrade.upgraded);
    QCOMPARE(upgrade.messages, QStringList());
    QCOMPARE(selectRows(path, QStringLiteral("select typeof(value), hex(value) from variable where id = 1")), stored);
    QCOMPARE(selectRows(path, QStringLiteral("select value from variable where id > 1 order by id")),
             (QStringList { "12.4", "12.1", "NULL", "NULL", "0.5", "NULL" }));
}

// On the schemas of the sites, the tool stores what the lookup of each
// variable returns first there, and fails where that loop fails.
void TestBackfill::backfillFollowsLookup_data()
{
    QTest::addColumn<QByteArray>("change"); // after the second PT curve
    QTest::addColumn<bool>("firstStored"); // whether each lookup's first row is the first stored match
    QTest::addColumn<QString>("failure"); // the log's one line, if any

    QTest::newRow("fixture") << QByteArray() << true << QString();
    // Curves of earlier AT calibrations make the index worth a plan of its own.
    QTest::newRow("curveId index, analyzed")
            << QByteArray("insert into curve(id, name, instrUuid, valid) values(10, 'AT', '0b7d3e91', 0), "
                          "(11, 'AT', '3f2a8c05', 0), (12, 'AT', '5d0f1c2a', 1);"
                          "insert into curveVariable select id, 'cutoff', 0.4 from curve where name = 'AT';"
                          "insert into curveVariable select id, 'ISI', 1.1 from curve where name = 'AT';"
                          "create index curveVariable_index on curveVariable(curveId); analyze;")
            << false << QString();
    QTest::newRow("curveId and assayTemplateId indexes")
            << QByteArray("create index curveVariable_index on curveVariable(curveId);"
                          "create index assayCalibration_index on assayCalibration(assayTemplateId);")
            << false << QString();
    QTest::newRow("name and curveId index")
            << QByteArray("create index curveVariable_index on curveVariable(name, curveId);") << false << QString();
    QTest::newRow("variable without id")
            << QByteArray("create table variable2(assayTemplateId integer, name text, value);"
                          "insert into variable2 select assayTemplateId, name, value from variable;"
                          "drop table variable; alter table variable2 rename to variable;")
            << true
            << failedStatement(profileTag, 203, QStringLiteral("no such column: id Unable to execute statement"),
                               QStringLiteral("select id, assayTemplateId, name, value from variable"));
    // A column that takes the name of the stored order.
    QTest::newRow("column named rowid")
            << QByteArray("create temporary table saved as select rowid as stored, * from curveVariable;"
                          "drop table curveVariable;"
                          "create table curveVariable(curveId integer, name text, value, rowid integer);"
                          "insert into curveVariable select curveId, name, value, -stored from saved order by stored;")
            << true << QString();
    // Each update of the loop comes before the next lookup.
    QTest::newRow("trigger on variable")
            << QByteArray("create trigger noteIsi after update on variable when new.id = 1 "
                          "begin insert into curveVariable values(3, 'ISI', 1.1); end")
            << true << QString();
    // The loop's update by id also reaches the other variables of that id.
    QTest::newRow("duplicate ids")
            << QByteArray("create table variable2(id integer, assayTemplateId integer, name text, value);"
                          "insert into variable2 select id, assayTemplateId, name, value from variable;"
                          "update variable2 set id = 2 where id = 3;"
                          "drop table variable; alter table variable2 rename to variable;")
            << true << QString();
}

void TestBackfill::backfillFollowsLookup()
{
    QFETCH(QByteArray, change);
    QFETCH(bool, firstStored);
    QFETCH(QString, failure);

    QTemporaryDir dir;
    const QString path = makeProfile(dir.path(), QStringLiteral("profile-v3"), secondPtCurve + change);
    const QString lookedUp = dir.filePath(QStringLiteral("looked-up.db"));
    const QString firstMatches = dir.filePath(QStringLiteral("first-stored.db"));
    QVERIFY(QFile::copy(path, lookedUp));
    QVERIFY(QFile::copy(path, firstMatches));
    const QString before = dump(path);

    const Upgrade upgrade = upgradeProfile(dir.path());
    QCOMPARE(upgrade.upgraded, fillByLookup(lookedUp));
    QCOMPARE(upgrade.messages, failure.isEmpty() ? QStringList() : QStringList { failure });
    if (!upgrade.upgraded) {
        QCOMPARE(dump(path), before);
        return;
    }
    QCOMPARE(backfilled(path), backfilled(lookedUp));
    // That the row tells the lookup's order from the stored order, or not
    // (`_rowid_`: a column may be named rowid).
    QVERIFY(fillByLookup(firstMatches, " order by curveVariable._rowid_"));
    QCOMPARE(backfilled(firstMatches) == backfilled(lookedUp), firstStored);
}

QTEST_GUILESS_MAIN(TestBackfill)

#include "tst_backfill.moc"
