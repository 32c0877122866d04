// Random legacy databases and random translation files through the binary:
// every run ends by itself with exit 0 and the database fully upgraded, or
// with exit 1, a line in the log and the database exactly as it was.
//
// Without DBUPDATE_SWEEP=full each sweep runs a bounded number of cases;
// DBUPDATE_SWEEP_SEED draws other ones, DBUPDATE_FUZZ_CASE runs only the
// case of that number again.

#include "hostilefiles.h"
#include "qmwriter.h"
#include "schemafuzzer.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <limits>
#include <random>

using namespace TestSupport;

namespace {

// Two sweeps, one over damaged databases and one over damaged translation files, share the same
// loop. Each case draws from its own generator, gets its own directory with three databases, has
// one file damaged and then runs the tool there. The database's bytes are read after the damage
// and before the run, because judge compares against them. A Tally collects the outcomes over a
// whole sweep, so one bad case does not stop the others; the sweep fails at its end if any problem
// was noted.
const quint32 defaultSeed = 20240318;

// judge puts a case under one of upgraded, refused, neither and crashes. unreported comes on top
// of these: an exit 1 with an empty log counts there as well as under refused or neither.
struct Tally : FailureNotes
{
    Tally() { shown = std::numeric_limits<int>::max(); }

    int cases = 0;
    int upgraded = 0;
    int refused = 0;
    int neither = 0;
    int crashes = 0;
    int unreported = 0;
};

// Only the first three figures carry the sweep's name; the last three have the same wording for
// both sweeps.
void report(const char *sweep, const Tally &tally)
{
    qInfo("FIGURE %s cases: %d", sweep, tally.cases);
    qInfo("FIGURE %s upgraded: %d", sweep, tally.upgraded);
    qInfo("FIGURE %s refused unchanged: %d", sweep, tally.refused);
    qInfo("FIGURE databases neither before nor after: %d", tally.neither);
    qInfo("FIGURE crashes: %d", tally.crashes);
    qInfo("FIGURE failures not reported: %d", tally.unreported);
}

QString caseLabel(int number, const QString &what, const QStringList &changes)
{
    // The number is filled in first and the two texts together in one call, so a percent sign
    // followed by a digit inside a text is not taken for a place marker.
    return QStringLiteral("case %1 (%2):\n    %3").arg(number).arg(what, changes.join(QLatin1String("\n    ")));
}

// A translation that names a second file and puts a text in each caption
// that a profile at version 1 receives.
QByteArray fuzzBase()
{
    const auto message = [](const char *source, const char *text) {
        return QmWriter::Message { QByteArrayLiteral("UpdateProfile"), QByteArray(source), QString::fromUtf8(text) };
    };
    // The name given here must match the second.qm that translations() writes beside site.qm.
    return HostileFiles::withDependencies(QmWriter::write({ message("样本类型", "Sample type"),
                                                            message("梯度1", "Gradient 1"),
                                                            message("住院号", "In-patient no."),
                                                            message("初始量[ul]", "Initial volume [ul]") }),
                                          { QStringLiteral("second") });
}

// Damage that reaches every size, offset and count the reader trusts.
QByteArray damaged(QByteArray qm, std::mt19937 &random, QStringList &changes)
{
    const int count = 1 + int(random() % 4);
    // A cut at 0 can empty the array, and the modulo below needs a size above zero, so the loop
    // then ends early.
    for (int i = 0; i < count && !qm.isEmpty(); ++i) {
        const int at = int(random() % unsigned(qm.size()));
        // Rebuilt on each round because the size and position change: with 100 bytes and position
        // 60 the two computed entries are 100 and 40. The list has 11 entries, and the draws below
        // take their remainder by 11, so a new entry must change both of them.
        const quint32 extremes[] = { 0, 1, 2, 0x7fff, 0xffff, 0x7ffffffe, 0xfffffffe, 0xffffffff,
                                     quint32(qm.size()), quint32(qm.size() - at), quint32(random()) };
        switch (random() % 6) {
        case 0:
            qm[at] = char(random() & 0xff);
            changes.append(QStringLiteral("byte %1 set").arg(at));
            break;
        case 1:
            // A value that would run past the end is skipped and not listed: at 99 of 100 bytes,
            // 101 is more than 100. A case can therefore list fewer changes than were drawn.
            if (at + 2 <= qm.size()) {
                HostileFiles::put16(qm, at, quint16(extremes[random() % 11]));
                changes.append(QStringLiteral("16 bits at %1 set").arg(at));
            }
            break;
        case 2:
            if (at + 4 <= qm.size()) {
                HostileFiles::put32(qm, at, extremes[random() % 11]);
                changes.append(QStringLiteral("32 bits at %1 set").arg(at));
            }
            break;
        case 3:
            qm.truncate(at);
            changes.append(QStringLiteral("cut at %1").arg(at));
            break;
        case 4:
            qm.insert(at, HostileFiles::randomBytes(1 + int(random() % 16), quint32(random())));
            changes.append(QStringLiteral("bytes inserted at %1").arg(at));
            break;
        default:
            // Near the end fewer bytes go than were drawn: with 10 bytes, removing 5 at position 7
            // takes the last 3.
            qm.remove(at, 1 + int(random() % 8));
            changes.append(QStringLiteral("bytes removed at %1").arg(at));
            break;
        }
    }
    return qm;
}

} // namespace

