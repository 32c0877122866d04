// What the old tool left when it stopped part way. It ran each statement on
// its own, so a site holds the fixture with any prefix of the upgrade's steps
// applied. These states are generated from the tool's own statements: the
// upgrade is run in this process with every statement traced, and the steps
// are replayed the old way, one at a time in autocommit, stopping after each.
// The real tool must then finish each state as a clean upgrade would, and log
// only what a clean run logs or what the state had already applied.

#include "testsupport.h"
#include "updatedata.h"
#include "updateprofile.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <cstring>

using namespace TestSupport;

namespace {

const QString logName = QStringLiteral("run.log");

enum class Kind { Data, Profile };

struct Fixture
{
    QString name; // of tests/fixtures, without ".sql"
    Kind kind;
    int version;
};

QString fixtureFor(Kind kind, int version);

// A fixture of each version of each database, tests/fixtures/data-vN.sql and
// profile-vN.sql, up to the version the tool brings it to: a version without
// its fixture fails the sweep rather than leaving its states out.
const QList<Fixture> &allFixtures()
{
    static const QList<Fixture> fixtures = [] {
        QList<Fixture> list;
        for (const Kind kind : { Kind::Data, Kind::Profile }) {
            const int target = kind == Kind::Data ? UpdateData::targetVersion : UpdateProfile::targetVersion;
            for (int version = 0; version <= target; ++version)
                list.append({ fixtureFor(kind, version), kind, version });
        }
        return list;
    }();
    return fixtures;
}

// The current data.db is recorded only as the steps that a state reading its
// version meets.
bool generatesStates(const Fixture &fixture)
{
    return fixture.kind != Kind::Data || fixture.version != UpdateData::targetVersion;
}

QString fixtureFor(Kind kind, int version)
{
    return (kind == Kind::Data ? QLatin1String("data-v") : QLatin1String("profile-v")) + QString::number(version);
}

QString databaseName(Kind kind)
{
    return kind == Kind::Data ? QStringLiteral("data.db") : QStringLiteral("profile.db");
}

// ---- Recording the tool's statements ------------------------------------

QStringList *recording = nullptr;

bool isFrame(const QByteArray &sql)
{
    static const char *const frames[] = { "begin", "commit", "end", "rollback", "savepoint", "release",
                                          "pragma", "select" };
    const QByteArray lower = sql.trimmed().toLower();
    for (const char *frame : frames) {
        if (lower.startsWith(frame))
            return true;
    }
    return false;
}

int traceStatement(unsigned, void *, void *p, void *x)
{
    auto *statement = static_cast<sqlite3_stmt *>(p);
    const char *sql = sqlite3_sql(statement);
    // A trigger's program is reported with its own text ("-- TRIGGER name").
    if (!recording || !sql || std::strcmp(sql, static_cast<const char *>(x)) != 0)
        return 0;
    if (sqlite3_stmt_readonly(statement) || isFrame(QByteArray(sql)))
        return 0;
    char *expanded = sqlite3_expanded_sql(statement);
    recording->append(QString::fromUtf8(expanded));
    sqlite3_free(expanded);
    return 0;
}

int installTrace(sqlite3 *db, char **, const sqlite3_api_routines *)
{
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, traceStatement, nullptr);
    return SQLITE_OK;
}

// The steps of the tool's upgrade of `fixture`, in the order it runs them.
QStringList recordSteps(const Fixture &fixture)
{
    QTemporaryDir directory;
    createFromFixture(directory.filePath(databaseName(fixture.kind)), fixture.name + QLatin1String(".sql"));
    QStringList steps;
    recording = &steps;
    const Upgrade upgrade = fixture.kind == Kind::Data ? upgradeIn<UpdateData>(directory.path())
                                                       : upgradeIn<UpdateProfile>(directory.path());
    recording = nullptr;
    if (!upgrade.upgraded)
        steps.clear();
    return steps;
}

// ---- Replaying them the old way -----------------------------------------

struct Failure
{
    QString statement;
    QString error;
};

