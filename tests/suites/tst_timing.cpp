// The binary beside what goes on around it while it runs: other connections
// that hold a database for a while or past SQLite's busy timeout, signals
// that stop it, and sinks of its diagnostics that fill up or whose reader
// goes away. Whatever happens, a database it failed on is exactly as it was
// and the log holds every line logged until then. These cases depend on
// timing, so CTest keeps the suites that spread over every core away from
// this one.

#include "hostilefiles.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <map>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

const QByteArray lockedLine = "Warning: .\\updatebase ( 31 ):  database is locked Unable to fetch row"
                              " : [ begin exclusive ] \n";

// What the logging site logs: two columns of profile.db that are already
// there, one of data.db, and, when data.db fails, the backup in the way.
const QByteArray profileLines = "Warning: .\\updateprofile ( 51 ):  duplicate column name: instrUuid Unable to execute"
                                " statement : [ alter table curve add column instrUuid text ] \n"
                                "Warning: .\\updateprofile ( 64 ):  duplicate column name: valid Unable to execute"
                                " statement : [ alter table curve add column valid integer ] \n";
const QByteArray dataColumnLine = "Warning: .\\updatedata ( 15 ):  duplicate column name: sampleType Unable to execute"
                                  " statement : [ alter table patient add sampleType text ] \n";
const QByteArray dataFailureLine = "Warning: .\\updatebase ( 40 ):  there is already another table or index with this"
                                   " name: department_bak Unable to execute statement"
                                   " : [ alter table department rename to department_bak ] \n"
                                   "Warning: .\\updatebase ( 41 ):  department is there beside department_bak, but not"
                                   " as the rebuild creates it : [ create table department(\n"
                                   "\tid integer primary key,\n\tabbr text COLLATE NOCASE,\n\tname text) ] \n";

// The line that ends the run when data.db fails; the log refused a line.
QByteArray runFailedLine(const QByteArray &shownLogName)
{
    return "dbupdate: data.db failed at .\\updatebase ( 41 ): department is there beside department_bak, but not as"
           " the rebuild creates it; profile.db upgraded and kept, data.db unchanged, qc.db not tried; see "
            + shownLogName + " and the lines above\n";
}

QByteArray dataLines(bool dataFails)
{
    return dataColumnLine + (dataFails ? dataFailureLine : QByteArray());
}

QByteArray firstLine(const QByteArray &lines)
{
    return lines.left(lines.indexOf('\n') + 1);
}

// Where a diagnostic sink fails.
enum class Sink { FullDevice, ClosedPipe, GoneFifoReader };

// A second connection that holds its lock until released or destroyed.
class LockHolder
{
public:
    LockHolder(const QString &path, const char *sql) : m_connection(new Connection(path))
    {
        if (!m_connection->exec(QByteArray(sql)))
            qFatal("cannot lock %s: %s", qPrintable(path), qPrintable(m_connection->errorText()));
    }

    void release()
    {
        if (m_connection)
            m_connection->exec(QByteArray("rollback"));
        m_connection.reset();
    }

private:
    std::unique_ptr<Connection> m_connection;
};

// A row of lockHolders.
struct LockCase
{
    QString database;
    bool wal = false;
    QByteArray lock;
    int holdMs = 0; // -1: held past the end of the run
    bool dryRun = false;
};

// Its run, beside those of every other row.
struct LockRun
{
    QString directory;
    std::unique_ptr<SiteState> before;
    std::unique_ptr<LockHolder> holder;
    std::unique_ptr<QProcess> tool;
    QElapsedTimer clock;
    qint64 finishedAt = -1;
};

} // namespace

Q_DECLARE_METATYPE(Sink)

