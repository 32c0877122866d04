// --status and the summary that a dry run and --verbose print, through the
// binary.

#include "optionsite.h"
#include "outputtext.h"
#include "testsupport.h"
#include "updatedata.h"
#include "updateprofile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/stat.h>

using namespace TestSupport;
using Site = SiteFixtures;

namespace {

// The target versions as --status and the JSON show them, and the state of a
// profile.db below its own.
const QString target = QString::number(UpdateProfile::targetVersion);
// Kept as text because the expected summary lines are joined from strings; it follows the constant
// in UpdateData, so raising the target version needs no edit in the rows below.
const QString dataTarget = QString::number(UpdateData::targetVersion);
const QByteArray pending = pendingWords(QStringLiteral("profile.db"));

const QByteArray hotJournalState = "hot journal: an interrupted write, undone when next opened for writing";

// The four values are profile.db's fixture, SQL to run on it, then the same pair for data.db. An
// empty fixture name leaves that database out, which status() relies on to start without a
// profile.db.
const Site upToDateSite { QStringLiteral("minimal-profile.sql"), {}, QStringLiteral("minimal-data.sql"), {} };

// Kills an upgrade of profile.db before one of its syncs, at the first one
// that leaves a journal SQLite would roll back: the journal's header is
// written in full once its records are synced.
bool leaveHotJournal(const QString &directory)
{
    // Returns true with profile.db and its hot journal left in the directory, or false when ten
    // tries did not produce one. The data.db that the caller put there is not recreated here.
    const QDir dir(directory);
    const QString profile = dir.filePath(QStringLiteral("profile.db"));
    const QString journal = profile + QStringLiteral("-journal");
    // The sync that leaves a usable journal is searched for rather than fixed, so the helper does
    // not depend on how many syncs precede it. Try 1 kills at the first sync, try 2 at the second,
    // up to 10.
    for (int sync = 1; sync <= 10; ++sync) {
        // Both files go before each try: a journal left by the previous kill would otherwise be
        // rolled back into the new database, or be taken below for the result of this try.
        QFile::remove(profile);
        QFile::remove(journal);
        createFromFixture(profile, QStringLiteral("profile-v1.sql"));
        // The result is ignored on purpose, since the run is expected to be killed; what counts is
        // the journal it leaves behind.
        runTool(directory, {},
                injectorEnvironment({ { QStringLiteral("DBUPDATE_FAULT_KIND"), QStringLiteral("sync") },
                                      { QStringLiteral("DBUPDATE_FAULT_ERRNO"), QStringLiteral("KILL") },
                                      { QStringLiteral("DBUPDATE_FAULT_AT"), QString::number(sync) } }));
        // left(1) gives an empty array when the journal is absent or empty, so at(0) is reached
        // only with a byte there. A zero first byte means a header that is not yet complete, which
        // SQLite would not roll back, so the loop goes on to the next sync.
        const QByteArray start = readFile(journal).left(1);
        if (!start.isEmpty() && start.at(0) != 0)
            return true;
    }
    // The caller wraps the call in QVERIFY, so running out of tries fails the test instead of
    // checking a site without a hot journal.
    return false;
}

// Selects the branch of the switch in status() that builds profile.db. Fixture, FifoJournal,
// WriterInTransaction and the WAL states read the row's fixture column; the others leave it empty,
// because they write no database or, for Hot, because leaveHotJournal() brings its own.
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
    WalAtRest,
    WalFramesOnly,
    WalWithoutShm,
    ShmWithoutWal,
};

} // namespace

// Lets the enum travel through QVariant, which addColumn() and QFETCH need. It has to stand at
// global scope, outside the unnamed namespace, and before the first use in a test.
Q_DECLARE_METATYPE(ProfileState)

class TestStatus : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each data row, not once per function, so rows can't see one
    // another's files.
    void init();

    void status_data();
    void status();
    void summary_data();
    void summary();
    void summaryNamesTranslations_data();
    void summaryNamesTranslations();
    void summaryWithStandardOutputClosed();
    void escapedOutsideText_data();
    void escapedOutsideText();
    void summaryShowsFolderEscaped_data();
    void summaryShowsFolderEscaped();

private:
    // Valid only once init() has run, since m_dir is null until then.
    QString path(const QString &name) const { return m_dir->filePath(name); }

    FixtureDatabases m_fixtures;
    // Owns the row's folder; replacing or destroying it deletes the folder with all that the row
    // left in it.
    QScopedPointer<QTemporaryDir> m_dir;
};

