// The service options, through the binary: --status, the summary that a dry
// run and --verbose print, and the restore point that --backup takes.

#include "outputtext.h"
#include "testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/stat.h>

using namespace TestSupport;
using Site = SiteFixtures;

namespace {

// Kept as UTF-8 bytes because the tool's output is compared byte for byte, as in "would upgrade 1
// → 3".
const QByteArray arrow = "\xe2\x86\x92";
const QByteArray dataUpToDate = "data.db     version 2   up to date\n";
const QByteArray qcRead = "qc.db       version 1   read only (not upgraded)\n";
const QByteArray qcSummary = "qc.db       read only (not upgraded)\n";
const QByteArray hotJournalState = "hot journal: an interrupted write, undone when next opened for writing";
// Makes line 77, the first default setting, fail: the upgrade is refused.
const QString settingRefused = QStringLiteral("create trigger refuse before insert on profile"
                                              " when new.name = 'FIB/report/dilution'"
                                              " begin select raise(abort, 'refused by the site'); end");
// A logged step whose conflict makes SQLite end the transaction: the upgrade
// begins again without it.
const QString conflictRollback = QStringLiteral(
        "create temporary table saved as select * from profile; drop table profile;"
        "create table profile(name text unique on conflict rollback, value);"
        "insert into profile select * from saved; drop table saved;"
        "insert into profile values('reagent/alarmLimit', 'Alarm [ul]')");

// The fields are the fixture of profile.db, SQL to run on it afterwards, and the same pair for
// data.db. Here profile.db starts at version 1 and data.db at 0, which is where "1 → 3" and "0 →
// 2" in the expected summaries come from.
const Site legacySite { QStringLiteral("profile-v1.sql"), {}, QStringLiteral("data-v0.sql"), {} };
const Site upToDateSite { QStringLiteral("minimal-profile.sql"), {}, QStringLiteral("minimal-data.sql"), {} };

// An empty fixture name means that the database is not to exist, so no file is made. `change` runs
// as a second script on a connection of its own, once the fixture is complete.
void createDatabase(const QString &path, const QString &fixture, const QString &change)
{
    if (fixture.isEmpty())
        return;
    createFromFixture(path, fixture);
    if (!change.isEmpty())
        execScript(path, change.toUtf8());
}

// Hidden and system entries are included so that stray files, FIFOs and broken links show up too.
// The order by name lets the result be compared with a literal list.
QStringList entries(const QString &directory)
{
    return QDir(directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                     QDir::Name);
}

// A connection that turns the database to WAL mode and then runs `sql`,
// whose pages stay in the -wal file for as long as it is open.
std::unique_ptr<Connection> walConnection(const QString &path, const QByteArray &sql)
{
    std::unique_ptr<Connection> connection(new Connection(path));
    if (!connection->isOpen())
        qFatal("cannot open %s", qPrintable(path));
    // The mode is set in a script of its own, since SQLite cannot change it inside a transaction
    // and `sql` may open one. With wal_autocheckpoint at 0 this connection's commits are not moved
    // into the database file, however many pages they fill.
    for (const QByteArray &statements : { QByteArray("pragma journal_mode=wal; pragma wal_autocheckpoint=0"), sql }) {
        if (!connection->exec(statements)) {
            // A failing script yields a null pointer after a warning, so callers check the result
            // before relying on it. The pointer they receive must be kept: when the last
            // connection closes, SQLite moves the pages into the database and deletes the -wal
            // file.
            qWarning("%s: %s", statements.constData(), qPrintable(connection->errorText()));
            return nullptr;
        }
    }
    return connection;
}

// One text for both parts lets a single connection run them, so in WAL mode the fixture's pages
// land in the -wal file as well. fixtureScript ends with a newline, so `change` starts on a fresh
// line.
QByteArray script(const QString &fixture, const QString &change)
{
    return fixtureScript(fixture) + change.toUtf8();
}

// Every page in the -wal file: the database file holds at most its header
// page. Its size is read without opening it.
bool pagesOnlyInWal(const QString &path)
{
    // Opening and closing the file in this process would drop the POSIX locks that the test's own
    // SQLite connection holds on it. The second condition is needed because a missing database
    // also has size 0.
    return QFileInfo(path).size() <= 4096 && QFileInfo(path + QStringLiteral("-wal")).size() > 0;
}

QByteArray timesMasked(QByteArray output)
{
    // Exactly two decimals are accepted: " in 0.42 s" becomes " in T s", while " in 0.4 s" stays
    // as it is and fails the comparison. The format of the time is thus tested although its value
    // is not.
    static const QRegularExpression time(QStringLiteral(" in [0-9]+\\.[0-9][0-9] s"));
    return QString::fromUtf8(output).replace(time, QStringLiteral(" in T s")).toUtf8();
}

// The two spaces after the colon and the space before the newline belong to the log format; the
// logs are compared byte for byte.
QByteArray failedLine(const QByteArray &location, const QByteArray &rest)
{
    return "Warning: " + location + ":  " + rest + " \n";
}

QByteArray backupLine(const QByteArray &reason, const QByteArray &copy)
{
    return failedLine(".\\updatebase ( 37 )", reason + " : [ copy profile.db to " + copy + " ]");
}

// Under a file size limit, with SIGXFSZ ignored, writes past it fail as on a
// full disk.
Run runWithFileSizeLimit(const QString &directory, qint64 limit, const QStringList &arguments)
{
    // A POSIX shell counts `ulimit -f` in blocks of 512 bytes, so 32768 becomes 64; a limit that
    // is no multiple of 512 is rounded down. An ignored signal stays ignored across exec, so the
    // tool gets the error "File too large" from its write where it would otherwise be killed.
    return runInShell(directory, QStringLiteral("ulimit -f %1 && trap '' XFSZ && exec \"$@\"").arg(limit / 512),
                      arguments);
}

// Kills an upgrade of profile.db before one of its syncs, at the first one
// that leaves a journal SQLite would roll back: the journal's header is
// written in full once its records are synced.
bool leaveHotJournal(const QString &directory)
{
    const QDir dir(directory);
    const QString profile = dir.filePath(QStringLiteral("profile.db"));
    const QString journal = profile + QStringLiteral("-journal");
    // Which sync completes the journal's header is not fixed here but searched for, up to the
    // tenth. If an upgrade has fewer syncs than `sync`, it runs to its end, leaves no journal to
    // find, and the search finally returns false.
    for (int sync = 1; sync <= 10; ++sync) {
        // Each try needs a profile.db at version 1 and no journal. A journal left by the try
        // before would be rolled back into the new file, or be mistaken for this try's result.
        QFile::remove(profile);
        QFile::remove(journal);
        createFromFixture(profile, QStringLiteral("profile-v1.sql"));
        runTool(directory, {},
                injectorEnvironment({ { QStringLiteral("DBUPDATE_FAULT_KIND"), QStringLiteral("sync") },
                                      { QStringLiteral("DBUPDATE_FAULT_ERRNO"), QStringLiteral("KILL") },
                                      { QStringLiteral("DBUPDATE_FAULT_AT"), QString::number(sync) } }));
        // A missing journal reads as empty, and a first byte of zero means that the header is not
        // yet valid, so SQLite would ignore the file. In both cases the next sync is tried. The
        // run's own result is not looked at, since being killed is what is wanted.
        const QByteArray start = readFile(journal).left(1);
        if (!start.isEmpty() && start.at(0) != 0)
            return true;
    }
    return false;
}

// What status() puts in the place of profile.db; each value has its case in the switch there.
// Where a row also gives a fixture and a change, the case decides on which connection they run and
// whether it stays open.
enum class ProfileState {
    Missing,
    Folder,
    Fifo,
    Device,
    FifoJournal,
    NotADatabase,
    Fixture,
    Hot,
    WriterInTransaction,
    // The database header says WAL, but the last connection has closed and taken -wal and -shm
    // with it.
    WalAtRest,
    WalFramesOnly,
    // This state and the next have one of the two WAL side files without the other. SQLite would
    // create the absent one just to read, which --status must not do.
    WalWithoutShm,
    ShmWithoutWal,
};

} // namespace