class TestTiming : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void lockHolders_data();
    void lockHolders();

    void lockHeldBetweenAttempts_data();
    void lockHeldBetweenAttempts();

    void logOfStoppedRun_data();
    void logOfStoppedRun();
    void failingSink_data();
    void failingSink();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // profile.db (version 1), data.db (version 0) and qc.db.
    void createSite(const QString &directory);
    // The same versions, of the size where the old tool waited for a reader
    // again at every cache spill of data.db: nine busy timeouts.
    void createLargeSite(const QString &directory);
    // A site whose profile.db upgrades and logs two lines; data.db then
    // logs a line and fails, or upgrades.
    void createLoggingSite(const QString &directory, bool dataFails);
    void runLockCases();

    FixtureDatabases m_fixtures;
    QScopedPointer<QTemporaryDir> m_dir;
    std::map<QString, LockCase> m_lockCases; // by data tag
    QTemporaryDir m_lockSites;
    std::map<QString, std::unique_ptr<LockRun>> m_lockRuns;
    bool m_lockCasesRun = false;
};

void TestTiming::initTestCase()
{
    distinguishSanitizerFindings();
    m_fixtures.largeSite(10);
}

void TestTiming::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void TestTiming::createSite(const QString &directory)
{
    const QDir dir(directory);
    m_fixtures.copy(QStringLiteral("profile-v1"), dir.filePath(QStringLiteral("profile.db")));
    m_fixtures.copy(QStringLiteral("data-v0"), dir.filePath(QStringLiteral("data.db")));
    m_fixtures.copy(QStringLiteral("minimal-qc"), dir.filePath(QStringLiteral("qc.db")));
}

void TestTiming::createLargeSite(const QString &directory)
{
    const QDir dir(directory);
    m_fixtures.copy(QStringLiteral("large-profile"), dir.filePath(QStringLiteral("profile.db")));
    m_fixtures.copy(QStringLiteral("large-data"), dir.filePath(QStringLiteral("data.db")));
    m_fixtures.copy(QStringLiteral("minimal-qc"), dir.filePath(QStringLiteral("qc.db")));
}

void TestTiming::createLoggingSite(const QString &directory, bool dataFails)
{
    const QDir dir(directory);
    m_fixtures.copy(QStringLiteral("profile-v1"), dir.filePath(QStringLiteral("profile.db")),
                    "alter table curve add column instrUuid text; alter table curve add column valid integer;");
    m_fixtures.copy(QStringLiteral("data-v0"), dir.filePath(QStringLiteral("data.db")),
                    QByteArray("alter table patient add sampleType text;")
                            + (dataFails ? "create table department_bak(x);" : ""));
    m_fixtures.copy(QStringLiteral("minimal-qc"), dir.filePath(QStringLiteral("qc.db")));
}

// Another connection holds a database. The upgrade takes its lock before the
// first step and waits for it there, once: a holder that stays past the busy
// timeout fails it at once with nothing changed, where the old tool, which
// waited again at every cache spill and at commit, took 45 s on the large
// site. In WAL mode a reader does not stand in the way. A dry run, which
// upgrades a private copy, takes the same lock on the database first. Every
// row runs at the same time as the others, each in its own folder, so the
// rows held past the timeout pay it once between them.
void TestTiming::lockHolders_data()
{
    QTest::addColumn<QString>("database");
    QTest::addColumn<int>("holdMs"); // -1: held past the end of the run
    QTest::addColumn<bool>("blocks"); // whether the upgrade must wait for it
    QTest::addColumn<bool>("dryRun");

    const QByteArray reader = "begin; select count(*) from sqlite_master";
    const QByteArray writer = "begin immediate";
    const QByteArray exclusive = "begin exclusive";
    const int past = -1;
    const int within = 500; // well inside the driver's busy timeout of 5 s
    const auto add = [this](const QString &tag, const QString &database, bool wal, const QByteArray &lock, int holdMs,
                            bool blocks, bool dryRun = false) {
        QTest::newRow(qPrintable(tag)) << database << holdMs << blocks << dryRun;
        m_lockCases[tag] = LockCase { database, wal, lock, holdMs, dryRun };
    };
    m_lockCases.clear();
    for (const QString &database : { QStringLiteral("profile.db"), QStringLiteral("data.db") }) {
        add(database + QStringLiteral(", reader past the timeout"), database, false, reader, past, true);
        add(database + QStringLiteral(", WAL, reader past the timeout"), database, true, reader, past, false);
        add(database + QStringLiteral(", reader within the timeout"), database, false, reader, within, true);
        add(database + QStringLiteral(", WAL, reader within the timeout"), database, true, reader, within, false);
        add(database + QStringLiteral(", writer within the timeout"), database, false, writer, within, true);
        add(database + QStringLiteral(", exclusive within the timeout"), database, false, exclusive, within, true);
        add(database + QStringLiteral(", WAL, writer within the timeout"), database, true, writer, within, true);
    }
    add(QStringLiteral("profile.db, writer past the timeout"), QStringLiteral("profile.db"), false, writer, past, true);
    add(QStringLiteral("profile.db, reader past the timeout, dry run"), QStringLiteral("profile.db"), false, reader, past,
        true, true);
    add(QStringLiteral("data.db, writer within the timeout, dry run"), QStringLiteral("data.db"), false, writer, within,
        true, true);
}