class TestFuzz : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void schemas();
    void translations();

private:
    QString fixtureDatabase(const QString &fixture) { return m_fixtures.path(fixture); }
    QString caseDirectory(const char *sweep, int number);
    // Expects before to hold the bytes of the named database as they were just before the run.
    // shortfall is a callback because it must look at the database after the run, and only when
    // the exit status is 0; an empty list from it means fully upgraded.
    void judge(Tally &tally, const QString &label, const Run &run, const QString &directory, const QString &name,
               const QByteArray &before, const std::function<QStringList()> &shortfall);

    QTemporaryDir m_root;
    FixtureDatabases m_fixtures;
};

void TestFuzz::initTestCase()
{
    QVERIFY(m_root.isValid());
    distinguishSanitizerFindings();
    qInfo("sweep seed %u, %s", sweepSeed(defaultSeed), fullSweep() ? "full" : "bounded");
}

QString TestFuzz::caseDirectory(const char *sweep, int number)
{
    // The sweep's name keeps equal numbers apart, as in schema-7 and translation-7.
    const QString name = QStringLiteral("%1-%2").arg(QLatin1String(sweep)).arg(number);
    QDir(m_root.path()).mkdir(name);
    return m_root.filePath(name);
}

// A database the tool failed on must be as it was to the byte, and the
// failure must be in the log.
void TestFuzz::judge(Tally &tally, const QString &label, const Run &run, const QString &directory,
                     const QString &name, const QByteArray &before, const std::function<QStringList()> &shortfall)
{
    ++tally.cases;
    const QString path = directory + QLatin1Char('/') + name;
    // Decided before the exit status is looked at; the database is not compared for such a case.
    if (run.crashed) {
        tally.note(tally.crashes, label + QStringLiteral("\n  died of a signal or did not end"));
        return;
    }
    if (run.exitCode == 1) {
        if (readFile(path) != before)
            tally.note(tally.neither, label + QStringLiteral("\n  exit 1, but ") + name + QStringLiteral(" changed"));
        else
            ++tally.refused;
        // Checked whether or not the database changed, so one case can leave two notes.
        if (readFile(directory + QStringLiteral("/run.log")).isEmpty())
            tally.note(tally.unreported, label + QStringLiteral("\n  exit 1 with an empty log"));
        return;
    }
    // Any status other than 0 and 1 is itself the problem, and the database is not examined for
    // it.
    const QStringList missing = run.exitCode == 0 ? shortfall() : QStringList { QStringLiteral("exit status %1").arg(run.exitCode) };
    if (missing.isEmpty()) {
        ++tally.upgraded;
        return;
    }
    tally.note(tally.neither, label + QStringLiteral("\n  exit %1, but ").arg(run.exitCode) + missing.join(QLatin1String(", "))
                       + QStringLiteral("\n  log: ") + QString::fromUtf8(readFile(directory + QStringLiteral("/run.log"))));
}