// Lets a ProfileState travel in a QVariant, as addColumn and QFETCH require. The macro specialises
// a Qt template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(ProfileState)

class TestOptions : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before every data row as well as before every plain test, so files left
    // by one row cannot reach the next.
    void init();

    // Qt Test pairs the slots by name: it calls status_data once to fill the table, then status
    // once for each row. Renaming one of a pair without the other leaves the test without its
    // data.
    void status_data();
    void status();
    void summary_data();
    void summary();
    void summaryWithStandardOutputClosed();
    void escapedOutsideText_data();
    void escapedOutsideText();
    void summaryShowsFolderEscaped_data();
    void summaryShowsFolderEscaped();
    void refusedOptions_data();
    void refusedOptions();
    void backup_data();
    void backup();
    void backupNotWritten_data();
    void backupNotWritten();
    void secondRunWithTheSameFolder();

private:
    // Builds a path inside the current test's folder without checking that anything is there.
    QString path(const QString &name) const { return m_dir->filePath(name); }

    FixtureDatabases m_fixtures;
    // Replaced by init(); letting go of the old QTemporaryDir also removes its folder and what is
    // in it, so connections into the folder have to be closed by the end of the test that opened
    // them.
    QScopedPointer<QTemporaryDir> m_dir;
};

void TestOptions::init()
{
    m_dir.reset(new QTemporaryDir);
    // A failure here makes Qt Test skip the test body, which would otherwise write to paths
    // without a folder.
    QVERIFY(m_dir->isValid());
}

// profile.db in each state a site may hold, beside an up-to-date data.db and
// a qc.db. Not one byte of any file may change, and no file may appear.
void TestOptions::status_data()
{
    // The exit status follows the version: where the line shows "version -" because none could be
    // read, it is 1, and where it shows a number it is 0, even for a pending upgrade or a version
    // that is too new.
    QTest::addColumn<ProfileState>("state");
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("exitCode");

    const QString v1 = QStringLiteral("profile-v1.sql");
    QTest::newRow("missing") << ProfileState::Missing << QString() << QString()
                             << QByteArray("profile.db  version -   missing") << 1;
    QTest::newRow("a folder") << ProfileState::Folder << QString() << QString()
                              << QByteArray("profile.db  version -   cannot be read: Is a directory") << 1;
    QTest::newRow("a FIFO") << ProfileState::Fifo << QString() << QString()
                            << QByteArray("profile.db  version -   cannot be read: not a regular file") << 1;
    QTest::newRow("a link to a character device")
            << ProfileState::Device << QString() << QString()
            << QByteArray("profile.db  version -   cannot be read: not a regular file") << 1;
    QTest::newRow("a FIFO as its journal")
            << ProfileState::FifoJournal << v1 << QString()
            << QByteArray("profile.db  version -   cannot be read: profile.db-journal is not a regular file") << 1;
    QTest::newRow("not a database") << ProfileState::NotADatabase << QString() << QString()
                                    << QByteArray("profile.db  version -   not a database") << 1;
    // A database without a version table counts as version 0, not as unreadable.
    QTest::newRow("no version table") << ProfileState::Fixture << QStringLiteral("profile-v0.sql") << QString()
                                      << QByteArray("profile.db  version 0   upgrade to 3 pending") << 0;
    QTest::newRow("pending") << ProfileState::Fixture << v1 << QString()
                             << QByteArray("profile.db  version 1   upgrade to 3 pending") << 0;
    QTest::newRow("up to date") << ProfileState::Fixture << QStringLiteral("minimal-profile.sql") << QString()
                                << QByteArray("profile.db  version 3   up to date") << 0;
    // Version 7 is above the 3 that the tool upgrades to. The line names the version found, and
    // this is no error.
    QTest::newRow("newer than this tool")
            << ProfileState::Fixture << QStringLiteral("minimal-profile.sql") << QStringLiteral("update version set version = 7")
            << QByteArray("profile.db  version 7   newer than this tool (7)") << 0;
    QTest::newRow("hot journal of a killed upgrade") << ProfileState::Hot << QString() << QString()
                                                     << "profile.db  version -   " + hotJournalState << 1;
    // A reader that took a write lock would wait for it, and then fail.
    QTest::newRow("a writer holds its transaction open")
            << ProfileState::WriterInTransaction << v1 << QStringLiteral("begin immediate; update version set version = 2")
            << QByteArray("profile.db  version 1   upgrade to 3 pending") << 0;
    // The same line as for the plain "pending" row: the WAL mark in the header must make no
    // difference, nor may reading bring the side files back.
    QTest::newRow("WAL at rest") << ProfileState::WalAtRest << v1 << QString()
                                 << QByteArray("profile.db  version 1   upgrade to 3 pending") << 0;
    // The database file itself still holds version 1 here. Answering 2 shows that the committed
    // change was read out of the -wal file.
    QTest::newRow("WAL, the version only in -wal")
            << ProfileState::WalFramesOnly << v1 << QStringLiteral("update version set version = 2")
            << QByteArray("profile.db  version 2   upgrade to 3 pending") << 0;
    // No version is given although the database file holds one, since the newer value lies in a
    // -wal file that cannot be read without making its -shm.
    QTest::newRow("WAL, -shm gone")
            << ProfileState::WalWithoutShm << v1 << QStringLiteral("update version set version = 2")
            << QByteArray("profile.db  version -   cannot be read: profile.db-wal is there without profile.db-shm,"
                          " which reading would create")
            << 1;
    QTest::newRow("WAL, -wal gone")
            << ProfileState::ShmWithoutWal << v1 << QStringLiteral("update version set version = 2")
            << QByteArray("profile.db  version -   cannot be read: profile.db-shm is there without profile.db-wal,"
                          " which reading would create")
            << 1;
}