// Runs each statement on its own in autocommit, going on after a failure,
// as the old tool did on the SQLite that did not rewrite references on rename.
QList<Failure> replay(const QString &path, const QStringList &statements)
{
    QList<Failure> failures;
    Connection db(path, Connection::Open::ExistingOnly);
    db.exec(QByteArray("pragma legacy_alter_table=ON"));
    // Durability is not what is replayed; the states are the same.
    db.exec(QByteArray("pragma synchronous=OFF"));
    for (const QString &statement : statements) {
        if (!db.exec(statement))
            failures.append({ statement, db.errorText() });
    }
    return failures;
}

// ---- The rebuilds within a sequence -------------------------------------

// Positions in the sequence of one table's rebuild: rename, create, copy,
// index (or -1), drop of the backup.
struct Rebuild
{
    QString table;
    int rename = -1;
    int create = -1;
    int copy = -1;
    int index = -1;
    int drop = -1;

    bool contains(int step) const { return step >= rename && step <= drop; }
};

QList<Rebuild> findRebuilds(const QStringList &steps)
{
    static const QRegularExpression renameToBackup(QStringLiteral("^alter table (\\w+) rename to \\1_bak$"));
    QList<Rebuild> rebuilds;
    for (int i = 0; i < steps.size(); ++i) {
        const QRegularExpressionMatch match = renameToBackup.match(steps.at(i));
        if (!match.hasMatch())
            continue;
        Rebuild rebuild;
        rebuild.table = match.captured(1);
        rebuild.rename = i;
        const QString backup = rebuild.table + QLatin1String("_bak");
        for (int j = i + 1; j < steps.size() && rebuild.drop < 0; ++j) {
            const QString &step = steps.at(j);
            if (rebuild.create < 0 && step.startsWith(QLatin1String("create table ") + rebuild.table))
                rebuild.create = j;
            else if (rebuild.create >= 0 && rebuild.copy < 0 && step.startsWith(QLatin1String("insert into ")))
                rebuild.copy = j;
            else if (rebuild.copy >= 0 && step.startsWith(QLatin1String("create index")))
                rebuild.index = j;
            else if (step == QLatin1String("drop table ") + backup)
                rebuild.drop = j;
        }
        if (rebuild.create >= 0 && rebuild.copy >= 0 && rebuild.drop >= 0)
            rebuilds.append(rebuild);
    }
    return rebuilds;
}

bool inRebuild(const QList<Rebuild> &rebuilds, int step)
{
    for (const Rebuild &rebuild : rebuilds) {
        if (rebuild.contains(step))
            return true;
    }
    return false;
}

// ---- The log ------------------------------------------------------------

struct LogEntry
{
    QString location; // "<tag> ( <line> )"
    QString error;
    QString statement;

    QString text() const
    {
        return TestSupport::failedStatement(location, error, statement);
    }
};

// The failed-statement lines of a log; false, with the rest in *rest, when
// anything else is in it.
bool parseLog(const QString &log, QList<LogEntry> *entries, QString *rest)
{
    static const QRegularExpression header(QStringLiteral("^(\\.\\\\\\w+ \\( \\d+ \\)):  (.*)$"),
                                           QRegularExpression::DotMatchesEverythingOption);
    const QString prefix = QStringLiteral("Warning: ");
    int position = 0;
    while (position < log.size()) {
        const int open = int(log.indexOf(QLatin1String(" : [ "), position));
        const int close = open < 0 ? -1 : int(log.indexOf(QLatin1String(" ] \n"), open));
        const QRegularExpressionMatch match =
                header.match(log.mid(position + prefix.size(), open - position - prefix.size()));
        if (!log.mid(position).startsWith(prefix) || close < 0 || !match.hasMatch()) {
            *rest = log.mid(position);
            return false;
        }
        entries->append({ match.captured(1), match.captured(2), log.mid(open + 5, close - open - 5) });
        position = close + 4;
    }
    return true;
}

// ---- Sites --------------------------------------------------------------

const char minimalData[] = "minimal-data";
const char minimalProfile[] = "minimal-profile";
const char minimalQc[] = "minimal-qc";