void TestStatus::init()
{
    // The new folder is made before reset() deletes the old one, so two consecutive rows do not
    // share a path.
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

// profile.db in each state a site may hold, beside an up-to-date data.db and
// a qc.db. Not one byte of any file may change, and no file may appear.
void TestStatus::status_data()
{
    // The line column holds profile.db's text only; status() appends the fixed lines of data.db
    // and qc.db. The exit codes in these rows are 0 for up to date, 1 for a database that is
    // missing or can't be read, 3 for a pending upgrade and 4 for one newer than the tool.
    QTest::addColumn<ProfileState>("state");
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("json"); // profile.db's line of jsonSummary()
    QTest::addColumn<int>("exitCode");

    const QString v1 = QStringLiteral("profile-v1.sql");
    // Start of the JSON line wherever no version could be read: name, a dash for the version, the
    // target, and then the state that the row adds. The target is still shown, as it does not
    // depend on the file.
    const QString unread = "profile.db | - | " + target + " | ";
    // The last three fields, time, backup and error, belong to a run that upgrades. --status has
    // none of them, so they stay dashes here, while summary_data() fills them.
    const QString noRunKeys = QStringLiteral(" | - | - | -");
    QTest::newRow("missing") << ProfileState::Missing << QString() << QString()
                             << QByteArray("profile.db  version -   missing") << unread + "missing | -" + noRunKeys << 1;
    QTest::newRow("a folder") << ProfileState::Folder << QString() << QString()
                              << QByteArray("profile.db  version -   cannot be read: Is a directory")
                              << unread + "unreadable | Is a directory" + noRunKeys << 1;
    // With no writer at the other end, opening a FIFO for reading blocks, so the tool has to look
    // at the file's type before it opens it.
    QTest::newRow("a FIFO") << ProfileState::Fifo << QString() << QString()
                            << QByteArray("profile.db  version -   cannot be read: not a regular file")
                            << unread + "unreadable | not a regular file" + noRunKeys << 1;
    // The type that counts is that of the link's target: a check of the link itself, or a plain
    // read of /dev/null, which yields no bytes, would give another state.
    QTest::newRow("a link to a character device")
            << ProfileState::Device << QString() << QString()
            << QByteArray("profile.db  version -   cannot be read: not a regular file")
            << unread + "unreadable | not a regular file" + noRunKeys << 1;
    // The database itself is a good fixture here; the file beside it alone makes the state
    // unreadable, and the message names that file.
    QTest::newRow("a FIFO as its journal")
            << ProfileState::FifoJournal << v1 << QString()
            << QByteArray("profile.db  version -   cannot be read: profile.db-journal is not a regular file")
            << unread + "unreadable | profile.db-journal is not a regular file" + noRunKeys << 1;
    QTest::newRow("not a database") << ProfileState::NotADatabase << QString() << QString()
                                    << QByteArray("profile.db  version -   not a database")
                                    << unread + "not_a_database | -" + noRunKeys << 1;
    // A database without the table counts as version 0 and as pending, not as damaged, hence exit
    // status 3.
    QTest::newRow("no version table") << ProfileState::Fixture << QStringLiteral("profile-v0.sql") << QString()
                                      << QByteArray("profile.db  version 0   ") + pending
                                      << "profile.db | 0 | " + target + " | upgrade_pending | -" + noRunKeys << 3;
    QTest::newRow("pending") << ProfileState::Fixture << v1 << QString()
                             << QByteArray("profile.db  version 1   ") + pending
                             << "profile.db | 1 | " + target + " | upgrade_pending | -" + noRunKeys << 3;
    // The version is padded to four characters so that the state starts in the same column as in
    // the other rows: there \"1\" is followed by three spaces, which is also four.
    QTest::newRow("up to date") << ProfileState::Fixture << QStringLiteral("minimal-profile.sql") << QString()
                                << "profile.db  version " + target.toUtf8().leftJustified(4) + "up to date"
                                << "profile.db | " + target + " | " + target + " | up_to_date | -" + noRunKeys << 0;
    // The change stamps 7 into an up-to-date fixture. It must stay above
    // UpdateProfile::targetVersion; should the target reach 7, this row would no longer describe a
    // newer database.
    QTest::newRow("newer than this tool")
            << ProfileState::Fixture << QStringLiteral("minimal-profile.sql") << QStringLiteral("update version set version = 7")
            << QByteArray("profile.db  version 7   newer than this tool (7)")
            << "profile.db | 7 | " + target + " | newer_than_tool | -" + noRunKeys << 4;
    // No version is shown because reading one would first need the rollback, which writes to the
    // file.
    QTest::newRow("hot journal of a killed upgrade") << ProfileState::Hot << QString() << QString()
                                                     << "profile.db  version -   " + hotJournalState
                                                     << unread + "hot_journal | -" + noRunKeys << 1;
    // A reader that took a write lock would wait for it, and then fail.
    QTest::newRow("a writer holds its transaction open")
            << ProfileState::WriterInTransaction << v1 << QStringLiteral("begin immediate; update version set version = 2")
            << QByteArray("profile.db  version 1   ") + pending
            << "profile.db | 1 | " + target + " | upgrade_pending | -" + noRunKeys << 3;
    // The file is in WAL mode but has no -wal beside it, because the last connection closed
    // cleanly; it must still be read, and without leaving a -wal or -shm behind.
    QTest::newRow("WAL at rest") << ProfileState::WalAtRest << v1 << QString()
                                 << QByteArray("profile.db  version 1   ") + pending
                                 << "profile.db | 1 | " + target + " | upgrade_pending | -" + noRunKeys << 3;
    // The main file still says 1 and the frames in -wal say 2, so the expected 2 shows that the
    // tool reads through the -wal and not just the main file.
    QTest::newRow("WAL, the version only in -wal")
            << ProfileState::WalFramesOnly << v1 << QStringLiteral("update version set version = 2")
            << QByteArray("profile.db  version 2   ") + pending
            << "profile.db | 2 | " + target + " | upgrade_pending | -" + noRunKeys << 3;
    // Version 2 is in the -wal, but getting at it would make a new -shm. The tool reports the
    // obstacle instead of showing the outdated 1 from the main file.
    QTest::newRow("WAL, -shm gone")
            << ProfileState::WalWithoutShm << v1 << QStringLiteral("update version set version = 2")
            << QByteArray("profile.db  version -   cannot be read: profile.db-wal is there without profile.db-shm,"
                          " which reading would create")
            << unread + "unreadable | profile.db-wal is there without profile.db-shm, which reading would create" + noRunKeys
            << 1;
    // The mirror case: a leftover -shm alone is also reported, since opening the database would
    // create the absent -wal.
    QTest::newRow("WAL, -wal gone")
            << ProfileState::ShmWithoutWal << v1 << QStringLiteral("update version set version = 2")
            << QByteArray("profile.db  version -   cannot be read: profile.db-shm is there without profile.db-wal,"
                          " which reading would create")
            << unread + "unreadable | profile.db-shm is there without profile.db-wal, which reading would create" + noRunKeys
            << 1;
}

// Builds the site for the state, runs --status as text and as JSON, and compares a snapshot taken
// before the first run with one taken after the second, so a write by either run is caught.
void TestStatus::status()
{
    QFETCH(ProfileState, state);
    QFETCH(QString, fixture);
    QFETCH(QString, change);
    QFETCH(QByteArray, line);
    QFETCH(QString, json);
    QFETCH(int, exitCode);

    // Only data.db gets a fixture; the empty first name leaves the path of profile.db free for the
    // switch, where a folder, a FIFO or a link may have to take it.
    m_fixtures.createSite(m_dir->path(), Site { {}, {}, QStringLiteral("minimal-data.sql"), {} });
    const QString profile = path(QStringLiteral("profile.db"));
    // Stays open across both runs in the two states that need a live writer. Closing it earlier
    // would roll back the open transaction or move the WAL frames into the main file, and the row
    // would test something else.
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
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), profile));
        break;
    case ProfileState::FifoJournal:
        createFromFixture(profile, fixture);
        QCOMPARE(::mkfifo(QFile::encodeName(profile + QStringLiteral("-journal")).constData(), 0666), 0);
        break;
    case ProfileState::NotADatabase:
        // The file must not be empty, because SQLite takes an empty file for a valid empty
        // database. 8192 bytes of x are long enough to hold a header, so it is the content that
        // gives it away.
        writeFile(profile, QByteArray(8192, 'x'));
        break;
    case ProfileState::Fixture:
        // Serves four rows: two pass an empty change, and so does the one without a version table;
        // the newer one passes the SQL that stamps 7.
        createDatabase(profile, fixture, change);
        break;
    case ProfileState::Hot:
        // This runs the real tool in the site's folder, so it comes before the snapshot below is
        // taken.
        QVERIFY(leaveHotJournal(m_dir->path()));
        break;
    case ProfileState::WriterInTransaction:
        createFromFixture(profile, fixture);
        holder.reset(new Connection(profile));
        // The transaction is begun and not committed, so the update to 2 is visible to this
        // connection alone; the row expects other readers to see 1.
        QVERIFY(holder->exec(change.toUtf8()));
        break;
    case ProfileState::WalAtRest:
        // The returned connection is a temporary that closes at the end of this statement. As the
        // last one on the file, it checkpoints the frames and removes -wal, which the next line
        // confirms.
        QVERIFY(walConnection(profile, script(fixture, change)));
        QVERIFY(!QFile::exists(profile + QStringLiteral("-wal")));
        break;
    case ProfileState::WalFramesOnly:
        createFromFixture(profile, fixture);
        // Held in holder, unlike in WalAtRest, so that the frames stay in -wal and the version 2
        // does not reach the main file.
        holder = walConnection(profile, change.toUtf8());
        QVERIFY(holder);
        break;
    case ProfileState::WalWithoutShm:
    case ProfileState::ShmWithoutWal: {
        // The pair -wal and -shm exists only while a connection is open, so the database is made
        // live in a folder of its own and copied from there. The writer is declared after the
        // folder and therefore closes before the folder is deleted.
        QTemporaryDir live;
        const QString liveProfile = live.filePath(QStringLiteral("profile.db"));
        createFromFixture(liveProfile, fixture);
        const std::unique_ptr<Connection> writer = walConnection(liveProfile, change.toUtf8());
        QVERIFY(writer);
        // The suffix that is copied is the one the state's name does not call missing:
        // WalWithoutShm keeps -wal, ShmWithoutWal keeps -shm.
        const QString kept = state == ProfileState::WalWithoutShm ? QStringLiteral("-wal") : QStringLiteral("-shm");
        // Copied while the writer is still open; once it closed, SQLite would have removed both
        // companions and there would be nothing to copy.
        QVERIFY(QFile::copy(liveProfile, profile));
        QVERIFY(QFile::copy(liveProfile + kept, profile + kept));
        break;
    }
    }
    // Taken after the site is complete and holder is open, so that what the setup itself wrote is
    // not blamed on the tool.
    const QStringList before = snapshot(m_dir->path());

    // A FIFO would block a read for good.
    const Run run = runTool(m_dir->path(), { QStringLiteral("--status") }, QProcessEnvironment::systemEnvironment(), 20000);
    QVERIFY(!run.crashed);
    QCOMPARE(run.standardOutput, line + '\n' + dataUpToDate + qcRead);
    // Even an unreadable database is a result of --status and not a diagnostic: it is told on
    // standard output and by the exit status.
    QCOMPARE(run.standardError, QByteArray());
    QCOMPARE(run.exitCode, exitCode);
    const Run jsonRun = runTool(m_dir->path(), { QStringLiteral("--status"), QStringLiteral("--json") },
                                QProcessEnvironment::systemEnvironment(), 20000);
    QCOMPARE(jsonRun.exitCode, exitCode);
    // Canonical, because the temporary folder may lie behind a symbolic link and the tool shows
    // the resolved path. The order is fixed: the command's line, then profile.db, data.db and
    // qc.db.
    QCOMPARE(jsonSummary(jsonRun.standardOutput),
             (QStringList { "status | " + QDir(m_dir->path()).canonicalPath(), json,
                            "data.db | " + dataTarget + " | " + dataTarget + " | up_to_date | - | - | - | -",
                            QStringLiteral("qc.db | 1 | - | read_only | - | - | - | -") }));
    // Must come before holder is released: closing the last connection to a WAL database removes
    // -wal and would change the folder.
    QCOMPARE(snapshot(m_dir->path()), before);
    holder.reset();
    if (state == ProfileState::Hot) {
        // It was SQLite's to roll back, and still is.
        QCOMPARE(rollBackHotJournal(profile), QString());
        QVERIFY(!QFile::exists(profile + QStringLiteral("-journal")));
        // The fixture is at version 1, so getting 1 back shows that the journal was still complete
        // after both runs and undid the killed upgrade.
        QCOMPARE(selectValue(profile, QStringLiteral("select version from version")), QVariant(qint64(1)));
    }
}