void TestOptions::status()
{
    QFETCH(ProfileState, state);
    QFETCH(QString, fixture);
    QFETCH(QString, change);
    QFETCH(QByteArray, line);
    QFETCH(int, exitCode);

    // The first two fields are empty, so profile.db is not made here; the switch below puts it
    // there in the wanted state. data.db is up to date, which also leaves profile.db as the one
    // database with an upgrade for leaveHotJournal to kill.
    m_fixtures.createSite(m_dir->path(), Site { {}, {}, QStringLiteral("minimal-data.sql"), {} });
    const QString profile = path(QStringLiteral("profile.db"));
    // Declared outside the switch so that the connection outlives its case: the open transaction,
    // or the -wal file, has to be there while the tool runs.
    std::unique_ptr<Connection> holder;
    switch (state) {
    case ProfileState::Missing:
        break;
    case ProfileState::Folder:
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("profile.db")));
        break;
    case ProfileState::Fifo:
        QCOMPARE(::mkfifo(QFile::encodeName(profile).constData(), 0666), 0);
        break;
    case ProfileState::Device:
        // A link, since making a device node needs privileges; the tool has to judge what the link
        // leads to, not the link.
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), profile));
        break;
    case ProfileState::FifoJournal:
        createFromFixture(profile, fixture);
        QCOMPARE(::mkfifo(QFile::encodeName(profile + QStringLiteral("-journal")).constData(), 0666), 0);
        break;
    case ProfileState::NotADatabase:
        // Two pages' worth of bytes that do not start with SQLite's header text, so the size alone
        // gives no hint that this is no database.
        writeFile(profile, QByteArray(8192, 'x'));
        break;
    case ProfileState::Fixture:
        createDatabase(profile, fixture, change);
        break;
    case ProfileState::Hot:
        QVERIFY(leaveHotJournal(m_dir->path()));
        break;
    case ProfileState::WriterInTransaction:
        createFromFixture(profile, fixture);
        holder.reset(new Connection(profile));
        QVERIFY(holder->exec(change.toUtf8()));
        break;
    case ProfileState::WalAtRest:
        // The returned connection is a temporary and closes at the end of this statement. As the
        // last one it moves the pages into profile.db and removes the -wal file, which the next
        // line confirms.
        QVERIFY(walConnection(profile, script(fixture, change)));
        QVERIFY(!QFile::exists(profile + QStringLiteral("-wal")));
        break;
    case ProfileState::WalFramesOnly:
        // The fixture is written before the switch to WAL, so version 1 is in the database file
        // and just the change to 2 is in the -wal file.
        createFromFixture(profile, fixture);
        holder = walConnection(profile, change.toUtf8());
        QVERIFY(holder);
        break;
    case ProfileState::WalWithoutShm:
    case ProfileState::ShmWithoutWal: {
        // A live WAL database is built in a second folder and copied while its writer is open,
        // because closing it would remove both side files. `writer` is declared after `live` and
        // so closes before the folder is deleted.
        QTemporaryDir live;
        const QString liveProfile = live.filePath(QStringLiteral("profile.db"));
        createFromFixture(liveProfile, fixture);
        const std::unique_ptr<Connection> writer = walConnection(liveProfile, change.toUtf8());
        QVERIFY(writer);
        // Names the side file that is copied along with the database; the other stays behind, and
        // no connection is open on the copies.
        const QString kept = state == ProfileState::WalWithoutShm ? QStringLiteral("-wal") : QStringLiteral("-shm");
        QVERIFY(QFile::copy(liveProfile, profile));
        QVERIFY(QFile::copy(liveProfile + kept, profile + kept));
        break;
    }
    }
    // Taken after the set-up and with the holder still open, so any difference later on comes from
    // the tool's run.
    const QStringList before = snapshot(m_dir->path());

    // A FIFO would block a read for good.
    const Run run = runTool(m_dir->path(), { QStringLiteral("--status") }, QProcessEnvironment::systemEnvironment(), 20000);
    // `crashed` is set for a timeout too, so a tool stuck on a FIFO fails here.
    QVERIFY(!run.crashed);
    QCOMPARE(run.standardOutput, line + '\n' + dataUpToDate + qcRead);
    QCOMPARE(run.standardError, QByteArray());
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(snapshot(m_dir->path()), before);
    holder.reset();
    if (state == ProfileState::Hot) {
        // It was SQLite's to roll back, and still is.
        QCOMPARE(rollBackHotJournal(profile), QString());
        QVERIFY(!QFile::exists(profile + QStringLiteral("-journal")));
        // Version 1 shows that the rollback restored the state from before the killed upgrade.
        QCOMPARE(selectValue(profile, QStringLiteral("select version from version")), QVariant(qint64(1)));
    }
}

