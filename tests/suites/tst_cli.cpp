// End-to-end tests of the dbupdate binary: exit status, log bytes, the
// translation search, the run sequence and the databases it leaves.

#include "testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <unistd.h>

using Site = TestSupport::SiteFixtures;

namespace {

// What an empty profile.db logs: the user table it rebuilds first is missing.
// `driverText` is the translatable part of the driver's error text.
QByteArray missingUserLine(const QByteArray &driverText = "Unable to execute statement")
{
    // SQLite's own message comes first and the driver's text follows it after a space. Only that
    // second part can change with a loaded translation, so the rest of the line is fixed.
    return TestSupport::failedLogLine(TestSupport::baseTag, 40, "no such table: user " + QString::fromUtf8(driverText),
                                      QStringLiteral("alter table user rename to user_bak"));
}

// Where this Qt keeps its plugins, the SQL drivers among them. Qt 6 renamed location() to path(),
// hence the two branches. translationSearch() hands the result to a copied binary through its
// qt.conf.
QString pluginsPath()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QLibraryInfo::path(QLibraryInfo::PluginsPath);
#else
    return QLibraryInfo::location(QLibraryInfo::PluginsPath);
#endif
}

// A translation of the SQLite driver's "Unable to execute statement", which
// shows in the log which file was loaded.
void writeTranslation(const QString &qmPath, const QByteArray &marker)
{
    // The source file stands next to the .qm only while lrelease runs. It is removed at the end,
    // so the folder holds nothing but the translation that the tool may look for.
    const QString tsPath = qmPath + QStringLiteral(".ts");
    // Qt looks a text up by context and source text together, so both the QSQLiteResult name and
    // the sentence must match the driver's exactly. The marker goes into the XML unescaped: it
    // must hold no "<" or "&".
    TestSupport::writeFile(tsPath, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                   "<!DOCTYPE TS>\n"
                                   "<TS version=\"2.1\">\n"
                                   "<context>\n"
                                   "    <name>QSQLiteResult</name>\n"
                                   "    <message>\n"
                                   "        <source>Unable to execute statement</source>\n"
                                   "        <translation>" + marker + "</translation>\n"
                                   "    </message>\n"
                                   "</context>\n"
                                   "</TS>\n");
    // DBUPDATE_LRELEASE has to be a string literal set by the build, since QStringLiteral takes
    // nothing else.
    QProcess lrelease;
    lrelease.start(QStringLiteral(DBUPDATE_LRELEASE), { QStringLiteral("-silent"), tsPath,
                                                        QStringLiteral("-qm"), qmPath });
    // A failing QVERIFY2 or QCOMPARE returns from this helper alone, not from the test that called
    // it. The caller therefore has to ask QTest::currentTestFailed() before it goes on.
    QVERIFY2(lrelease.waitForFinished(60000), "lrelease did not finish");
    QCOMPARE(lrelease.exitCode(), 0);
    QVERIFY(QFile::exists(qmPath));
    QVERIFY(QFile::remove(tsPath));
}

// Asks for the effective user, because that is the identity under which the tool, started from
// this process, may change a file's owner.
bool runAsRoot()
{
#ifdef Q_OS_WIN
    return false;
#else
    return ::geteuid() == 0;
#endif
}

} // namespace

// The four fields are the fixture for profile.db, SQL that changes it, the fixture for data.db and
// SQL that changes that. An empty fixture name leaves the database out, and an empty change leaves
// it as the fixture has it. This site has upgrades pending in both databases, so a run that should
// not have happened shows in the files.
const Site legacySite { QStringLiteral("profile-v1"), {}, QStringLiteral("data-v0"), {} };
// Both databases are at the tool's own versions already: --status finds nothing to do here and
// exits with 0.
const Site upToDateSite { QStringLiteral("minimal-profile"), {}, QStringLiteral("minimal-data"), {} };
// A version above the one this tool writes. --status answers it with 4, while a real run puts its
// own version back, which the failure line calls "restamped".
const QString newerStamp = QStringLiteral("update version set version = 7");
const QString detailThere = QStringLiteral("create table detail(x)");

// Every file and folder under `directory`, with each file's bytes.
QMap<QString, QByteArray> folderContent(const QString &directory)
{
    // A map sorts by path, so two results compare equal whatever order the file system lists its
    // entries in.
    QMap<QString, QByteArray> content;
    // Hidden and system entries are listed too, so that a stray dot file or a dangling link also
    // counts as a change.
    QDirIterator it(directory, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        // Folders get an entry of their own. Without it an empty folder that a run left behind,
        // for example one named after an option, would not show in the comparison.
        content.insert(QDir(directory).relativeFilePath(file), it.fileInfo().isDir() ? QByteArray("<folder>")
                                                                                      : TestSupport::readFile(file));
    }
    return content;
}


// Each test is a pair of slots: the one ending in _data fills a table, and Qt Test calls the other
// once for each row. init() runs before every one of those calls, so rows share no files and can
// be run singly or in another order.
class TestCli : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void cleanRunLeavesEmptyLog_data();
    void cleanRunLeavesEmptyLog();
    void logAppendedAcrossRuns();
    void translationSearch_data();
    void translationSearch();
    void runStopsAtFirstFailure_data();
    void runStopsAtFirstFailure();
    void informationOnly_data();
    void informationOnly();
    void dryRunChangesNothing_data();
    void dryRunChangesNothing();
    void dryRunTouchesNoFile_data();
    void dryRunTouchesNoFile();
    void dryRunWithoutItsCopy_data();
    void dryRunWithoutItsCopy();
    void qcIsOnlyRead_data();
    void qcIsOnlyRead();
    void slipsAreRefused_data();
    void slipsAreRefused();
    void optionForms_data();
    void optionForms();
    void exitStatus_data();
    void exitStatus();
    void failureLine_data();
    void failureLine();

private:
    // Names are taken relative to the current row's folder. The result is valid only after init()
    // has made that folder.
    QString path(const QString &name) const { return m_dir->filePath(name); }

    // Shared by all rows. Tests change the copies it puts into their folders, not the fixtures
    // themselves.
    TestSupport::FixtureDatabases m_fixtures;
    // Owns the row's folder. Replacing or destroying the object deletes the folder with everything
    // in it, so no path from path() outlives its row.
    QScopedPointer<QTemporaryDir> m_dir;
};

