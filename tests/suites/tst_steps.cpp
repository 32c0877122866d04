// Every statement that the tool prepares fails once, for a content reason of
// SQLite's own, on every legacy fixture, and each step must then do what its
// tolerance says: a logged step goes on (exit 0, every database at its
// version), a fatal one is refused (exit 1, the database as it was).
//
// The cases come from the tool itself. A clean upgrade of each fixture lists,
// through the fault injector's DBUPDATE_PREPARE_TRACE, every statement it
// prepares; each is then made to fail in a run of its own (DBUPDATE_FAULT_SQL
// and DBUPDATE_FAULT_SQL_AT, the Nth preparation of that text), which SQLite
// refuses as a select from a missing table. A statement is a step when the
// tool logs that failure in a failed-statement line: its location is that
// line's. The others are the tool's probes (the version read, sqlite_master
// lookups, the back-fill's conditions and plans, the one-statement copy and
// fill that fall back on their loops), listed together by outcome. The
// outcomes by location are compared with tests/expected/step-failures.txt, so
// a step added to a table in src/ shows there as a new line. Every case runs:
// all of them take about a second.

#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <functional>
#include <iterator>

using namespace TestSupport;

namespace {

const QString logName = QStringLiteral("run.log");
const QString countsName = QStringLiteral("counts");
const QString probes = QStringLiteral("(no line of its own)");

// Each legacy fixture once; a site upgrades profile.db before data.db.
const SiteFixtures sites[] = {
    { QStringLiteral("profile-v0"), {}, QStringLiteral("data-v0"), {} },
    { QStringLiteral("profile-v1"), {}, QStringLiteral("data-v1"), {} },
    { QStringLiteral("profile-v2"), {}, QStringLiteral("data-v2"), {} },
    { QStringLiteral("profile-v3"), {}, QStringLiteral("data-v2"), {} },
};

QString fixtureOf(const SiteFixtures &site, const QString &database)
{
    if (database == QLatin1String("profile.db"))
        return site.profile;
    return database == QLatin1String("data.db") ? site.data : QStringLiteral("minimal-qc");
}

// The injector's setting holds printable ASCII only, whatever the locale.
QString escaped(const QByteArray &sql)
{
    QString text;
    for (const char c : sql) {
        if (c == '\\')
            text += QLatin1String("\\\\");
        else if (c >= ' ' && c <= '~')
            text += QLatin1Char(c);
        else
            text += QStringLiteral("\\x%1").arg(uint(uchar(c)), 2, 16, QLatin1Char('0'));
    }
    return text;
}

// Empty when profile.db and data.db are sound, at their versions and without
// a journal; else what is not.
QString whyNotUpgraded(const QString &directory)
{
    for (const QString &name : { QStringLiteral("profile.db"), QStringLiteral("data.db") }) {
        const QString path = QDir(directory).filePath(name);
        if (QFile::exists(path + QStringLiteral("-journal")))
            return name + QStringLiteral(" left its journal");
        const QString integrity = integrityCheck(path);
        if (integrity != QLatin1String("ok"))
            return name + QStringLiteral(" fails its integrity check: ") + integrity;
        const QStringList versions = versionRows(path);
        if (versions != QStringList { QString::number(targetVersion(name)) })
            return name + QStringLiteral(" is at version ") + versions.join(QLatin1Char(','));
    }
    return QString();
}

// The failed-statement lines that the injected failure left: those with
// SQLite's error, or else those that show the statement itself, as the tool
// wrote it: Qt's driver hands SQLite a "?" as a named placeholder.
struct FaultLines
{
    QStringList locations;
    bool withSqliteError = true;
};

QRegularExpression shownStatement(const QByteArray &sql)
{
    static const QRegularExpression placeholder(QStringLiteral("\\\\:(\\w+)"));
    QString pattern = QRegularExpression::escape(QStringLiteral(" : [ ") + QString::fromUtf8(sql) + QStringLiteral(" ] \n"));
    pattern.replace(placeholder, QStringLiteral("(?:\\:\\1|\\?)"));
    return QRegularExpression(pattern);
}

// The location of the last failed-statement line, which made a refused
// upgrade fail.
QString lastLocation(const QString &log)
{
    static const QRegularExpression line(QStringLiteral("^Warning: (\\S+ \\( \\d+ \\)):  "),
                                         QRegularExpression::MultilineOption);
    QString location;
    for (auto match = line.globalMatch(log); match.hasNext();)
        location = match.next().captured(1);
    return location;
}

FaultLines faultLines(const QString &log, const QByteArray &sql)
{
    static const QRegularExpression injected(QStringLiteral("^Warning: (\\S+ \\( \\d+ \\)):  no such table: injected_fault "),
                                             QRegularExpression::MultilineOption);
    static const QRegularExpression line(QStringLiteral("^Warning: (\\S+ \\( \\d+ \\)):  "));
    FaultLines lines;
    for (auto match = injected.globalMatch(log); match.hasNext();)
        lines.locations.append(match.next().captured(1));
    if (!lines.locations.isEmpty())
        return lines;
    lines.withSqliteError = false;
    for (auto match = shownStatement(sql).globalMatch(log); match.hasNext();) {
        const int at = int(match.next().capturedStart());
        const int start = int(log.lastIndexOf(QLatin1String("\nWarning: "), at)) + 1;
        const QRegularExpressionMatch location = line.match(log.mid(start, at - start));
        if (location.hasMatch())
            lines.locations.append(location.captured(1));
    }
    return lines;
}

struct Case
{
    int site = 0;
    Prepared statement;
    int occurrence = 0; // of its text in the run, from 1
    QString fixture;