// Starts the run of every row of lockHolders, each right after its holder
// took the lock, and waits until all have ended.
void TestTiming::runLockCases()
{
    m_lockCasesRun = true;
    QVERIFY(m_lockSites.isValid());
    int number = 0;
    for (const auto &entry : m_lockCases) {
        const LockCase &lockCase = entry.second;
        auto run = std::make_unique<LockRun>();
        run->directory = m_lockSites.filePath(QString::number(++number));
        QVERIFY(QDir().mkpath(run->directory));
        if (lockCase.holdMs < 0)
            createLargeSite(run->directory);
        else
            createSite(run->directory);
        if (lockCase.wal)
            execScript(QDir(run->directory).filePath(lockCase.database), "pragma journal_mode=wal;");
        run->before.reset(new SiteState(run->directory));
        m_lockRuns[entry.first] = std::move(run);
    }

    QEventLoop loop;
    int running = 0;
    for (const auto &entry : m_lockCases) {
        const LockCase &lockCase = entry.second;
        LockRun *run = m_lockRuns.at(entry.first).get();
        run->holder.reset(new LockHolder(QDir(run->directory).filePath(lockCase.database), lockCase.lock.constData()));
        run->tool.reset(new QProcess);
        run->tool->setWorkingDirectory(run->directory);
        connect(run->tool.get(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop,
                [run, &running, &loop]() {
                    run->finishedAt = run->clock.elapsed();
                    if (--running == 0)
                        loop.quit();
                });
        run->clock.start();
        run->tool->start(toolPath(), lockCase.dryRun ? QStringList { QStringLiteral("--dry-run"), QStringLiteral("run.log") }
                                                     : QStringList { QStringLiteral("run.log") });
        QVERIFY(run->tool->waitForStarted(30000));
        ++running;
        if (lockCase.holdMs >= 0)
            QTimer::singleShot(lockCase.holdMs, &loop, [run]() { run->holder->release(); });
    }
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    if (running > 0)
        loop.exec();
    for (auto &entry : m_lockRuns) {
        entry.second->holder->release();
        if (entry.second->tool->state() != QProcess::NotRunning) {
            entry.second->tool->kill();
            entry.second->tool->waitForFinished();
        }
    }
}

void TestTiming::lockHolders()
{
    QFETCH(QString, database);
    QFETCH(int, holdMs);
    QFETCH(bool, blocks);
    QFETCH(bool, dryRun);

    if (!m_lockCasesRun)
        runLockCases();
    const auto found = m_lockRuns.find(QString::fromUtf8(QTest::currentDataTag()));
    QVERIFY(found != m_lockRuns.end());
    const LockRun &run = *found->second;
    const QDir site(run.directory);
    QVERIFY2(run.finishedAt >= 0, "the run did not end");
    QCOMPARE(run.tool->exitStatus(), QProcess::NormalExit);

    if (holdMs < 0 && blocks) {
        QVERIFY2(run.finishedAt < 20000, qPrintable(QStringLiteral("the run took %1 ms").arg(run.finishedAt)));
        Run refused;
        refused.exitCode = run.tool->exitCode();
        expectRefused(*run.before, refused, database, lockedLine, site.filePath(QStringLiteral("run.log")));
        return;
    }
    QCOMPARE(readFile(site.filePath(QStringLiteral("run.log"))), QByteArray());
    QCOMPARE(run.tool->exitCode(), 0);
    if (blocks)
        QVERIFY2(run.finishedAt >= holdMs, qPrintable(QStringLiteral("the run ended after %1 ms").arg(run.finishedAt)));
    if (dryRun) {
        for (const QString &name : siteDatabases())
            QCOMPARE(readFile(site.filePath(name)), run.before->file(name).bytes);
        return;
    }
    QCOMPARE(versionRows(site.filePath(QStringLiteral("profile.db"))), upgradedVersionRows(QStringLiteral("profile.db")));
    QCOMPARE(versionRows(site.filePath(QStringLiteral("data.db"))), upgradedVersionRows(QStringLiteral("data.db")));
}

// A logged step whose conflict makes SQLite end the transaction: the upgrade
// begins again without it. Between the two attempts no other writer may
// commit: the backup is taken and the version read in the first attempt. With
// a rollback journal the lock is kept; in WAL mode, where keeping it would
// shut out every reader, another writer's commit fails the upgrade.
void TestTiming::lockHeldBetweenAttempts_data()
{
    QTest::addColumn<bool>("wal");
    QTest::newRow("rollback journal") << false;
    QTest::newRow("WAL") << true;
}

void TestTiming::lockHeldBetweenAttempts()
{
    QFETCH(bool, wal);
    const QString profile = path(QStringLiteral("profile.db"));
    createSite(m_dir->path());
    execScript(profile, QByteArray(wal ? "pragma journal_mode=wal;" : "") + conflictRollback.toUtf8());
    QProcess tool;
    tool.setWorkingDirectory(m_dir->path());
    tool.setProcessEnvironment(injectorEnvironment({ { QStringLiteral("DBUPDATE_STOP_ON_LOST_TRANSACTION"), QStringLiteral("1") } }));
    tool.start(toolPath(), { QStringLiteral("run.log") });
    QVERIFY(tool.waitForStarted(30000));
    const pid_t pid = pid_t(tool.processId());
    QVERIFY(pid > 0);
    const QString stat = QStringLiteral("/proc/%1/stat").arg(pid);
    QElapsedTimer waited;
    waited.start();
    while (!readFile(stat).contains(") T ") && tool.state() == QProcess::Running && waited.elapsed() < 60000)
        QTest::qWait(10);
    QVERIFY2(readFile(stat).contains(") T "), "the tool did not stop after the conflict");

    bool committed = false;
    {
        Connection other(profile, Connection::Open::ExistingOnly);
        committed = other.exec(QByteArray("begin immediate; insert into profile values('site/other', 1); commit"));
    }
    ::kill(pid, SIGCONT);
    const Run run = finishedRun(tool);
    QVERIFY(!run.crashed);
    const QByteArray log = readFile(path(QStringLiteral("run.log")));
    if (!wal) {
        QVERIFY2(!committed, "another writer committed between the two attempts");
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(versionRows(profile), upgradedVersionRows(QStringLiteral("profile.db")));
        return;
    }
    QVERIFY(committed);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(log.contains("Warning: .\\updatebase ( 39 ):  profile.db was changed by another connection between two"
                          " attempts at its upgrade : [ pragma data_version ] \n"),
             log.constData());
    QCOMPARE(versionRows(profile), QStringList { "1" });
    QCOMPARE(setting(profile, QStringLiteral("site/other")), QStringLiteral("1"));
}

// Every line is in the file as soon as it is logged: a run stopped by a
// signal, or by a power cut, leaves the lines of what failed before. The
// log was written at exit, so these runs left it empty.
void TestTiming::logOfStoppedRun_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("atLastStatement"); // else while the tool waits for data.db

    QTest::newRow("SIGKILL after the last statement") << int(SIGKILL) << true;
    QTest::newRow("SIGKILL while waiting for data.db") << int(SIGKILL) << false;
    QTest::newRow("SIGTERM while waiting for data.db") << int(SIGTERM) << false;
    QTest::newRow("SIGINT while waiting for data.db") << int(SIGINT) << false;
}