void TestCli::init()
{
    // The new folder is made before reset() deletes the previous one, so two rows in a row cannot
    // get the same path.
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

// Nothing fails, so nothing is written: not even Qt's warning about
// registering the default connection again for the next database.
void TestCli::cleanRunLeavesEmptyLog_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("data"); // the fixture of data.db
    QTest::addColumn<bool>("qcPresent"); // else the run creates it empty
    QTest::addColumn<QString>("folder"); // of the site, in the test's own; empty for that one

    // Together the rows vary three things: where messages would go, which versions the run starts
    // from, and whether qc.db is there. The result expected is the same silence each time.
    QTest::newRow("with a new log file") << QStringList { QStringLiteral("run.log") } << "minimal-data" << true
                                         << QString();
    QTest::newRow("without a log file") << QStringList() << "minimal-data" << true << QString();
    // The one row without qc.db. It shows that a missing qc.db is no failure and is created,
    // unlike a missing profile.db or data.db.
    QTest::newRow("data.db at version 0, no qc.db") << QStringList { QStringLiteral("upgrade.log") } << "data-v0"
                                                    << false << QString();
    // The check reads each file through a URI of its path.
    QTest::newRow("in a folder named like a URI's query") << QStringList { QStringLiteral("run.log") } << "data-v0"
                                                          << true << QStringLiteral("site #1 %3Fmode=ro&x=%41");
}

void TestCli::cleanRunLeavesEmptyLog()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, data);
    QFETCH(bool, qcPresent);
    QFETCH(QString, folder);
    // An empty folder name gives the test's own folder. In the row with the odd name, a path put
    // into a URI unescaped would end at the "#", and "%41" would be read as "A": the tool would
    // then open another file than the one upgraded below.
    const QString site = m_dir->filePath(folder);
    QVERIFY(QDir().mkpath(site));
    // Hides the member path() on purpose: that one starts at the test's folder, while the
    // databases may lie in a folder below it.
    const auto path = [&site](const QString &name) { return QDir(site).filePath(name); };
    m_fixtures.copy(QStringLiteral("minimal-profile"), path(QStringLiteral("profile.db")));
    m_fixtures.copy(data, path(QStringLiteral("data.db")));
    if (qcPresent)
        m_fixtures.copy(QStringLiteral("minimal-qc"), path(QStringLiteral("qc.db")));

    const TestSupport::Run run = TestSupport::runTool(site, arguments);
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, 0);
    // In the row without a log file the two standard streams are the only places where a message
    // could show, so both must be empty.
    QCOMPARE(run.standardError, QByteArray());
    QCOMPARE(run.standardOutput, QByteArray());
    if (!arguments.isEmpty()) {
        // The log is created even when there is nothing to say. Existence is checked apart from
        // content, so that a log never made is not taken for an empty one.
        QVERIFY(QFile::exists(path(arguments.first())));
        QCOMPARE(TestSupport::readFile(path(arguments.first())), QByteArray());
    }
    // An exit status of 0 and no output would also fit a run that did nothing. The version tables
    // prove that the upgrade reached its end in both databases.
    QCOMPARE(TestSupport::selectRows(path(QStringLiteral("profile.db")), QStringLiteral("select version from version")),
             TestSupport::upgradedVersionRows(QStringLiteral("profile.db")));
    QCOMPARE(TestSupport::selectRows(path(QStringLiteral("data.db")), QStringLiteral("select version from version")),
             TestSupport::upgradedVersionRows(QStringLiteral("data.db")));
    QVERIFY(QFile::exists(path(QStringLiteral("qc.db"))));
}

void TestCli::logAppendedAcrossRuns()
{
    // Text that was there before has to survive: a log opened for writing from the start would
    // lose this line.
    TestSupport::writeFile(path(QStringLiteral("run.log")), "from an earlier run\n");
    for (int i = 0; i < 2; ++i) {
        // The folder holds no database, so each run fails at profile.db. The second run meets the
        // same state as the first, because the file made for the missing database does not stay.
        const TestSupport::Run run = TestSupport::runTool(m_dir->path(), { QStringLiteral("run.log") });
        QVERIFY(!run.crashed);
        QCOMPARE(run.exitCode, 1);
    }
    // Three lines in order: the earlier text, then one identical failure per run. A truncated log
    // would show one, and an overwritten start would damage the first.
    QCOMPARE(TestSupport::readFile(path(QStringLiteral("run.log"))),
             "from an earlier run\n" + missingUserLine() + missingUserLine());
}

// The tool runs in root/work, so ".." is root; a copy of the binary in
// root/bin has a qt.conf that points Qt's translations to root/qt.
// A file's content is a marker to translate to, or "!" for a file that is
// no translation.
void TestCli::translationSearch_data()
{
    // The first three columns are what lies in the tool's folder, its parent and Qt's translations
    // folder. An empty value puts no file there.
    QTest::addColumn<QByteArray>("inDot");
    QTest::addColumn<QByteArray>("inParent");
    QTest::addColumn<QByteArray>("inQt");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("driverText");

    const QStringList arguments { QStringLiteral("run.log"), QStringLiteral("lang") };
    // All three files are present with different markers, so the marker in the log names the place
    // that won. The next rows take away one place at a time, which fixes the order of the search.
    QTest::newRow(".") << QByteArray("DOT") << QByteArray("PARENT") << QByteArray("QTDIR") << arguments
                       << QByteArray("DOT");
    QTest::newRow("..") << QByteArray() << QByteArray("PARENT") << QByteArray("QTDIR") << arguments
                        << QByteArray("PARENT");
    QTest::newRow("Qt's directory") << QByteArray() << QByteArray() << QByteArray("QTDIR") << arguments
                                    << QByteArray("QTDIR");
    QTest::newRow("nowhere") << QByteArray() << QByteArray() << QByteArray() << arguments
                             << QByteArray("Unable to execute statement");
    // A file of the right name that does not load must not end the search: PARENT is expected
    // although lang.qm exists in the working folder.
    QTest::newRow("a non-translation file in . is passed over")
            << QByteArray("!") << QByteArray("PARENT") << QByteArray() << arguments << QByteArray("PARENT");
    QTest::newRow("only a non-translation file")
            << QByteArray("!") << QByteArray() << QByteArray() << arguments
            << QByteArray("Unable to execute statement");
    // With a single argument the log's name also serves as the translation's name: the run writes
    // its log to work/lang and loads work/lang.qm.
    QTest::newRow("the log file's name") << QByteArray("DOT") << QByteArray() << QByteArray()
                                         << QStringList { QStringLiteral("lang") } << QByteArray("DOT");
}