    QString location;
    QString outcome;
};

// The outcome of a run whose statement failed: "goes on", "refused", or what
// it is instead.
QString outcomeOf(const Case &thisCase, const SiteState &before, const Run &run, int injected)
{
    if (injected != 1)
        return QStringLiteral("the fault was injected %1 times").arg(injected);
    if (run.exitCode == 0 && !run.crashed) {
        const QString why = whyNotUpgraded(before.directory());
        return why.isEmpty() ? QStringLiteral("goes on") : QStringLiteral("exit 0, but ") + why;
    }
    const QString why = whyNotRefused(before, run, thisCase.statement.database);
    return why.isEmpty() ? QStringLiteral("refused") : QStringLiteral("not refused: ") + why;
}

int injectedCount(const QString &countsPath)
{
    for (const QByteArray &line : readFile(countsPath).split('\n')) {
        if (line.startsWith("injected "))
            return line.mid(9).toInt();
    }
    return -1;
}

// Sorted by source tag, then line, the probes last.
bool inLocationOrder(const QString &a, const QString &b)
{
    static const QRegularExpression location(QStringLiteral("^(\\S+) \\( (\\d+) \\)"));
    const QRegularExpressionMatch first = location.match(a);
    const QRegularExpressionMatch second = location.match(b);
    if (first.hasMatch() != second.hasMatch())
        return first.hasMatch();
    if (!first.hasMatch() || first.captured(1) != second.captured(1))
        return a < b;
    const int lineA = first.captured(2).toInt();
    const int lineB = second.captured(2).toInt();
    return lineA != lineB ? lineA < lineB : a < b;
}

} // namespace

class TestSteps : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyStepFailsAsItsToleranceSays();

private:
    QString path(const QString &name) const { return m_root.filePath(name); }
    void traceCleanUpgrade(int site);
    void run(Case &thisCase, const QString &directory);

    QTemporaryDir m_root;
    FixtureDatabases m_fixtures;
    QList<Case> m_cases;
    QSet<QString> m_covered;
};

void TestSteps::initTestCase()
{
    QVERIFY(m_root.isValid());
    for (int site = 0; site < int(std::size(sites)); ++site) {
        traceCleanUpgrade(site);
        if (QTest::currentTestFailed())
            return;
    }
    qInfo("%d statements prepared by clean upgrades of the legacy fixtures", int(m_cases.size()));
}

