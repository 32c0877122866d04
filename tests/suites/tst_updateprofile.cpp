#include "qmwriter.h"
#include "testsupport.h"
#include "updateprofile.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

using namespace TestSupport;

namespace {

QString u8(const char *text)
{
    return QString::fromUtf8(text);
}

// The tool's first step, in this process, on directory/profile.db.
Upgrade upgradeProfile(const QString &directory)
{
    return upgradeIn<UpdateProfile>(directory);
}

// Whether SQLite refuses a statement: how the tests probe the new constraints.
bool refuses(const QString &path, const char *sql)
{
    return !Connection(path).exec(QByteArray(sql));
}

QString sqlLiteral(const QString &text)
{
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QLatin1String("''")) + QLatin1Char('\'');
}

// Setting name to stored value.
using Settings = QMap<QString, QString>;

// The six captions as stored without a translation.
const Settings &untranslatedCaptions()
{
    static const Settings captions = {
        { QStringLiteral("dilution"),
          u8("梯度1;1/5;1/10;1/20;1/30,梯度2;1/5;1/10;1/20;1/30;1/40,梯度3;1/1;1/2;1/4;1/8,梯度4;1/1;3/4;1/2;1/4") },
        { QStringLiteral("patient/sampleType"), u8("样本类型") },
        { QStringLiteral("reagent/initVolume"), u8("初始量[ul]") },
        { QStringLiteral("reagent/alarmLimit"), u8("报警限[ul]") },
        { QStringLiteral("reagent/interruptLimit"), u8("中断限[ul]") },
        { QStringLiteral("patient/hospitalNo"), u8("住院号") },
    };
    return captions;
}

// A translation file of a run: written here, or the one lrelease built when
// it has no messages.
struct TranslationFile
{
    QString name;
    QList<QmWriter::Message> messages;
};

QmWriter::Message translation(const char *key, const char *text)
{
    return { QByteArrayLiteral("UpdateProfile"), QByteArray(key), u8(text) };
}

const char gbkSampleType[] = "\xd1\xf9\xb1\xbe\xc0\xe0\xd0\xcd";
const char gbkHospitalNo[] = "\xd7\xa1\xd4\xba\xba\xc5";

} // namespace

Q_DECLARE_METATYPE(TranslationFile)

class TestUpdateProfile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void versions_data();
    void versions();
    void secondRun();

    void listings_data();
    void listings();

    void captions_data();
    void captions();

    void loggedFailures_data();
    void loggedFailures();
    void fatalFailures_data();
    void fatalFailures();

private:
    // directory/profile.db from a fixture and a change; its path.
    QString makeProfile(const QString &directory, const QString &fixture, const QByteArray &change = QByteArray());

    FixtureDatabases m_fixtures;
    QTemporaryDir m_upgradedDir;
    QString m_upgraded; // profile-v0 after an upgrade without translation
};

QString TestUpdateProfile::makeProfile(const QString &directory, const QString &fixture, const QByteArray &change)
{
    const QString path = directory + QLatin1String("/profile.db");
    m_fixtures.copy(fixture, path, change);
    return path;
}

void TestUpdateProfile::initTestCase()
{
    QVERIFY(m_upgradedDir.isValid());
    m_upgraded = makeProfile(m_upgradedDir.path(), QStringLiteral("profile-v0"));
    const Upgrade upgrade = upgradeProfile(m_upgradedDir.path());
    QVERIFY(upgrade.upgraded);
    QCOMPARE(upgrade.messages, QStringList());
}