// The summary is all the options add, with --verbose the progress on standard
// error: the log, the exit status and the diagnostics are those of the plain
// run, and a dry run leaves every file as it was. No translation is named,
// and every summary ends by saying so. FOLDER stands for the site's folder.
void TestStatus::summary_data()
{
    QTest::addColumn<Site>("site");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("output"); // times shown as "in T s"
    QTest::addColumn<QStringList>("json"); // the databases' lines of jsonSummary() with --json
    QTest::addColumn<int>("exitCode");

    const QStringList dryRun { QStringLiteral("--dry-run") };
    const QStringList verbose { QStringLiteral("--verbose") };
    // settingRefused makes the site refuse a setting, so profile.db fails at step 77 and the
    // databases after it are not tried.
    const Site profileFails { QStringLiteral("profile-v1.sql"), settingRefused, QStringLiteral("data-v0.sql"), {} };
    // A table named detail already exists, so the upgrade of data.db fails when it creates its
    // own. By then profile.db is done, which gives the rows with a mixed outcome.
    const Site dataFails { QStringLiteral("profile-v1.sql"), {}, QStringLiteral("data-v0.sql"),
                           QStringLiteral("create table detail(x)") };
    // data.db is up to date here, so the restamp of profile.db is the only change that a run has
    // to make.
    const Site profileNewer { QStringLiteral("minimal-profile.sql"), QStringLiteral("update version set version = 7"),
                              QStringLiteral("minimal-data.sql"), {} };
    const Site profileMissing { {}, {}, QStringLiteral("data-v0.sql"), {} };
    const QByteArray wouldUpgrade = "profile.db  would upgrade " + upgradeWords(1, "profile.db") + "\ndata.db     would upgrade " + upgradeWords(0, "data.db")
            + "\n" + qcSummary;
    const QByteArray notTried = "data.db     not tried\nqc.db       not tried\n";
    // The s stands in the field for the time taken. qc.db has it too although it is only read, but
    // a database that was not tried has a dash.
    const QString qcJson = QStringLiteral("qc.db | 1 | - | read_only | - | s | - | -");
    const QStringList notTriedJson { "data.db | - | " + dataTarget + " | not_tried | - | - | - | -",
                                     QStringLiteral("qc.db | - | - | not_tried | - | - | - | -") };
    const QStringList upToDateJson { "profile.db | " + target + " | " + target + " | up_to_date | - | s | - | -",
                                     "data.db | " + dataTarget + " | " + dataTarget + " | up_to_date | - | s | - | -", qcJson };
    // The state is shared by both databases, while each has its own backup path or a dash. The
    // versions 1 and 0 are those before the upgrade, also when the state is upgraded.
    const auto legacyJson = [&](const QString &state, const QString &profileBackup, const QString &dataBackup) {
        return QStringList { "profile.db | 1 | " + target + " | " + state + " | - | s | " + profileBackup + " | -",
                             "data.db | 0 | " + dataTarget + " | " + state + " | - | s | " + dataBackup + " | -", qcJson };
    };
    const QString refusedAt77 = QStringLiteral(".\\updateprofile 77 refused by the site");
    const QString detailThere = QStringLiteral(".\\updatedata 85 table detail already exists");
    const QString noUserTable = QStringLiteral(".\\updatebase 40 no such table: user");

    // Exit status 0 although upgrades are due: a dry run answers whether the run would succeed,
    // whereas --status answers 3 for pending work.
    QTest::newRow("dry run, legacy site") << legacySite << dryRun << wouldUpgrade
                                          << legacyJson(QStringLiteral("would_upgrade"), "-", "-") << 0;
    QTest::newRow("dry run, up to date")
            << upToDateSite << dryRun << "profile.db  up to date\ndata.db     up to date\n" + qcSummary << upToDateJson << 0;
    // The same step, 77, and the same message as in the verbose row below, so a dry run has to
    // meet the failure that a real run would.
    QTest::newRow("dry run, profile.db refused")
            << profileFails << dryRun << "profile.db  would fail: .\\updateprofile ( 77 )\n" + notTried
            << QStringList { "profile.db | 1 | " + target + " | would_fail | - | s | - | " + refusedAt77 } + notTriedJson << 1;
    QTest::newRow("dry run, data.db refused")
            << dataFails << dryRun
            << "profile.db  would upgrade " + upgradeWords(1, "profile.db") + "\ndata.db     would fail: .\\updatedata ( 85 )\n"
                       "qc.db       not tried\n"
            << QStringList { "profile.db | 1 | " + target + " | would_upgrade | - | s | - | -",
                             "data.db | 0 | " + dataTarget + " | would_fail | - | s | - | " + detailThere, notTriedJson.last() }
            << 1;
    QTest::newRow("dry run, profile.db missing")
            << profileMissing << dryRun << "profile.db  not found in FOLDER\n" + notTried
            << QStringList { "profile.db | - | " + target + " | not_found | - | s | - | " + noUserTable } + notTriedJson << 1;
    // Unlike --status, which exits with 4 for such a database, a run sets the version back to the
    // target, goes on to data.db and exits with 0.
    QTest::newRow("dry run, profile.db newer than this tool")
            << profileNewer << dryRun
            << "profile.db  would restamp " + upgradeWords(7, "profile.db") + " (newer than this tool)\ndata.db     up to date\n" + qcSummary
            << QStringList { "profile.db | 7 | " + target + " | would_restamp | - | s | - | -", upToDateJson.at(1),
                             qcJson }
            << 0;
    // Together with the next row this pins that --dry-run decides in either order: the words stay
    // \"would upgrade\" and no times appear.
    QTest::newRow("dry run, with --verbose after it")
            << legacySite << QStringList { QStringLiteral("--dry-run"), QStringLiteral("--verbose") } << wouldUpgrade
            << legacyJson(QStringLiteral("would_upgrade"), "-", "-") << 0;
    QTest::newRow("dry run, with --verbose before it")
            << legacySite << QStringList { QStringLiteral("--verbose"), QStringLiteral("--dry-run") } << wouldUpgrade
            << legacyJson(QStringLiteral("would_upgrade"), "-", "-") << 0;
    // A copy is named after the database and the version it had before the upgrade: profile.db at
    // 1 gives saved/profile.db.v1, data.db at 0 gives saved/data.db.v0. The folder saved must not
    // appear, which the snapshot in summary() checks.
    QTest::newRow("dry run with --backup, which writes nothing")
            << legacySite << QStringList { QStringLiteral("--backup"), QStringLiteral("saved"), QStringLiteral("--dry-run") }
            << "profile.db  would upgrade " + upgradeWords(1, "profile.db") + ", would back up to saved/profile.db.v1\n"
                       "data.db     would upgrade " + upgradeWords(0, "data.db") + ", would back up to saved/data.db.v0\n" + qcSummary
            << legacyJson(QStringLiteral("would_upgrade"), QStringLiteral("saved/profile.db.v1"),
                          QStringLiteral("saved/data.db.v0"))
            << 0;
    QTest::newRow("verbose, legacy site")
            << legacySite << verbose
            << "profile.db  upgraded " + upgradeWords(1, "profile.db") + " in T s\ndata.db     upgraded " + upgradeWords(0, "data.db") + " in T s\n" + qcSummary
            << legacyJson(QStringLiteral("upgraded"), "-", "-") << 0;
    // Without an upgrade there is no time in the text, though the JSON still has one.
    QTest::newRow("verbose, up to date")
            << upToDateSite << verbose << "profile.db  up to date\ndata.db     up to date\n" + qcSummary << upToDateJson
            << 0;
    QTest::newRow("verbose, profile.db refused")
            << profileFails << verbose << "profile.db  failed: .\\updateprofile ( 77 )\n" + notTried
            << QStringList { "profile.db | 1 | " + target + " | failed | - | s | - | " + refusedAt77 } + notTriedJson << 1;
    // profile.db stays upgraded: it says so.
    QTest::newRow("verbose, data.db refused")
            << dataFails << verbose
            << "profile.db  upgraded " + upgradeWords(1, "profile.db") + " in T s, kept\ndata.db     failed: .\\updatedata ( 85 )\n"
                       "qc.db       not tried\n"
            << QStringList { "profile.db | 1 | " + target + " | upgraded | - | s | - | -",
                             "data.db | 0 | " + dataTarget + " | failed | - | s | - | " + detailThere, notTriedJson.last() }
            << 1;
    QTest::newRow("verbose, profile.db missing")
            << profileMissing << verbose << "profile.db  not found in FOLDER\n" + notTried
            << QStringList { "profile.db | - | " + target + " | not_found | - | s | - | " + noUserTable } + notTriedJson << 1;
    QTest::newRow("verbose, profile.db newer than this tool")
            << profileNewer << verbose
            << "profile.db  restamped " + upgradeWords(7, "profile.db") + " (newer than this tool) in T s\ndata.db     up to date\n" + qcSummary
            << QStringList { "profile.db | 7 | " + target + " | restamped | - | s | - | -", upToDateJson.at(1),
                             qcJson }
            << 0;
    // The empty output is compared as it is, so this row checks that a plain run prints no
    // summary; the empty JSON list ends the test before the --json run.
    QTest::newRow("no option") << legacySite << QStringList() << QByteArray() << QStringList() << 0;
}