// A clean upgrade of the site lists the cases of each fixture not met before.
void TestSteps::traceCleanUpgrade(int site)
{
    const QString directory = path(QStringLiteral("clean-%1").arg(site));
    QVERIFY(QDir().mkpath(directory));
    m_fixtures.createSite(directory, sites[site]);
    const QString trace = path(QStringLiteral("trace-%1").arg(site));
    const Run run = runTool(directory, { logName },
                            injectorEnvironment({ { QStringLiteral("DBUPDATE_PREPARE_TRACE"), trace } }));
    QVERIFY2(!run.crashed && run.exitCode == 0, readFile(QDir(directory).filePath(logName)).constData());
    QString error;
    const QList<Prepared> statements = readPrepareTrace(readFile(trace), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(!statements.isEmpty());

    // Counted on each database alone: two databases are checked at once.
    QHash<QPair<QString, QByteArray>, int> seen;
    QSet<QString> fixtures;
    for (const Prepared &statement : statements) {
        const int occurrence = ++seen[qMakePair(statement.database, statement.sql)];
        const QString fixture = fixtureOf(sites[site], statement.database);
        fixtures.insert(fixture);
        if (!m_covered.contains(fixture))
            m_cases.append({ site, statement, occurrence, fixture, {}, {} });
    }
    m_covered += fixtures;
}

void TestSteps::run(Case &thisCase, const QString &directory)
{
    const SiteState before(directory);
    const QString counts = QDir(directory).filePath(countsName);
    const Run run = runTool(directory, { logName },
                            injectorEnvironment({ { QStringLiteral("DBUPDATE_FAULT_SQL"), escaped(thisCase.statement.sql) },
                                                  { QStringLiteral("DBUPDATE_FAULT_SQL_AT"),
                                                    QString::number(thisCase.occurrence) },
                                                  { QStringLiteral("DBUPDATE_FAULT_FILE"),
                                                    thisCase.statement.database },
                                                  { QStringLiteral("DBUPDATE_FAULT_COUNTS"), counts } }));
    const QString log = QString::fromUtf8(readFile(QDir(directory).filePath(logName)));
    const FaultLines lines = faultLines(log, thisCase.statement.sql);
    thisCase.location = lines.locations.value(0, probes);
    thisCase.outcome = outcomeOf(thisCase, before, run, injectedCount(counts));
    // A later step can fail for want of this one.
    if (thisCase.outcome == QLatin1String("refused") && lastLocation(log) != thisCase.location)
        thisCase.outcome += QStringLiteral(" at ") + lastLocation(log);
    if (!lines.withSqliteError && !lines.locations.isEmpty())
        thisCase.outcome += QStringLiteral(", logged without SQLite's error");
    if (lines.locations.size() > 1)
        thisCase.outcome += QStringLiteral(", its line logged %1 times").arg(lines.locations.size());
}

// Each case on a copy of its site; the table of outcomes by location, with
// the fixtures where they were seen and how many statements failed there.
void TestSteps::everyStepFailsAsItsToleranceSays()
{
    QStringList directories;
    for (int i = 0; i < m_cases.size(); ++i) {
        directories.append(path(QStringLiteral("cases/%1").arg(i)));
        QVERIFY(QDir().mkpath(directories.last()));
        m_fixtures.createSite(directories.last(), sites[m_cases.at(i).site]);
    }
    inParallel(int(m_cases.size()), [&](int i) {
        run(m_cases[i], directories.at(i));
        QDir(directories.at(i)).removeRecursively();
    });

    QMap<QString, QMap<QString, int>> table; // "location | outcome": statements by fixture
    for (const Case &thisCase : m_cases)
        ++table[thisCase.location + QStringLiteral(" | ") + thisCase.outcome][thisCase.fixture];
    QStringList keys = table.keys();
    std::sort(keys.begin(), keys.end(), inLocationOrder);
    QStringList rows;
    for (const QString &key : keys) {
        QStringList fixtures;
        for (auto it = table[key].cbegin(); it != table[key].cend(); ++it)
            fixtures.append(it.value() == 1 ? it.key() : QStringLiteral("%1 (%2)").arg(it.key()).arg(it.value()));
        rows.append(key + QStringLiteral(" | ") + fixtures.join(QStringLiteral(", ")));
    }
    compareWithExpected(QStringLiteral("step-failures.txt"),
                        QStringLiteral("location | outcome of its statement's failure | fixtures (statements)"), rows);
}

QTEST_GUILESS_MAIN(TestSteps)

#include "tst_steps.moc"
