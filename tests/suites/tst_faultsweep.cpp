// The fault-sweep harness of the crash and power-loss sweeps: a sweep is only
// as strict as its judge, its fingerprint, its verdicts and its report.

#include "faultsweep.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace TestSupport;
using FaultSweep::State;
using FaultSweep::ToolRun;

// QTest keeps every cell of a data row as a typed meta-type value, so State has to be registered
// before judge_data() can declare a column of it and judge() can fetch it.
Q_DECLARE_METATYPE(FaultSweep::State)

namespace {

// The content before holds the row 1, and the content after adds the row 2. They differ by a
// single row, so a judge that only compared the schema could not tell them apart.
const QByteArray beforeScript = "create table t(a); insert into t values(1);";
const QByteArray afterScript = "create table t(a); insert into t values(1); insert into t values(2);";

// Describes a run without starting it: the caller hands it to runAll() or returns it to
// Recoveries. The whole command is one argument after -c, so the redirections and $$ in it are
// read by that shell.
ToolRun shellRun(const QString &directory, const QString &command)
{
    ToolRun run;
    run.directory = directory;
    run.program = QStringLiteral("sh");
    run.arguments = QStringList { QStringLiteral("-c"), command };
    return run;
}

} // namespace

class TestFaultSweep : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void judge_data();
    void judge();
    void judgedOncePerContent();
    void fingerprint_data();
    void fingerprint();
    void runner_data();
    void runner();
    void recoveriesRunOncePerState();
    void failure_data();
    void failure();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }

    // Replaced by init() before each test function and each data row. Deleting the old
    // QTemporaryDir removes its folder, so no row sees the files of another.
    QScopedPointer<QTemporaryDir> m_dir;
};

void TestFaultSweep::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

// Exactly the content before or after passes; a third content, a damaged
// file or one that is not a database is neither.
void TestFaultSweep::judge_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("bytes"); // in place of the database, when not empty
    QTest::addColumn<State>("state");
    QTest::addColumn<QString>("detail");

    QTest::newRow("as it was") << beforeScript << QByteArray() << State::AsItWas << QString();
    QTest::newRow("upgraded") << afterScript << QByteArray() << State::Upgraded << QString();
    QTest::newRow("a row short of upgraded")
            << QByteArray("create table t(a);") << QByteArray() << State::Neither << QStringLiteral("another logical content");
    // Holds the rows 1, 2 and 3: everything of the content after is there, and the extra row alone
    // must keep it from counting as upgraded.
    QTest::newRow("a row more than upgraded")
            << QByteArray(afterScript + "insert into t values(3);") << QByteArray() << State::Neither
            << QStringLiteral("another logical content");
    // 8192 bytes of 'x' have no SQLite header. Only the start of the detail is given, because what
    // follows it is the database library's own wording.
    QTest::newRow("not a database") << QByteArray() << QByteArray(8192, 'x') << State::Neither
                                    << QStringLiteral("integrity check: ");
}

void TestFaultSweep::judge()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, bytes);
    QFETCH(State, state);
    QFETCH(QString, detail);

    execScript(path(QStringLiteral("before.db")), beforeScript);
    execScript(path(QStringLiteral("after.db")), afterScript);
    const QString file = path(QStringLiteral("profile.db"));
    // An empty `bytes` has the database built from the script; the row that is no database gives
    // bytes and an empty script instead.
    if (bytes.isEmpty())
        execScript(file, script);
    else
        writeFile(file, bytes);
    // The first argument pairs each database name with its dump before, the second with its dump
    // after. The verdict is asked for under the same name, "profile.db".
    FaultSweep::Judge judge({ { QStringLiteral("profile.db"), dump(path(QStringLiteral("before.db"))) } },
                            { { QStringLiteral("profile.db"), dump(path(QStringLiteral("after.db"))) } });

    QString found;
    QCOMPARE(judge.judge(QStringLiteral("profile.db"), FaultSweep::sha1(readFile(file)), file, &found), state);
    // With no detail expected, `found` must be empty. A plain startsWith() would not check that,
    // since every text starts with the empty one.
    QVERIFY2(detail.isEmpty() ? found.isEmpty() : found.startsWith(detail), qPrintable(found));
}