// The same site in three folders: run with the options, with --json added,
// and plainly.
void TestStatus::summary()
{
    QFETCH(Site, site);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, output);
    QFETCH(QStringList, json);
    QFETCH(int, exitCode);

    // Three folders are needed because a run that is not dry upgrades its site: a second run in
    // the same folder would find it up to date and print something else.
    const QString withOptions = path(QStringLiteral("options"));
    const QString withJson = path(QStringLiteral("json"));
    const QString plain = path(QStringLiteral("plain"));
    for (const QString &folder : { withOptions, withJson, plain }) {
        QVERIFY(QDir().mkpath(folder));
        m_fixtures.createSite(folder, site);
    }
    const QStringList before = snapshot(withOptions);
    const QString log = QStringLiteral("run.log");

    const Run run = runTool(withOptions, options + QStringList { log });
    const Run plainRun = runTool(plain, { log });
    QVERIFY(!run.crashed && !plainRun.crashed);
    // An empty expectation must stay empty. Otherwise FOLDER becomes the resolved path of the
    // site, and the closing words on translations are appended here once instead of in each row.
    if (!output.isEmpty())
        output.replace("FOLDER", QFile::encodeName(QDir(withOptions).canonicalPath())) += untranslated;
    QCOMPARE(timesMasked(run.standardOutput), output);
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(plainRun.exitCode, exitCode);
    QCOMPARE(plainRun.standardOutput, QByteArray());
    // Progress lines appear only with --verbose, and the line on the failed run is left out on
    // both sides; what remains of standard error must not depend on the options.
    QCOMPARE(withoutRunFailedLine(withoutProgress(run.standardError)), withoutRunFailedLine(plainRun.standardError));
    // Holds for a dry run as well: it logs what the real run in the plain folder logs.
    QCOMPARE(readFile(QDir(withOptions).filePath(log)), readFile(QDir(plain).filePath(log)));
    // The log is left out of the comparison, since a dry run does write it and it was not there
    // when the first snapshot was taken.
    if (options.contains(QStringLiteral("--dry-run")))
        QCOMPARE(snapshot(withOptions, { log }), before);
    if (json.isEmpty())
        return;

    const Run jsonRun = runTool(withJson, options + QStringList { QStringLiteral("--json"), log });
    QCOMPARE(jsonRun.exitCode, exitCode);
    // Messages may contain the site's path, and the two runs had different folders, so the one is
    // replaced by the other before comparing.
    QCOMPARE(QString::fromUtf8(withoutProgress(jsonRun.standardError)).replace(withJson, withOptions),
             QString::fromUtf8(withoutProgress(run.standardError)));
    // The JSON names the kind of run: dry_run whenever --dry-run is among the options, with or
    // without --verbose, and run otherwise.
    const QString command = options.contains(QStringLiteral("--dry-run")) ? QStringLiteral("dry_run") : QStringLiteral("run");
    QCOMPARE(jsonSummary(jsonRun.standardOutput), QStringList { command + " | " + QDir(withJson).canonicalPath() } + json);
}