// The summary is all the options add, with --verbose the progress on standard
// error: the log, the exit status and the diagnostics are those of the plain
// run, and a dry run leaves every file as it was.
void TestOptions::summary_data()
{
    QTest::addColumn<Site>("site");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("output"); // times shown as "in T s"
    QTest::addColumn<int>("exitCode");

    const QStringList dryRun { QStringLiteral("--dry-run") };
    const QStringList verbose { QStringLiteral("--verbose") };
    // The trigger makes the first database fail, so the later ones are not reached.
    const Site profileFails { QStringLiteral("profile-v1.sql"), settingRefused, QStringLiteral("data-v0.sql"), {} };
    // The extra table gets in the way of a step of data.db's upgrade, while profile.db goes
    // through. These rows show that a failure in the second database leaves the result of the
    // first standing.
    const Site dataFails { QStringLiteral("profile-v1.sql"), {}, QStringLiteral("data-v0.sql"),
                           QStringLiteral("create table detail(x)") };
    const QByteArray wouldUpgrade = "profile.db  would upgrade 1 " + arrow + " 3\ndata.db     would upgrade 0 " + arrow
            + " 2\n" + qcSummary;
    // One failure ends the run: each database after the failed one is listed as not tried, qc.db
    // included, although it would merely be read.
    const QByteArray notTried = "data.db     not tried\nqc.db       not tried\n";

    QTest::newRow("dry run, legacy site") << legacySite << dryRun << wouldUpgrade << 0;
    QTest::newRow("dry run, up to date")
            << upToDateSite << dryRun << "profile.db  up to date\ndata.db     up to date\n" + qcSummary << 0;
    QTest::newRow("dry run, profile.db refused")
            << profileFails << dryRun << "profile.db  would fail: .\\updateprofile ( 77 )\n" + notTried << 1;
    QTest::newRow("dry run, data.db refused")
            << dataFails << dryRun
            << "profile.db  would upgrade 1 " + arrow + " 3\ndata.db     would fail: .\\updatedata ( 85 )\n"
                       "qc.db       not tried\n"
            << 1;
    QTest::newRow("dry run, profile.db missing")
            << Site { {}, {}, QStringLiteral("data-v0.sql"), {} } << dryRun
            << "profile.db  would fail: .\\updatebase ( 40 )\n" + notTried << 1;
    // A dry run prints the same lines with --verbose on either side of it: "would upgrade",
    // without times, as nothing was upgraded.
    QTest::newRow("dry run, with --verbose after it")
            << legacySite << QStringList { QStringLiteral("--dry-run"), QStringLiteral("--verbose") } << wouldUpgrade << 0;
    QTest::newRow("dry run, with --verbose before it")
            << legacySite << QStringList { QStringLiteral("--verbose"), QStringLiteral("--dry-run") } << wouldUpgrade << 0;
    // The copy is named after the version before the upgrade: profile.db at 1 becomes
    // profile.db.v1 and data.db at 0 becomes data.db.v0. No such text follows qc.db, which is not
    // upgraded.
    QTest::newRow("dry run with --backup, which writes nothing")
            << legacySite << QStringList { QStringLiteral("--backup"), QStringLiteral("saved"), QStringLiteral("--dry-run") }
            << "profile.db  would upgrade 1 " + arrow + " 3, would back up to saved/profile.db.v1\n"
                       "data.db     would upgrade 0 " + arrow + " 2, would back up to saved/data.db.v0\n" + qcSummary
            << 0;
    QTest::newRow("verbose, legacy site")
            << legacySite << verbose
            << "profile.db  upgraded 1 " + arrow + " 3 in T s\ndata.db     upgraded 0 " + arrow + " 2 in T s\n" + qcSummary
            << 0;
    QTest::newRow("verbose, up to date")
            << upToDateSite << verbose << "profile.db  up to date\ndata.db     up to date\n" + qcSummary << 0;
    QTest::newRow("verbose, profile.db refused")
            << profileFails << verbose << "profile.db  failed: .\\updateprofile ( 77 )\n" + notTried << 1;
    QTest::newRow("verbose, data.db refused")
            << dataFails << verbose
            << "profile.db  upgraded 1 " + arrow + " 3 in T s\ndata.db     failed: .\\updatedata ( 85 )\n"
                       "qc.db       not tried\n"
            << 1;
    // The base case: without options nothing goes to standard output, even when both databases are
    // upgraded.
    QTest::newRow("no option") << legacySite << QStringList() << QByteArray() << 0;
}

void TestOptions::summary()
{
    QFETCH(Site, site);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, output);
    QFETCH(int, exitCode);

    // Two equal sites are made, one for the options under test and one for a plain run. What the
    // options must not alter is compared between them, so no log text has to be written out in the
    // table.
    const QString withOptions = path(QStringLiteral("options"));
    const QString plain = path(QStringLiteral("plain"));
    QVERIFY(QDir().mkpath(withOptions) && QDir().mkpath(plain));
    m_fixtures.createSite(withOptions, site);
    m_fixtures.createSite(plain, site);
    const QStringList before = snapshot(withOptions);
    const QString log = QStringLiteral("run.log");

    // The log's name comes last, after the options and their values.
    const Run run = runTool(withOptions, options + QStringList { log });
    const Run plainRun = runTool(plain, { log });
    QVERIFY(!run.crashed && !plainRun.crashed);
    QCOMPARE(timesMasked(run.standardOutput), output);
    QCOMPARE(run.exitCode, exitCode);
    // The plain run has to end with the same status, so a dry run that foresees a failure returns
    // 1 just as the real run does.
    QCOMPARE(plainRun.exitCode, exitCode);
    QCOMPARE(plainRun.standardOutput, QByteArray());
    // With --verbose, standard error also carries progress. It is taken out before the comparison,
    // and what remains has to match the plain run exactly.
    QCOMPARE(withoutProgress(run.standardError), plainRun.standardError);
    QCOMPARE(readFile(QDir(withOptions).filePath(log)), readFile(QDir(plain).filePath(log)));
    // The log is left out because a dry run does write it. A verbose run changes the databases, so
    // the snapshot is compared for dry runs alone.
    if (options.contains(QStringLiteral("--dry-run")))
        QCOMPARE(snapshot(withOptions, { log }), before);
}

