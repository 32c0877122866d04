// The progress that a run shows on standard error, through the binary: on a
// pseudo-terminal, each database's phases with their times and percentages
// rewritten in place; with --verbose and standard error a pipe, whole lines.
// Either way the log, standard output, the diagnostics and the databases are
// those of the same run without it.

#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace TestSupport;
using Site = SiteFixtures;

namespace {

// A column that the site already has: line 64 is logged, and the upgrade
// goes on.
const QString columnThere = QStringLiteral("alter table curve add column valid integer");
const QByteArray columnThereLine = ".\\updateprofile ( 64 ):  duplicate column name: valid Unable to execute statement"
                                   " : [ alter table curve add column valid integer ] ";

// The tool with standard error on a pseudo-terminal, standard input from
// /dev/null and standard output into a file.
struct TerminalRun
{
    Run run;
    QByteArray terminal; // what the terminal received
};

std::vector<QByteArray> argumentBytes(const QStringList &arguments)
{
    std::vector<QByteArray> bytes { QFile::encodeName(toolPath()) };
    for (const QString &argument : arguments)
        bytes.push_back(QFile::encodeName(argument));
    return bytes;
}

// Reads the terminal until every descriptor of its other side is closed.
QByteArray readUntilClosed(int master, qint64 boundMs)
{
    QByteArray received;
    QElapsedTimer clock;
    clock.start();
    char buffer[4096];
    while (clock.elapsed() < boundMs) {
        pollfd ready { master, POLLIN, 0 };
        if (::poll(&ready, 1, 1000) <= 0)
            continue;
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0)
            break;
        received.append(buffer, int(got));
    }
    return received;
}

TerminalRun runOnTerminal(const QString &directory, const QStringList &arguments)
{
    TerminalRun result;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        qFatal("no pseudo-terminal: %s", std::strerror(errno));
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    // Opened before the child starts, so that the terminal never reads as
    // closed before the tool has it.
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        qFatal("no pseudo-terminal: %s", std::strerror(errno));
    QTemporaryFile output;
    if (!output.open())
        qFatal("no file for standard output");
    const QByteArray folder = QFile::encodeName(directory);
    std::vector<QByteArray> bytes = argumentBytes(arguments);
    std::vector<char *> argv;
    for (QByteArray &argument : bytes)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        const int nothing = ::open("/dev/null", O_RDONLY);
        if (nothing < 0 || ::chdir(folder.constData()) != 0 || ::dup2(nothing, 0) < 0
            || ::dup2(output.handle(), 1) < 0 || ::dup2(terminal, 2) < 0)
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(terminal);
    result.terminal = readUntilClosed(master, runBoundMs);
    ::close(master);
    // The terminal closes as the tool exits, a moment before it can be reaped.
    int status = 0;
    pid_t reaped = 0;
    QElapsedTimer exiting;
    exiting.start();
    while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 && exiting.elapsed() < 30000)
        QThread::msleep(10);
    if (reaped == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        result.run.crashed = true;
        return result;
    }
    result.run.crashed = !WIFEXITED(status);
    result.run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.run.standardOutput = readFile(output.fileName());
    return result;
}

// The lines that the terminal shows at the end: a carriage return takes the
// cursor back to the start of the line, and each character written replaces
// the one under it.
QStringList shownLines(const QByteArray &terminal)
{
    QStringList lines;
    QString line;
    int column = 0;
    for (const QChar c : QString::fromUtf8(terminal)) {
        if (c == QLatin1Char('\n')) {
            lines.append(line);
            line.clear();
            column = 0;
        } else if (c == QLatin1Char('\r')) {
            column = 0;
        } else {
            if (column < line.size())
                line[column] = c;
            else
                line.append(c);
            ++column;
        }
    }
    if (!line.isEmpty())
        lines.append(line + QStringLiteral("<no line end>"));
    for (QString &shown : lines) {
        while (shown.endsWith(QLatin1Char(' ')))
            shown.chop(1);
    }
    return lines;
}

QString timesMasked(QString text)
{
    static const QRegularExpression time(QStringLiteral(" [0-9]+\\.[0-9][0-9] s"));
    return text.replace(time, QStringLiteral(" T s"));
}

QStringList timesMasked(QStringList lines)
{
    for (QString &line : lines)
        line = timesMasked(line);
    return lines;
}