// The database under test made from `fixture`, the other two clean and
// upgradable.
void makeSite(FixtureDatabases &databases, const QString &directory, Kind kind, const QString &fixture)
{
    const QDir dir(directory);
    const QString dataFixture = kind == Kind::Data ? fixture : QLatin1String(minimalData);
    const QString profileFixture = kind == Kind::Profile ? fixture : QLatin1String(minimalProfile);
    databases.copy(dataFixture, dir.filePath(QStringLiteral("data.db")));
    databases.copy(profileFixture, dir.filePath(QStringLiteral("profile.db")));
    databases.copy(QLatin1String(minimalQc), dir.filePath(QStringLiteral("qc.db")));
}

QHash<QString, QString> dumps(const QString &directory)
{
    QHash<QString, QString> result;
    for (const QString &name : siteDatabases())
        result.insert(name, dump(QDir(directory).filePath(name)));
    return result;
}

// The version the tool reads: 0 without a version table or row.
int readVersion(const QString &path)
{
    if (selectValue(path, QStringLiteral("select count(*) from sqlite_master where name = 'version'")).toInt() == 0)
        return 0;
    return selectValue(path, QStringLiteral("select version from version")).toInt();
}

// A summary of how two dumps differ: the lines only in each.
QString dumpDifference(const QString &expected, const QString &actual)
{
    const QStringList expectedLines = expected.split(QLatin1Char('\n'));
    const QStringList actualLines = actual.split(QLatin1Char('\n'));
    const QSet<QString> expectedSet(expectedLines.begin(), expectedLines.end());
    const QSet<QString> actualSet(actualLines.begin(), actualLines.end());
    QStringList lines;
    for (const QString &line : expectedLines) {
        if (!actualSet.contains(line))
            lines.append(QLatin1String("  missing: ") + line);
    }
    for (const QString &line : actualLines) {
        if (!expectedSet.contains(line))
            lines.append(QLatin1String("  extra:   ") + line);
    }
    return lines.mid(0, 12).join(QLatin1Char('\n'));
}

QString shortText(const QString &statement)
{
    QString line = statement.section(QLatin1Char('\n'), 0, 0).simplified();
    if (line.startsWith(QLatin1String("--")))
        line = statement.section(QLatin1Char('\n'), 1, 1).simplified();
    return line.size() > 40 ? line.left(40) + QChar(0x2026) : line;
}

} // namespace

Q_DECLARE_METATYPE(Kind)

class TestHalfDone : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void finishedLikeACleanUpgrade_data();
    void finishedLikeACleanUpgrade();
    void lookAlikesRefused_data();
    void lookAlikesRefused();

private:
    struct Clean
    {
        QHash<QString, QString> dumps;
        QList<LogEntry> log;
    };

    // Lines that a run on a state must leave (with SQLite's reason, or any
    // reason when it is empty) and the statements whose lines it may leave.
    struct Expectation
    {
        QList<Failure> required;
        QSet<QString> allowed;
    };

    Clean cleanUpgrade(const Fixture &fixture);
    Expectation expectedLines(const QString &path, Kind kind, const QStringList &sequence,
                              const QStringList &applied);
    static QStringList logProblems(const QString &log, const QList<LogEntry> &cleanLog, const Expectation &expected);

    FixtureDatabases m_fixtures;
    QHash<QString, QStringList> m_steps;
    QHash<QString, Clean> m_clean;
    int m_checked = 0;
};

TestHalfDone::Clean TestHalfDone::cleanUpgrade(const Fixture &fixture)
{
    QTemporaryDir site;
    makeSite(m_fixtures, site.path(), fixture.kind, fixture.name);
    const Run run = runTool(site.path(), { logName });
    Clean clean;
    QString rest;
    if (run.exitCode != 0 || !parseLog(QString::fromLocal8Bit(readFile(site.filePath(logName))), &clean.log, &rest))
        qFatal("the clean upgrade of %s failed: %s", qPrintable(fixture.name), qPrintable(rest));
    clean.dumps = dumps(site.path());
    return clean;
}

