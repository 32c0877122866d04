// Crash and I/O fault sweeps of the dbupdate binary. The tool is killed at
// every statement boundary, before every change to a database file and at
// random moments; file operations fail with EIO or ENOSPC; the disk fills up
// under a file size limit. Afterwards each database must read, once reopened,
// exactly as it was or as fully upgraded and pass its integrity check, the
// tool must not have died of a signal of its own, a failure must show in the
// exit status and the log, and a normal run must finish the upgrade.
//
// Without DBUPDATE_SWEEP=full each sweep visits a spread of its points on a
// medium site; with it, every point on the large site.

#include "faultsweep.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <functional>
#include <iterator>
#include <memory>

using namespace TestSupport;
using FaultSweep::parallelism;
using FaultSweep::State;
using FaultSweep::ToolRun;

namespace {

const QStringList upgradedNames { QStringLiteral("profile.db"), QStringLiteral("data.db") };
const QString logName = QStringLiteral("run.log");
const QString countsName = QStringLiteral("counts");
const QString recoveryLogName = QStringLiteral("recovery.log");

// Of the random kills' delays.
const quint32 ownSeed = 20240611u;

int siteScale()
{
    return fullSweep() ? 10 : 2;
}

// 1 to count: every one in a full sweep, otherwise about `bounded` of them
// spread evenly, with the last and those on either side of each boundary
// between two databases.
QList<int> sweepPoints(int count, int bounded, const QList<int> &boundaries = QList<int>())
{
    if (fullSweep())
        bounded = count;
    QList<int> points;
    const int stride = qMax(1, (count + bounded - 1) / qMax(1, bounded));
    for (int n = 1; n <= count; n += stride)
        points.append(n);
    points.append(count);
    for (int boundary : boundaries) {
        for (int n = boundary - 1; n <= boundary + 1; ++n)
            points.append(n);
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    while (!points.isEmpty() && points.first() < 1)
        points.removeFirst();
    while (!points.isEmpty() && points.last() > count)
        points.removeLast();
    return points;
}

// Empty on success, else what failed.
QString copyFiles(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return QStringLiteral("cannot make ") + to;
    const QDir source(from);
    for (const QString &name : source.entryList(QDir::Files | QDir::Hidden)) {
        if (!QFile::copy(source.filePath(name), QDir(to).filePath(name)))
            return QStringLiteral("cannot copy ") + source.filePath(name);
    }
    return QString();
}

const QStringList runRecords { logName, countsName, recoveryLogName };

// A run of the tool that logs to `logName`.
ToolRun loggedRun()
{
    ToolRun run;
    run.arguments = QStringList { logName };
    return run;
}

// A folder once every database in it has been reopened, which rolls back
// what a crash left. A deterministic run's outcome depends on nothing else
// than these files.
struct Snapshot
{
    QHash<QString, QByteArray> hashes; // of every file but the run records
    QHash<QString, QString> openErrors;
    QByteArray fingerprint;
};

Snapshot takeSnapshot(const QString &directory)
{
    Snapshot snapshot;
    const QDir dir(directory);
    for (const QString &name : siteDatabases()) {
        const QString error = rollBackHotJournal(dir.filePath(name));
        if (!error.isEmpty())
            snapshot.openErrors.insert(name, error);
    }
    for (const QString &name : siteDatabases())
        snapshot.hashes.insert(name, FaultSweep::sha1(readFile(dir.filePath(name))));
    snapshot.fingerprint = FaultSweep::fingerprint(directory, runRecords);
    return snapshot;
}

QList<Snapshot> takeSnapshots(const QStringList &directories)
{
    QList<Snapshot> snapshots;
    for (int i = 0; i < directories.size(); ++i)
        snapshots.append(Snapshot());
    inParallel(int(directories.size()), [&](int i) { snapshots[i] = takeSnapshot(directories.at(i)); });
    return snapshots;
}

// The fault injector's "name number" lines.
QHash<QString, qint64> readCounts(const QString &path)
{
    QHash<QString, qint64> counts;
    for (const QByteArray &line : readFile(path).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 2)
            counts.insert(QString::fromLatin1(fields.at(0)), fields.at(1).toLongLong());
    }
    return counts;
}

// Its "boundary kind number" lines.
QHash<QString, QList<int>> readBoundaries(const QString &path)
{
    QHash<QString, QList<int>> boundaries;
    for (const QByteArray &line : readFile(path).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 3 && fields.at(0) == "boundary")
            boundaries[QString::fromLatin1(fields.at(1))].append(fields.at(2).toInt());
    }
    return boundaries;
}

