// The binary against hostile argument bytes, environments and limits: too few
// descriptors, a file size limit, warnings made fatal. Whatever it meets, it
// exits 0 or 1 by itself, a database it failed on is exactly as it was, and
// the log tells what happened.

#include "hostilefiles.h"
#include "hostilesite.h"
#include "outputtext.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

#include <unistd.h>

using namespace TestSupport;

namespace {

// Reads a file whose name QString may not hold.
QByteArray readRawPath(const QByteArray &path)
{
    FILE *file = std::fopen(path.constData(), "rb");
    if (!file)
        return QByteArray("<missing>");
    QByteArray content;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, int(got));
    std::fclose(file);
    return content;
}

// The tool under a limit of bash's ulimit, such as "-n 4", with no
// descriptor open but the standard three.
Run runWithLimit(const QString &directory, const QString &limit, const QStringList &arguments)
{
    const QString command = QStringLiteral("for fd in $(ls /proc/$$/fd); do [ $fd -gt 2 ] && eval \"exec $fd>&-\"; done;"
                                           " ulimit %1 && exec \"$@\"")
                                    .arg(limit);
    QProcess process;
    process.setWorkingDirectory(directory);
    process.start(QStringLiteral("bash"), QStringList { QStringLiteral("-c"), command, QStringLiteral("bash"), toolPath() }
                                                  + arguments);
    return finishedRun(process);
}

// The number of descriptors that a refusal says a run needs.
int neededIn(const QByteArray &refusal)
{
    return refusal.mid(refusal.indexOf("needs ") + 6).split(';').first().toInt();
}

Run runWithDescriptorLimit(const QString &directory, int limit, const QStringList &arguments)
{
    return runWithLimit(directory, QStringLiteral("-n %1").arg(limit), arguments);
}

QByteArray descriptorRefusal(int limit, int needed)
{
    return "dbupdate: refused: the limit of open files (ulimit -n) is " + QByteArray::number(limit) + ", which leaves "
            + QByteArray::number(limit - 3) + " free; a run needs " + QByteArray::number(needed)
            + "; nothing was opened or changed\n";
}

} // namespace

class TestHostileEnvironment : public QObject, public HostileSite
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void hostileArguments_data();
    void hostileArguments();
    void fatalWarningsInTheEnvironment_data();
    void fatalWarningsInTheEnvironment();
    void tooFewDescriptors_data();
    void tooFewDescriptors();
    void descriptorsThatARunNeeds();
    void fileSizeLimit();
};

void TestHostileEnvironment::initTestCase()
{
    distinguishSanitizerFindings();
}

void TestHostileEnvironment::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

// Where the log cannot be opened, the diagnostics go to standard error; a
// translation name that names no translation is passed over. (QTranslator's
// own search, which cuts a name at each '_' and '.', took 16 s on the name of
// 50,000 delimiters; candidates longer than any path are now skipped.)
void TestHostileEnvironment::hostileArguments_data()
{
    QTest::addColumn<QByteArrayList>("arguments");
    QTest::addColumn<QByteArray>("logName"); // where the line must be; empty for standard error

    const QByteArray longName(100000, 'a');
    const QByteArray delimited = QByteArray("a_").repeated(50000);
    const QByteArray dots(100000, '.');
    const QByteArray nonUtf8 = "\xff\xfe\x80log";
    const QByteArray log = "run.log";

    QTest::newRow("100,000-byte log name") << QByteArrayList { longName } << QByteArray();
    QTest::newRow("100,000-byte translation name") << QByteArrayList { log, longName } << log;
    QTest::newRow("50,000 delimiters in a translation name") << QByteArrayList { log, delimited } << log;
    QTest::newRow("100,000 dots as the log and translation name") << QByteArrayList { dots, dots } << QByteArray();
    QTest::newRow("non-UTF-8 log name") << QByteArrayList { nonUtf8 } << nonUtf8;
    QTest::newRow("non-UTF-8 translation names")
            << QByteArrayList { log, "\xc3\x28", "\xed\xa0\x80", "\xf8\x88\x80\x80\x80", nonUtf8 } << log;
    QTest::newRow("format directives") << QByteArrayList { "%s%n%x.log", "%s%n%x" } << QByteArray("%s%n%x.log");
    QTest::newRow("empty names") << QByteArrayList { "", "" } << QByteArray();
    QTest::newRow("a folder as the log") << QByteArrayList { "." } << QByteArray();
    QTest::newRow("devices and process files as translations")
            << QByteArrayList { log, "/dev/zero", "/dev/stdin", "/proc/self/mem", "/proc/self/cmdline", "/" } << log;
    QTest::newRow("5,000 translation names") << (QByteArrayList { log } + repeated(QByteArrayList { "lang_zh_CN" }, 5000))
                                             << log;
}

void TestHostileEnvironment::hostileArguments()
{
    QFETCH(QByteArrayList, arguments);
    QFETCH(QByteArray, logName);

    const HostileFiles::RawRun run = HostileFiles::runToolRaw(m_dir->path(), arguments);
    QVERIFY(!run.timedOut);
    QCOMPARE(run.signal, 0);
    QCOMPARE(run.exitCode, 1);
    const QByteArray endOfRun = "dbupdate: profile.db failed: not found in " + QFile::encodeName(QDir(m_dir->path()).canonicalPath())
            + "; profile.db not found, data.db not tried, qc.db not tried; see ";
    if (logName.isEmpty()) {
        QVERIFY2(run.standardError.contains(".\\updatebase ( 40 ):  no such table: user"), run.standardError.constData());
        QVERIFY2(run.standardError.endsWith(endOfRun + "the lines above\n"), run.standardError.constData());
    } else {
        QCOMPARE(readRawPath(QFile::encodeName(m_dir->path()) + '/' + logName), emptyProfileLine());
        QCOMPARE(run.standardError, endOfRun + OutputText::escaped(logName) + '\n');
    }
    QVERIFY(!QFile::exists(path(QStringLiteral("profile.db"))));
    QVERIFY(!QFile::exists(path(QStringLiteral("data.db"))));
    // QTemporaryDir cannot remove a file whose name is not UTF-8.
    if (!logName.isEmpty())
        ::unlink((QFile::encodeName(m_dir->path()) + '/' + logName).constData());
}