void TestCli::translationSearch()
{
#ifdef Q_OS_WIN
    QSKIP("lrelease, which makes the translations, is a Linux program that an .exe cannot run");
#endif
    QFETCH(QByteArray, inDot);
    QFETCH(QByteArray, inParent);
    QFETCH(QByteArray, inQt);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, driverText);

    const QDir root(m_dir->path());
    for (const char *directory : { "work", "bin", "qt" })
        QVERIFY(root.mkdir(QLatin1String(directory)));
    // Qt reads qt.conf from the folder of the running binary. A private copy lets the test set the
    // translations folder without touching the folder the tool was built in.
    const QString binary = root.filePath(QStringLiteral("bin/dbupdate"));
    QVERIFY(QFile::copy(TestSupport::toolPath(), binary));
    // Once a qt.conf exists, paths it does not name are taken relative to the binary's folder.
    // Plugins therefore has to be given as well, or the copy would not find the SQLite driver and
    // would fail with another error.
    TestSupport::writeFile(root.filePath(QStringLiteral("bin/qt.conf")),
                           "[Paths]\nPlugins=" + QFile::encodeName(pluginsPath()) + "\nTranslations="
                                   + QFile::encodeName(root.filePath(QStringLiteral("qt"))) + "\n");

    // The paths are relative to root. The same file name is used in all three places, so that only
    // the place decides.
    const QList<QPair<QString, QByteArray>> files { { QStringLiteral("work/lang.qm"), inDot },
                                                    { QStringLiteral("lang.qm"), inParent },
                                                    { QStringLiteral("qt/lang.qm"), inQt } };
    for (const auto &file : files) {
        if (file.second == "!")
            TestSupport::writeFile(root.filePath(file.first), "no translation\n");
        else if (!file.second.isEmpty())
            writeTranslation(root.filePath(file.first), file.second);
        // Stops here if writeTranslation() failed, as its checks end only the helper. Otherwise
        // the run below would report a wrong marker instead of the real cause.
        if (QTest::currentTestFailed())
            return;
    }

    QProcess process;
    // The working folder decides what "." and ".." mean to the search, and it has no databases.
    // That makes profile.db fail and gives the driver a text to translate.
    process.setWorkingDirectory(root.filePath(QStringLiteral("work")));
    process.start(binary, arguments);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // A translation changes the words of the failure and nothing else, so the exit status is 1 in
    // every row.
    QCOMPARE(process.exitCode(), 1);
    QCOMPARE(TestSupport::readFile(root.filePath(QStringLiteral("work/") + arguments.first())),
             missingUserLine(driverText));
}

// The failing database is missing: it fails at its first step, and the file
// that SQLite created for it is removed again. Databases upgraded before it
// stay upgraded; the later ones are neither opened nor created.
void TestCli::runStopsAtFirstFailure_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<bool>("laterPresent");
    QTest::addColumn<QByteArray>("log");

    // The same shape as missingUserLine(), for the first step of data.db: the table it adds a
    // column to is not there.
    const QByteArray emptyData =
            TestSupport::failedLogLine(TestSupport::dataTag, 15, QStringLiteral("no such table: patient Unable to execute statement"),
                                       QStringLiteral("alter table patient add sampleType text"));
    // Each failing database is tried with and without its successors. The log must be the same in
    // both rows of a pair, since the later files are not looked at.
    QTest::newRow("profile.db, later files missing") << QStringLiteral("profile.db") << false << missingUserLine();
    QTest::newRow("profile.db, later files present") << QStringLiteral("profile.db") << true << missingUserLine();
    QTest::newRow("data.db, qc.db missing") << QStringLiteral("data.db") << false << emptyData;
    QTest::newRow("data.db, qc.db present") << QStringLiteral("data.db") << true << emptyData;
}

void TestCli::runStopsAtFirstFailure()
{
    QFETCH(QString, failing);
    QFETCH(bool, laterPresent);
    QFETCH(QByteArray, log);

    // The names are in the order the run takes them, and the fixtures below must stay in that
    // order, because both lists are read with one index.
    const QStringList &names = TestSupport::siteDatabases();
    const QStringList fixtures { QStringLiteral("minimal-profile"), QStringLiteral("minimal-data"),
                                 QStringLiteral("minimal-qc") };
    const int failingIndex = int(names.indexOf(failing));
    // For data.db the failing index is 1: profile.db at 0 is copied, data.db is left out, and
    // qc.db at 2 is copied only if laterPresent is set.
    for (int i = 0; i < names.size(); ++i) {
        if (i < failingIndex || (i > failingIndex && laterPresent))
            m_fixtures.copy(fixtures.at(i), path(names.at(i)));
    }
    // A second version row, which an upgrade of profile.db replaces.
    if (failingIndex > 0)
        TestSupport::execScript(path(QStringLiteral("profile.db")), "insert into version values(99);");

    // The row with 99 is gone only if profile.db was really upgraded before the failure. That
    // tells a kept upgrade from a database that was never touched.
    TestSupport::expectRefused(m_dir->path(), failing, log);
}

void TestCli::informationOnly_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QByteArray>("output"); // how standard output starts

    QTest::newRow("--help") << QStringLiteral("--help") << QByteArray("Usage: dbupdate");
    QTest::newRow("-h") << QStringLiteral("-h") << QByteArray("Usage: dbupdate");
    // The line break belongs to the expected start: without it a version such as 1.1 would also
    // match a tool that prints 1.10.
    QTest::newRow("--version") << QStringLiteral("--version") << QByteArray("dbupdate " DBUPDATE_VERSION "\n");
}

void TestCli::informationOnly()
{
    QFETCH(QString, argument);
    QFETCH(QByteArray, output);

    const TestSupport::Run run = TestSupport::runTool(m_dir->path(), { argument });
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.standardOutput.startsWith(output), run.standardOutput.constData());
    QCOMPARE(run.standardError, QByteArray());
    // The folder must still be empty: no database was created, and the option was not taken for
    // the name of a log file.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// The files of the folder, less the log, and each database's dump.
QStringList siteDumps(const QString &directory)
{
    const QDir dir(directory);
    // entryList() sorts by name, so results from two moments can be compared as lists. The names
    // come first and the dumps after them, so a file that appears or disappears shows even if it
    // is no database.
    QStringList dumps = dir.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    // The log is the one file that a dry run may write, so it does not count as a change.
    dumps.removeAll(QStringLiteral("run.log"));
    // A missing database is skipped rather than dumped. Its absence still shows, as its name is
    // not in the list above.
    for (const char *name : { "profile.db", "data.db", "qc.db" }) {
        const QString file = dir.filePath(QLatin1String(name));
        if (QFile::exists(file))
            dumps.append(TestSupport::dump(file));
    }
    return dumps;
}