// Each stored version runs exactly its blocks: one run too many fails or
// warns, one too few leaves the schema short.
void TestUpdateProfile::versions_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<qint64>("ptSchedule"); // 27 when the version-2 settings were written
    QTest::addColumn<QString>("ptDispY"); // 'Log' when the version-3 methods were set
    QTest::addColumn<QByteArray>("setup");

    // A fixture of each version, tests/fixtures/profile-vN.sql, up to the
    // current one.
    const auto fixture = [](int version) { return QStringLiteral("profile-v%1").arg(version); };
    const int current = UpdateProfile::targetVersion;
    for (int version = 0; version <= current; ++version) {
        QTest::newRow(qPrintable(QString::number(version)))
                << fixture(version) << qint64(version < 2 ? 27 : 30) << (version < 3 ? "Log" : "Linear") << QByteArray();
    }
    // Stamped by a later release, in the current layout.
    QTest::newRow(qPrintable(QString::number(current + 1)))
            << fixture(current) << qint64(30) << "Linear"
            << QStringLiteral("update version set version = %1;").arg(current + 1).toUtf8();
}

void TestUpdateProfile::versions()
{
    QFETCH(QString, fixture);
    QFETCH(qint64, ptSchedule);
    QFETCH(QString, ptDispY);
    QFETCH(QByteArray, setup);

    QTemporaryDir dir;
    const QString path = makeProfile(dir.path(), fixture, setup);
    const QStringList usersBefore = selectRows(path, QStringLiteral("select id, name, password, level from user order by id"));
    const QStringList itemsBefore = selectRows(path, QStringLiteral("select name, precision from assayItem where name <> 'OD'"));

    const Upgrade upgrade = upgradeProfile(dir.path());
    QVERIFY(upgrade.upgraded);
    QCOMPARE(upgrade.messages, QStringList());
    QCOMPARE(selectRows(path, QStringLiteral("select version, typeof(version) from version")), QStringList { QString::number(UpdateProfile::targetVersion) + QLatin1String("|integer") });

    // user: the new layout, case-blind unique names, the old rows.
    QCOMPARE(selectRows(path, QStringLiteral("select name, lower(type), \"notnull\", dflt_value, pk from pragma_table_info('user')")),
             (QStringList { "id|integer|0|NULL|1", "name|text|0|NULL|0", "password|text|0|NULL|0", "level|integer|0|0|0",
                            "hide|integer|0|0|0" }));
    QVERIFY(refuses(path, "insert into user(name) values('ADMIN')"));
    QCOMPARE(selectRows(path, QStringLiteral("select id, name, password, level from user order by id")), usersBefore);
    QCOMPARE(selectValue(path, QStringLiteral("select count(*) from user where hide is null")), QVariant(qint64(0)));
    QCOMPARE(selectValue(path, QStringLiteral("select count(*) from sqlite_master where name = 'user_bak'")),
             QVariant(qint64(0)));

    // curveInfo: a repeated (curveId, name) replaces the row.
    QCOMPARE(selectRows(path, QStringLiteral("select name, lower(type), \"notnull\" from pragma_table_info('curveInfo')")),
             (QStringList { "curveId|integer|0", "name|text|1", "value||0" }));
    execScript(path, "insert into curveInfo values(4, 'r', 0.9); insert into curveInfo values(4, 'r', 0.95);");
    QCOMPARE(selectRows(path, QStringLiteral("select value from curveInfo where curveId = 4")), QStringList { "0.95" });

    // The new columns and the unique curve_index.
    QCOMPARE(selectRows(path, QStringLiteral("select name, lower(type) from pragma_table_info('curve') "
                                             "where name in ('instrUuid', 'c', 'd', 'e', 'valid')")),
             (QStringList { "instrUuid|text", "c|real", "d|real", "e|real", "valid|integer" }));
    QCOMPARE(selectRows(path, QStringLiteral("select name, lower(type) from pragma_table_info('assayCalibration') "
                                             "where name in ('method', 'dispX', 'dispY')")),
             (QStringList { "method|integer", "dispX|text", "dispY|text" }));
    QCOMPARE(selectRows(path, QStringLiteral("select \"unique\" from pragma_index_list('curve') where name = 'curve_index'")),
             QStringList { "1" });
    QCOMPARE(selectRows(path, QStringLiteral("select name from pragma_index_info('curve_index')")),
             (QStringList { "name", "instrUuid" }));

    // Settings of version 2 and methods of version 3 only where they were due.
    QCOMPARE(selectValue(path, QStringLiteral("select value from profile where name = 'schedule/test/PT'")),
             QVariant(ptSchedule));
    QCOMPARE(selectValue(path, QStringLiteral("select dispY from assayCalibration where name = 'PT'")),
             QVariant(ptDispY));
    // The OD precision on every run, the other items untouched.
    QCOMPARE(selectValue(path, QStringLiteral("select precision from assayItem where name = 'OD'")),
             QVariant(qint64(-1)));
    QCOMPARE(selectRows(path, QStringLiteral("select name, precision from assayItem where name <> 'OD'")), itemsBefore);

    // The trigger clears all four tables of a deleted curve, and only them.
    execScript(path, "insert into curveInfo values(1, 'slope', 2.31); delete from curve where id = 1;");
    for (const char *table : { "curvePoint", "curveVariable", "curveReagent", "curveInfo" })
        QCOMPARE(selectValue(path, QStringLiteral("select count(*) from %1 where curveId = 1").arg(QLatin1String(table))),
                 QVariant(qint64(0)));
    QCOMPARE(selectValue(path, QStringLiteral("select count(*) from curvePoint where curveId = 3")), QVariant(qint64(2)));
}

