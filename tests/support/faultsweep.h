#ifndef FAULTSWEEP_H
#define FAULTSWEEP_H

#include "testsupport.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

// What every sweep that injects faults shares: the runner of the tool's
// runs, the fingerprint of the state a fault left, the judge of each database
// (as it was, upgraded, or neither), the verdicts of the normal runs that
// follow, the tally of the figures and its report, and the main function.
namespace FaultSweep {

// ---- The runner ---------------------------------------------------------

// A run that has not ended by then hangs.
const int runTimeoutMs = 300000;

struct ToolRun
{
    QString directory;
    QString program = TestSupport::toolPath();
    QStringList arguments;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    int killAfterMs = -1;

    bool finished = false;
    bool timedOut = false;
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
    int exitCode = -1;
    QByteArray standardError;

    bool exited() const { return finished && !timedOut && exitStatus == QProcess::NormalExit; }
    bool diedOf(int signal) const
    {
        return finished && !timedOut && exitStatus == QProcess::CrashExit && exitCode == signal;
    }
};

int parallelism();

// Runs them all, as many at a time as there are processors.
void runAll(const QList<ToolRun *> &runs);

// ---- The fingerprint and the judge ---------------------------------------

QByteArray sha1(const QByteArray &bytes);

// The name and SHA-1 of every file of the folder but those `skipped` names,
// in the order of their names. A deterministic run's outcome depends on
// nothing else.
QByteArray fingerprint(const QString &directory, const QStringList &skipped = QStringList());

enum class State { AsItWas, Upgraded, Neither };

// A database reads as it was before the run, as upgraded, or as neither: it
// fails its integrity check or holds another logical content. Each content is
// judged once, by the SHA-1 of its bytes, from any thread.
class Judge
{
public:
    Judge() = default;
    Judge(const QHash<QString, QString> &before, const QHash<QString, QString> &after);

    State judge(const QString &name, const QByteArray &hash, const QString &file, QString *detail);

private:
    QHash<QString, QString> m_before;
    QHash<QString, QString> m_after;
    QMutex m_lock;
    QHash<QByteArray, QPair<State, QString>> m_judged;
};

// ---- The verdicts of the normal runs after a fault -----------------------

// By the fingerprint of the state each normal run started from: from a state
// seen before, a run would do the same. A verdict is empty when the run
// finished the job.
class Recoveries
{
public:
    // Runs `recovery` once from each state of `states` (fingerprint, folder)
    // that has no verdict yet, all at once, and keeps what `verdict` says of
    // each run.
    void recoverFresh(const QList<QPair<QByteArray, QString>> &states,
                      const std::function<ToolRun(const QString &directory)> &recovery,
                      const std::function<QString(const ToolRun &run)> &verdict);
    QString verdict(const QByteArray &fingerprint) const { return m_verdicts.value(fingerprint); }
    void clear() { m_verdicts.clear(); }

private:
    QHash<QByteArray, QString> m_verdicts;
};

// ---- The tally and its report -------------------------------------------

// The figures of every sweep: `tried` counts, the others must stay 0.
struct Tally : TestSupport::FailureNotes
{
    int tried = 0;
    int neither = 0;
    int failedRecoveries = 0;
};

struct Figure
{
    QString name;
    int value = 0;
    bool mustStayZero = true;
};

// What fails the sweep: each figure that must stay 0 and did not, by name,
// then the problems noted; empty when none.
QString failure(const QList<Figure> &figures, const TestSupport::FailureNotes &notes);

// Shows each figure as "FIGURE name: value", keeps `root` for a look when a
// problem was noted, and fails with the failure, if any.
void report(const QList<Figure> &figures, const TestSupport::FailureNotes &notes, QTemporaryDir &root);

// ---- The main function --------------------------------------------------

// A full sweep's test functions run for longer than Qt Test's watchdog
// allows by default.
void allowFullSweepTime();

} // namespace FaultSweep

#define FAULTSWEEP_MAIN(TestObject)                                                                                    \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        FaultSweep::allowFullSweepTime();                                                                              \
        QCoreApplication app(argc, argv);                                                                              \
        TestObject test;                                                                                               \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }

#endif // FAULTSWEEP_H