void TestTiming::logOfStoppedRun()
{
    QFETCH(int, signal);
    QFETCH(bool, atLastStatement);

    createLoggingSite(m_dir->path(), true);
    const QString log = path(QStringLiteral("run.log"));
    const QString data = path(QStringLiteral("data.db"));
    const QString dataBefore = dump(data);
    QProcess tool;
    tool.setWorkingDirectory(m_dir->path());
    QScopedPointer<LockHolder> holder;
    QByteArray expected = profileLines;
    if (atLastStatement) {
        QTemporaryDir counted;
        createLoggingSite(counted.path(), true);
        const QString counts = counted.filePath(QStringLiteral("counts"));
        const Run run = runTool(counted.path(), { QStringLiteral("run.log") },
                                injectorEnvironment({ { QStringLiteral("DBUPDATE_FAULT_COUNTS"), counts } }));
        QVERIFY(!run.crashed);
        QCOMPARE(run.exitCode, 1);
        expected += dataLines(true);
        QCOMPARE(readFile(counted.filePath(QStringLiteral("run.log"))), expected);
        QByteArray steps;
        for (const QByteArray &line : readFile(counts).split('\n')) {
            if (line.startsWith("step "))
                steps = line.mid(5);
        }
        QVERIFY2(steps.toInt() > 0, readFile(counts).constData());
        tool.setProcessEnvironment(injectorEnvironment({ { QStringLiteral("DBUPDATE_KILL_AT_STEP"),
                                                         QString::fromLatin1(steps) } }));
        tool.start(toolPath(), { QStringLiteral("run.log") });
        QVERIFY(tool.waitForStarted(30000));
    } else {
        // Stopped inside the busy timeout, once profile.db's journal is gone
        // (it was there when the lines were logged): committed.
        holder.reset(new LockHolder(data, "begin immediate"));
        tool.start(toolPath(), { QStringLiteral("run.log") });
        QVERIFY(tool.waitForStarted(30000));
        const QString profileJournal = path(QStringLiteral("profile.db-journal"));
        QElapsedTimer waited;
        waited.start();
        while ((readFile(log) != expected || QFile::exists(profileJournal)) && waited.elapsed() < 4000
               && tool.state() == QProcess::Running)
            QTest::qWait(10);
        // Once the tool has ended its pid reads 0, and kill(0) would signal
        // this process's group: ctest and every test beside this one.
        const qint64 pid = tool.processId();
        QVERIFY2(tool.state() == QProcess::Running && pid > 0,
                 qPrintable(QStringLiteral("the tool ended before it could be stopped, log:\n")
                            + QString::fromUtf8(readFile(log))));
        ::kill(pid_t(pid), signal);
    }
    QVERIFY(tool.waitForFinished(60000));
    holder.reset();

    QCOMPARE(tool.exitStatus(), QProcess::CrashExit);
    QCOMPARE(tool.exitCode(), signal);
    QCOMPARE(readFile(log), expected);
    QCOMPARE(rollBackHotJournal(data), QString());
    QCOMPARE(dump(data), dataBefore);
    QCOMPARE(versionRows(path(QStringLiteral("profile.db"))), upgradedVersionRows(QStringLiteral("profile.db")));
}