// Under QT_FATAL_WARNINGS, Qt aborted the tool at its first logged failure,
// in the middle of an upgrade. A logged step fails here, and the upgrade goes
// on as without it.
void TestHostileEnvironment::fatalWarningsInTheEnvironment_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("standardError");
    QTest::addColumn<QByteArray>("log");

    const QByteArray line = failedStatement(profileTag, 51, QStringLiteral("duplicate column name: instrUuid Unable to execute statement"),
                                            QStringLiteral("alter table curve add column instrUuid text"))
                                    .toUtf8()
            + '\n';
    QTest::newRow("with a log") << QStringList { QStringLiteral("run.log") } << QByteArray() << "Warning: " + line;
    QTest::newRow("without a log, through Qt's own output") << QStringList() << line << QByteArray();
}

void TestHostileEnvironment::fatalWarningsInTheEnvironment()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, standardError);
    QFETCH(QByteArray, log);

    createSite();
    execScript(path(QStringLiteral("profile.db")), "alter table curve add column instrUuid text;");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_FATAL_WARNINGS"), QStringLiteral("1"));

    const Run run = runTool(m_dir->path(), arguments, environment);
    QVERIFY(!run.crashed);
    QCOMPARE(run.standardError, standardError);
    QCOMPARE(readFile(path(QStringLiteral("run.log"))), log);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(versionRows(path(QStringLiteral("profile.db"))), upgradedVersionRows(QStringLiteral("profile.db")));
    QCOMPARE(versionRows(path(QStringLiteral("data.db"))), upgradedVersionRows(QStringLiteral("data.db")));
}

// Qt's event loop ended the tool with SIGTRAP when it found no descriptor
// (ulimit -n 4), and short of a few more the SQLite driver did not load or a
// journal could not be opened. Too few are refused before anything is opened.
void TestHostileEnvironment::tooFewDescriptors_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<QStringList>("arguments");

    const QStringList run { QStringLiteral("--backup"), QStringLiteral("saved"), QStringLiteral("run.log") };
    for (const int limit : { 4, 5, 6, 11 })
        QTest::newRow(qPrintable(QStringLiteral("a run, ulimit -n %1").arg(limit))) << limit << run;
    QTest::newRow("--status, ulimit -n 5") << 5 << QStringList { QStringLiteral("--status") };
}

void TestHostileEnvironment::tooFewDescriptors()
{
    QFETCH(int, limit);
    QFETCH(QStringList, arguments);

    createWalSite();
    const QHash<QString, QByteArray> before = folderContent();

    const Run run = runWithDescriptorLimit(m_dir->path(), limit, arguments);
    QVERIFY(!run.crashed);
    QCOMPARE(run.standardError, descriptorRefusal(limit, neededIn(run.standardError)));
    QCOMPARE(run.standardOutput, QByteArray());
    QCOMPARE(run.exitCode, refusedExit);
    expectFolderUnchanged(before);
}

// The descriptors that the tool says a run needs are enough for its
// largest: WAL databases, each copied through a second connection.
void TestHostileEnvironment::descriptorsThatARunNeeds()
{
    createWalSite();
    const QStringList arguments { QStringLiteral("--backup"), QStringLiteral("saved"), QStringLiteral("run.log") };
    const QByteArray refusal = runWithDescriptorLimit(m_dir->path(), 4, arguments).standardError;
    const int needed = neededIn(refusal);
    QVERIFY2(needed > 0, refusal.constData());

    Run run = runWithDescriptorLimit(m_dir->path(), needed + 2, arguments);
    QCOMPARE(run.standardError, descriptorRefusal(needed + 2, needed));
    QCOMPARE(run.exitCode, refusedExit);
    run = runWithDescriptorLimit(m_dir->path(), needed + 3, arguments);
    QVERIFY(!run.crashed);
    QCOMPARE(run.standardError, QByteArray());
    QCOMPARE(readFile(path(QStringLiteral("run.log"))), QByteArray());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(versionRows(path(QStringLiteral("profile.db"))), upgradedVersionRows(QStringLiteral("profile.db")));
    QCOMPARE(versionRows(path(QStringLiteral("data.db"))), upgradedVersionRows(QStringLiteral("data.db")));
    QCOMPARE(QDir(path(QStringLiteral("saved"))).entryList(QDir::Files),
             (QStringList { QStringLiteral("data.db.v0"), QStringLiteral("data.db.v0.after"), QStringLiteral("profile.db.v1"),
                            QStringLiteral("profile.db.v1.after") }));
}

// Past a file size limit the kernel sent SIGXFSZ, which ended the tool with
// nothing logged. The write now fails, and the upgrade with it.
void TestHostileEnvironment::fileSizeLimit()
{
    createSite();
    const SiteState before(m_dir->path());
    const Run run = runWithLimit(m_dir->path(), QStringLiteral("-f 8"), { QStringLiteral("run.log") });
    expectRefused(before, run, QStringLiteral("profile.db"),
                  failedLogLine(profileTag, 52, QStringLiteral("disk I/O error Unable to fetch row"),
                                QStringLiteral("drop index curve_index")),
                  path(QStringLiteral("run.log")));
}

QTEST_GUILESS_MAIN(TestHostileEnvironment)

#include "tst_hostileenvironment.moc"