// The summary names each translation that loaded and the file it came
// from; a name after LOGFILE that loaded nowhere is named too, and while none
// loaded, the summary says the captions stay in Chinese, as the profile
// shows. dbupdate_en.qm and a file that is no translation, broken.qm, lie
// beside the databases.
void TestStatus::summaryNamesTranslations_data()
{
    QTest::addColumn<QStringList>("names"); // LOGFILE and the rest
    QTest::addColumn<QByteArray>("lines"); // after the databases' lines
    QTest::addColumn<QStringList>("json"); // the translations' lines of jsonSummary()
    // Read back from the upgraded profile.db, so the rows check the effect of a translation and
    // not just what the summary claims.
    QTest::addColumn<QString>("sampleType"); // the caption stored

    const QString english = QStringLiteral("Sample type");
    const QString chinese = QStringLiteral("样本类型");
    const QString log = QStringLiteral("run.log");
    const QString loaded = QStringLiteral("translation | dbupdate_en | loaded | ./dbupdate_en.qm");
    QTest::newRow("loaded") << QStringList { log, QStringLiteral("dbupdate_en") }
                            << QByteArray("dbupdate_en: loaded from ./dbupdate_en.qm\n") << QStringList { loaded }
                            << english;
    QTest::newRow("a mistyped name")
            << QStringList { log, QStringLiteral("dbupdate_eng") }
            << QByteArray("dbupdate_eng: not found; the captions stay in Chinese\n")
            << QStringList { QStringLiteral("translation | dbupdate_eng | not_found | -") } << chinese;
    // The remark that the captions stay in Chinese must be absent here: one translation loaded, so
    // the unknown name gets its \"not found\" and nothing more.
    QTest::newRow("one loaded, one mistyped")
            << QStringList { log, QStringLiteral("dbupdate_en"), QStringLiteral("qtbase_xx") }
            << QByteArray("dbupdate_en: loaded from ./dbupdate_en.qm\nqtbase_xx: not found\n")
            << QStringList { loaded, QStringLiteral("translation | qtbase_xx | not_found | -") } << english;
    // A file that was found but can't be loaded is told apart from an unknown name, and its path
    // is shown.
    QTest::newRow("a file that is no translation")
            << QStringList { log, QStringLiteral("broken") }
            << QByteArray("broken: ./broken.qm is not a translation; the captions stay in Chinese\n")
            << QStringList { QStringLiteral("translation | broken | not_a_translation | ./broken.qm") } << chinese;
    QTest::newRow("none named") << QStringList { log } << untranslated << QStringList() << chinese;
    // Without arguments there is no LOGFILE either, and the expected summary is the same as with
    // just a log.
    QTest::newRow("no log file") << QStringList() << untranslated << QStringList() << chinese;
    // LOGFILE is tried as a translation too; the log then has that name.
    QTest::newRow("the log file's name loads")
            << QStringList { QStringLiteral("dbupdate_en") } << QByteArray("dbupdate_en: loaded from ./dbupdate_en.qm\n")
            << QStringList { loaded } << english;
}