// A dry run logs and exits as the real run then does, and every database,
// the ones it upgraded included, is left as it was.
void TestCli::dryRunChangesNothing_data()
{
    // The exit status is stated for the real run. The dry run is then compared with what the real
    // run gave, not with the table alone.
    QTest::addColumn<Site>("site");
    QTest::addColumn<bool>("withLog");
    QTest::addColumn<int>("exitCode");

    const QString profile = QStringLiteral("profile-v0");
    const QString data = QStringLiteral("data-v0");
    QTest::newRow("all upgrade") << Site { profile, {}, data, {} } << true << 0;
    QTest::newRow("all upgrade, no log file") << Site { profile, {}, data, {} } << false << 0;
    // The column exists already, so the step that adds it fails. This failure is logged but does
    // not stop the run, hence status 0 with a log that is not empty.
    QTest::newRow("logged failures")
            << Site { QStringLiteral("profile-v1"), QStringLiteral("alter table curve add column instrUuid text"),
                      QStringLiteral("data-v1"), {} }
            << true << 0;
    // A table with the name that the upgrade needs for its backup blocks the step. Here profile.db
    // has been upgraded before the failure, so the dry run has two databases to leave alone.
    QTest::newRow("data.db fails after profile.db")
            << Site { profile, {}, data, QStringLiteral("create table department_bak(x)") } << true << 1;
    QTest::newRow("profile.db fails, data.db not tried")
            << Site { profile, QStringLiteral("create table user_bak(x)"), data, {} } << true << 1;
    // A missing database reads as an empty one, but is not created.
    QTest::newRow("profile.db missing") << Site { {}, {}, data, {} } << true << 1;
    // The failure comes second here: the dry run must get through profile.db and still report the
    // missing data.db as the real run does.
    QTest::newRow("data.db missing") << Site { profile, {}, {}, {} } << true << 1;
}

void TestCli::dryRunChangesNothing()
{
    QFETCH(Site, site);
    QFETCH(bool, withLog);
    QFETCH(int, exitCode);

    const QString dry = path(QStringLiteral("dry"));
    const QString real = path(QStringLiteral("real"));
    QVERIFY(QDir().mkpath(dry) && QDir().mkpath(real));
    // Two equal sites, one for each kind of run. On a single site the second run would find what
    // the first one left.
    m_fixtures.createSite(dry, site);
    m_fixtures.createSite(real, site);
    const QStringList before = siteDumps(dry);
    const QStringList log = withLog ? QStringList { QStringLiteral("run.log") } : QStringList();

    const TestSupport::Run dryRun = TestSupport::runTool(dry, QStringList { QStringLiteral("--dry-run") } + log);
    const TestSupport::Run realRun = TestSupport::runTool(real, log);
    QVERIFY(!dryRun.crashed && !realRun.crashed);
    QCOMPARE(realRun.exitCode, exitCode);
    QCOMPARE(dryRun.exitCode, realRun.exitCode);
    // The closing failure line is taken off both sides, because it differs by design: "would fail"
    // in a dry run, "failed" in a real one. The rest must be equal byte for byte.
    QCOMPARE(TestSupport::withoutRunFailedLine(dryRun.standardError),
             TestSupport::withoutRunFailedLine(realRun.standardError));
    if (withLog) {
        QCOMPARE(TestSupport::readFile(QDir(dry).filePath(log.first())),
                 TestSupport::readFile(QDir(real).filePath(log.first())));
    }
    QCOMPARE(siteDumps(dry), before);
    // Makes sure that the row had something to upgrade, or an unchanged dry site would prove
    // nothing. It is left out for failing runs, which may end before any database has changed.
    if (exitCode == 0)
        QVERIFY(siteDumps(real) != before);
}