// A site's databases as they are before a run, and what a normal run does there.
struct Site
{
    QString directory;
    QHash<QString, QString> dumps;
    QHash<QString, qint64> counts;
    QHash<QString, QList<int>> boundaries;
    qint64 runMilliseconds = 0;
    std::unique_ptr<FaultSweep::Judge> judge;

    QList<int> sweepPoints(const QString &kind, int bounded) const
    {
        return ::sweepPoints(int(counts.value(kind)), bounded, boundaries.value(kind));
    }
};

// One run of a sweep: a fault or kill, then the state it leaves.
struct Case
{
    QString label;
    ToolRun run = loggedRun();
    bool killAllowed = false;
    // SQLite reports every failed call to the tool but that of opening a
    // database, which it then opens read-only.
    bool faultMustShow = false;
    bool logsToStandardError = false;
    QByteArray fingerprint;
};

// A sweep's figures: `tried` and `absorbed` count, the others must stay 0.
struct Tally : FaultSweep::Tally
{
    int absorbed = 0;
    int crashes = 0;
    int unexpectedExits = 0;
    int unreported = 0;
    int falseSuccesses = 0;
};

} // namespace

class TestCrash : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void killAtStatementBoundaries();
    void killBeforeFileOperations_data();
    void killBeforeFileOperations();
    void killAtRandomMoments();
    void failingFileOperations_data();
    void failingFileOperations();
    void fullDiskByFileSizeLimit();

private:
    QString path(const QString &name) const { return m_root.filePath(name); }
    QString nextCaseDirectory() { return path(QStringLiteral("cases/%1").arg(++m_caseNumber)); }
    void buildLegacySite();
    void learnSite(Site &site, const QString &name);
    const Site &siteNamed(const QString &name) const;

    Case injectorCase(const QString &label, const QList<QPair<QString, QString>> &settings);
    void sweep(const Site &site, QList<Case> &cases, Tally &tally);
    void recover(QList<Case *> &batch, Tally &tally);
    void assess(const Site &site, Case &thisCase, const Snapshot &snapshot, Tally &tally);
    State judge(const Site &site, const QString &directory, const QString &name, const Snapshot &snapshot,
                QString *detail);
    QString recoveryVerdict(const ToolRun &run, const Snapshot &snapshot);
    void report(const QString &triedName, const Tally &tally);

    QTemporaryDir m_root;
    Site m_legacy;
    Site m_upgraded;
    int m_caseNumber = 0;
    FaultSweep::Recoveries m_recoveries;
};

void TestCrash::initTestCase()
{
    QVERIFY(m_root.isValid());
    qInfo("site scale %d, %d runs at a time", siteScale(), parallelism());
    buildLegacySite();
    if (QTest::currentTestFailed())
        return;
    learnSite(m_legacy, QStringLiteral("legacy"));
    if (QTest::currentTestFailed())
        return;
    // The legacy site's normal run left the upgraded site.
    learnSite(m_upgraded, QStringLiteral("upgraded"));
    if (QTest::currentTestFailed())
        return;
    for (const QString &name : upgradedNames)
        QVERIFY2(m_legacy.dumps.value(name) != m_upgraded.dumps.value(name), qPrintable(name));
    QCOMPARE(m_upgraded.dumps.value(QStringLiteral("qc.db")), m_legacy.dumps.value(QStringLiteral("qc.db")));
    m_legacy.judge.reset(new FaultSweep::Judge(m_legacy.dumps, m_upgraded.dumps));
    m_upgraded.judge.reset(new FaultSweep::Judge(m_upgraded.dumps, m_upgraded.dumps));
}

void TestCrash::buildLegacySite()
{
    const QDir site(path(QStringLiteral("legacy")));
    QVERIFY(QDir().mkpath(site.path()));
    const QByteArray size = "create temp table site as select " + QByteArray::number(siteScale()) + " as scale;\n";
    execScript(site.filePath(QStringLiteral("profile.db")), size + fixtureScript(QStringLiteral("large-profile-v0.sql")));
    execScript(site.filePath(QStringLiteral("data.db")), size + fixtureScript(QStringLiteral("large-data-v0.sql")));
    createFromFixture(site.filePath(QStringLiteral("qc.db")), QStringLiteral("minimal-qc.sql"));
}