void TestStatus::summaryNamesTranslations()
{
    QFETCH(QStringList, names);
    QFETCH(QByteArray, lines);
    QFETCH(QStringList, json);
    QFETCH(QString, sampleType);

    const QString text = path(QStringLiteral("text"));
    const QString withJson = path(QStringLiteral("json"));
    // Each run upgrades its site, so the text and the JSON output need a folder each. Both get the
    // good and the broken file, since the expected paths begin with \"./\" and so lie in the
    // folder of the run.
    for (const QString &folder : { text, withJson }) {
        QVERIFY(QDir().mkpath(folder));
        m_fixtures.createSite(folder, legacySite);
        QVERIFY(QFile::copy(QStringLiteral(DBUPDATE_EN_QM), QDir(folder).filePath(QStringLiteral("dbupdate_en.qm"))));
        writeFile(QDir(folder).filePath(QStringLiteral("broken.qm")), "no translation\n");
    }

    // The options come first; names begins with LOGFILE, or is empty in the row without a log.
    const Run run = runTool(text, QStringList { QStringLiteral("--verbose") } + names);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(timesMasked(run.standardOutput),
             "profile.db  upgraded " + upgradeWords(1, "profile.db") + " in T s\ndata.db     upgraded " + upgradeWords(0, "data.db") + " in T s\n" + qcSummary
                     + lines);
    QCOMPARE(setting(QDir(text).filePath(QStringLiteral("profile.db")), QStringLiteral("patient/sampleType")), sampleType);

    const Run jsonRun = runTool(withJson, QStringList { QStringLiteral("--verbose"), QStringLiteral("--json") } + names);
    QCOMPARE(jsonRun.exitCode, 0);
    // Skips four lines, the run's own and those of profile.db, data.db and qc.db, which summary()
    // checks. With no translation named, nothing is left, which equals the empty list of that row.
    QCOMPARE(jsonSummary(jsonRun.standardOutput).mid(4), json);
}