namespace {

// SQLite keeps at most ten pages of each database in memory: the upgrade's
// transaction spills its pages into the file long before it ends.
const QString smallCache = QStringLiteral("pragma default_cache_size=10");

QString withSmallCache(const QString &change)
{
    return change.isEmpty() ? smallCache : smallCache + QLatin1Char(';') + change;
}

// A connection that holds the database in WAL mode, its pages in -wal.
std::unique_ptr<TestSupport::Connection> walHolder(const QString &path)
{
    // The caller must keep the connection for as long as the -wal file is needed: when the last
    // connection closes, SQLite copies the pages back and deletes the file.
    std::unique_ptr<TestSupport::Connection> holder(new TestSupport::Connection(path));
    // Automatic checkpoints are turned off before the table is written, so its pages stay in -wal
    // and are not yet in the main file. A reader that looked at the main file alone would miss
    // them. On an SQL error the null result fails the caller's QVERIFY.
    if (!holder->exec(QByteArray("pragma journal_mode=wal; pragma wal_autocheckpoint=0;"
                                 " create table written_in_wal(x); insert into written_in_wal values(1)")))
        return nullptr;
    return holder;
}

QStringList entriesOf(const QString &directory)
{
    // Hidden names are included, since a temporary file may well begin with a dot.
    return QDir(directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

} // namespace

// A dry run reads the databases and writes nothing of the site, even where
// its transaction outgrows SQLite's page cache: not a byte, not a time, not
// a journal that comes and goes. Its upgrade runs on private copies in
// TMPDIR, which it leaves empty, and its outcome is the real run's.
void TestCli::dryRunTouchesNoFile_data()
{
    // The rows with status 1 matter as much as the others: a run that stops halfway must clean up
    // its private copies too.
    QTest::addColumn<Site>("site");
    QTest::addColumn<bool>("wal"); // profile.db in WAL mode, held with pages in -wal
    QTest::addColumn<int>("exitCode");

    const Site legacy { QStringLiteral("profile-v0"), smallCache, QStringLiteral("data-v0"), smallCache };
    QTest::newRow("legacy site") << legacy << false << 0;
    QTest::newRow("profile.db refused at line 77")
            << Site { QStringLiteral("profile-v1"), withSmallCache(TestSupport::settingRefused), QStringLiteral("data-v0"), smallCache }
            << false << 1;
    QTest::newRow("profile.db begun again after a conflict")
            << Site { QStringLiteral("profile-v1"), withSmallCache(TestSupport::conflictRollback), QStringLiteral("data-v0"), smallCache }
            << false << 0;
    QTest::newRow("data.db refused") << Site { QStringLiteral("profile-v0"), smallCache, QStringLiteral("data-v0"),
                                               withSmallCache(QStringLiteral("create table department_bak(x)")) }
                                     << false << 1;
    // Renamed without legacy_alter_table, department would fail for the view.
    QTest::newRow("a view that names a missing table")
            << Site { QStringLiteral("profile-v0"), smallCache, QStringLiteral("data-v0"),
                      withSmallCache(QStringLiteral("create view stale as select * from gone")) }
            << false << 0;
    // The site is the same as in the first row, so what differs is where SQLite keeps the newest
    // pages. The copy must include those in -wal without a checkpoint, which would change the
    // site.
    QTest::newRow("profile.db in WAL mode, held by another connection") << legacy << true << 0;
}

void TestCli::dryRunTouchesNoFile()
{
    QFETCH(Site, site);
    QFETCH(bool, wal);
    QFETCH(int, exitCode);

    const QString dry = path(QStringLiteral("dry"));
    const QString real = path(QStringLiteral("real"));
    const QString temporary = path(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(dry) && QDir().mkpath(real) && QDir().mkpath(temporary));
    // Declared outside the loop so that the connections live until the test ends, past both runs
    // and the last comparison. Index 0 is the dry site and 1 the real one, from the comparison
    // used as an index below.
    std::unique_ptr<TestSupport::Connection> holders[2];
    for (const QString &directory : { dry, real }) {
        m_fixtures.createSite(directory, site);
        // The log is made beforehand, because creating a file changes the modification time of its
        // folder. The run then only has to open it.
        TestSupport::writeFile(QDir(directory).filePath(QStringLiteral("run.log")), QByteArray());
        if (wal)
            QVERIFY(holders[directory == real] = walHolder(QDir(directory).filePath(QStringLiteral("profile.db"))));
    }
    // Readers mark their reads in -shm.
    const QStringList except { QStringLiteral("run.log"), QStringLiteral("profile.db-shm") };
    // Run as root, SQLite gives a -wal that it opens its database's owner,
    // and so a new change time.
    const auto times = [&] {
        QStringList lines = TestSupport::fileTimes(dry, except);
        for (QString &line : lines) {
            // The space at the end of the prefix limits this to the -wal entry itself. Its last
            // field, the change time, is cut off: "name a b c" becomes "name a b", and the other
            // fields are still compared.
            if (line.startsWith(QLatin1String("./profile.db-wal ")) && runAsRoot())
                line = line.section(QLatin1Char(' '), 0, -2);
        }
        return lines;
    };
    // Contents are read before the times are taken here, and after them at the end. The test's own
    // reading thus falls outside the span between the two sets of times.
    const QStringList bytesBefore = TestSupport::snapshot(dry, except);
    const QStringList timesBefore = times();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // TMPDIR points to a folder of this test, so that anything left behind can be found and does
    // not mix with files of other programs.
    environment.insert(QStringLiteral("TMPDIR"), temporary);

    const TestSupport::Run dryRun = TestSupport::runTool(dry, { QStringLiteral("--dry-run"), QStringLiteral("run.log") },
                                                         environment);
    // The real run works on its own site and serves as the measure for the exit status and the log
    // of the dry run.
    const TestSupport::Run realRun = TestSupport::runTool(real, { QStringLiteral("run.log") });
    QVERIFY(!dryRun.crashed && !realRun.crashed);
    QCOMPARE(realRun.exitCode, exitCode);
    QCOMPARE(dryRun.exitCode, exitCode);
    // An equal log shows that the private copies went through the same steps, with the same line
    // numbers and texts, as the databases themselves.
    QCOMPARE(TestSupport::readFile(QDir(dry).filePath(QStringLiteral("run.log"))),
             TestSupport::readFile(QDir(real).filePath(QStringLiteral("run.log"))));
    // Times are compared as well as bytes, because a page written back with the same content would
    // leave the bytes equal.
    QCOMPARE(times(), timesBefore);
    QCOMPARE(TestSupport::snapshot(dry, except), bytesBefore);
    QCOMPARE(entriesOf(temporary), QStringList());
}

// Without its private copy a dry run fails at line 37... of its own, 47,
// before its first step, and says why: the copy is never left half made,
// and the site is as it was.
void TestCli::dryRunWithoutItsCopy_data()
{
    // In the last row the limit keeps the copy from being completed. A write beyond it normally
    // kills the process with SIGXFSZ. The trap ignores that signal, which stays ignored across
    // exec, so the write returns an error that the tool can report.
    QTest::addColumn<QString>("shellCommand"); // runs the tool as "$@"
    QTest::addColumn<QString>("freeBytes"); // what statvfs reports; empty: the truth
    QTest::addColumn<bool>("temporaryMissing");
    QTest::addColumn<QByteArray>("reason"); // @TMP@ for TMPDIR

    // exec replaces the shell by the tool, so the exit status seen by the test is the tool's own,
    // and "$@" passes the arguments on unsplit.
    const QString plain = QStringLiteral("exec \"$@\"");
    // The 4096 bytes reported as free appear in the message as 4 KiB. The 216 KiB asked for are
    // three times the 72 KiB that profile.db fills, so a change of the fixture's size changes this
    // text too.
    QTest::newRow("no room for it") << plain << QStringLiteral("4096") << false
                                    << QByteArray("the dry run upgrades a private copy of profile.db, which needs"
                                                  " 216 KiB free in @TMP@, and there are 4 KiB: set TMPDIR to a"
                                                  " folder with room");
    // The message ends with the system's own text for the error, so the row expects it in English.
    QTest::newRow("TMPDIR missing") << plain << QString() << true
                                    << QByteArray("Can't copy profile.db for the dry run: no private folder in"
                                                  " @TMP@: No such file or directory");
    // profile.db fills 72 KiB.
    QTest::newRow("a file size limit below it")
            << QStringLiteral("ulimit -f 64 && trap '' XFSZ && exec \"$@\"") << QString() << false
            << QByteArray("Can't copy profile.db for the dry run: File too large");
}

void TestCli::dryRunWithoutItsCopy()
{
#ifdef Q_OS_WIN
    QSKIP("a POSIX shell and the preloaded fault injector make the lack of room");
#endif
    QFETCH(QString, shellCommand);
    QFETCH(QString, freeBytes);
    QFETCH(bool, temporaryMissing);
    QFETCH(QByteArray, reason);

    m_fixtures.createSite(m_dir->path(), Site { QStringLiteral("profile-v1"), {}, QStringLiteral("data-v0"), {} });
    const QString temporary = path(QStringLiteral("tmp"));
    // In the row without TMPDIR the variable still names this path, but nothing is there.
    if (!temporaryMissing)
        QVERIFY(QDir().mkpath(temporary));
    TestSupport::writeFile(path(QStringLiteral("run.log")), QByteArray());
    // The folder for the copies lies inside the site here, so it is left out of the comparison and
    // checked by itself at the end.
    const QStringList except { QStringLiteral("run.log"), QStringLiteral("tmp") };
    const QStringList bytesBefore = TestSupport::snapshot(m_dir->path(), except);
    const QStringList timesBefore = TestSupport::fileTimes(m_dir->path(), except);
    // The fault injector is loaded only where a row gives a number of free bytes. The other rows
    // run in the plain environment and meet a real lack.
    QProcessEnvironment environment = freeBytes.isEmpty()
            ? QProcessEnvironment::systemEnvironment()
            : TestSupport::injectorEnvironment({ { QStringLiteral("DBUPDATE_FREE_BYTES"), freeBytes } });
    environment.insert(QStringLiteral("TMPDIR"), temporary);

    const TestSupport::Run run = TestSupport::runInShell(
            m_dir->path(), shellCommand, { QStringLiteral("--dry-run"), QStringLiteral("run.log") }, environment);
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, 1);
    // Standard output carries the dry run's summary. The failure comes before the first step of
    // profile.db, so the other two are reported as not tried.
    QCOMPARE(run.standardOutput, QByteArray("profile.db  would fail: .\\updatebase ( 47 )\n"
                                            "data.db     not tried\nqc.db       not tried\n"
                                            "no translation named; the captions stay in Chinese\n"));
    const QByteArray shownTemporary = temporary.toUtf8();
    // The temporary path is new in each run, so the table holds @TMP@ and the real path is put in
    // here. The log names it twice in some rows: in the reason and in the step that failed.
    QCOMPARE(TestSupport::readFile(path(QStringLiteral("run.log"))),
             TestSupport::failedLogLine(TestSupport::baseTag, 47, QString::fromUtf8(reason.replace("@TMP@", shownTemporary)),
                                        QStringLiteral("copy profile.db to a private folder in ") + temporary));
    QCOMPARE(TestSupport::fileTimes(m_dir->path(), except), timesBefore);
    QCOMPARE(TestSupport::snapshot(m_dir->path(), except), bytesBefore);
    // For a missing TMPDIR this list is empty as well, since a folder that does not exist has no
    // entries.
    QCOMPARE(entriesOf(temporary), QStringList());
}

// qc.db is opened and its version read, nothing more: whatever the file, the
// run passes, and the file is left as it was.
void TestCli::qcIsOnlyRead_data()
{
    // An empty value cannot stand for an empty file here: it tells the test to make a directory of
    // that name.
    QTest::addColumn<QByteArray>("content"); // empty: a directory
    QTest::addColumn<QByteArray>("log");

    // Opening a directory fails outright, and that alone leaves a warning in the log. The run
    // still ends with 0, as the other two databases are done by then.
    QTest::newRow("a directory") << QByteArray()
                                 << QByteArray("Warning: Can't open qc.db: unable to open database file"
                                               " Error opening database\n");
    // 8192 bytes without SQLite's header. The file can be opened, and the error comes only when it
    // is read. That error is not logged, so the expected log is empty.
    QTest::newRow("not a database") << QByteArray(8192, 'x') << QByteArray();
    // SQLite's header string is 16 bytes: 15 characters and a zero byte. The zero is appended
    // separately, because a QByteArray made from a literal stops before it.
    QTest::newRow("header only") << QByteArray("SQLite format 3").append('\0') << QByteArray();
}

void TestCli::qcIsOnlyRead()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, log);
    m_fixtures.createSite(m_dir->path(), Site { QStringLiteral("profile-v0"), {}, QStringLiteral("data-v0"), {} });
    const QString qc = path(QStringLiteral("qc.db"));
    // createSite() puts a good qc.db there, which has to go before the directory or the odd file
    // can take its name.
    QVERIFY(QFile::remove(qc));
    if (content.isEmpty())
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("qc.db")));
    else
        TestSupport::writeFile(qc, content);

    const TestSupport::Run run = TestSupport::runTool(m_dir->path(), { QStringLiteral("run.log") });
    QVERIFY(!run.crashed);
    // The log is compared before the exit status, so that a failing row shows the tool's own
    // message first.
    QCOMPARE(TestSupport::readFile(path(QStringLiteral("run.log"))), log);
    QCOMPARE(run.exitCode, 0);
    if (content.isEmpty())
        QVERIFY(QFileInfo(qc).isDir());
    else
        QCOMPARE(TestSupport::readFile(qc), content);
    // A journal would be the trace of a write transaction, and qc.db is not to have one.
    QVERIFY(!QFile::exists(qc + QStringLiteral("-journal")));
}