// The log must not take the closed descriptor's number and with it the
// summary.
void TestOptions::summaryWithStandardOutputClosed()
{
    m_fixtures.createSite(m_dir->path(), legacySite);
    // `>&-` starts the tool with descriptor 1 closed. The system gives a newly opened file the
    // lowest free number, so without a precaution run.log could become descriptor 1 and receive
    // what is printed to standard output.
    const Run run = runInShell(m_dir->path(), QStringLiteral("exec \"$@\" >&-"),
                               { QStringLiteral("--verbose"), QStringLiteral("run.log") });
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, 0);
    // An upgrade without trouble logs nothing, so any byte here would be the summary gone astray.
    // The version checked next shows that the upgrade itself went through.
    QCOMPARE(readFile(path(QStringLiteral("run.log"))), QByteArray());
    QCOMPARE(selectValue(path(QStringLiteral("profile.db")), QStringLiteral("select version from version")),
             QVariant(qint64(3)));
}

// Text from outside shown on standard output or standard error can neither
// add a line nor drive a terminal, and is UTF-8 whatever its bytes; with the
// backslash escaped too, each shown text reads back to exactly its bytes.
void TestOptions::escapedOutsideText_data()
{
    // `text` is the raw input and `shown` the expected output. In the C++ literals a doubled
    // backslash is one backslash on screen, so "\\x1b" stands for four printed characters.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("plain") << QByteArray("saved/bk-1.old") << QByteArray("saved/bk-1.old");
    QTest::newRow("a line feed") << QByteArray("bk\nprofile.db") << QByteArray("bk\\nprofile.db");
    QTest::newRow("a carriage return and a tab") << QByteArray("a\rb\tc") << QByteArray("a\\rb\\tc");
    QTest::newRow("an escape sequence") << QByteArray("\x1b[2J") << QByteArray("\\x1b[2J");
    // The length is given because a QByteArray made from a plain literal would end at the NUL and
    // hold just "a".
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << QByteArray("a\\x00b");
    QTest::newRow("DEL") << QByteArray("a\x7f") << QByteArray("a\\x7f");
    QTest::newRow("a lone 0xFF") << QByteArray("a\xff") << QByteArray("a\\xff");
    QTest::newRow("a sequence cut at the end") << QByteArray("\xe5\xa4") << QByteArray("\\xe5\\xa4");
    // The first two bytes announce and begin a three-byte character, which the x interrupts. Both
    // are escaped one by one, and the x is kept as text rather than swallowed as the third byte.
    QTest::newRow("a sequence cut by ASCII") << QByteArray("\xe5\xa4x") << QByteArray("\\xe5\\xa4x");
    // The slash spelt in two bytes where one would do, which UTF-8 forbids. A lax decoder would
    // turn it into a plain "/", so its bytes are shown instead.
    QTest::newRow("an overlong slash") << QByteArray("\xc0\xaf") << QByteArray("\\xc0\\xaf");
    QTest::newRow("an overlong slash in three bytes") << QByteArray("\xe0\x80\xaf") << QByteArray("\\xe0\\x80\\xaf");
    QTest::newRow("a surrogate") << QByteArray("\xed\xa0\x80") << QByteArray("\\xed\\xa0\\x80");
    // These bytes have the shape of a four-byte character but would stand for U+110000, one past
    // the last code point.
    QTest::newRow("past U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << QByteArray("\\xf4\\x90\\x80\\x80");
    QTest::newRow("GBK bytes") << QByteArray("\xb1\xb8\xb7\xdd") << QByteArray("\\xb1\\xb8\\xb7\\xdd");
    QTest::newRow("Chinese") << QByteArray("备份/数据") << QByteArray("备份/数据");
    QTest::newRow("a character outside the BMP") << QByteArray("\xf0\x9d\x84\x9e") << QByteArray("\xf0\x9d\x84\x9e");
    // From here on the bytes are valid UTF-8, yet the characters are escaped for what they do: a
    // control character, a line break in some programs, and a mark that reverses the order of what
    // follows.
    QTest::newRow("a C1 control") << QByteArray("a\xc2\x9b") << QByteArray("a\\xc2\\x9b");
    QTest::newRow("a line separator") << QByteArray("a\xe2\x80\xa8") << QByteArray("a\\xe2\\x80\\xa8");
    QTest::newRow("a right-to-left override")
            << QByteArray("\xe2\x80\xaegpj.exe") << QByteArray("\\xe2\\x80\\xaegpj.exe");
    // The backslash is doubled so that an escape can be told from text that looks like one. In the
    // next row the input \x41\n is shown as \\x41\\n, which cannot be taken for an escaped byte.
    QTest::newRow("a backslash") << QByteArray("a\\b") << QByteArray("a\\\\b");
    QTest::newRow("text that reads as an escape") << QByteArray("\\x41\\n") << QByteArray("\\\\x41\\\\n");
}

void TestOptions::escapedOutsideText()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);

    // Called directly, without running the tool; the row with a NUL could not be passed as a
    // program argument in any case.
    QCOMPARE(OutputText::escaped(text), shown);
}

// The summary names the backup folder as given, escaped: a line break in it
// printed a forged line, and under a GBK locale standard output was not
// UTF-8. `folder` is a printf format.
void TestOptions::summaryShowsFolderEscaped_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QByteArray>("shown");

    // The shell's printf turns the \n of `folder` into a real line break, and the tool has to
    // print it as the two characters \n again. That is why both columns read alike though the
    // bytes between them differ.
    QTest::newRow("a line break and a forged line")
            << QStringLiteral("bk\\nprofile.db  upgraded") << QString() << QByteArray("bk\\nprofile.db  upgraded");
    QTest::newRow("an escape sequence") << QStringLiteral("\\033[2Jbk") << QString() << QByteArray("\\x1b[2Jbk");
    // printf takes octal: \261 \270 \267 \335 are the bytes b1 b8 b7 dd, shown as hex escapes
    // because they are not UTF-8. Writing them this way keeps the test's own strings ASCII.
    QTest::newRow("GBK bytes under a GBK locale")
            << QStringLiteral("\\261\\270\\267\\335") << QStringLiteral("zh_CN.GBK")
            << QByteArray("\\xb1\\xb8\\xb7\\xdd");
    QTest::newRow("Chinese") << QStringLiteral("备份") << QString() << QByteArray("备份");
}