// The same bytes of the same database get the same verdict without a second
// look; the same bytes of another database are looked at again.
void TestFaultSweep::judgedOncePerContent()
{
    const QString file = path(QStringLiteral("profile.db"));
    execScript(file, beforeScript);
    // Taken while the file holds the content before, and handed in again below after the file has
    // been replaced, so that the hash and the file disagree on purpose.
    const QByteArray hash = FaultSweep::sha1(readFile(file));
    // There is no content after, and none at all for "data.db", so a real look at the changed file
    // can only end in Neither.
    FaultSweep::Judge judge({ { QStringLiteral("profile.db"), dump(file) } }, {});
    QString detail;
    QCOMPARE(judge.judge(QStringLiteral("profile.db"), hash, file, &detail), State::AsItWas);

    // The file has to go first: the script creates table t, which fails in a database that already
    // has it.
    QVERIFY(QFile::remove(file));
    execScript(file, afterScript);
    // The file now holds two rows, which a new look would judge Neither. AsItWas therefore shows
    // that the verdict came from the first call, by name and hash.
    QCOMPARE(judge.judge(QStringLiteral("profile.db"), hash, file, &detail), State::AsItWas);
    // The hash is the same and only the name differs. AsItWas here would mean that one database's
    // verdict had been given to another.
    QCOMPARE(judge.judge(QStringLiteral("data.db"), hash, file, &detail), State::Neither);
}

// Any change to a file that is not skipped, hidden files too, changes the
// fingerprint; a skipped file's does not.
void TestFaultSweep::fingerprint_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("renamedTo"); // empty: its bytes change instead
    QTest::addColumn<bool>("changes");

    QTest::newRow("a database") << QStringLiteral("profile.db") << QString() << true;
    QTest::newRow("a journal") << QStringLiteral("profile.db-journal") << QString() << true;
    QTest::newRow("a hidden file") << QStringLiteral(".profile.db.v1-x") << QString() << true;
    // Of the files that are not skipped, qc.db sorts last, so this row notices a walk that stops
    // one file early.
    QTest::newRow("the last file by name") << QStringLiteral("qc.db") << QString() << true;
    // The bytes stay the same and the new name sorts into the same place, before profile.db, so
    // only the name itself can change the fingerprint.
    QTest::newRow("a renamed file") << QStringLiteral("data.db") << QStringLiteral("data.db.v0") << true;
    QTest::newRow("a skipped file") << QStringLiteral("run.log") << QString() << false;
}

void TestFaultSweep::fingerprint()
{
    QFETCH(QString, name);
    QFETCH(QString, renamedTo);
    QFETCH(bool, changes);

    // Each file's bytes contain its own name, so no two files are alike and mixing them up would
    // show.
    for (const char *file : { "profile.db", "profile.db-journal", ".profile.db.v1-x", "data.db", "qc.db", "run.log" })
        writeFile(path(QLatin1String(file)), QByteArray("bytes of ") + file);
    const QStringList skipped { QStringLiteral("run.log") };
    const QByteArray before = FaultSweep::fingerprint(m_dir->path(), skipped);
    // An unchanged folder must give the same fingerprint twice; otherwise the rows that expect a
    // change would pass by accident.
    QCOMPARE(FaultSweep::fingerprint(m_dir->path(), skipped), before);

    if (renamedTo.isEmpty())
        writeFile(path(name), readFile(path(name)) + '!');
    else
        QVERIFY(QFile::rename(path(name), path(renamedTo)));
    QCOMPARE(FaultSweep::fingerprint(m_dir->path(), skipped) != before, changes);
}

// More runs than processors, each with its exit status, its signal or its
// kill after a delay.
void TestFaultSweep::runner_data()
{
    QTest::addColumn<QString>("command");
    // The rows with -1 end by themselves; the last row gives a delay of 200 ms.
    QTest::addColumn<int>("killAfterMs");
    QTest::addColumn<bool>("exited");
    QTest::addColumn<int>("exitCode"); // or the signal

    QTest::newRow("exit 0") << QStringLiteral("exit 0") << -1 << true << 0;
    QTest::newRow("exit 3") << QStringLiteral("echo said >&2; exit 3") << -1 << true << 3;
    // $$ is the process number of the shell itself, so the process that the runner started dies of
    // the signal, not a child of it.
    QTest::newRow("killed by itself") << QStringLiteral("kill -KILL $$") << -1 << false << int(SIGKILL);
    // exec puts sleep in the place of the shell, so the kill reaches the sleeper itself and leaves
    // no orphan behind for 30 seconds.
    QTest::newRow("killed after a delay") << QStringLiteral("exec sleep 30") << 200 << false << int(SIGKILL);
}

void TestFaultSweep::runner()
{
    QFETCH(QString, command);
    QFETCH(int, killAfterMs);
    QFETCH(bool, exited);
    QFETCH(int, exitCode);

    QList<ToolRun> runs;
    // With a parallelism of 4 this makes 9 runs, so some have to wait until others have ended.
    for (int i = 0; i < 2 * FaultSweep::parallelism() + 1; ++i) {
        runs.append(shellRun(m_dir->path(), command));
        runs.last().killAfterMs = killAfterMs;
    }
    // The pointers are collected only after the last append, because appending may move the
    // elements of the list.
    QList<ToolRun *> pointers;
    for (ToolRun &run : runs)
        pointers.append(&run);
    FaultSweep::runAll(pointers);
    for (const ToolRun &run : runs) {
        QVERIFY(run.finished);
        // A kill that was asked for through killAfterMs is not to be reported as a time-out.
        QVERIFY(!run.timedOut);
        QCOMPARE(run.exited(), exited);
        QCOMPARE(run.diedOf(SIGKILL), !exited);
        // One field serves both endings: 3 for the shell that exits with 3, the number of SIGKILL
        // for a run that was killed.
        QCOMPARE(run.exitCode, exitCode);
    }
    if (exitCode == 3)
        QCOMPARE(runs.first().standardError, QByteArray("said\n"));
}