// A slip of the hand, typed at the workstation or in a script, never runs the
// upgrade: each is refused before anything is opened, the folder left as it
// was, without a stray log or folder named after an option.
void TestCli::slipsAreRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("why");

    // Starts with the closing quote of the argument: a row puts a quote and the argument before
    // it, as in "--backup=bk" after the log file "upgrade.log".
    const QByteArray afterLog = "\" after the log file \"upgrade.log\": options come before it, and no translation's"
                                " name begins with \"-\"";
    // Splits at each single space, so no argument in these rows can contain one.
    const auto arguments = [](const char *line) { return QString::fromLatin1(line).split(QLatin1Char(' ')); };
    QTest::newRow("-n") << arguments("-n") << QByteArray("Unknown option 'n'");
    // After a single dash Qt's parser reads every letter as a short option of its own, so the
    // message lists six, with the repeated letters repeated.
    QTest::newRow("-status") << arguments("-status") << QByteArray("Unknown options: s, t, a, t, u, s");
    QTest::newRow("- as the log") << arguments("-")
                                  << QByteArray("unknown option \"-\" (a log file whose name begins with \"-\" follows \"--\")");
    // A known option after the log would otherwise be taken as the name of a translation, and the
    // run would be a real one instead of a dry one.
    QTest::newRow("--dry-run after the log")
            << arguments("upgrade.log --dry-run dbupdate_en") << "\"--dry-run" + afterLog;
    QTest::newRow("--backup after the log") << arguments("upgrade.log --backup bk") << "\"--backup" + afterLog;
    QTest::newRow("--backup=DIR after the log") << arguments("upgrade.log --backup=bk") << "\"--backup=bk" + afterLog;
    QTest::newRow("-n after the log") << arguments("upgrade.log -n") << "\"-n" + afterLog;
    // An option that takes a value would swallow the next word. Here --dry-run would become the
    // backup folder and the databases would really be upgraded.
    QTest::newRow("an option as the backup folder")
            << arguments("--backup --dry-run upgrade.log")
            << QByteArray("--backup is followed by \"--dry-run\", not by a folder (a folder whose name begins with \"-\""
                          " is given as --backup=DIR)");
    QTest::newRow("a folder with a dash, not after =")
            << arguments("--backup -bk upgrade.log")
            << QByteArray("--backup is followed by \"-bk\", not by a folder (a folder whose name begins with \"-\""
                          " is given as --backup=DIR)");
    QTest::newRow("--backup= empty") << arguments("--backup= upgrade.log") << QByteArray("--backup needs a folder");
    QTest::newRow("--dry-run twice") << arguments("--dry-run --dry-run upgrade.log")
                                     << QByteArray("--dry-run is given twice");
    QTest::newRow("--verbose twice") << arguments("--verbose --verbose") << QByteArray("--verbose is given twice");
    // Both spellings set the same option, so they count together, even though the folders differ.
    QTest::newRow("--backup twice, once with =")
            << arguments("--backup=a --backup b upgrade.log") << QByteArray("--backup is given twice");
    // -h is another name for --help, so the message names the long form.
    QTest::newRow("-h and --help") << arguments("-h --help") << QByteArray("--help is given twice");
    QTest::newRow("--json twice") << arguments("--status --json --json") << QByteArray("--json is given twice");
    QTest::newRow("a value for a switch")
            << arguments("--dry-run=yes upgrade.log") << QByteArray("Unexpected value after '--dry-run'");
    QTest::newRow("--status with a log")
            << arguments("--status upgrade.log") << QByteArray("--status takes no other argument but --json");
    QTest::newRow("--help with a log") << arguments("--help upgrade.log") << QByteArray("--help takes no other argument");
    // Both options ask for information only. The complaint is about --help, which is the one
    // checked first when both are given.
    QTest::newRow("--version with -h") << arguments("--version -h") << QByteArray("--help takes no other argument");
    QTest::newRow("--json for a plain run")
            << arguments("--json upgrade.log") << QByteArray("--json goes with --status, --dry-run or --verbose");
}