// The log must not take the closed descriptor's number and with it the
// summary.
void TestStatus::summaryWithStandardOutputClosed()
{
    m_fixtures.createSite(m_dir->path(), legacySite);
    // The shell closes descriptor 1 and then replaces itself with the tool, which \"$@\" holds.
    // The next file that a process opens takes the lowest free number, so without care that would
    // be 1, and what is printed would land in that file.
    const Run run = runInShell(m_dir->path(), QStringLiteral("exec \"$@\" >&-"),
                               { QStringLiteral("--verbose"), QStringLiteral("run.log") });
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, 0);
    // An empty log shows that no summary line was written into it.
    QCOMPARE(readFile(path(QStringLiteral("run.log"))), QByteArray());
    // The upgrade itself must be complete too: having nowhere to print is no reason to stop.
    QCOMPARE(selectValue(path(QStringLiteral("profile.db")), QStringLiteral("select version from version")),
             QVariant(qint64(UpdateProfile::targetVersion)));
}

// Text from outside shown on standard output or standard error can neither
// add a line nor drive a terminal, and is UTF-8 whatever its bytes; with the
// backslash escaped too, each shown text reads back to exactly its bytes.
void TestStatus::escapedOutsideText_data()
{
    // The expected bytes are written with doubled backslashes: \"\\\\x1b\" in a row means the four
    // characters that a user sees. In the input a single backslash starts a real byte.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("plain") << QByteArray("saved/bk-1.old") << QByteArray("saved/bk-1.old");
    QTest::newRow("a line feed") << QByteArray("bk\nprofile.db") << QByteArray("bk\\nprofile.db");
    QTest::newRow("a carriage return and a tab") << QByteArray("a\rb\tc") << QByteArray("a\\rb\\tc");
    QTest::newRow("an escape sequence") << QByteArray("\x1b[2J") << QByteArray("\\x1b[2J");
    // The length is given because the constructor would otherwise stop at the NUL and the row
    // would test \"a\" alone.
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << QByteArray("a\\x00b");
    QTest::newRow("DEL") << QByteArray("a\x7f") << QByteArray("a\\x7f");
    QTest::newRow("a lone 0xFF") << QByteArray("a\xff") << QByteArray("a\\xff");
    // 0xE5 announces three bytes and only two are there; each is escaped by itself, so that none
    // is dropped or replaced.
    QTest::newRow("a sequence cut at the end") << QByteArray("\xe5\xa4") << QByteArray("\\xe5\\xa4");
    // The x after the cut sequence is kept as it is: a decoder that skipped the announced length
    // would swallow it.
    QTest::newRow("a sequence cut by ASCII") << QByteArray("\xe5\xa4x") << QByteArray("\\xe5\\xa4x");
    // The payload bits give 0x2F, a slash, which has a one-byte form; the longer forms here and in
    // the next row are not valid UTF-8 and must not be shown as a slash.
    QTest::newRow("an overlong slash") << QByteArray("\xc0\xaf") << QByteArray("\\xc0\\xaf");
    QTest::newRow("an overlong slash in three bytes") << QByteArray("\xe0\x80\xaf") << QByteArray("\\xe0\\x80\\xaf");
    // The bytes decode to U+D800, half of a UTF-16 pair, which UTF-8 does not allow.
    QTest::newRow("a surrogate") << QByteArray("\xed\xa0\x80") << QByteArray("\\xed\\xa0\\x80");
    // Decodes to 0x110000, one past the last code point, although the first byte 0xF4 is a valid
    // one.
    QTest::newRow("past U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << QByteArray("\\xf4\\x90\\x80\\x80");
    // The first three bytes can only continue a sequence, and 0xDD starts one that has no second
    // byte, so all four are escaped.
    QTest::newRow("GBK bytes") << QByteArray("\xb1\xb8\xb7\xdd") << QByteArray("\\xb1\\xb8\\xb7\\xdd");
    QTest::newRow("Chinese") << QByteArray("备份/数据") << QByteArray("备份/数据");
    // U+1D11E, four bytes in UTF-8 and a surrogate pair in a QString; valid, so it has to come
    // through unchanged.
    QTest::newRow("a character outside the BMP") << QByteArray("\xf0\x9d\x84\x9e") << QByteArray("\xf0\x9d\x84\x9e");
    // Well-formed UTF-8 for U+009B, which some terminals obey like ESC followed by a bracket.
    // Validity alone is therefore not enough to let a character through.
    QTest::newRow("a C1 control") << QByteArray("a\xc2\x9b") << QByteArray("a\\xc2\\x9b");
    // U+2028 is valid too, but some viewers break the line at it.
    QTest::newRow("a line separator") << QByteArray("a\xe2\x80\xa8") << QByteArray("a\\xe2\\x80\\xa8");
    // After U+202E the text runs backwards on screen, so that gpj.exe would look like exe.jpg.
    QTest::newRow("a right-to-left override")
            << QByteArray("\xe2\x80\xaegpj.exe") << QByteArray("\\xe2\\x80\\xaegpj.exe");
    // Doubling the backslash keeps the escapes unambiguous; the next row shows the clash it
    // prevents, where the typed characters \\x41 would otherwise look like an escaped byte.
    QTest::newRow("a backslash") << QByteArray("a\\b") << QByteArray("a\\\\b");
    QTest::newRow("text that reads as an escape") << QByteArray("\\x41\\n") << QByteArray("\\\\x41\\\\n");
}

void TestStatus::escapedOutsideText()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);

    QCOMPARE(OutputText::escaped(text), shown);
}