void TestOptions::summaryShowsFolderEscaped()
{
    QFETCH(QString, folder);
    QFETCH(QString, locale);
    QFETCH(QByteArray, shown);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!locale.isEmpty()) {
        // A locale of the test's own, so that the machine's stay as they are.
        const QString locales = path(QStringLiteral("locales"));
        QVERIFY(QDir().mkpath(locales));
        QProcess localedef;
        // The locale's name is split at the dot: zh_CN.GBK gives the source zh_CN for -i and the
        // character map GBK for -f. The output path ends in the full name, under which the C
        // library looks it up.
        localedef.start(QStringLiteral("localedef"), { QStringLiteral("-i"), locale.section(QLatin1Char('.'), 0, 0),
                                                       QStringLiteral("-f"), locale.section(QLatin1Char('.'), 1),
                                                       locales + QLatin1Char('/') + locale });
        // A machine without localedef, or without these locale sources, skips the row; that says
        // nothing about the tool. waitForFinished is also false when the program could not be
        // started.
        if (!localedef.waitForFinished(60000) || localedef.exitStatus() != QProcess::NormalExit
            || localedef.exitCode() != 0)
            QSKIP("localedef cannot make the locale here");
        // LOCPATH sends the C library to the folder made above, and LC_ALL outranks any other
        // locale variable in the inherited environment.
        environment.insert(QStringLiteral("LOCPATH"), locales);
        environment.insert(QStringLiteral("LC_ALL"), locale);
    }
    // Passed as a variable so that the format needs no quoting within the shell command.
    environment.insert(QStringLiteral("FOLDER"), folder);
    const QString site = path(QStringLiteral("site"));
    QVERIFY(QDir().mkpath(site));
    m_fixtures.createSite(site, legacySite);

    // The inner quotes keep the two spaces of the first row together. Command substitution strips
    // line breaks at the end, so a folder in the table must not end with one. The dry run means
    // that the odd folder is named but not made.
    const QString command = QStringLiteral("exec \"$@\" --dry-run --backup \"$(printf \"$FOLDER\")\" run.log");
    const Run run = runInShell(site, command, {}, environment);
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.standardOutput, "profile.db  would upgrade 1 " + arrow + " 3, would back up to " + shown
                     + "/profile.db.v1\ndata.db     would upgrade 0 " + arrow + " 2, would back up to " + shown
                     + "/data.db.v0\n" + qcSummary);
}

// A wrong option is refused before anything is opened: a mistyped --backup
// must not run the upgrade without its copy.
void TestOptions::refusedOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("error");

    // Common to all the messages, so each row spells out just what is wrong with its arguments.
    const QByteArray tail = "; nothing was opened or changed (see dbupdate --help)\n";
    QTest::newRow("--backup without its folder")
            << QStringList { QStringLiteral("--backup") } << "dbupdate: --backup needs a folder" + tail;
    // An empty argument counts as no folder. It would be easy to pass by an unset shell variable
    // in quotes, and the copies would then have no folder to go to.
    QTest::newRow("--backup with an empty folder")
            << QStringList { QStringLiteral("--backup"), QString(), QStringLiteral("run.log") }
            << "dbupdate: --backup needs a folder" + tail;
    QTest::newRow("--backup twice")
            << QStringList { QStringLiteral("--backup"), QStringLiteral("a"), QStringLiteral("--backup"), QStringLiteral("b") }
            << "dbupdate: --backup is given twice" + tail;
    QTest::newRow("a mistyped option")
            << QStringList { QStringLiteral("--bakcup"), QStringLiteral("saved"), QStringLiteral("run.log") }
            << "dbupdate: unknown option \"--bakcup\"" + tail;
    // The option is quoted back in the message, so it goes through the same escaping as the
    // summary: the line break inside it must not split the error into two lines.
    QTest::newRow("a mistyped option with control characters")
            << QStringList { QStringLiteral("--bak\x1b[2J\ncup") }
            << "dbupdate: unknown option \"--bak\\x1b[2J\\ncup\"" + tail;
    // --status and --help stand alone; a log name or a second option beside them is refused,
    // whichever comes first.
    QTest::newRow("--status with a log")
            << QStringList { QStringLiteral("--status"), QStringLiteral("run.log") }
            << "dbupdate: --status takes no other argument" + tail;
    QTest::newRow("--help after an option")
            << QStringList { QStringLiteral("--verbose"), QStringLiteral("--help") }
            << "dbupdate: --help takes no other argument" + tail;
}

void TestOptions::refusedOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, error);

    // No site is created, so the folder is empty at the start.
    const Run run = runTool(m_dir->path(), arguments);
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.standardError, error);
    QCOMPARE(run.standardOutput, QByteArray());
    // Still empty afterwards: not even the run.log named in some rows was opened.
    QCOMPARE(entries(m_dir->path()), QStringList());
}

// The copy's logical dump is the database's before the run, whatever
// becomes of the upgrade; in WAL mode every page is in the -wal file only,
// held there by a connection of the test's own.
void TestOptions::backup_data()
{
    QTest::addColumn<bool>("wal");
    QTest::addColumn<QString>("profileChange");
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<QByteArray>("output"); // times shown as "in T s"

    // Each copy carries the version its database had before the run. The rows that begin again
    // after a conflict expect this very summary, as that upgrade also ends at version 3.
    const QByteArray upgraded = "profile.db  upgraded 1 " + arrow + " 3 in T s, backed up to saved/profile.db.v1\n"
            "data.db     upgraded 0 " + arrow + " 2 in T s, backed up to saved/data.db.v0\n" + qcSummary;
    // No backup is mentioned for the failed database, although its copy was made and is checked in
    // backup().
    const QByteArray refused = "profile.db  failed: .\\updateprofile ( 77 )\ndata.db     not tried\nqc.db       not tried\n";
    const QByteArray refusedLine =
            failedLine(".\\updateprofile ( 77 )", "refused by the site Unable to fetch row"
                                                  " : [ insert into profile values('FIB/report/dilution', '1/10') ]");
    // The conflict is logged as a warning with the statement that caused it, but the run goes on
    // without that step and still ends with status 0.
    const QByteArray conflictLine = failedLine(
            ".\\updateprofile ( 127 )",
            "UNIQUE constraint failed: profile.name Unable to fetch row : [ insert into profile"
            " values('reagent/alarmLimit', '\xe6\x8a\xa5\xe8\xad\xa6\xe9\x99\x90[ul]') ]");

    // Two journal modes by three outcomes give six rows. The mode stands first in the row's name,
    // so a failing row shows at once which way of copying it concerns.
    for (const bool wal : { false, true }) {
        const QByteArray mode = wal ? "WAL, pages only in -wal" : "rollback journal";
        QTest::newRow(mode + ", upgraded") << wal << QString() << QByteArray() << upgraded;
        QTest::newRow(mode + ", refused at line 77") << wal << settingRefused << refusedLine << refused;
        QTest::newRow(mode + ", begun again after a conflict") << wal << conflictRollback << conflictLine << upgraded;
    }
}