void TestHalfDone::initTestCase()
{
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(installTrace));
    for (const Fixture &fixture : allFixtures()) {
        const QStringList steps = recordSteps(fixture);
        QVERIFY2(!steps.isEmpty(), qPrintable(fixture.name));
        m_steps.insert(fixture.name, steps);
        m_clean.insert(fixture.name, cleanUpgrade(fixture));
    }
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(installTrace));

    // The generator itself: replayed to the end, the old way reaches what the
    // tool makes, and fails only where the clean run logs a failure.
    for (const Fixture &fixture : allFixtures()) {
        QTemporaryDir directory;
        const QString path = directory.filePath(databaseName(fixture.kind));
        m_fixtures.copy(fixture.name, path);
        QSet<QString> logged;
        for (const LogEntry &entry : m_clean.value(fixture.name).log)
            logged.insert(entry.statement);
        for (const Failure &failure : replay(path, m_steps.value(fixture.name)))
            QVERIFY2(logged.contains(failure.statement), qPrintable(fixture.name + QLatin1String(": ") + failure.statement));
        QCOMPARE(dump(path), m_clean.value(fixture.name).dumps.value(databaseName(fixture.kind)));
    }
}

void TestHalfDone::cleanupTestCase()
{
    qInfo("FIGURE half-done states checked: %d", m_checked);
}

void TestHalfDone::finishedLikeACleanUpgrade_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QStringList>("statements");
    // Of the tool's steps, those the state has applied, fully or in part.
    QTest::addColumn<QStringList>("applied");
    // Past the profile's stamp only the exit status and integrity are checked.
    QTest::addColumn<bool>("stamped");
    // A profile of version 2 or later that lost its version number between the
    // stamp's two statements reads version 0, and its defaults of version 2
    // are already there: writing them again over the site's own settings is
    // refused at their first step, as on every database that already has them.
    QTest::addColumn<bool>("refused");

    // After its stamp a profile reads its new version: the defaults that the
    // old tool had not written yet are, by design, not written by a later run
    // either.
    const QString profileStamp = stampStatement(QStringLiteral("profile.db"));
    for (const Fixture &fixture : allFixtures()) {
        if (!generatesStates(fixture))
            continue;
        const QStringList steps = m_steps.value(fixture.name);
        const int stamp = fixture.kind == Kind::Profile ? int(steps.indexOf(profileStamp)) : int(steps.size());
        QVERIFY2(stamp >= 0, qPrintable(fixture.name + QLatin1String(" has no step \"") + profileStamp + QLatin1Char('"')));
        for (int k = 0; k <= steps.size(); ++k) {
            const QString name = fixture.name + QLatin1String(" after ") + QString::number(k) + QLatin1String(": ")
                    + (k == 0 ? QStringLiteral("nothing") : shortText(steps.at(k - 1)));
            const QStringList applied = steps.mid(0, k);
            const bool versionLost = k > 0 && steps.at(k - 1) == QLatin1String("delete from version");
            QTest::newRow(qPrintable(name)) << fixture.name << fixture.kind << applied << applied << (k > stamp)
                                            << (versionLost && fixture.kind == Kind::Profile && fixture.version >= 2);
        }
        // The old tool created a rebuilt table, then its index, and copied the
        // rows one by one: states that the tool's own order does not pass.
        for (const Rebuild &rebuild : findRebuilds(steps)) {
            const QStringList created = steps.mid(0, rebuild.create + 1);
            const int rows = selectValue(m_fixtures.path(fixture.name),
                                         QStringLiteral("select count(*) from ") + rebuild.table).toInt();
            const QString copy = steps.at(rebuild.copy);
            const QString halfCopy = copy + QLatin1String(" limit ") + QString::number(rows / 2);
            const QString prefix = fixture.name + QLatin1Char(' ') + rebuild.table + QLatin1String(": ");
            if (rebuild.index >= 0) {
                const QString index = steps.at(rebuild.index);
                QTest::newRow(qPrintable(prefix + QLatin1String("empty with its index")))
                        << fixture.name << fixture.kind << QStringList(created + QStringList { index })
                        << QStringList(created + QStringList { index }) << false << false;
                QTest::newRow(qPrintable(prefix + QLatin1String("half copied into the indexed table")))
                        << fixture.name << fixture.kind << QStringList(created + QStringList { index, halfCopy })
                        << QStringList(created + QStringList { index, copy }) << false << false;
            }
            QTest::newRow(qPrintable(prefix + QLatin1String("half copied")))
                    << fixture.name << fixture.kind << QStringList(created + QStringList { halfCopy })
                    << QStringList(created + QStringList { copy }) << false << false;
        }
    }
}