// A second run only stamps again, resets the OD precision and finds the
// variables filled: it changes nothing else.
void TestUpdateProfile::secondRun()
{
    QTemporaryDir dir;
    const QString path = makeProfile(dir.path(), QStringLiteral("profile-v0"));
    QVERIFY(upgradeProfile(dir.path()).upgraded);
    const QString upgraded = dump(path);
    execScript(path, "update assayItem set precision = 2 where name = 'OD'");

    const Upgrade again = upgradeProfile(dir.path());
    QVERIFY(again.upgraded);
    QCOMPARE(again.messages, QStringList());
    QCOMPARE(dump(path), upgraded);
}

// What an upgrade without translation leaves, listed whole against
// tests/expected/: the settings written and those removed, the captions, the
// reagents and the calibration methods of the step tables, beside the site's
// own rows. After a deliberate change, DBUPDATE_UPDATE_EXPECTED=1
// tst_updateprofile listings writes the listings anew.
void TestUpdateProfile::listings_data()
{
    QTest::addColumn<QString>("query"); // the data tag names the listing

    QTest::newRow("profile-settings.txt") << "select name, typeof(value), quote(value) from profile order by name";
    QTest::newRow("calibration-methods.txt")
            << "select name, quote(method), quote(funX), quote(funY), quote(dispX), quote(dispY) "
               "from assayCalibration order by name";
    QTest::newRow("reagents.txt") << "select name, quote(type), quote(initVolume), quote(alarmLimit), quote(vialType) "
                                     "from reagent order by name";
}

void TestUpdateProfile::listings()
{
    QFETCH(QString, query);
    compareWithExpected(QString::fromLatin1(QTest::currentDataTag()), query, selectRows(m_upgraded, query));
}

