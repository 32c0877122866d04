/*
 * Runs batches of tool processes side by side and turns what each fault left on disk into verdicts
 * a test can report. The queue fills in the caller's ToolRun objects from process signals, and
 * starts another run whenever one ends. States and databases are identified by SHA-1, which lets
 * the judge and the recoveries reuse an earlier answer. Figures and noted problems then become one
 * failure text.
 */
#include "faultsweep.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QMutexLocker>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <utility>
#include <vector>

using namespace TestSupport;

namespace FaultSweep {

namespace {

class RunQueue
{
public:
    explicit RunQueue(QList<ToolRun *> runs) : m_runs(std::move(runs)) { }

    void runAll()
    {
        startMore();
        // Runs that fail inside start() may already have drained the queue. A quit() before exec()
        // has no effect, so entering the loop then would wait forever.
        if (m_running > 0)
            m_loop.exec();
    }

private:
    void startMore()
    {
        while (m_running < parallelism() && m_next < m_runs.size())
            start(m_runs.at(m_next++));
        if (m_running == 0)
            m_loop.quit();
    }

    void start(ToolRun *run)
    {
        auto *process = new QProcess(&m_parent);
        process->setWorkingDirectory(run->directory);
        process->setProcessEnvironment(run->environment);
        QObject::connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), process,
                         [this, run, process](int exitCode, QProcess::ExitStatus status) {
                             run->exitCode = exitCode;
                             run->exitStatus = status;
                             run->standardError = process->readAllStandardError();
                             end(run, process);
                         });
        // A process that cannot start emits no finished(), so this is its only way to end. Other
        // errors are left alone: a crash, for one, is followed by finished(). The run keeps
        // exitCode -1.
        QObject::connect(process, &QProcess::errorOccurred, process,
                         [this, run, process](QProcess::ProcessError error) {
                             if (error == QProcess::FailedToStart)
                                 end(run, process);
                         });
        // Counted before the start, because a failed start can call end() from within
        // process->start(), and end() counts down.
        ++m_running;
        process->start(run->program, run->arguments);
        if (run->finished)
            return;
        if (run->killAfterMs >= 0)
            QTimer::singleShot(run->killAfterMs, process, [process]() { process->kill(); });
        // The process is the timer's context, so deleting it cancels the timer and the lambda
        // cannot reach a dead pointer. The kill leads to finished(), which ends the run as usual.
        QTimer::singleShot(runTimeoutMs, process, [run, process]() {
            run->timedOut = true;
            process->kill();
        });
    }

    void end(ToolRun *run, QProcess *process)
    {
        if (run->finished)
            return;
        run->finished = true;
        // Deletion is deferred because end() runs inside a signal of this very process.
        process->deleteLater();
        --m_running;
        startMore();
    }

    QList<ToolRun *> m_runs;
    QObject m_parent;
    QEventLoop m_loop;
    int m_next = 0;
    int m_running = 0;
};

} // namespace

int parallelism()
{
    // With a limit below 1, startMore() would start nothing and leave the runs unfinished.
    return qMax(1, QThread::idealThreadCount());
}

void runAll(const QList<ToolRun *> &runs)
{
    RunQueue(runs).runAll();
}

QByteArray sha1(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1);
}

QByteArray fingerprint(const QString &directory, const QStringList &skipped)
{
    const QDir dir(directory);
    QCryptographicHash fingerprint(QCryptographicHash::Sha1);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden, QDir::Name)) {
        // A file name cannot hold a NUL, and the raw hash is 20 bytes long, so names and contents
        // cannot run into each other. Subfolders are not covered.
        if (!skipped.contains(name))
            fingerprint.addData(name.toUtf8() + '\0' + sha1(readFile(dir.filePath(name))));
    }
    return fingerprint.result();
}

Judge::Judge(const QHash<QString, QString> &before, const QHash<QString, QString> &after)
    : m_before(before), m_after(after)
{
}