void TestHalfDone::finishedLikeACleanUpgrade()
{
    QFETCH(QString, fixture);
    QFETCH(Kind, kind);
    QFETCH(QStringList, statements);
    QFETCH(QStringList, applied);
    QFETCH(bool, stamped);
    QFETCH(bool, refused);

    QTemporaryDir site;
    makeSite(m_fixtures, site.path(), kind, fixture);
    const QString path = QDir(site.path()).filePath(databaseName(kind));
    replay(path, statements);
    if (refused) {
        const QHash<QString, QString> before = dumps(site.path());
        const Run run = runTool(site.path(), { logName });
        ++m_checked;
        QVERIFY(!run.crashed);
        QCOMPARE(run.exitCode, 1);
        QVERIFY(QString::fromLocal8Bit(readFile(site.filePath(logName)))
                        .contains(QLatin1String(".\\updateprofile ( 77 ):  profile.db holds this setting, but its version"
                                                " table has no row")));
        QCOMPARE(dumps(site.path()), before);
        return;
    }
    const Expectation expected = expectedLines(path, kind, m_steps.value(fixture), applied);

    const Run run = runTool(site.path(), { logName });
    ++m_checked;
    QVERIFY(!run.crashed);
    const QString log = QString::fromLocal8Bit(readFile(site.filePath(logName)));
    QVERIFY2(run.exitCode == 0, qPrintable(QLatin1String("exit ") + QString::number(run.exitCode) + QLatin1String(", log:\n") + log));
    for (const QString &name : siteDatabases())
        QCOMPARE(integrityCheck(QDir(site.path()).filePath(name)), QStringLiteral("ok"));
    if (stamped)
        return;

    QStringList problems;
    const Clean &clean = m_clean[fixture];
    const QHash<QString, QString> after = dumps(site.path());
    for (const QString &name : siteDatabases()) {
        if (after.value(name) != clean.dumps.value(name))
            problems.append(name + QLatin1String(" differs from a clean upgrade:\n")
                            + dumpDifference(clean.dumps.value(name), after.value(name)));
    }
    problems += logProblems(log, clean.log, expected);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
}

// The failed-statement lines that a run on the state at `path` must and may
// leave. SQLite itself answers which steps are already applied: the steps
// that the tool runs for the version the state reads are run on a copy, and
// a step outside a rebuild that fails there must fail in the tool, and log.
// A rebuild stopped between its rename and the drop of its backup must log
// the rename, which the state has done and the tool does not redo.
TestHalfDone::Expectation TestHalfDone::expectedLines(const QString &path, Kind kind, const QStringList &sequence,
                                                      const QStringList &applied)
{
    Expectation expected;
    const int version = readVersion(path);
    const QStringList steps = m_steps.value(fixtureFor(kind, version));
    const QList<Rebuild> rebuilds = findRebuilds(steps);
    QTemporaryDir scratch;
    const QString copy = scratch.filePath(QStringLiteral("copy.db"));
    QFile::copy(path, copy);
    for (const Failure &failure : replay(copy, steps)) {
        expected.allowed.insert(failure.statement);
        if (!inRebuild(rebuilds, int(steps.indexOf(failure.statement))))
            expected.required.append(failure);
    }
    for (const QString &statement : applied)
        expected.allowed.insert(statement);
    for (const Rebuild &rebuild : findRebuilds(sequence)) {
        if (applied.contains(sequence.at(rebuild.rename)) && !applied.contains(sequence.at(rebuild.drop)))
            expected.required.append({ sequence.at(rebuild.rename), QString() });
    }
    return expected;
}