// One normal run from each state not seen before: a fingerprint seen in the
// same batch or an earlier one keeps its verdict.
void TestFaultSweep::recoveriesRunOncePerState()
{
    // One object serves both batches, because the memory of fingerprints under test has to last
    // from the first to the second.
    FaultSweep::Recoveries recoveries;
    // Each run appends a line to "runs" in its folder, so the file counts the runs made there.
    const auto recovery = [](const QString &directory) {
        return shellRun(directory, QStringLiteral("echo run >> runs"));
    };
    const auto verdict = [](const ToolRun &run) {
        return run.exited() && run.exitCode == 0 ? QString() : QStringLiteral("failed in ") + run.directory;
    };
    QStringList folders;
    for (const char *name : { "a", "b", "c" }) {
        folders.append(path(QLatin1String(name)));
        QVERIFY(QDir().mkpath(folders.last()));
    }
    // Folders a and b share the fingerprint "one", so only a is recovered; c has a fingerprint of
    // its own.
    recoveries.recoverFresh({ { "one", folders.at(0) }, { "one", folders.at(1) }, { "two", folders.at(2) } }, recovery,
                            verdict);
    QCOMPARE(readFile(folders.at(0) + QStringLiteral("/runs")), QByteArray("run\n"));
    QVERIFY(!QFile::exists(folders.at(1) + QStringLiteral("/runs")));
    QCOMPARE(readFile(folders.at(2) + QStringLiteral("/runs")), QByteArray("run\n"));

    const auto failing = [](const QString &directory) { return shellRun(directory, QStringLiteral("exit 1")); };
    // "two" has its verdict from the first batch, so this failing command must not replace it.
    // "three" is new, so its run is made and its failure kept.
    recoveries.recoverFresh({ { "two", folders.at(1) }, { "three", folders.at(1) } }, failing, verdict);
    QVERIFY(!QFile::exists(folders.at(1) + QStringLiteral("/runs")));
    QCOMPARE(recoveries.verdict("one"), QString());
    QCOMPARE(recoveries.verdict("two"), QString());
    QCOMPARE(recoveries.verdict("three"), QStringLiteral("failed in ") + folders.at(1));
}

// A sweep fails on every figure that must stay 0 and did not, and on no other.
void TestFaultSweep::failure_data()
{
    QTest::addColumn<int>("tried");
    QTest::addColumn<int>("neither");
    QTest::addColumn<int>("failedRecoveries");
    QTest::addColumn<QString>("failure");

    QTest::newRow("clean") << 40 << 0 << 0 << QString();
    // The figure "tried" is passed as one that need not stay 0, so a sweep without any try is no
    // failure here.
    QTest::newRow("nothing tried") << 0 << 0 << 0 << QString();
    QTest::newRow("one neither") << 40 << 1 << 0 << QStringLiteral("neither:\nproblem");
    QTest::newRow("one failed recovery") << 40 << 0 << 1 << QStringLiteral("failed recoveries:\nproblem");
    // The labels of the figures that are not 0 are joined in the order given, and the problems
    // follow on lines of their own.
    QTest::newRow("both") << 40 << 2 << 3 << QStringLiteral("neither, failed recoveries:\nproblem");
}

void TestFaultSweep::failure()
{
    QFETCH(int, tried);
    QFETCH(int, neither);
    QFETCH(int, failedRecoveries);
    QFETCH(QString, failure);

    FaultSweep::Tally tally;
    tally.tried = tried;
    // A problem is noted only when a figure will fail, so the rows without failure also show that
    // an empty report stays empty.
    if (neither + failedRecoveries > 0)
        tally.problems.append(QStringLiteral("problem"));
    // Each entry is a label, its figure and whether that figure must stay 0.
    QCOMPARE(FaultSweep::failure({ { QStringLiteral("tried"), tally.tried, false },
                                   { QStringLiteral("neither"), neither, true },
                                   { QStringLiteral("failed recoveries"), failedRecoveries, true } },
                                 tally),
             failure);
}

// This main creates a QCoreApplication, so the suite runs without a display.
QTEST_GUILESS_MAIN(TestFaultSweep)

#include "tst_faultsweep.moc"