// Reads the site's databases, then upgrades a copy with every call counted:
// the legacy site's copy is the upgraded site.
void TestCrash::learnSite(Site &site, const QString &name)
{
    site.directory = path(name);
    for (const QString &database : siteDatabases()) {
        const QString file = QDir(site.directory).filePath(database);
        QCOMPARE(integrityCheck(file), QStringLiteral("ok"));
        site.dumps.insert(database, dump(file));
    }

    const QString counted = name == QLatin1String("legacy") ? path(QStringLiteral("upgraded")) : nextCaseDirectory();
    const QString copied = copyFiles(site.directory, counted);
    QVERIFY2(copied.isEmpty(), qPrintable(copied));
    const QDir dir(counted);
    ToolRun run = loggedRun();
    run.directory = counted;
    run.environment = injectorEnvironment({ { QStringLiteral("DBUPDATE_FAULT_COUNTS"), dir.filePath(countsName) } });
    QElapsedTimer timer;
    timer.start();
    FaultSweep::runAll({ &run });
    site.runMilliseconds = timer.elapsed();
    QVERIFY2(run.exited() && run.exitCode == 0, run.standardError.constData());
    QCOMPARE(readFile(dir.filePath(logName)), QByteArray());
    site.counts = readCounts(dir.filePath(countsName));
    site.boundaries = readBoundaries(dir.filePath(countsName));
    QVERIFY(site.counts.value(QStringLiteral("step")) > 0);
    // In journal mode DELETE nothing is truncated: a journal is deleted, and
    // a database never shrinks. Were one truncated, the sweeps would need
    // their rows of truncations.
    QCOMPARE(site.counts.value(QStringLiteral("truncate")), qint64(0));
    QVERIFY(QFile::remove(dir.filePath(countsName)));
    QVERIFY(QFile::remove(dir.filePath(logName)));
    qInfo("%s site: a run takes %lld ms, %lld statements, %lld writes, %lld reads, %lld syncs",
          qPrintable(name), site.runMilliseconds, site.counts.value(QStringLiteral("step")),
          site.counts.value(QStringLiteral("write")), site.counts.value(QStringLiteral("read")),
          site.counts.value(QStringLiteral("sync")));
}

const Site &TestCrash::siteNamed(const QString &name) const
{
    return name == QLatin1String("upgraded") ? m_upgraded : m_legacy;
}

Case TestCrash::injectorCase(const QString &label, const QList<QPair<QString, QString>> &settings)
{
    Case thisCase;
    thisCase.label = label;
    thisCase.run.directory = nextCaseDirectory();
    auto all = settings;
    all.append({ QStringLiteral("DBUPDATE_FAULT_COUNTS"), QDir(thisCase.run.directory).filePath(countsName) });
    thisCase.run.environment = injectorEnvironment(all);
    return thisCase;
}

// Runs the cases in batches: the faulty runs, their assessment, then the
// normal runs that must finish the upgrade.
void TestCrash::sweep(const Site &site, QList<Case> &cases, Tally &tally)
{
    const int batchSize = 8 * parallelism();
    for (int first = 0; first < cases.size(); first += batchSize) {
        QList<Case *> batch;
        for (int i = first; i < qMin(first + batchSize, int(cases.size())); ++i)
            batch.append(&cases[i]);

        QStringList copied;
        for (int i = 0; i < batch.size(); ++i)
            copied.append(QString());
        inParallel(int(batch.size()), [&](int i) { copied[i] = copyFiles(site.directory, batch.at(i)->run.directory); });
        copied.removeAll(QString());
        QVERIFY2(copied.isEmpty(), qPrintable(copied.join(QLatin1Char('\n'))));

        QList<ToolRun *> runs;
        QStringList directories;
        for (Case *thisCase : batch) {
            runs.append(&thisCase->run);
            directories.append(thisCase->run.directory);
        }
        FaultSweep::runAll(runs);
        const QList<Snapshot> snapshots = takeSnapshots(directories);
        for (int i = 0; i < batch.size(); ++i)
            assess(site, *batch[i], snapshots.at(i), tally);

        recover(batch, tally);
    }
}