void TestUpdateProfile::captions_data()
{
    QTest::addColumn<QList<TranslationFile>>("files"); // in the order of the command line
    QTest::addColumn<bool>("cLocale");
    QTest::addColumn<Settings>("translated"); // the others keep the Chinese text

    const TranslationFile english { QStringLiteral("dbupdate_en.qm"), {} };
    const Settings inEnglish = {
        { QStringLiteral("dilution"),
          QStringLiteral("Gradient 1;1/5;1/10;1/20;1/30,Gradient 2;1/5;1/10;1/20;1/30;1/40,"
                         "Gradient 3;1/1;1/2;1/4;1/8,Gradient 4;1/1;3/4;1/2;1/4") },
        { QStringLiteral("patient/sampleType"), QStringLiteral("Sample type") },
        { QStringLiteral("reagent/initVolume"), QStringLiteral("Initial volume [ul]") },
        { QStringLiteral("reagent/alarmLimit"), QStringLiteral("Alarm limit [ul]") },
        { QStringLiteral("reagent/interruptLimit"), QStringLiteral("Interruption limit [ul]") },
        { QStringLiteral("patient/hospitalNo"), QStringLiteral("In-patient number") },
    };
    // A site's older file: GBK keys, which win over a UTF-8 key in the same file.
    const TranslationFile legacy { QStringLiteral("legacy.qm"),
                                   { translation(gbkSampleType, "Probenart"),
                                     translation("样本类型", "Sample type under its UTF-8 key"),
                                     translation(gbkHospitalNo, "Stationsnummer") } };
    const Settings inGerman = { { QStringLiteral("patient/sampleType"), QStringLiteral("Probenart") },
                                              { QStringLiteral("patient/hospitalNo"), QStringLiteral("Stationsnummer") } };
    Settings germanOverEnglish = inEnglish;
    for (auto it = inGerman.cbegin(); it != inGerman.cend(); ++it)
        germanOverEnglish.insert(it.key(), it.value());

    const auto sampleType = [](const char *text) {
        return QList<TranslationFile> { { QStringLiteral("sample.qm"), { translation("样本类型", text) } } };
    };
    const auto storedSampleType = [](const char *text) {
        return Settings { { QStringLiteral("patient/sampleType"), u8(text) } };
    };

    QTest::newRow("none") << QList<TranslationFile>() << false << Settings();
    QTest::newRow("none, C locale") << QList<TranslationFile>() << true << Settings();
    QTest::newRow("UTF-8 keys, lrelease") << QList<TranslationFile> { english } << false << inEnglish;
    QTest::newRow("GBK keys") << QList<TranslationFile> { legacy } << false << inGerman;
    QTest::newRow("GBK keys, C locale") << QList<TranslationFile> { legacy } << true << inGerman;
    QTest::newRow("later file wins, GBK") << QList<TranslationFile> { english, legacy } << false << germanOverEnglish;
    QTest::newRow("later file wins, UTF-8") << QList<TranslationFile> { legacy, english } << false << inEnglish;
    QTest::newRow("single quote") << sampleType("Patient's sample") << false << storedSampleType("Patient's sample");
    QTest::newRow("injection") << sampleType("x'); drop table profile; --") << false
                               << storedSampleType("x'); drop table profile; --");
    QTest::newRow("%2 in a gradient")
            << QList<TranslationFile> { { QStringLiteral("gradient.qm"), { translation("梯度1", "Step %2") } } } << false
            << Settings { { QStringLiteral("dilution"),
                                          u8("Step %2;1/5;1/10;1/20;1/30,梯度2;1/5;1/10;1/20;1/30;1/40,"
                                             "梯度3;1/1;1/2;1/4;1/8,梯度4;1/1;3/4;1/2;1/4") } };
}