// The summary names the backup folder as given, escaped: a line break in it
// printed a forged line, and under a GBK locale standard output was not
// UTF-8. `folder` is a printf format.
void TestStatus::summaryShowsFolderEscaped_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QByteArray>("shown");

    // The shell's printf turns the two characters \\n into a real line feed, and the tool has to
    // show them as two characters again. That is why folder and shown look alike here although the
    // folder's name has a line break.
    QTest::newRow("a line break and a forged line")
            << QStringLiteral("bk\\nprofile.db  upgraded") << QString() << QByteArray("bk\\nprofile.db  upgraded");
    QTest::newRow("an escape sequence") << QStringLiteral("\\033[2Jbk") << QString() << QByteArray("\\x1b[2Jbk");
    // Octal keeps the row in ASCII, so the raw bytes arise only in the shell and pass through no
    // Qt conversion: 261, 270, 267 and 335 are 0xB1, 0xB8, 0xB7 and 0xDD.
    QTest::newRow("GBK bytes under a GBK locale")
            << QStringLiteral("\\261\\270\\267\\335") << QStringLiteral("zh_CN.GBK")
            << QByteArray("\\xb1\\xb8\\xb7\\xdd");
    QTest::newRow("Chinese") << QStringLiteral("备份") << QString() << QByteArray("备份");
}

// Lets a shell build the folder's name from the format and pass it to a dry run with --backup, so
// that the name appears in the summary without being created on disk.
void TestStatus::summaryShowsFolderEscaped()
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
        // The name is split at the dot: zh_CN.GBK gives the input definition zh_CN and the
        // character map GBK, and the compiled locale is written under the full name.
        localedef.start(QStringLiteral("localedef"), { QStringLiteral("-i"), locale.section(QLatin1Char('.'), 0, 0),
                                                       QStringLiteral("-f"), locale.section(QLatin1Char('.'), 1),
                                                       locales + QLatin1Char('/') + locale });
        // Also true when localedef is not installed, as the wait then fails at once. The row is
        // skipped in that case, because under another locale it would not test what its name says.
        if (!localedef.waitForFinished(60000) || localedef.exitStatus() != QProcess::NormalExit
            || localedef.exitCode() != 0)
            QSKIP("localedef cannot make the locale here");
        // glibc looks for locales in this folder, and LC_ALL outranks the other locale variables
        // that the machine may have set.
        environment.insert(QStringLiteral("LOCPATH"), locales);
        environment.insert(QStringLiteral("LC_ALL"), locale);
    }
    environment.insert(QStringLiteral("FOLDER"), folder);
    const QString site = path(QStringLiteral("site"));
    QVERIFY(QDir().mkpath(site));
    m_fixtures.createSite(site, legacySite);

    // The command substitution is quoted, so blanks and line breaks in the name stay within one
    // argument. The shell strips line feeds at its end, so a format that ends in one would not
    // arrive whole.
    const QString command = QStringLiteral("exec \"$@\" --dry-run --backup \"$(printf \"$FOLDER\")\" run.log");
    const Run run = runInShell(site, command, {}, environment);
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, 0);
    // The whole output is compared, so a line forged through the folder's name would fail the test
    // even if the genuine lines were right.
    QCOMPARE(run.standardOutput, "profile.db  would upgrade " + upgradeWords(1, "profile.db") + ", would back up to " + shown
                     + "/profile.db.v1\ndata.db     would upgrade " + upgradeWords(0, "data.db") + ", would back up to " + shown
                     + "/data.db.v0\n" + qcSummary + untranslated);
}

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestStatus)

#include "tst_status.moc"