// A normal run from each state not seen before; the runs from a state seen
// before would do the same.
void TestCrash::recover(QList<Case *> &batch, Tally &tally)
{
    QList<QPair<QByteArray, QString>> states;
    for (const Case *thisCase : batch)
        states.append({ thisCase->fingerprint, thisCase->run.directory });
    m_recoveries.recoverFresh(
            states,
            [](const QString &directory) {
                ToolRun recovery;
                recovery.directory = directory;
                recovery.arguments = QStringList { recoveryLogName };
                return recovery;
            },
            [this](const ToolRun &run) { return recoveryVerdict(run, takeSnapshot(run.directory)); });

    QStringList finished;
    for (const Case *thisCase : batch) {
        const QString verdict = m_recoveries.verdict(thisCase->fingerprint);
        if (verdict.isEmpty())
            finished.append(thisCase->run.directory);
        else
            tally.note(tally.failedRecoveries, thisCase->label + QStringLiteral(" (") + thisCase->run.directory
                                                       + QStringLiteral("), then a normal run: ") + verdict);
    }
    inParallel(int(finished.size()), [&](int i) { QDir(finished.at(i)).removeRecursively(); });
}

void TestCrash::assess(const Site &site, Case &thisCase, const Snapshot &snapshot, Tally &tally)
{
    const ToolRun &run = thisCase.run;
    const QDir dir(run.directory);
    const QString label = thisCase.label + QStringLiteral(" (") + run.directory + QStringLiteral(")");
    const bool killed = thisCase.killAllowed && run.diedOf(SIGKILL);
    const bool injected = readCounts(dir.filePath(countsName)).value(QStringLiteral("injected")) > 0;
    if (killed || injected)
        ++tally.tried;
    thisCase.fingerprint = snapshot.fingerprint;

    if (!run.finished || run.timedOut
        || (run.exitStatus == QProcess::NormalExit && run.exitCode != 0 && run.exitCode != 1)) {
        tally.note(tally.unexpectedExits, label + QStringLiteral(": exit %1%2 %3")
                                                          .arg(run.exitCode)
                                                          .arg(run.timedOut ? QStringLiteral(", hung") : QString(),
                                                               QString::fromLocal8Bit(run.standardError)));
    } else if (run.exitStatus == QProcess::CrashExit && !killed) {
        tally.note(tally.crashes, label + QStringLiteral(": died of signal %1 %2")
                                                  .arg(run.exitCode)
                                                  .arg(QString::fromLocal8Bit(run.standardError)));
    }

    bool allUpgraded = true;
    for (const QString &name : siteDatabases()) {
        QString detail;
        const State state = judge(site, run.directory, name, snapshot, &detail);
        if (state == State::Neither)
            tally.note(tally.neither, label + QStringLiteral(": ") + name
                                              + QStringLiteral(" is neither as it was nor upgraded: ") + detail);
        if (upgradedNames.contains(name) && state != State::Upgraded
            && site.dumps.value(name) != m_upgraded.dumps.value(name))
            allUpgraded = false;
    }

    if (!run.exited())
        return;
    // Nothing fails on these sites unless a fault makes it.
    const QByteArray log = thisCase.logsToStandardError ? run.standardError : readFile(dir.filePath(logName));
    if (run.exitCode == 1 && log.trimmed().isEmpty())
        tally.note(tally.unreported, label + QStringLiteral(": exit 1 with nothing logged"));
    // qc.db is only read: a fault there is logged and passes.
    const bool onlyQcLogged = !log.isEmpty() && log.startsWith("Warning: Can't open qc.db: ") && log.count('\n') == 1;
    if (run.exitCode == 0 && allUpgraded && onlyQcLogged)
        ++tally.absorbed;
    else if (run.exitCode == 0 && (!allUpgraded || !log.isEmpty()))
        tally.note(tally.falseSuccesses, label + QStringLiteral(": exit 0, %1, log: %2")
                                                 .arg(allUpgraded ? QStringLiteral("upgraded") : QStringLiteral("not upgraded"),
                                                      QString::fromLocal8Bit(log)));
    else if (run.exitCode == 0 && injected && thisCase.faultMustShow)
        tally.note(tally.unreported, label + QStringLiteral(": exit 0 with nothing logged"));
    else if (run.exitCode == 0 && injected)
        ++tally.absorbed;
}

// Compares the logical content with the two that are allowed.
State TestCrash::judge(const Site &site, const QString &directory, const QString &name, const Snapshot &snapshot,
                       QString *detail)
{
    if (snapshot.openErrors.contains(name)) {
        *detail = snapshot.openErrors.value(name);
        return State::Neither;
    }
    return site.judge->judge(name, snapshot.hashes.value(name), QDir(directory).filePath(name), detail);
}