// Every line is one that the clean run also leaves or one of a step that the
// state had applied, and is there once; every required step left its line,
// with SQLite's reason.
QStringList TestHalfDone::logProblems(const QString &log, const QList<LogEntry> &cleanLog, const Expectation &expected)
{
    QStringList problems;
    QList<LogEntry> entries;
    QString rest;
    if (!parseLog(log, &entries, &rest))
        problems.append(QLatin1String("not a failed-statement line: ") + rest);
    QHash<QString, int> cleanLines;
    for (const LogEntry &entry : cleanLog)
        ++cleanLines[entry.text()];
    QHash<QString, int> lines;
    for (const LogEntry &entry : entries) {
        if (!cleanLines.contains(entry.text()) && !expected.allowed.contains(entry.statement))
            problems.append(QLatin1String("line of a step the state had not applied: ") + entry.text());
        if (++lines[entry.text()] == qMax(1, cleanLines.value(entry.text())) + 1)
            problems.append(QLatin1String("line logged again: ") + entry.text());
    }
    for (const Failure &failure : expected.required) {
        bool found = false;
        for (const LogEntry &entry : entries)
            found = found || (entry.statement == failure.statement && entry.error.startsWith(failure.error));
        if (!found)
            problems.append(QLatin1String("no line for the applied step: [ ") + failure.statement
                            + QLatin1String(" ] ") + failure.error);
    }
    return problems;
}

void TestHalfDone::lookAlikesRefused_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QStringList>("statements");
    // The step that the log must name, and what its line must say; an empty
    // step is any statement, an empty reason any reason.
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("reason");

    const QStringList data = m_steps.value(QStringLiteral("data-v0"));
    const QStringList profile = m_steps.value(QStringLiteral("profile-v0"));
    const auto step = [](const QStringList &sequence, const char *start) {
        for (const QString &statement : sequence) {
            if (statement.startsWith(QLatin1String(start)))
                return statement;
        }
        return QString();
    };

    QTest::newRow("data-v0 with a detail table of other columns")
            << QStringLiteral("data-v0") << Kind::Data
            << QStringList { QStringLiteral("create table detail(id integer primary key, patientId integer, note text)") }
            << QStringLiteral(".\\updatedata ( 85 )") << step(data, "create table detail(") << QString();
    QTest::newRow("data-v0 with sampleType as integer")
            << QStringLiteral("data-v0") << Kind::Data
            << QStringList { QStringLiteral("alter table patient add sampleType integer") }
            << QStringLiteral(".\\updatedata ( 15 )") << step(data, "alter table patient add sampleType") << QString();

    // Stopped after department's copy; since then department holds a row that
    // the backup lacks, so the backup does not hold the table's rows and the
    // rename, which found the backup there, fails the upgrade.
    const Rebuild department = findRebuilds(data).first();
    QTest::newRow("data-v0 with a department_bak that lacks a row of department")
            << QStringLiteral("data-v0") << Kind::Data
            << QStringList(data.mid(0, department.copy + 1)
                           + QStringList { QStringLiteral("insert into department values (7, 'XK', '胸科')") })
            << QStringLiteral(".\\updatebase ( 41 )") << QString()
            << QStringLiteral("department holds 1 rows that the copy from department_bak did not write");

    QTest::newRow("profile-v0 with a curveInfo of another definition")
            << QStringLiteral("profile-v0") << Kind::Profile
            << QStringList { QStringLiteral("create table curveInfo (curveId integer, name text, value)") }
            << QStringLiteral(".\\updateprofile ( 34 )") << step(profile, "-- curve debug info") << QString();

    // The analyzer went on with the table made so far: finishing the copy
    // from the backup would bring back what the site deleted or changed.
    const Rebuild user = findRebuilds(profile).first();
    const QStringList userCopied = profile.mid(0, user.copy + 1);
    const struct
    {
        const char *name;
        const char *edit;
        const char *reason;
    } userEdits[] = {
        { "an account deleted", "delete from user where name = 'engineer'", "row 2 of user_bak is missing from user or differs there" },
        { "an account hidden", "update user set hide = 1 where name = 'operator'", "row 3 of user_bak is missing from user" },
        { "a password changed", "update user set password = 'x' where name = 'admin'", "row 1 of user_bak is missing from user" },
        { "a name's case changed", "update user set name = 'Admin' where name = 'admin'", "row 1 of user_bak is missing from user" },
        { "an account added", "insert into user(name, password, level) values('night', 'n1', 1)",
          "user holds 1 rows that the copy from user_bak did not write" },
    };
    for (const auto &edit : userEdits) {
        QTest::newRow(qPrintable(QLatin1String("profile-v0 with user copied, then ") + QLatin1String(edit.name)))
                << QStringLiteral("profile-v0") << Kind::Profile << QStringList(userCopied + QStringList { QLatin1String(edit.edit) })
                << QStringLiteral(".\\updatebase ( 41 )") << QString() << QString::fromLatin1(edit.reason);
    }
    QTest::newRow("profile-v0 with user half copied, then an account deleted")
            << QStringLiteral("profile-v0") << Kind::Profile
            << QStringList(profile.mid(0, user.create + 1)
                           + QStringList { profile.at(user.copy) + QLatin1String(" limit 2"),
                                           QStringLiteral("delete from user where name = 'admin'") })
            << QStringLiteral(".\\updatebase ( 41 )") << QString()
            << QStringLiteral("row 1 of user_bak is missing from user or differs there");
    QTest::newRow("data-v0 with department copied, then a code deleted")
            << QStringLiteral("data-v0") << Kind::Data
            << QStringList(data.mid(0, department.copy + 1) + QStringList { QStringLiteral("delete from department where id = 1") })
            << QStringLiteral(".\\updatebase ( 41 )") << QString()
            << QStringLiteral("row 1 of department_bak is missing from department or differs there");
    QTest::newRow("data-v0 with a department of its own beside department_bak")
            << QStringLiteral("data-v0") << Kind::Data
            << QStringList { QStringLiteral("create table department_bak(id integer primary key, abbr text, name text)") }
            << QStringLiteral(".\\updatebase ( 41 )") << QString()
            << QStringLiteral("department is there beside department_bak, but not as the rebuild creates it");
}