void TestCli::slipsAreRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, why);
    // A site with pending upgrades: if the tool ran in spite of the slip, the databases would
    // change and the last comparison would fail.
    m_fixtures.createSite(m_dir->path(), legacySite);
    const QMap<QString, QByteArray> before = folderContent(m_dir->path());

    const TestSupport::Run run = TestSupport::runTool(m_dir->path(), arguments);
    QVERIFY(!run.crashed);
    // The whole of standard error is compared, so a refusal consists of this one line and no
    // message of the driver or of Qt beside it.
    QCOMPARE(run.standardError, "dbupdate: " + why + "; nothing was opened or changed (see dbupdate --help)\n");
    QCOMPARE(run.exitCode, TestSupport::refusedExit);
    QCOMPARE(run.standardOutput, QByteArray());
    QCOMPARE(folderContent(m_dir->path()), before);
}

// The forms that are meant: --backup=DIR, and names that begin with "-"
// after "--" or "=".
void TestCli::optionForms_data()
{
    // The log and the backup folder are given again as plain names, so that the test checks what
    // was made and not how it was written on the command line.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("log");
    QTest::addColumn<QString>("backup"); // the folder of the copies; empty: none
    QTest::addColumn<bool>("upgraded");

    QTest::newRow("--backup=DIR") << QStringList { QStringLiteral("--backup=saved"), QStringLiteral("run.log") }
                                  << QStringLiteral("run.log") << QStringLiteral("saved") << true;
    // "--" ends the options, which lets the log's name begin with a dash. The folder needs no
    // "--", since it is joined to its option by "=".
    QTest::newRow("names that begin with a dash")
            << QStringList { QStringLiteral("--backup=-saved"), QStringLiteral("--"), QStringLiteral("-run.log") }
            << QStringLiteral("-run.log") << QStringLiteral("-saved") << true;
    // After "--" the word --verbose is a file name. The upgrade must still be a dry one, because
    // --dry-run stands before it.
    QTest::newRow("a log named as an option, after --")
            << QStringList { QStringLiteral("--dry-run"), QStringLiteral("--"), QStringLiteral("--verbose") }
            << QStringLiteral("--verbose") << QString() << false;
}

void TestCli::optionForms()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, log);
    QFETCH(QString, backup);
    QFETCH(bool, upgraded);
    m_fixtures.createSite(m_dir->path(), legacySite);

    const TestSupport::Run run = TestSupport::runTool(m_dir->path(), arguments);
    QVERIFY(!run.crashed);
    QCOMPARE(run.standardError, QByteArray());
    QCOMPARE(run.exitCode, 0);
    // Asks for a plain file, so a folder of the same name would not pass.
    QVERIFY(QFileInfo(path(log)).isFile());
    QCOMPARE(TestSupport::readFile(path(log)), QByteArray());
    // Two files for each upgraded database: the number is the version it had before, 0 for data.db
    // and 1 for profile.db, and ".after" marks the second. qc.db has no copy. The list is sorted
    // by name, as entryList() returns it.
    if (!backup.isEmpty())
        QCOMPARE(QDir(path(backup)).entryList(QDir::Files),
                 (QStringList { "data.db.v0", "data.db.v0.after", "profile.db.v1", "profile.db.v1.after" }));
    // After a dry run profile.db must still hold the version of its fixture, profile-v1.
    QCOMPARE(TestSupport::versionRows(path(QStringLiteral("profile.db"))),
             upgraded ? TestSupport::upgradedVersionRows(QStringLiteral("profile.db")) : QStringList { QStringLiteral("1") });
}

// What a script can act on: a run is 0, 1 (failed) or 2 (refused); --status
// is 0 (nothing to do), 1 (a database cannot be read), 4 (newer than this
// tool) or 3 (pending), the first of these that applies.
void TestCli::exitStatus_data()
{
    // Rows with two conditions at once fix the order of precedence; the others fix one status
    // each.
    QTest::addColumn<Site>("site");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");

    const QStringList status { QStringLiteral("--status") };
    const Site dataFails { QStringLiteral("profile-v1"), {}, QStringLiteral("data-v0"), detailThere };
    const Site newer { QStringLiteral("minimal-profile"), newerStamp, QStringLiteral("minimal-data"), {} };
    // Newer and pending together: profile.db carries version 7 and data.db is at 0. The answer is
    // 4, not 3.
    const Site newerAndPending { QStringLiteral("minimal-profile"), newerStamp, QStringLiteral("data-v0"), {} };
    // The empty fixture name leaves data.db out, so it cannot be read. That counts before the
    // newer profile.db, and the status is 1.
    const Site newerAndMissing { QStringLiteral("minimal-profile"), newerStamp, {}, {} };
    const Site pendingAndMissing { QStringLiteral("profile-v1"), {}, {}, {} };

    QTest::newRow("a run that upgrades") << legacySite << QStringList { QStringLiteral("run.log") } << 0;
    QTest::newRow("a run that fails") << dataFails << QStringList { QStringLiteral("run.log") } << 1;
    QTest::newRow("a dry run that would fail")
            << dataFails << QStringList { QStringLiteral("--dry-run"), QStringLiteral("run.log") } << 1;
    QTest::newRow("a refused option") << legacySite << QStringList { QStringLiteral("-n") } << 2;
    // A log named like one of the databases is refused: log lines appended to qc.db would damage
    // it.
    QTest::newRow("a refused log file") << legacySite << QStringList { QStringLiteral("qc.db") } << 2;
    QTest::newRow("--status, nothing to do") << upToDateSite << status << 0;
    QTest::newRow("--status, pending") << legacySite << status << 3;
    QTest::newRow("--status --json, pending") << legacySite << (status + QStringList { QStringLiteral("--json") }) << 3;
    QTest::newRow("--status, newer") << newer << status << 4;
    QTest::newRow("--status, newer before pending") << newerAndPending << status << 4;
    QTest::newRow("--status, unreadable before newer") << newerAndMissing << status << 1;
    QTest::newRow("--status, unreadable before pending") << pendingAndMissing << status << 1;
    // A refusal gives 2 even with --status, so a script can tell a wrong command line from an
    // answer about the site.
    QTest::newRow("--status, refused") << legacySite << (status + QStringList { QStringLiteral("run.log") }) << 2;
}