void TestFuzz::schemas()
{
    using SchemaFuzzer::Database;
    const QStringList profiles { QStringLiteral("profile-v0"), QStringLiteral("profile-v1"), QStringLiteral("profile-v2"),
                                 QStringLiteral("profile-v3") };
    const QStringList datas { QStringLiteral("data-v0"), QStringLiteral("data-v1"), QStringLiteral("data-v2") };
    Tally tally;
    for (int number : caseNumbers(150, 3000)) {
        // Seeding by case number makes a case independent of those before it, so it can be run
        // alone. With the default seed, case 7 starts from 20240325. Adding, removing or
        // reordering draws changes what every case number stands for.
        std::mt19937 random(sweepSeed(defaultSeed) + quint32(number));
        const Database database = random() % 2 ? Database::Data : Database::Profile;
        const QString fixture = database == Database::Profile ? profiles.at(int(random() % 4)) : datas.at(int(random() % 3));
        const QString name = database == Database::Profile ? QStringLiteral("profile.db") : QStringLiteral("data.db");
        const QString directory = caseDirectory("schema", number);
        const QString path = directory + QLatin1Char('/') + name;
        QVERIFY(QFile::copy(fixtureDatabase(fixture), path));
        for (const auto &other : { qMakePair(QStringLiteral("profile.db"), QStringLiteral("minimal-profile")),
                                   qMakePair(QStringLiteral("data.db"), QStringLiteral("minimal-data")),
                                   qMakePair(QStringLiteral("qc.db"), QStringLiteral("minimal-qc")) }) {
            // The database under test is already in place, and QFile::copy returns false rather
            // than overwrite a file, which would end the sweep here.
            if (other.first != name)
                QVERIFY(QFile::copy(fixtureDatabase(other.second), directory + QLatin1Char('/') + other.first));
        }
        const QStringList changes = SchemaFuzzer::mutate(path, random, 1 + int(random() % 3));
        // The bytes, shape and version all describe the mutated database, so they are taken after
        // mutate and before the tool can change it.
        const QByteArray before = readFile(path);
        const SchemaFuzzer::Shape shape = SchemaFuzzer::shape(path);
        const int version = SchemaFuzzer::storedVersion(path);

        const Run run = runTool(directory, { QStringLiteral("run.log") });
        // Remembered so that growth after judge shows whether this case failed; only then is its
        // directory kept for inspection.
        const int problems = int(tally.problems.size());
        judge(tally, caseLabel(number, fixture, changes), run, directory, name, before,
              [&]() { return SchemaFuzzer::shortfall(database, path, shape, version); });
        if (tally.problems.size() == problems)
            QDir(directory).removeRecursively();
    }
    report("fuzz", tally);
    // Must come before the final check, which leaves the function on failure; otherwise the kept
    // directories would go with m_root.
    if (!tally.problems.isEmpty())
        m_root.setAutoRemove(false);
    const QByteArray problems = tally.problems.join(QLatin1Char('\n')).toLocal8Bit();
    QVERIFY2(tally.problems.isEmpty(), problems.constData());
}

// QTranslator trusted the sizes and offsets in a file; the tool now checks
// them first. The translations themselves may also be anything.
void TestFuzz::translations()
{
    const QByteArray base = fuzzBase();
    // Translates a source text that the base file does not contain.
    const QByteArray second = QmWriter::write({ QmWriter::Message { QByteArrayLiteral("UpdateProfile"),
                                                                    QByteArray("中断限[ul]"),
                                                                    QStringLiteral("Interruption limit [ul]") } });
    // Taken once from the fixture, since every case starts from the same undamaged profile-v1; the
    // version passed to shortfall is 1 for the same reason.
    const SchemaFuzzer::Shape shape = SchemaFuzzer::shape(fixtureDatabase(QStringLiteral("profile-v1")));
    Tally tally;
    for (int number : caseNumbers(150, 3000)) {
        std::mt19937 random(sweepSeed(defaultSeed) + quint32(number));
        const QString directory = caseDirectory("translation", number);
        QVERIFY(QFile::copy(fixtureDatabase(QStringLiteral("profile-v1")), directory + QStringLiteral("/profile.db")));
        QVERIFY(QFile::copy(fixtureDatabase(QStringLiteral("minimal-data")), directory + QStringLiteral("/data.db")));
        QVERIFY(QFile::copy(fixtureDatabase(QStringLiteral("minimal-qc")), directory + QStringLiteral("/qc.db")));
        QStringList changes;
        // About one case in four damages second.qm and leaves site.qm intact; the others do the
        // reverse. Exactly one of the two files goes through damaged().
        const bool damageSecond = random() % 4 == 0;
        writeFile(directory + QStringLiteral("/site.qm"), damageSecond ? base : damaged(base, random, changes));
        writeFile(directory + QStringLiteral("/second.qm"), damageSecond ? damaged(second, random, changes) : second);
        // Labels without this entry refer to site.qm.
        if (damageSecond)
            changes.prepend(QStringLiteral("in second.qm"));
        const QString profile = directory + QStringLiteral("/profile.db");
        const QByteArray before = readFile(profile);

        const Run run = runTool(directory, { QStringLiteral("run.log"), QStringLiteral("site") });
        const int problems = int(tally.problems.size());
        judge(tally, caseLabel(number, QStringLiteral("translation"), changes), run, directory,
              QStringLiteral("profile.db"), before, [&]() {
                  // Runs only after exit 0: even with a damaged translation, a run that reports
                  // success must have upgraded the profile completely. Refusing with exit 1, a log
                  // line and an unchanged profile is equally accepted.
                  return SchemaFuzzer::shortfall(SchemaFuzzer::Database::Profile, profile, shape, 1);
              });
        if (tally.problems.size() == problems)
            QDir(directory).removeRecursively();
    }
    report("translation fuzz", tally);
    if (!tally.problems.isEmpty())
        m_root.setAutoRemove(false);
    const QByteArray problems = tally.problems.join(QLatin1Char('\n')).toLocal8Bit();
    QVERIFY2(tally.problems.isEmpty(), problems.constData());
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestFuzz)

#include "tst_fuzz.moc"