State Judge::judge(const QString &name, const QByteArray &hash, const QString &file, QString *detail)
{
    // The name is part of the key because the same bytes may be right for one database and wrong
    // for another.
    const QByteArray key = name.toUtf8() + '\0' + hash;
    {
        QMutexLocker locker(&m_lock);
        const auto known = m_judged.constFind(key);
        if (known != m_judged.constEnd()) {
            *detail = known->second;
            return known->first;
        }
    }
    // The lock is not held during the slow check and dump, so other threads can go on judging. Two
    // threads may judge the same content at once; the second insert replaces the first. If both
    // expected texts are equal, AsItWas wins.
    State state = State::Neither;
    const QString integrity = integrityCheck(file);
    if (integrity != QLatin1String("ok")) {
        *detail = QStringLiteral("integrity check: ") + integrity;
    } else {
        const QString content = dump(file);
        if (content == m_before.value(name))
            state = State::AsItWas;
        else if (content == m_after.value(name))
            state = State::Upgraded;
        else
            *detail = QStringLiteral("another logical content");
    }
    QMutexLocker locker(&m_lock);
    m_judged.insert(key, { state, *detail });
    return state;
}

void Recoveries::recoverFresh(const QList<QPair<QByteArray, QString>> &states,
                              const std::function<ToolRun(const QString &directory)> &recovery,
                              const std::function<QString(const ToolRun &run)> &verdict)
{
    QList<ToolRun> runs;
    QList<QByteArray> fingerprints;
    QSet<QByteArray> planned;
    for (const auto &state : states) {
        // For states A, B, A with B already known, only the first A is run: `planned` catches
        // repeats within this call, m_verdicts those of earlier calls.
        if (m_verdicts.contains(state.first) || planned.contains(state.first))
            continue;
        planned.insert(state.first);
        runs.append(recovery(state.second));
        fingerprints.append(state.first);
    }
    // Pointers are taken only once `runs` is complete, since an append may move its elements.
    QList<ToolRun *> pointers;
    for (ToolRun &run : runs)
        pointers.append(&run);
    runAll(pointers);
    // Each call writes its own slot, and m_verdicts is filled afterwards in this thread, so
    // neither needs a lock. The `verdict` callback itself must bear parallel calls.
    std::vector<QString> verdicts(size_t(runs.size()));
    inParallel(int(runs.size()), [&](int i) { verdicts[size_t(i)] = verdict(runs.at(i)); });
    for (int i = 0; i < fingerprints.size(); ++i)
        m_verdicts.insert(fingerprints.at(i), verdicts[size_t(i)]);
}

QString failure(const QList<Figure> &figures, const FailureNotes &notes)
{
    QStringList failed;
    for (const Figure &figure : figures) {
        if (figure.mustStayZero && figure.value != 0)
            failed.append(figure.name);
    }
    // Noted problems alone do not fail a sweep; a figure that must stay 0 has to be nonzero too.
    if (failed.isEmpty())
        return QString();
    return failed.join(QStringLiteral(", ")) + QStringLiteral(":\n") + notes.problems.join(QLatin1Char('\n'));
}

void report(const QList<Figure> &figures, const FailureNotes &notes, QTemporaryDir &root)
{
    for (const Figure &figure : figures)
        qInfo("FIGURE %s: %d", qPrintable(figure.name), figure.value);
    // This comes before the check, as QVERIFY2 returns on failure. It returns from report() only,
    // so code after the call in the test function still runs.
    if (!notes.problems.isEmpty())
        root.setAutoRemove(false);
    const QString failed = failure(figures, notes);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
}

void allowFullSweepTime()
{
    // The value is in milliseconds, 24 hours. A value already set by the user wins. It must be in
    // the environment before QTest::qExec starts the test functions.
    if (fullSweep() && !qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "86400000");
}

} // namespace FaultSweep