// Through the tool, which installs the translators: each caption as
// translated, and nothing else different from a run without translation.
void TestUpdateProfile::captions()
{
    QFETCH(QList<TranslationFile>, files);
    QFETCH(bool, cLocale);
    QFETCH(Settings, translated);

    QTemporaryDir dir;
    const QString path = makeProfile(dir.path(), QStringLiteral("profile-v0"));
    m_fixtures.copy(QStringLiteral("minimal-data"), dir.filePath(QStringLiteral("data.db")));
    m_fixtures.copy(QStringLiteral("minimal-qc"), dir.filePath(QStringLiteral("qc.db")));
    QStringList arguments { QStringLiteral("log.txt") };
    for (const TranslationFile &file : files) {
        if (file.messages.isEmpty())
            QVERIFY(QFile::copy(QStringLiteral(DBUPDATE_EN_QM), dir.filePath(file.name)));
        else
            writeFile(dir.filePath(file.name), QmWriter::write(file.messages));
        arguments.append(file.name);
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString locale = cLocale ? QStringLiteral("C") : QStringLiteral("C.UTF-8");
    environment.insert(QStringLiteral("LANG"), locale);
    environment.insert(QStringLiteral("LC_ALL"), locale);

    const Run run = runTool(dir.path(), arguments, environment);
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(readFile(dir.filePath(QStringLiteral("log.txt"))), QByteArray());

    const Settings &chinese = untranslatedCaptions();
    for (auto it = chinese.cbegin(); it != chinese.cend(); ++it)
        QCOMPARE(setting(path, it.key()), translated.value(it.key(), it.value()));
    for (auto it = translated.cbegin(); it != translated.cend(); ++it)
        execScript(path, (QStringLiteral("update profile set value = ") + sqlLiteral(chinese.value(it.key()))
                          + QStringLiteral(" where name = ") + sqlLiteral(it.key()))
                                 .toUtf8());
    QCOMPARE(dump(path), dump(m_upgraded));
}

void TestUpdateProfile::loggedFailures_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QByteArray>("change");
    QTest::addColumn<QString>("query"); // shows that the run went on; the warnings are the row's golden log
    QTest::addColumn<QStringList>("expected");

    const QString uniqueIndex = QStringLiteral("select \"unique\" from pragma_index_list('curve') where name = 'curve_index'");

    QTest::newRow("B1 instrUuid there")
            << "profile-v1" << QByteArray("alter table curve add column instrUuid text")
            << uniqueIndex << QStringList { "1" };
    QTest::newRow("B2 no curve_index")
            << "profile-v1" << QByteArray("drop index curve_index")
            << uniqueIndex << QStringList { "1" };
    QTest::newRow("C2 dispX there")
            << "profile-v2" << QByteArray("alter table assayCalibration add column dispX text")
            << "select method, dispX, dispY from assayCalibration where name = 'PT'" << QStringList { "0|Log|Log" };
    QTest::newRow("C4 and C7 c and valid there")
            << "profile-v2" << QByteArray("alter table curve add column c real; alter table curve add column valid integer")
            << "select name from pragma_table_info('curve') where name in ('c', 'd', 'e', 'valid')"
            << QStringList { "c", "valid", "d", "e" };
    QTest::newRow("caption there")
            << "profile-v1" << QByteArray("insert into profile values('reagent/alarmLimit', 'Alarm [ul]')")
            << "select value from profile where name like 'reagent/%' order by name"
            << QStringList { "Alarm [ul]", u8("初始量[ul]"), u8("中断限[ul]") };
    // SQLite ends the whole transaction on such a conflict; one statement at a
    // time, the step would only have failed, and so it does.
    QTest::newRow("caption there, names unique on conflict rollback")
            << "profile-v1"
            << QByteArray("create temporary table saved as select * from profile; drop table profile;"
                          "create table profile(name text unique on conflict rollback, value);"
                          "insert into profile select * from saved; drop table saved;"
                          "insert into profile values('reagent/alarmLimit', 'Alarm [ul]')")
            << "select value from profile where name like 'reagent/%' order by name"
            << QStringList { "Alarm [ul]", u8("初始量[ul]"), u8("中断限[ul]") };
    // A first setting that the site holds already is its own: it is kept, and
    // the site is not refused on every run.
    QTest::newRow("FIB/report/dilution there")
            << "profile-v1" << QByteArray("insert into profile values('FIB/report/dilution', '1/5')")
            << "select value from profile where name = 'FIB/report/dilution'" << QStringList { "1/5" };
    QTest::newRow("dilution there")
            << "profile-v1" << QByteArray("insert into profile values('dilution', 'site''s own')")
            << "select value from profile where name = 'dilution'" << QStringList { "site's own" };
    QTest::newRow("sample type there, at version 0")
            << "profile-v0" << QByteArray("insert into profile values('patient/sampleType', 'Sample')")
            << "select value from profile where name = 'patient/sampleType'" << QStringList { "Sample" };
    // The attempt that begins again meets lines 61 and 64 again: each is
    // logged once, and so is line 152, met only after the skipped step.
    QTest::newRow("lines before and after the step that ended the transaction")
            << "profile-v1"
            << QByteArray("alter table curve add column c real; alter table curve add column valid integer;"
                          "create temporary table saved as select * from profile; drop table profile;"
                          "create table profile(name text unique on conflict rollback, value);"
                          "insert into profile select * from saved; drop table saved;"
                          "insert into profile values('reagent/alarmLimit', 'Alarm [ul]');"
                          "insert into profile values('analyst/FIB/odPercent', 0.7)")
            << "select value from profile where name in ('analyst/FIB/odPercent', 'reagent/alarmLimit') order by name"
            << QStringList { "0.7", "Alarm [ul]" };
    QTest::newRow("odPercent there")
            << "profile-v1" << QByteArray("insert into profile values('analyst/FIB/odPercent', 0.7)")
            << "select value from profile where name like 'analyst/%' order by name"
            << QStringList { "4,0.2; 10,0.05; 20,0.02", "0.7", "4,0.008; 6,0.004; 10,0.0025; 20,0.001; 40,0.0005",
                             "4,0.2; 8,0.05; 10,0.01" };
}