void TestOptions::backup()
{
    QFETCH(bool, wal);
    QFETCH(QString, profileChange);
    QFETCH(QByteArray, log);
    QFETCH(QByteArray, output);

    const QString profile = path(QStringLiteral("profile.db"));
    const QString data = path(QStringLiteral("data.db"));
    createFromFixture(path(QStringLiteral("qc.db")), QStringLiteral("minimal-qc.sql"));
    std::unique_ptr<Connection> profileHolder, dataHolder;
    if (wal) {
        // The holders run the whole script themselves, fixture included; a database made
        // beforehand would already have its pages in the main file.
        profileHolder = walConnection(profile, script(legacySite.profile, profileChange));
        dataHolder = walConnection(data, script(legacySite.data, QString()));
        QVERIFY(profileHolder && dataHolder);
        // Makes sure that the rows test what they claim: copying the database file by itself would
        // now give a copy without the data.
        QVERIFY(pagesOnlyInWal(profile) && pagesOnlyInWal(data));
    } else {
        createDatabase(profile, legacySite.profile, profileChange);
        createDatabase(data, legacySite.data, QString());
    }
    // In WAL mode dump() opens a second connection. The holder stays open, so closing the second
    // one does not move the pages out of the -wal file.
    const QString profileBefore = dump(profile);
    const QString dataBefore = dump(data);
    // In WAL mode the file is not read: closing it again would drop the holder's POSIX locks, and
    // its bytes are not compared later anyway.
    const QByteArray profileBytes = wal ? QByteArray() : readFile(profile);
    // Whether the run should end in an upgrade: true with an empty log, false for settingRefused,
    // and true for conflictRollback, which logs a line and still succeeds.
    const bool upgrades = log.isEmpty() || profileChange == conflictRollback;

    const Run run = runTool(m_dir->path(), { QStringLiteral("--verbose"), QStringLiteral("--backup"),
                                             QStringLiteral("saved"), QStringLiteral("run.log") });
    QVERIFY(!run.crashed);
    QCOMPARE(timesMasked(run.standardOutput), output);
    QCOMPARE(readFile(path(QStringLiteral("run.log"))), log);
    QCOMPARE(run.exitCode, upgrades ? 0 : 1);

    const QString saved = path(QStringLiteral("saved"));
    // Copies are made database by database, each just before its upgrade. A refused profile.db has
    // its copy already, while data.db, not tried, has none.
    const QStringList copies = upgrades ? QStringList { QStringLiteral("data.db.v0"), QStringLiteral("profile.db.v1") }
                                        : QStringList { QStringLiteral("profile.db.v1") };
    // The whole folder is compared, so a temporary file or a side file left beside the copies
    // would fail here. It is listed before the checks below open the copies.
    QCOMPARE(entries(saved), copies);
    const QString profileCopy = QDir(saved).filePath(QStringLiteral("profile.db.v1"));
    // Under the rollback journal's exclusive lock the file is the database.
    if (!wal)
        QCOMPARE(readFile(profileCopy), profileBytes);
    QCOMPARE(dump(profileCopy), profileBefore);
    QCOMPARE(integrityCheck(profileCopy), QStringLiteral("ok"));
    // The mode is stored in the database header, so the copy has to come back in the mode of its
    // source.
    QCOMPARE(selectRows(profileCopy, QStringLiteral("pragma journal_mode")),
             QStringList { wal ? QStringLiteral("wal") : QStringLiteral("delete") });
    if (upgrades) {
        QCOMPARE(dump(QDir(saved).filePath(QStringLiteral("data.db.v0"))), dataBefore);
        QCOMPARE(selectValue(profile, QStringLiteral("select version from version")), QVariant(qint64(3)));
    } else {
        // After a refusal both databases have their old content; the trigger of settingRefused is
        // part of it, as dump() lists the schema too.
        QCOMPARE(dump(profile), profileBefore);
        QCOMPARE(dump(data), dataBefore);
    }
}

// A copy that cannot be written fails profile.db before its first step, at
// line 37: nothing changes, and no part of a copy is left.
void TestOptions::backupNotWritten_data()
{
    // `options` comes without the log's name, which the test adds. `reason` and `copy` are the two
    // parts of the log line that backupLine puts together.
    QTest::addColumn<QStringList>("options");
    // Any text other than "a file" that is not empty makes "saved" a folder that already holds
    // profile.db.v1.
    QTest::addColumn<QByteArray>("savedFile"); // what "saved" is before the run; empty: not there
    QTest::addColumn<bool>("wal");
    QTest::addColumn<qint64>("fileSizeLimit"); // 0: none
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("copy");

    const QStringList backup { QStringLiteral("--backup"), QStringLiteral("saved") };
    const QByteArray copy = "saved/profile.db.v1";
    const QByteArray there = "saved/profile.db.v1 is there already, and a backup is never overwritten";
    QTest::newRow("a copy of that name is there")
            << backup << QByteArray("folder with profile.db.v1") << false << qint64(0) << there << copy;
    // A dry run has to report the same obstacle as the real run, although it would write no copy
    // itself.
    QTest::newRow("a copy of that name is there, in a dry run")
            << (backup + QStringList { QStringLiteral("--dry-run") }) << QByteArray("folder with profile.db.v1") << false
            << qint64(0) << there << copy;
    // The tool makes the last folder of the path but not its parents, so a mistyped path is
    // refused rather than created.
    QTest::newRow("a folder under a missing one")
            << QStringList { QStringLiteral("--backup"), QStringLiteral("missing/saved") } << QByteArray() << false
            << qint64(0) << QByteArray("Can't create folder missing/saved: No such file or directory")
            << QByteArray("missing/saved/profile.db.v1");
    QTest::newRow("a file in the folder's place")
            << backup << QByteArray("a file") << false << qint64(0) << QByteArray("saved is not a folder") << copy;
    QTest::newRow("a folder under a missing one, in a dry run")
            << QStringList { QStringLiteral("--dry-run"), QStringLiteral("--backup"), QStringLiteral("missing/saved") }
            << QByteArray() << false << qint64(0)
            << QByteArray("Can't create folder missing/saved: No such file or directory")
            << QByteArray("missing/saved/profile.db.v1");
    // profile.db fills 72 KiB.
    QTest::newRow("a full disk, rollback journal")
            << backup << QByteArray() << false << qint64(32768)
            << QByteArray("Can't copy to saved/profile.db.v1: File too large") << copy;
    // The limit of 32 KiB is again less than the copy needs. In WAL mode the message starts with
    // SQLite's own error text, and the system's reason follows in brackets.
    QTest::newRow("a full disk, WAL")
            << backup << QByteArray() << true << qint64(32768)
            << QByteArray("Can't copy to saved/profile.db.v1: disk I/O error (File too large)") << copy;
}