// Empty when the normal run upgraded everything cleanly, else what went wrong.
QString TestCrash::recoveryVerdict(const ToolRun &run, const Snapshot &snapshot)
{
    const QByteArray log = readFile(QDir(run.directory).filePath(recoveryLogName));
    if (!run.exited() || run.exitCode != 0)
        return QStringLiteral("exit %1%2, log: %3")
                .arg(run.exitCode)
                .arg(run.exitStatus == QProcess::CrashExit ? QStringLiteral(" by a signal") : QString(),
                     QString::fromLocal8Bit(log));
    if (!log.isEmpty())
        return QStringLiteral("exit 0, log: ") + QString::fromLocal8Bit(log);
    for (const QString &name : siteDatabases()) {
        QString detail;
        if (judge(m_upgraded, run.directory, name, snapshot, &detail) == State::Neither)
            return name + QStringLiteral(" is not upgraded: ") + detail;
    }
    return QString();
}

void TestCrash::report(const QString &triedName, const Tally &tally)
{
    QList<FaultSweep::Figure> figures {
        { triedName, tally.tried, false },
        { QStringLiteral("crashes"), tally.crashes, true },
        { QStringLiteral("databases neither before nor after"), tally.neither, true },
        { QStringLiteral("unexpected exit statuses"), tally.unexpectedExits, true },
        { QStringLiteral("failures not reported"), tally.unreported, true },
        { QStringLiteral("failures reported as success"), tally.falseSuccesses, true },
        { QStringLiteral("failed recoveries"), tally.failedRecoveries, true },
    };
    if (triedName == QLatin1String("faults injected"))
        figures.append({ QStringLiteral("faults absorbed"), tally.absorbed, false });
    FaultSweep::report(figures, tally, m_root);
}

// SIGKILL right after each statement, from the first to the last.
void TestCrash::killAtStatementBoundaries()
{
    QList<Case> cases;
    for (int n : m_legacy.sweepPoints(QStringLiteral("step"), 100)) {
        Case thisCase = injectorCase(QStringLiteral("killed after statement %1").arg(n),
                                     { { QStringLiteral("DBUPDATE_KILL_AT_STEP"), QString::number(n) } });
        thisCase.killAllowed = true;
        cases.append(thisCase);
    }
    Tally tally;
    sweep(m_legacy, cases, tally);
    report(QStringLiteral("kills tried"), tally);
}