void TestUpdateProfile::loggedFailures()
{
    QFETCH(QString, fixture);
    QFETCH(QByteArray, change);
    QFETCH(QString, query);
    QFETCH(QStringList, expected);

    QTemporaryDir dir;
    const QString path = makeProfile(dir.path(), fixture, change);
    const Upgrade upgrade = upgradeProfile(dir.path());
    QVERIFY(upgrade.upgraded);
    compareWithExpectedLog(upgrade.messages.join(QLatin1Char('\n')).toUtf8() + '\n');
    QCOMPARE(selectRows(path, query), expected);
    QCOMPARE(selectRows(path, QStringLiteral("select version from version")),
             QStringList { targetText(QStringLiteral("profile.db")) });
    QCOMPARE(selectValue(path, QStringLiteral("select value from variable where id = 1")), QVariant(1.05));
}

void TestUpdateProfile::fatalFailures_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QByteArray>("change");
    // The one line of the log is the row's golden log.

    QTest::newRow("A1 no user table")
            << "profile-v0" << QByteArray("drop table user");
    QTest::newRow("A5 curveInfo at version 0")
            << "profile-v0" << QByteArray("create table curveInfo(curveId integer, name text, value)");
    QTest::newRow("user names equal but for case")
            << "profile-v0" << QByteArray("insert into user values(4, 'Admin', 'x', 1)");
    // The setting is there, but the insert fails for another reason: the
    // table is not what the defaults are written into.
    QTest::newRow("FIB/report/dilution there, profile of three columns")
            << "profile-v1"
            << QByteArray("create table saved as select * from profile; drop table profile;"
                          "create table profile(name text unique, value, note); insert into profile select *, null from saved;"
                          "drop table saved; insert into profile values('FIB/report/dilution', '1/5', null)");
    // A trigger that swallows or changes the stamp: the next run would read
    // another version and apply the steps again over the site's settings.
    QTest::newRow("stamp changed by a trigger")
            << "profile-v3" << QByteArray("create trigger keep after insert on version begin update version set version = 2; end");
    QTest::newRow("stamp ignored by a trigger")
            << "profile-v1" << QByteArray("create trigger keep before insert on version begin select raise(ignore); end");
    QTest::newRow("stamp deleted by a trigger")
            << "profile-v2" << QByteArray("create trigger keep after insert on version begin delete from version; end");
    QTest::newRow("no curveVariable, no variable row")
            << "profile-v3" << QByteArray("drop table curveVariable; delete from variable");
    // The refusal makes the one statement fail for its content: it is undone
    // and the variable-by-variable fill names the refused update.
    QTest::newRow("variable refuses updates")
            << "profile-v3"
            << QByteArray("create trigger refuseValue before update on variable begin select raise(fail, 'refused'); end");
    QTest::newRow("no variable table")
            << "profile-v3" << QByteArray("drop table variable");
}

// Through the tool: exit 1, profile.db as it was, the next databases never
// opened (so never created).
void TestUpdateProfile::fatalFailures()
{
    QFETCH(QString, fixture);
    QFETCH(QByteArray, change);

    QTemporaryDir dir;
    makeProfile(dir.path(), fixture, change);
    expectRefusedWithExpectedLog(dir.path(), QStringLiteral("profile.db"));
}

QTEST_GUILESS_MAIN(TestUpdateProfile)

#include "tst_updateprofile.moc"