void TestCli::exitStatus()
{
    QFETCH(Site, site);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    m_fixtures.createSite(m_dir->path(), site);

    const TestSupport::Run run = TestSupport::runTool(m_dir->path(), arguments);
    // Checked first, since the exit code of a crashed process means nothing.
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, exitCode);
}

// A failed run ends with one line on standard error, whatever the other
// options: which database failed, where and why, what became of each, and
// where the log is. FOLDER stands for the site's folder.
void TestCli::failureLine_data()
{
    QTest::addColumn<Site>("site");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("line");

    const QStringList log { QStringLiteral("run.log") };
    // The part that is the same wherever data.db fails. The rows add what became of each database
    // and where to look, so they differ only in what they test.
    const QByteArray detailLine = "dbupdate: data.db failed at .\\updatedata ( 85 ): table detail already exists; ";
    // The trigger refuses one particular row, so the failure comes at the step that inserts it.
    // The line break in the message is a real one. The failure line must show it as a backslash
    // and an n, or it would be two lines.
    const QString refusedSetting = QStringLiteral("create trigger refuse before insert on profile"
                                                  " when new.name = 'FIB/report/dilution'"
                                                  " begin select raise(abort, 'refused\nby the site'); end");
    QTest::newRow("data.db fails after profile.db")
            << Site { QStringLiteral("profile-v1"), {}, QStringLiteral("data-v0"), detailThere } << log
            << detailLine + "profile.db upgraded and kept, data.db unchanged, qc.db not tried; see run.log";
    // Nothing is kept in a dry run, so profile.db is "unchanged" here although its private copy
    // went through the upgrade.
    QTest::newRow("the same in a dry run")
            << Site { QStringLiteral("profile-v1"), {}, QStringLiteral("data-v0"), detailThere }
            << QStringList { QStringLiteral("--dry-run"), QStringLiteral("run.log") }
            << QByteArray("dbupdate: data.db would fail at .\\updatedata ( 85 ): table detail already exists;"
                          " profile.db unchanged, data.db unchanged, qc.db not tried; see run.log");
    QTest::newRow("after profile.db up to date")
            << Site { QStringLiteral("minimal-profile"), {}, QStringLiteral("data-v0"), detailThere } << log
            << detailLine + "profile.db up to date, data.db unchanged, qc.db not tried; see run.log";
    // profile.db is not up to date and not upgraded either: the run replaced version 7 by its own,
    // and the wording has to tell this from both.
    QTest::newRow("after profile.db newer than this tool")
            << Site { QStringLiteral("minimal-profile"), newerStamp, QStringLiteral("data-v0"), detailThere } << log
            << detailLine + "profile.db restamped and kept, data.db unchanged, qc.db not tried; see run.log";
    // Without a log file there is no name to give, so the line points to the messages printed
    // before it.
    QTest::newRow("with --verbose --json, and no log file")
            << Site { QStringLiteral("profile-v1"), {}, QStringLiteral("data-v0"), detailThere }
            << QStringList { QStringLiteral("--verbose"), QStringLiteral("--json") }
            << detailLine + "profile.db upgraded and kept, data.db unchanged, qc.db not tried; see the lines above";
    QTest::newRow("a reason with a line break")
            << Site { QStringLiteral("profile-v1"), refusedSetting, QStringLiteral("data-v0"), {} } << log
            << QByteArray("dbupdate: profile.db failed at .\\updateprofile ( 77 ): refused\\nby the site; profile.db"
                          " unchanged, data.db not tried, qc.db not tried; see run.log");
    // No step was reached, so there is no source line to name; the folder stands in its place.
    QTest::newRow("profile.db missing")
            << Site { {}, {}, QStringLiteral("data-v0"), {} } << log
            << QByteArray("dbupdate: profile.db failed: not found in FOLDER; profile.db not found, data.db not tried,"
                          " qc.db not tried; see run.log");
#ifdef Q_OS_WIN
    // Windows allows no tab in a file name: there is no log to point to.
    const QByteArray seeTabbedLog = "see the lines above";
#else
    const QByteArray seeTabbedLog = "see run\\tlog";
#endif
    // The tab is shown as a backslash and a t for the same reason as the line break above: a name
    // must not disturb the single line.
    QTest::newRow("a log name with a tab")
            << Site { {}, {}, QStringLiteral("data-v0"), {} } << QStringList { QStringLiteral("run\tlog") }
            << QByteArray("dbupdate: profile.db failed: not found in FOLDER; profile.db not found, data.db not tried,"
                          " qc.db not tried; ") + seeTabbedLog;
}

void TestCli::failureLine()
{
    QFETCH(Site, site);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, line);
    m_fixtures.createSite(m_dir->path(), site);

    const TestSupport::Run run = TestSupport::runTool(m_dir->path(), arguments);
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, TestSupport::failedExit);
    // The tool prints the resolved path of the folder. canonicalPath() follows links as well,
    // which matters where the temporary folder is reached through one.
    line.replace("FOLDER", QFile::encodeName(QDir(m_dir->path()).canonicalPath()));
    const QByteArray diagnostics = TestSupport::withoutRunFailedLine(run.standardError);
    // What withoutRunFailedLine() leaves is the start of standard error, so skipping that many
    // bytes gives the failure line alone. It must come last and end with one line break.
    QCOMPARE(run.standardError.mid(diagnostics.size()), line + '\n');
    // Messages before it may exist, for example where no log file takes them, but none may begin
    // like the failure line: a script must find it once.
    QVERIFY2(!diagnostics.contains("dbupdate: "), diagnostics.constData());
    // --verbose and --dry-run print a report on standard output, so only runs without them must
    // keep it empty.
    if (!arguments.contains(QStringLiteral("--verbose")) && !arguments.contains(QStringLiteral("--dry-run")))
        QCOMPARE(run.standardOutput, QByteArray());
}

// Runs the tests with a QCoreApplication, so they need no display.
QTEST_GUILESS_MAIN(TestCli)

#include "tst_cli.moc"