// SIGKILL just before a call that changes a database or journal file: inside
// the statements, the commits and the rollbacks.
void TestCrash::killBeforeFileOperations_data()
{
    QTest::addColumn<QString>("kind");

    for (const char *kind : { "open", "write", "sync", "unlink" })
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

void TestCrash::killBeforeFileOperations()
{
    QFETCH(QString, kind);

    const QList<int> points = m_legacy.sweepPoints(kind, 40);
    QVERIFY2(!points.isEmpty(), "an upgrade makes no such call");
    QList<Case> cases;
    for (int n : points) {
        Case thisCase = injectorCase(QStringLiteral("killed before %1 %2").arg(kind).arg(n),
                                     { { QStringLiteral("DBUPDATE_FAULT_KIND"), kind },
                                       { QStringLiteral("DBUPDATE_FAULT_AT"), QString::number(n) },
                                       { QStringLiteral("DBUPDATE_FAULT_ERRNO"), QStringLiteral("KILL") } });
        thisCase.killAllowed = true;
        cases.append(thisCase);
    }
    Tally tally;
    sweep(m_legacy, cases, tally);
    report(QStringLiteral("kills tried"), tally);
}

// SIGKILL from outside after a random delay, up to as long as a run takes
// alone, drawn from the sweep's seed (DBUPDATE_SWEEP_SEED draws others).
void TestCrash::killAtRandomMoments()
{
    const quint32 seed = sweepSeed(ownSeed);
    qInfo("random kills with DBUPDATE_SWEEP_SEED=%u", seed);
    QRandomGenerator random(seed);
    const int kills = fullSweep() ? 300 : 20;
    const int longest = int(m_legacy.runMilliseconds) + 1;
    QList<Case> cases;
    for (int i = 0; i < kills; ++i) {
        Case thisCase;
        thisCase.run.killAfterMs = random.bounded(longest);
        thisCase.run.directory = nextCaseDirectory();
        thisCase.label = QStringLiteral("killed after %1 ms").arg(thisCase.run.killAfterMs);
        thisCase.killAllowed = true;
        cases.append(thisCase);
    }
    Tally tally;
    sweep(m_legacy, cases, tally);
    report(QStringLiteral("kills tried"), tally);
}

// The Nth call of a kind fails, alone or with every later one, on a legacy
// site and on one that is already upgraded.
void TestCrash::failingFileOperations_data()
{
    QTest::addColumn<QString>("site");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("persistent");

    struct Row
    {
        const char *kind;
        const char *error;
        bool persistent;
    };
    const Row legacyRows[] = {
        { "open", "EIO", false }, { "open", "ENOSPC", false },
        { "read", "EIO", false }, { "read", "EIO", true },
        { "write", "EIO", false }, { "write", "ENOSPC", false },
        { "write", "EIO", true }, { "write", "ENOSPC", true },
        { "sync", "EIO", false }, { "sync", "EIO", true },
        { "unlink", "EIO", false },
    };
    const Row upgradedRows[] = {
        { "open", "EIO", false }, { "read", "EIO", false }, { "write", "ENOSPC", false },
        { "sync", "EIO", false }, { "unlink", "EIO", false },
    };
    const auto addRows = [](const char *site, const Row *rows, int count) {
        for (int i = 0; i < count; ++i) {
            const Row &row = rows[i];
            QTest::addRow("%s site, %s %s%s", site, row.kind, row.error, row.persistent ? " from then on" : "")
                    << QString::fromLatin1(site) << QString::fromLatin1(row.kind) << QString::fromLatin1(row.error)
                    << row.persistent;
        }
    };
    addRows("legacy", legacyRows, int(std::size(legacyRows)));
    addRows("upgraded", upgradedRows, int(std::size(upgradedRows)));
}

void TestCrash::failingFileOperations()
{
    QFETCH(QString, site);
    QFETCH(QString, kind);
    QFETCH(QString, error);
    QFETCH(bool, persistent);

    const Site &from = siteNamed(site);
    const QList<int> points = from.sweepPoints(kind, 20);
    QVERIFY2(!points.isEmpty(), "an upgrade makes no such call");
    QList<Case> cases;
    for (int n : points) {
        Case thisCase = injectorCase(QStringLiteral("%1 %2 at call %3%4")
                                             .arg(kind, error)
                                             .arg(n)
                                             .arg(persistent ? QStringLiteral(" and after") : QString()),
                                     { { QStringLiteral("DBUPDATE_FAULT_KIND"), kind },
                                       { QStringLiteral("DBUPDATE_FAULT_AT"), QString::number(n) },
                                       { QStringLiteral("DBUPDATE_FAULT_ERRNO"), error },
                                       { QStringLiteral("DBUPDATE_FAULT_PERSIST"),
                                         persistent ? QStringLiteral("1") : QStringLiteral("0") } });
        // qc.db, the last database, is only read: a version it cannot read
        // is 0, and says nothing.
        const QList<int> starts = from.boundaries.value(kind);
        const bool onQc = starts.size() == siteDatabases().size() && n >= starts.last();
        thisCase.faultMustShow = kind != QLatin1String("open") && !onQc;
        cases.append(thisCase);
    }
    Tally tally;
    sweep(from, cases, tally);
    report(QStringLiteral("faults injected"), tally);
}

// A real full disk: no file may grow past the limit, and SIGXFSZ is ignored,
// so writes fail with EFBIG. The log is subject to the limit too, so the
// diagnostics go to standard error. Limits run in pages up to beyond the
// largest file the upgrade leaves.
void TestCrash::fullDiskByFileSizeLimit()
{
    qint64 largest = 0;
    for (const QString &name : siteDatabases())
        largest = qMax(largest, QFileInfo(QDir(m_upgraded.directory).filePath(name)).size());
    const int pageSize = 4096;
    const int pages = int(largest / pageSize) + 2;
    QList<Case> cases;
    for (int n : sweepPoints(pages, 30)) {
        const qint64 limit = qint64(n - 1) * pageSize;
        Case thisCase;
        thisCase.label = QStringLiteral("file size limit %1 bytes").arg(limit);
        thisCase.run.directory = nextCaseDirectory();
        thisCase.run.program = QStringLiteral("sh");
        // sh counts the limit in blocks of 512 bytes.
        thisCase.run.arguments = QStringList { QStringLiteral("-c"),
                                               QStringLiteral("ulimit -f \"$1\" && trap '' XFSZ && exec \"$2\""),
                                               QStringLiteral("sh"), QString::number(limit / 512), toolPath() };
        thisCase.logsToStandardError = true;
        cases.append(thisCase);
    }
    Tally tally;
    sweep(m_legacy, cases, tally);
    tally.tried = int(cases.size());
    report(QStringLiteral("file size limits tried"), tally);
}

FAULTSWEEP_MAIN(TestCrash)

#include "tst_crash.moc"