// A sink of diagnostics that fails changes neither what is upgraded nor the
// exit status: a line the log refuses goes to standard error after a line
// that says why, and a reader that went away no longer ends the run with
// SIGPIPE. data.db stays locked until the reader is gone, so that its lines
// meet the closed pipe.
void TestTiming::failingSink_data()
{
    QTest::addColumn<Sink>("sink");
    QTest::addColumn<bool>("dataFails");
    QTest::addColumn<QByteArray>("logName"); // a link to /dev/full unless it is /dev/full
    QTest::addColumn<QByteArray>("shownLogName");

    const QByteArray full = "/dev/full";
    QTest::newRow("log on /dev/full") << Sink::FullDevice << true << full << full;
    QTest::newRow("log on /dev/full, an upgrade that succeeds") << Sink::FullDevice << false << full << full;
    QTest::newRow("log on /dev/full through a name with a line break")
            << Sink::FullDevice << true << QByteArray("full\nlog") << QByteArray("full\\nlog");
    QTest::newRow("standard error to a pipe closed after the first line")
            << Sink::ClosedPipe << false << QByteArray() << QByteArray();
    QTest::newRow("FIFO log whose reader goes away after the first line")
            << Sink::GoneFifoReader << true << QByteArray("fifo.log") << QByteArray("fifo.log");
}