void TestHalfDone::lookAlikesRefused()
{
    QFETCH(QString, fixture);
    QFETCH(Kind, kind);
    QFETCH(QStringList, statements);
    QFETCH(QString, location);
    QFETCH(QString, step);
    QFETCH(QString, reason);

    QTemporaryDir site;
    makeSite(m_fixtures, site.path(), kind, fixture);
    const QString path = QDir(site.path()).filePath(databaseName(kind));
    QVERIFY(replay(path, statements).isEmpty());
    const QHash<QString, QString> before = dumps(site.path());

    const Run run = runTool(site.path(), { logName });
    QVERIFY(!run.crashed);
    const QString log = QString::fromLocal8Bit(readFile(site.filePath(logName)));
    QVERIFY2(run.exitCode == 1, qPrintable(QLatin1String("exit ") + QString::number(run.exitCode) + QLatin1String(", log:\n") + log));
    for (const QString &name : siteDatabases()) {
        const QString now = dump(QDir(site.path()).filePath(name));
        QVERIFY2(now == before.value(name), qPrintable(name + QLatin1String(" changed:\n") + dumpDifference(before.value(name), now)));
    }
    QList<LogEntry> entries;
    QString rest;
    QVERIFY2(parseLog(log, &entries, &rest), qPrintable(rest));
    bool named = false;
    for (const LogEntry &entry : entries)
        named = named
                || (entry.location == location && (step.isEmpty() || entry.statement == step) && !entry.error.isEmpty()
                    && entry.error.contains(reason));
    QVERIFY2(named, qPrintable(QLatin1String("no line names the step; log:\n") + log));
}

QTEST_GUILESS_MAIN(TestHalfDone)
#include "tst_halfdone.moc"