QStringList linesOf(const QByteArray &text)
{
    return QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// What the run left: its databases, its log and its standard output.
struct Outcome
{
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray log;
    QList<QByteArray> databases; // the same steps write the same bytes

    bool operator==(const Outcome &other) const
    {
        return exitCode == other.exitCode && standardOutput == other.standardOutput && log == other.log
                && databases == other.databases;
    }
};

Outcome outcomeOf(const Run &run, const QString &directory)
{
    Outcome outcome { run.exitCode, run.standardOutput, readFile(QDir(directory).filePath(QStringLiteral("run.log"))), {} };
    for (const QString &database : siteDatabases())
        outcome.databases.append(readFile(QDir(directory).filePath(database)));
    return outcome;
}

// The lines that begin and end each phase of profile.db and data.db, in
// order, each phase done. A check that runs alongside the upgrade ends where
// the upgrade's own line would come. data.db's check, made while profile.db
// upgraded, gives its verdict at once, for the private copy of a dry run too.
QStringList phaseLines(bool dryRun, bool onTerminal, bool profileAlongside = true)
{
    QStringList lines;
    for (const char *database : { "profile.db  ", "data.db     " }) {
        const bool alongside = QByteArray(database).startsWith("profile") && profileAlongside;
        QList<QPair<QByteArray, bool>> events; // a phase, and whether it ends
        if (dryRun)
            events << qMakePair(QByteArray("copying"), false) << qMakePair(QByteArray("copying"), true);
        events << qMakePair(QByteArray("checking"), false);
        if (alongside)
            events << qMakePair(QByteArray("upgrading"), false) << qMakePair(QByteArray("checking"), true);
        else
            events << qMakePair(QByteArray("checking"), true) << qMakePair(QByteArray("upgrading"), false);
        events << qMakePair(QByteArray("upgrading"), true);
        if (!dryRun)
            events << qMakePair(QByteArray("committing"), false) << qMakePair(QByteArray("committing"), true);
        for (const auto &event : events) {
            if (event.second)
                lines.append(QLatin1String(database) + QLatin1String(event.first) + QStringLiteral(" done in T s"));
            else if (!onTerminal)
                lines.append(QLatin1String(database) + QLatin1String(event.first));
        }
    }
    return lines;
}

// The large site with profile.db in WAL mode, where the file alone is not
// the database: its check runs before the first step, and is measured.
Site inWalMode(const Site &site)
{
    return Site { site.profile, site.profileChange + QStringLiteral("pragma journal_mode=wal;"), site.data,
                  site.dataChange };
}

} // namespace

class TestProgress : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void onTerminal_data();
    void onTerminal();
    void asLines_data();
    void asLines();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // The same site in two folders, `shown` for the run with progress.
    void createSites(const Site &site, const QString &shown, const QString &plain);

    FixtureDatabases m_fixtures;
    QScopedPointer<QTemporaryDir> m_dir;
};

void TestProgress::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void TestProgress::createSites(const Site &site, const QString &shown, const QString &plain)
{
    QVERIFY(QDir().mkpath(shown) && QDir().mkpath(plain));
    m_fixtures.createSite(shown, site);
    m_fixtures.createSite(plain, site);
}

// The rows' sites: the large sample site, where the check, the private copy
// and the copies of the rebuilt tables are long enough to be measured.
void TestProgress::onTerminal_data()
{
    QTest::addColumn<Site>("site");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("shown"); // what the terminal shows at the end, times as "T s"
    QTest::addColumn<QStringList>("inPlace"); // lines that the terminal showed in place

    const Site large = m_fixtures.largeSite(10);
    const QStringList log { QStringLiteral("run.log") };
    const QStringList measured { QStringLiteral("profile.db  upgrading user [0-9]+%"),
                                 QStringLiteral("data.db     upgrading operator [0-9]+%") };
    QTest::newRow("large site") << large << log << phaseLines(false, true) << measured;
    QTest::newRow("large site, profile.db in WAL mode")
            << inWalMode(large) << log << phaseLines(false, true, false)
            << measured + QStringList { QStringLiteral("profile.db  checking [0-9]+%") };
    QTest::newRow("large site, dry run")
            << large << QStringList { QStringLiteral("--dry-run"), QStringLiteral("run.log") } << phaseLines(true, true)
            << measured + QStringList { QStringLiteral("data.db     copying [0-9]+%") };
    QStringList diagnosed = phaseLines(false, true);
    diagnosed.insert(1, QString::fromUtf8(columnThereLine).trimmed());
    QTest::newRow("a logged step, no log: the line on the terminal")
            << Site { large.profile, columnThere, large.data, {} } << QStringList() << diagnosed << measured;
    QTest::newRow("profile.db refused")
            << Site { large.profile, settingRefused, large.data, {} } << log
            << QStringList { QStringLiteral("profile.db  checking done in T s"),
                             QStringLiteral("profile.db  upgrading failed after T s"),
                             QStringLiteral("dbupdate: profile.db failed at .\\updateprofile ( 77 ): refused by the site;"
                                            " profile.db unchanged, data.db not tried, qc.db not tried; see run.log") }
            << QStringList { QStringLiteral("profile.db  upgrading user [0-9]+%") };
}