void TestTiming::failingSink()
{
    QFETCH(Sink, sink);
    QFETCH(bool, dataFails);
    QFETCH(QByteArray, logName);
    QFETCH(QByteArray, shownLogName);

    // What the same site comes to with an ordinary log.
    QTemporaryDir reference;
    createLoggingSite(reference.path(), dataFails);
    const Run referenceRun = runTool(reference.path(), { QStringLiteral("run.log") });
    QVERIFY(!referenceRun.crashed);
    QCOMPARE(referenceRun.exitCode, dataFails ? 1 : 0);
    const QByteArray lines = profileLines + dataLines(dataFails);
    QCOMPARE(readFile(reference.filePath(QStringLiteral("run.log"))), lines);

    createLoggingSite(m_dir->path(), dataFails);
    QTemporaryFile standardError;
    QVERIFY(standardError.open());
    HostileFiles::RawRun run;
    QByteArray received;
    if (sink == Sink::FullDevice) {
        if (!logName.startsWith('/'))
            QCOMPARE(::symlink("/dev/full", QFile::encodeName(path(QString::fromUtf8(logName))).constData()), 0);
        run = HostileFiles::waitForTool(HostileFiles::startToolRaw(m_dir->path(), { logName }, standardError.handle()));
    } else if (sink == Sink::ClosedPipe) {
        LockHolder holder(path(QStringLiteral("data.db")), "begin immediate");
        int ends[2];
        QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
        const pid_t child = HostileFiles::startToolRaw(m_dir->path(), {}, ends[1]);
        ::close(ends[1]);
        received = HostileFiles::readLine(ends[0], 30000);
        ::close(ends[0]);
        holder.release();
        run = HostileFiles::waitForTool(child);
    } else {
        LockHolder holder(path(QStringLiteral("data.db")), "begin immediate");
        const QByteArray fifo = QFile::encodeName(path(QString::fromUtf8(logName)));
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        const pid_t child = HostileFiles::startToolRaw(m_dir->path(), { logName }, standardError.handle());
        const int reader = ::open(fifo.constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(reader >= 0);
        received = HostileFiles::readLine(reader, 30000);
        ::close(reader);
        holder.release();
        run = HostileFiles::waitForTool(child);
    }

    QVERIFY(!run.timedOut);
    QCOMPARE(run.signal, 0);
    QCOMPARE(run.exitCode, referenceRun.exitCode);
    for (const QString &name : siteDatabases())
        QCOMPARE(dump(path(name)), dump(reference.filePath(name)));
    QVERIFY(standardError.seek(0));
    const QByteArray errors = standardError.readAll();
    switch (sink) {
    case Sink::FullDevice:
        QVERIFY2(errors.startsWith("Warning: Can't write to " + shownLogName + ": "), errors.constData());
        QCOMPARE(errors.mid(errors.indexOf('\n') + 1), lines + (dataFails ? runFailedLine(shownLogName) : QByteArray()));
        break;
    case Sink::ClosedPipe:
        // Without a log, Qt's own handler writes the message alone.
        QCOMPARE(received, firstLine(lines).mid(int(qstrlen("Warning: "))));
        break;
    case Sink::GoneFifoReader:
        QCOMPARE(received, firstLine(lines));
        QVERIFY2(errors.startsWith("Warning: Can't write to " + shownLogName + ": "), errors.constData());
        QVERIFY2(errors.endsWith(dataLines(dataFails) + runFailedLine(shownLogName)), errors.constData());
        break;
    }
}

QTEST_GUILESS_MAIN(TestTiming)

#include "tst_timing.moc"