void TestOptions::backupNotWritten()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, savedFile);
    QFETCH(bool, wal);
    QFETCH(qint64, fileSizeLimit);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, copy);

    std::unique_ptr<Connection> holder;
    if (wal) {
        // The site is made without profile.db, which the holder then creates in WAL mode with the
        // fixture's script.
        m_fixtures.createSite(m_dir->path(), Site { {}, {}, legacySite.data, {} });
        holder = walConnection(path(QStringLiteral("profile.db")), script(legacySite.profile, QString()));
        QVERIFY(holder);
    } else {
        m_fixtures.createSite(m_dir->path(), legacySite);
    }
    if (savedFile == "a file") {
        writeFile(path(QStringLiteral("saved")), savedFile);
    } else if (!savedFile.isEmpty()) {
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("saved")));
        // The content is no database at all: the name alone is enough for the refusal, and the
        // snapshot shows that these bytes were left alone.
        writeFile(path(QStringLiteral("saved/profile.db.v1")), "an earlier copy");
    }
    // The tool's connection may mark its reads in a WAL's -shm.
    const QStringList except { QStringLiteral("run.log"), QStringLiteral("profile.db-shm") };
    // Taken after "saved" was prepared, so an earlier copy or a file in the folder's place is
    // among the things that must stay as they were.
    const QStringList before = snapshot(m_dir->path(), except);
    const QString profileBefore = dump(path(QStringLiteral("profile.db")));
    const QStringList arguments = options + QStringList { QStringLiteral("run.log") };

    // A limit of 0 means none, and the tool is then run directly, without the shell.
    const Run run = fileSizeLimit > 0 ? runWithFileSizeLimit(m_dir->path(), fileSizeLimit, arguments)
                                      : runTool(m_dir->path(), arguments);
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(readFile(path(QStringLiteral("run.log"))), backupLine(reason, copy));
    // The failure is reported in the log, so nothing may appear on standard error.
    QCOMPARE(run.standardError, QByteArray());
    QCOMPARE(snapshot(m_dir->path(), except), before);
    // Closing the holder lets SQLite fold the -wal file into profile.db, and the content must
    // still be the same after that.
    holder.reset();
    QCOMPARE(dump(path(QStringLiteral("profile.db"))), profileBefore);
}

// The restore procedure: the copy, put back in place of the database, is the
// database as it was. A second run with the same folder passes over the
// databases that are up to date, and will not write over a copy.
void TestOptions::secondRunWithTheSameFolder()
{
    m_fixtures.createSite(m_dir->path(), legacySite);
    const QString profile = path(QStringLiteral("profile.db"));
    const QString profileBefore = dump(profile);
    const QStringList arguments { QStringLiteral("--backup"), QStringLiteral("saved"), QStringLiteral("--verbose"),
                                  QStringLiteral("run.log") };

    Run run = runTool(m_dir->path(), arguments);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(entries(path(QStringLiteral("saved"))),
             (QStringList { QStringLiteral("data.db.v0"), QStringLiteral("profile.db.v1") }));
    // Kept to show after both later runs that the copies were not touched.
    const QStringList saved = snapshot(path(QStringLiteral("saved")));

    run = runTool(m_dir->path(), arguments);
    // The copies' names are taken, yet the run succeeds: a database that is up to date is not
    // copied, so no name is needed.
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.standardOutput, "profile.db  up to date\ndata.db     up to date\n" + qcSummary);
    QCOMPARE(snapshot(path(QStringLiteral("saved"))), saved);

    // QFile::copy does not replace an existing file, so the upgraded database has to go first.
    QVERIFY(QFile::remove(profile));
    QVERIFY(QFile::copy(path(QStringLiteral("saved/profile.db.v1")), profile));
    QCOMPARE(dump(profile), profileBefore);
    run = runTool(m_dir->path(), { QStringLiteral("--status") });
    QCOMPARE(run.standardOutput, "profile.db  version 1   upgrade to 3 pending\n" + dataUpToDate + qcRead);

    // The restored profile.db is at version 1 again, so the next run needs the name profile.db.v1
    // once more. This time there is an upgrade to do, and the taken name stops it.
    const QByteArray restored = readFile(profile);
    run = runTool(m_dir->path(), arguments);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(readFile(path(QStringLiteral("run.log"))),
             backupLine("saved/profile.db.v1 is there already, and a backup is never overwritten", "saved/profile.db.v1"));
    // Compared as bytes, not as a dump: the refusal comes before the first step, so the file must
    // not have been rewritten at all.
    QCOMPARE(readFile(profile), restored);
    QCOMPARE(snapshot(path(QStringLiteral("saved"))), saved);
}

// Runs with a QCoreApplication, so no display is needed. The .moc file is included because a class
// with Q_OBJECT is defined in this source file and its meta-object code needs to see the class.
QTEST_GUILESS_MAIN(TestOptions)

#include "tst_options.moc"