void TestProgress::onTerminal()
{
    QFETCH(Site, site);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, inPlace);

    const QString terminal = path(QStringLiteral("terminal"));
    const QString plain = path(QStringLiteral("plain"));
    createSites(site, terminal, plain);

    const TerminalRun run = runOnTerminal(terminal, arguments);
    const Run plainRun = runTool(plain, arguments);
    QVERIFY(!run.run.crashed && !plainRun.crashed);
    QVERIFY(outcomeOf(run.run, terminal) == outcomeOf(plainRun, plain));
    const QStringList lines = shownLines(run.terminal);
    QCOMPARE(timesMasked(lines), shown);
    QCOMPARE(linesOf(withoutProgress((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8())),
             linesOf(QByteArray(plainRun.standardError).replace(" \n", "\n")));
    const QString written = QString::fromUtf8(run.terminal);
    for (const QString &line : inPlace) {
        const QRegularExpression rewritten(QLatin1Char('\r') + line + QLatin1Char('\r'));
        QVERIFY2(written.contains(rewritten), qPrintable(line + QStringLiteral(" was not shown in place")));
    }
}

// Whole lines for a log of standard error: one as a phase begins, at most
// one per tenth of its measured work, one as it ends.
void TestProgress::asLines_data()
{
    QTest::addColumn<Site>("site");
    QTest::addColumn<QStringList>("arguments"); // the plain run's, without --verbose
    QTest::addColumn<bool>("dryRun");
    QTest::addColumn<bool>("profileAlongside");

    const Site large = m_fixtures.largeSite(10);
    const QStringList log { QStringLiteral("run.log") };
    QTest::newRow("large site") << large << log << false << true;
    QTest::newRow("large site, profile.db in WAL mode") << inWalMode(large) << log << false << false;
    QTest::newRow("large site, dry run") << large << QStringList { QStringLiteral("--dry-run"), QStringLiteral("run.log") }
                                         << true << true;
    QTest::newRow("a logged step, no log: the line among them")
            << Site { large.profile, columnThere, large.data, {} } << QStringList() << false << true;
}

void TestProgress::asLines()
{
    QFETCH(Site, site);
    QFETCH(QStringList, arguments);
    QFETCH(bool, dryRun);
    QFETCH(bool, profileAlongside);

    const QString verbose = path(QStringLiteral("verbose"));
    const QString plain = path(QStringLiteral("plain"));
    createSites(site, verbose, plain);

    const Run run = runTool(verbose, QStringList { QStringLiteral("--verbose") } + arguments);
    const Run plainRun = runTool(plain, arguments);
    QVERIFY(!run.crashed && !plainRun.crashed);
    QVERIFY(!run.standardError.contains('\r'));
    Outcome shownOutcome = outcomeOf(run, verbose);
    // Standard output holds the summary that --verbose adds to a real run.
    if (!dryRun)
        shownOutcome.standardOutput = plainRun.standardOutput;
    QVERIFY(shownOutcome == outcomeOf(plainRun, plain));
    QCOMPARE(withoutProgress(run.standardError), plainRun.standardError);

    const QStringList diagnostics = linesOf(plainRun.standardError);
    QStringList phases;
    int measuredLines = 0;
    int lastTenth = 0;
    static const QRegularExpression percent(QStringLiteral("^(\\S+ +[a-z ]+) ([0-9]+)%$"));
    for (const QString &line : linesOf(run.standardError)) {
        if (diagnostics.contains(line))
            continue;
        const QRegularExpressionMatch step = percent.match(line);
        if (!step.hasMatch()) {
            lastTenth = 0;
            phases.append(timesMasked(line));
            continue;
        }
        const int tenth = step.captured(2).toInt();
        QVERIFY2(tenth % 10 == 0 && tenth > lastTenth && tenth < 100, qPrintable(line));
        QVERIFY2(phases.last() == step.captured(1), qPrintable(line + QStringLiteral(" outside its phase")));
        lastTenth = tenth;
        ++measuredLines;
    }
    QCOMPARE(phases, phaseLines(dryRun, false, profileAlongside));
    // Only the copy and a check made before the first step are measured.
    QCOMPARE(measuredLines > 0, dryRun || !profileAlongside);
}

QTEST_GUILESS_MAIN(TestProgress)

#include "tst_progress.moc"
