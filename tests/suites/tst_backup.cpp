// The restore point that --backup takes, and the options refused before
// anything is opened, through the binary.

#include "optionsite.h"
#include "outputtext.h"
#include "testsupport.h"
#include "updateprofile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#ifdef Q_OS_WIN
#include "platform.h"

#include <windows.h>
#endif

using namespace TestSupport;
using Site = SiteFixtures;

namespace {

// What an upgrade of the legacy site with --backup leaves in the folder: each
// copy, and the record of what the upgrade committed, which --restore reads.
const QStringList copiesWithRecords { QStringLiteral("data.db.v0"), QStringLiteral("data.db.v0.after"),
                                      QStringLiteral("profile.db.v1"), QStringLiteral("profile.db.v1.after") };

// Every page in the -wal file: the database file holds at most its header
// page. Its size is read without opening it.
bool pagesOnlyInWal(const QString &path)
{
    // On POSIX systems, closing any descriptor of a file releases the locks this process holds on
    // it, so opening the database here would take away those of the connection that keeps the -wal
    // alive. A -wal that does not exist has size 0 and makes the result false.
    return QFileInfo(path).size() <= 4096 && QFileInfo(path + QStringLiteral("-wal")).size() > 0;
}

// The log line expected when the copy of profile.db fails; both arguments are UTF-8. Only
// profile.db is covered: copiesCheckedBeforeAnyChange() writes out the line for data.db itself.
QByteArray backupLine(const QByteArray &reason, const QByteArray &copy)
{
    return failedLogLine(baseTag, 37, QString::fromUtf8(reason), "copy profile.db to " + QString::fromUtf8(copy));
}

#ifdef Q_OS_WIN
// Windows has no numeric owners; the cases that give files to another user
// skip themselves there.
using uid_t = uint;
using gid_t = uint;
#endif

// The user and group of the databases in the tests of their copies' access:
// neither is the runner's.
const uid_t siteOwner = 2001;
// These two numbers also occur as text, in the kinds of makeSaved() ("folder of user 2001"), in
// the messages expected by backupNotWritten_data() and in the setpriv options of
// copyAccess_data(). Change them together.
const gid_t siteGroup = 2002;

// The effective user is asked for, since that is the one the system checks on chown. Where this is
// false, the cases that need a folder or link of another user skip themselves.
bool runAsRoot()
{
#ifdef Q_OS_WIN
    return false;
#else
    return ::geteuid() == 0;
#endif
}

// The system's words for the missing folder that the copies' folder was to
// be made in, in UTF-8.
QByteArray noSuchFolder()
{
#ifdef Q_OS_WIN
    // The words come from the system at run time, so the expected message follows the language of
    // the machine that runs the test.
    return Platform::reasonOf(ERROR_FILE_NOT_FOUND).toUtf8();
#else
    return "No such file or directory";
#endif
}

#ifndef Q_OS_WIN
// What accessOf() reads from a path: numeric owner and group, and the permission bits without the
// file type.
struct Access
{
    uint owner;
    uint group;
    int mode;
};

// A symbolic link is described itself, not its target. The mask drops the file type and keeps the
// set-id and sticky bits along with the permissions: 0100640 becomes 0640. If the path cannot be
// read, the mode is -1, which no file has, so a comparison with an expected access fails.
Access accessOf(const QString &path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return { uint(-1), uint(-1), -1 };
    return { uint(status.st_uid), uint(status.st_gid), int(status.st_mode & 07777) };
}

// Text, so that a failed comparison prints both sides readably: owner 2001, group 100 and mode
// 0600 give "2001:100 0600". The mode is written in octal, padded with zeros to four digits.
QString describe(const Access &access)
{
    return QStringLiteral("%1:%2 %3").arg(access.owner).arg(access.group).arg(access.mode, 4, 8, QLatin1Char('0'));
}
#endif

// Under a file size limit, with SIGXFSZ ignored, writes past it fail as on a
// full disk.
Run runWithFileSizeLimit(const QString &directory, qint64 limit, const QStringList &arguments)
{
    // The limit is given in bytes and passed on in blocks of 512: 32768 becomes 64 and 73728
    // becomes 144; a remainder would be cut off. Both the limit and the ignored signal survive
    // exec, and as the tool replaces the shell, the exit status is the tool's own. Without the
    // trap, the first write past the limit would kill the process instead of failing.
    return runInShell(directory, QStringLiteral("ulimit -f %1 && trap '' XFSZ && exec \"$@\"").arg(limit / 512),
                      arguments);
}

} // namespace

// Each test builds a site in a temporary folder of its own, runs the binary there and compares its
// output, log, exit code and files with what is expected. A slot ending in _data fills the table
// for the slot of the same name, which Qt Test then runs once per row; the two slots without a
// table run once.
class TestBackup : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and, for those with a table, before each row,
    // so no row sees the files of an earlier one.
    void init();

    void refusedOptions_data();
    void refusedOptions();
    void backup_data();
    void backup();
    void backupNotWritten_data();
    void backupNotWritten();
    void retryKeepsTheCopy_data();
    void retryKeepsTheCopy();
    void copiesCheckedBeforeAnyChange_data();
    void copiesCheckedBeforeAnyChange();
    void signalDuringCopy_data();
    void signalDuringCopy();
    void temporaryCopiesLeft_data();
    void temporaryCopiesLeft();
    void copyAccess_data();
    void copyAccess();
    void createdPrivate_data();
    void createdPrivate();
    void secondRunWithTheSameFolder();
    void noCopyOfADamagedDatabase();


private:
    // An empty name gives the folder itself, which copyAccess() uses to treat the folder like the
    // databases in it.
    QString path(const QString &name) const { return m_dir->filePath(name); }
    struct WalHolders
    {
        // SQLite moves the pages of a -wal file into the database and deletes the -wal when the
        // last connection closes. The holders therefore have to live until the run and its checks
        // are over, or the case is no longer the one the row names.
        std::unique_ptr<Connection> profile, data;
        bool onlyInWal = false;
        // False for holders that were never filled, as createLegacySite() returns them for the
        // rollback journal. Callers therefore test it for WAL rows only.
        bool valid() const { return profile && data && onlyInWal; }
    };
    WalHolders createLegacySite(bool wal, const QString &profileChange);
    // Its checks end this helper alone, not the test that calls it, so the caller has to look at
    // QTest::currentTestFailed() afterwards.
    void makeSaved(const QByteArray &kind);

    // Kept across all rows, unlike the folder, which init() replaces.
    FixtureDatabases m_fixtures;
    QScopedPointer<QTemporaryDir> m_dir;
};

void TestBackup::init()
{
    // The new folder is made before the old object is destroyed, and with the old object goes the
    // previous row's folder and all in it. If the check below fails, Qt Test does not run the row.
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}


// A wrong option is refused before anything is opened: a mistyped --backup
// must not run the upgrade without its copy.
void TestBackup::refusedOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("error");

    // The end shared by the messages. The whole of standard error is compared, so a refusal must
    // consist of this one line and nothing more.
    const QByteArray tail = "; nothing was opened or changed (see dbupdate --help)\n";
    QTest::newRow("--backup without its folder")
            << QStringList { QStringLiteral("--backup") } << "dbupdate: Missing value after '--backup'" + tail;
    // An empty argument is still an argument: the option has a value here, so the message differs
    // from that of the row above, where nothing follows it.
    QTest::newRow("--backup with an empty folder")
            << QStringList { QStringLiteral("--backup"), QString(), QStringLiteral("run.log") }
            << "dbupdate: --backup needs a folder" + tail;
    QTest::newRow("--backup twice")
            << QStringList { QStringLiteral("--backup"), QStringLiteral("a"), QStringLiteral("--backup"), QStringLiteral("b") }
            << "dbupdate: --backup is given twice" + tail;
    QTest::newRow("a mistyped option")
            << QStringList { QStringLiteral("--bakcup"), QStringLiteral("saved"), QStringLiteral("run.log") }
            << "dbupdate: Unknown option 'bakcup'" + tail;
    // The argument holds the byte 0x1b, then "[2J", then a line feed. The expected message shows
    // both control characters as printable escapes, so it cannot clear the terminal or break into
    // a second line.
    QTest::newRow("a mistyped option with control characters")
            << QStringList { QStringLiteral("--bak\x1b[2J\ncup") }
            << "dbupdate: Unknown option 'bak\\x1b[2J\\ncup'" + tail;
    QTest::newRow("--status with a log")
            << QStringList { QStringLiteral("--status"), QStringLiteral("run.log") }
            << "dbupdate: --status takes no other argument but --json" + tail;
    QTest::newRow("--help after an option")
            << QStringList { QStringLiteral("--verbose"), QStringLiteral("--help") }
            << "dbupdate: --help takes no other argument" + tail;
}

void TestBackup::refusedOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, error);

    const Run run = runTool(m_dir->path(), arguments);
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, refusedExit);
    QCOMPARE(run.standardError, error);
    QCOMPARE(run.standardOutput, QByteArray());
    // The folder was empty before the run and must still be: neither the folder for the copies nor
    // the log that some rows name may have been created.
    QCOMPARE(entries(m_dir->path()), QStringList());
}

// The copy's logical dump is the database's before the run, whatever
// becomes of the upgrade; in WAL mode every page is in the -wal file only,
// held there by a connection of the test's own.
void TestBackup::backup_data()
{
    QTest::addColumn<bool>("wal");
    QTest::addColumn<QString>("profileChange");
    // The log as it should be after the run; empty when nothing was reported. backup() also
    // derives from it whether the upgrade should succeed.
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<QByteArray>("output"); // times shown as "in T s"

    const QByteArray upgraded = "profile.db  upgraded " + upgradeWords(1, "profile.db") + " in T s, backed up to saved/profile.db.v1\n"
            "data.db     upgraded " + upgradeWords(0, "data.db") + " in T s, backed up to saved/data.db.v0\n" + qcSummary + untranslated;
    // profile.db comes first, and its failure ends the run: the databases after it are reported as
    // not tried.
    const QByteArray refused = "profile.db  failed: .\\updateprofile ( 77 )\ndata.db     not tried\nqc.db       not tried\n"
            + untranslated;
    const QByteArray refusedLine =
            failedLogLine(profileTag, 77, QStringLiteral("refused by the site Unable to fetch row"),
                          QStringLiteral("insert into profile values('FIB/report/dilution', '1/10')"));
    // This line is expected together with the output of a complete upgrade, so a line in the log
    // does not by itself mean that the run failed. The name is spelled in UTF-8 bytes, and the
    // last escape ends at "[" because that is no hex digit.
    const QByteArray conflictLine =
            failedLogLine(profileTag, 127, QStringLiteral("UNIQUE constraint failed: profile.name Unable to fetch row"),
                          QString::fromUtf8("insert into profile values('reagent/alarmLimit', '\xe6\x8a\xa5\xe8\xad\xa6\xe9\x99\x90[ul]')"));

    // Three outcomes in each of the two journal modes, six rows. The expected text is the same in
    // both modes, so the mode must not show in the output or the log.
    for (const bool wal : { false, true }) {
        const QByteArray mode = wal ? "WAL, pages only in -wal" : "rollback journal";
        QTest::newRow(mode + ", upgraded") << wal << QString() << QByteArray() << upgraded;
        QTest::newRow(mode + ", refused at line 77") << wal << settingRefused << refusedLine << refused;
        QTest::newRow(mode + ", begun again after a conflict") << wal << conflictRollback << conflictLine << upgraded;
    }
}

// The legacy site, profile.db changed by `profileChange`. In WAL mode each
// database's pages are only in its -wal file, kept there by the holders.
TestBackup::WalHolders TestBackup::createLegacySite(bool wal, const QString &profileChange)
{
    const QString profile = path(QStringLiteral("profile.db"));
    const QString data = path(QStringLiteral("data.db"));
    // qc.db is made the same way in both modes and needs no holder.
    createFromFixture(path(QStringLiteral("qc.db")), QStringLiteral("minimal-qc.sql"));
    WalHolders holders;
    if (!wal) {
        createDatabase(profile, legacySite.profile, profileChange);
        createDatabase(data, legacySite.data, QString());
        return holders;
    }
    holders.profile = walConnection(profile, script(legacySite.profile, profileChange));
    holders.data = walConnection(data, script(legacySite.data, QString()));
    // The sizes are read last, with both connections still open, and only if both exist. Otherwise
    // the flag stays false and valid() makes the test fail instead of quietly testing a database
    // whose pages are in its main file.
    holders.onlyInWal = holders.profile && holders.data && pagesOnlyInWal(profile) && pagesOnlyInWal(data);
    return holders;
}

// The state before the run is recorded first, as dumps and, for the rollback journal, as bytes.
// After the run the copies are compared with that record, and the databases too where the upgrade
// was refused.
void TestBackup::backup()
{
    QFETCH(bool, wal);
    QFETCH(QString, profileChange);
    QFETCH(QByteArray, log);
    QFETCH(QByteArray, output);

    const QString profile = path(QStringLiteral("profile.db"));
    const QString data = path(QStringLiteral("data.db"));
    const WalHolders holders = createLegacySite(wal, profileChange);
    QVERIFY(!wal || holders.valid());
    const QString profileBefore = dump(profile);
    const QString dataBefore = dump(data);
    // Not read in WAL mode: closing the file again would drop the locks of the holder, and the
    // main file lacks the pages anyway, so its bytes would say nothing about the copy.
    const QByteArray profileBytes = wal ? QByteArray() : readFile(profile);
    // Only a row that logs a line and is not the conflict one expects failure. With settingRefused
    // the log is not empty and the change is another one, so this is false and exit code 1 is
    // expected; with conflictRollback it is true despite the logged line.
    const bool upgrades = log.isEmpty() || profileChange == conflictRollback;

    const Run run = runTool(m_dir->path(), { QStringLiteral("--verbose"), QStringLiteral("--backup"),
                                             QStringLiteral("saved"), QStringLiteral("run.log") });
    QVERIFY(!run.crashed);
    QCOMPARE(timesMasked(run.standardOutput), output);
    QCOMPARE(readFile(path(QStringLiteral("run.log"))), asLogged(log));
    QCOMPARE(run.exitCode, upgrades ? 0 : 1);

    const QString saved = path(QStringLiteral("saved"));
    // A refused upgrade leaves the copy of profile.db without its ".after" record, since nothing
    // was committed, and no copy of data.db, since its turn never came.
    const QStringList copies = upgrades ? copiesWithRecords : QStringList { QStringLiteral("profile.db.v1") };
    // The folder is listed before the copies are opened below: opening a copy that is in WAL mode
    // can create -wal and -shm files beside it, which would then be in the list.
    QCOMPARE(entries(saved), copies);
    const QString profileCopy = QDir(saved).filePath(QStringLiteral("profile.db.v1"));
    // Under the rollback journal's exclusive lock the file is the database.
    if (!wal)
        QCOMPARE(readFile(profileCopy), profileBytes);
    QCOMPARE(dump(profileCopy), profileBefore);
    QCOMPARE(integrityCheck(profileCopy), QStringLiteral("ok"));
    // The journal mode is kept in the database file, so the copy has to come out in the mode of
    // its original. "delete" is SQLite's name for the plain rollback journal.
    QCOMPARE(selectRows(profileCopy, QStringLiteral("pragma journal_mode")),
             QStringList { wal ? QStringLiteral("wal") : QStringLiteral("delete") });
    if (upgrades) {
        QCOMPARE(dump(QDir(saved).filePath(QStringLiteral("data.db.v0"))), dataBefore);
        QCOMPARE(selectValue(profile, QStringLiteral("select version from version")), QVariant(qint64(UpdateProfile::targetVersion)));
    } else {
        QCOMPARE(dump(profile), profileBefore);
        QCOMPARE(dump(data), dataBefore);
    }
}

// A copy that cannot be written fails profile.db before its first step, at
// line 37: nothing changes, and no part of a copy is left.
void TestBackup::backupNotWritten_data()
{
    QTest::addColumn<QStringList>("options");
    // Not free text: makeSaved() and the skips in backupNotWritten() recognise these strings by
    // their beginnings and ends, so a reworded one can end up in another branch.
    QTest::addColumn<QByteArray>("savedFile"); // what "saved" is before the run; empty: not there
    QTest::addColumn<bool>("wal");
    QTest::addColumn<qint64>("fileSizeLimit"); // 0: none
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("copy");

    const QStringList backup { QStringLiteral("--backup"), QStringLiteral("saved") };
    const QByteArray copy = "saved/profile.db.v1";
    const QStringList dryRun = backup + QStringList { QStringLiteral("--dry-run") };
    const QByteArray differs = "saved/profile.db.v1 is there already and differs from the database; a backup is never"
                               " overwritten: move it away, or back up to another folder";
    QTest::newRow("another file of that name")
            << backup << QByteArray("folder with profile.db.v1") << false << qint64(0) << differs << copy;
    QTest::newRow("another file of that name, in a dry run")
            << dryRun << QByteArray("folder with profile.db.v1") << false << qint64(0) << differs << copy;
    // The length is unchanged, so a check of the size alone would take this file for the copy.
    QTest::newRow("the database's bytes with one changed")
            << backup << QByteArray("folder with profile.db.v1, one byte changed") << false << qint64(0) << differs << copy;
    QTest::newRow("the database's bytes with one changed, in a dry run")
            << dryRun << QByteArray("folder with profile.db.v1, one byte changed") << false << qint64(0) << differs << copy;
    // The file begins with the whole database, so a comparison that stopped at the database's end
    // would accept it.
    QTest::newRow("the database's bytes and a page of zeros")
            << backup << QByteArray("folder with profile.db.v1, a page longer") << false << qint64(0) << differs << copy;
    // Equal rows are not enough to count as the copy: the copy of a database in WAL mode is itself
    // in WAL mode, as backup() checks, and this file is not.
    QTest::newRow("WAL, the same rows in a rollback-journal file")
            << backup << QByteArray("folder with profile.db.v1, the fixture") << true << qint64(0) << differs << copy;
    QTest::newRow("WAL, the same rows in a rollback-journal file, in a dry run")
            << dryRun << QByteArray("folder with profile.db.v1, the fixture") << true << qint64(0) << differs << copy;
    // Its bytes equal the database's at every moment, so comparing contents would accept it. But
    // the upgrade would change it along with the database and leave nothing to restore; it has to
    // be recognised as the same file.
    QTest::newRow("a hard link to the database")
            << backup << QByteArray("folder with profile.db.v1, a link to profile.db") << false << qint64(0)
            << QByteArray("saved/profile.db.v1 is there already and is the database itself, not a copy of it; a backup"
                          " is never overwritten: move it away, or back up to another folder")
            << copy;
    // The tool makes the last folder of the path but not its parents, so a mistyped path fails
    // instead of growing a new tree.
    QTest::newRow("a folder under a missing one")
            << QStringList { QStringLiteral("--backup"), QStringLiteral("missing/saved") } << QByteArray() << false
            << qint64(0) << QByteArray("Can't create folder missing/saved: " + noSuchFolder())
            << QByteArray("missing/saved/profile.db.v1");
    QTest::newRow("a file in the folder's place")
            << backup << QByteArray("a file") << false << qint64(0) << QByteArray("saved is not a folder") << copy;
    const QByteArray writable = "saved is writable by other users; a backup folder must be writable by its owner alone";
    const QByteArray belongs = "; a backup folder must belong to the user who runs dbupdate, or to root";
    QTest::newRow("a group-writable folder") << backup << QByteArray("folder 0770") << false << qint64(0) << writable << copy;
    QTest::newRow("a group-writable folder, in a dry run")
            << dryRun << QByteArray("folder 0770") << false << qint64(0)
            << writable << copy;
    // The sticky bit keeps others from removing files that are not theirs but not from adding
    // some, so the folder is refused like any other that others can write to.
    QTest::newRow("a world-writable sticky folder")
            << backup << QByteArray("folder 1777") << false << qint64(0) << writable << copy;
    // The mode that counts is that of the folder the link leads to, while the message names the
    // path as it was given.
    QTest::newRow("a link to a world-writable folder")
            << backup << QByteArray("link to a folder 0777") << false << qint64(0) << writable << copy;
    // makeSaved() gives this folder mode 0700, so the owner is the one thing left to refuse.
    QTest::newRow("a folder of another user")
            << backup << QByteArray("folder of user 2001") << false << qint64(0) << "saved is owned by user 2001" + belongs
            << copy;
    // Here the folder behind the link belongs to the runner and has mode 0700; only the link is
    // another user's, who could point it elsewhere.
    QTest::newRow("a link of another user, in a dry run")
            << dryRun << QByteArray("link of user 2001") << false
            << qint64(0) << "saved is a symbolic link owned by user 2001" + belongs << copy;
    QTest::newRow("a folder under a missing one, in a dry run")
            << QStringList { QStringLiteral("--dry-run"), QStringLiteral("--backup"), QStringLiteral("missing/saved") }
            << QByteArray() << false << qint64(0)
            << QByteArray("Can't create folder missing/saved: " + noSuchFolder())
            << QByteArray("missing/saved/profile.db.v1");
    // profile.db fills 72 KiB.
    QTest::newRow("a full disk, rollback journal")
            << backup << QByteArray() << false << qint64(32768)
            << QByteArray("Can't copy to saved/profile.db.v1: File too large") << copy;
    // The limit of 32768 bytes is less than half of the 73728 that the copy needs. In this mode
    // the expected reason is SQLite's error with the system's words in brackets; for the rollback
    // journal it is the system's words alone.
    QTest::newRow("a full disk, WAL")
            << backup << QByteArray() << true << qint64(32768)
            << QByteArray("Can't copy to saved/profile.db.v1: disk I/O error (File too large)") << copy;
}

// Everything in the folder but the log and the -shm is recorded before the run and must be the
// same after it, so a partial copy or a newly made folder would show. The reason must appear alike
// in the log and on standard error.
void TestBackup::backupNotWritten()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, savedFile);
    QFETCH(bool, wal);
    QFETCH(qint64, fileSizeLimit);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, copy);

    std::unique_ptr<Connection> holder;
    if (wal) {
        // The site is made without a profile.db, which walConnection() then creates from the same
        // script and holds open.
        m_fixtures.createSite(m_dir->path(), Site { {}, {}, legacySite.data, {} });
        holder = walConnection(path(QStringLiteral("profile.db")), script(legacySite.profile, QString()));
        QVERIFY(holder);
    } else {
        m_fixtures.createSite(m_dir->path(), legacySite);
    }
#ifdef Q_OS_WIN
    // "folder 0" and "folder 1" match the kinds that give a mode, such as 0770 or 1777, but not
    // "folder with profile.db.v1", whose rows do run on Windows.
    if (fileSizeLimit > 0 || savedFile.startsWith("folder 0") || savedFile.startsWith("folder 1")
        || savedFile.startsWith("link") || savedFile.endsWith("of user 2001"))
        QSKIP("a file size limit, a folder's mode, a symbolic link or another user: POSIX only");
#endif
    if (savedFile.endsWith("of user 2001") && !runAsRoot())
        QSKIP("only root can give a folder or a link to another user");
    // Called after the site is made, because some kinds copy or link the profile.db in it.
    makeSaved(savedFile);
    if (QTest::currentTestFailed())
        return;
    // The tool's connection may mark its reads in a WAL's -shm.
    const QStringList except { QStringLiteral("run.log"), QStringLiteral("profile.db-shm") };
    const QStringList before = snapshot(m_dir->path(), except);
    const QString profileBefore = dump(path(QStringLiteral("profile.db")));
    const QStringList arguments = options + QStringList { QStringLiteral("run.log") };

    // The limit applies to the tool's process alone. The fixtures above and the checks below can
    // write files of any size.
    const Run run = fileSizeLimit > 0 ? runWithFileSizeLimit(m_dir->path(), fileSizeLimit, arguments)
                                      : runTool(m_dir->path(), arguments);
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(readFile(path(QStringLiteral("run.log"))), asLogged(backupLine(reason, copy)));
    // A dry run must end with the same exit code, log line and reason as the real one; only the
    // verb differs.
    QCOMPARE(run.standardError, "dbupdate: profile.db " + QByteArray(options.contains(QStringLiteral("--dry-run")) ? "would fail" : "failed")
                     + " at .\\updatebase ( 37 ): " + reason
                     + "; profile.db unchanged, data.db not tried, qc.db not tried; see run.log\n");
    QCOMPARE(snapshot(m_dir->path(), except), before);
    // The snapshot has to be compared before this: closing the last connection moves the -wal's
    // pages into profile.db and deletes the -wal, which changes the files. For the rollback
    // journal there is no holder and this does nothing.
    holder.reset();
    QCOMPARE(dump(path(QStringLiteral("profile.db"))), profileBefore);
}

// The check's verdict comes before the copy: a damaged database fails its
// check and no copy of it is taken, even of a page that no step reads.
void TestBackup::noCopyOfADamagedDatabase()
{
    m_fixtures.createSite(m_dir->path(), legacySite);
    const QString profile = path(QStringLiteral("profile.db"));
    const int pageSize = selectValue(profile, QStringLiteral("pragma page_size")).toInt();
    const int page = selectValue(profile, QStringLiteral("select rootpage from sqlite_master where name = 'curveReagent'")).toInt();
    // A table that is not found gives 0. Page 1 is ruled out too: it holds the file header and the
    // schema, and damage there would be noticed on opening and not by the check.
    QVERIFY(page > 1);
    QByteArray bytes = readFile(profile);
    // SQLite counts pages from 1, so page 5 with pages of 4096 bytes begins at 4 * 4096 = 16384. A
    // b-tree page begins with a byte for its type, and 0xff is none of the valid types, so the
    // check is bound to notice.
    bytes.replace((page - 1) * pageSize, 16, QByteArray(16, char(0xff)));
    writeFile(profile, bytes);

    const Run run = runTool(m_dir->path(), { QStringLiteral("--backup"), QStringLiteral("saved"), QStringLiteral("run.log") });
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(readFile(path(QStringLiteral("run.log"))).startsWith("Warning: .\\updatebase ( 35 ):  database disk image is malformed"),
             readFile(path(QStringLiteral("run.log"))).constData());
    QCOMPARE(readFile(profile), bytes);
    QCOMPARE(entries(path(QStringLiteral("saved"))), QStringList());
}

// A run stopped or failed once it took a copy leaves the database as it was,
// and the copy right: the same command keeps that copy, says so and goes on,
// and a dry run says so beforehand. In WAL mode every page is in the -wal
// file only, held there by a connection of the test's own.
// A copy of data.db that cannot be taken is found before profile.db is
// committed: the run fails at data.db's copy with nothing changed, and the
// dry run says the same.
void TestBackup::copiesCheckedBeforeAnyChange_data()
{
    QTest::addColumn<bool>("dryRun");
    QTest::addColumn<QByteArray>("freeBytes"); // empty: as the disk has
    QTest::addColumn<bool>("otherCopyThere");
    QTest::addColumn<QByteArray>("reason");

    // profile.db takes 73728 bytes and data.db 49152.
    for (const bool dryRun : { false, true }) {
        const QByteArray mode = dryRun ? "dry run, " : "run, ";
        // 73728 + 49152 = 122880 bytes, the 122.9 kB of the message. The 98.3 kB are 98304 bytes,
        // the 24 whole blocks of 4096 that fit into 100000. The copy of profile.db alone would
        // fit, so the shortage is only seen when both are added up, and it is charged to data.db.
        // "saved" does not exist yet, so the message names the folder it would be made in.
        QTest::newRow(mode + "no room for data.db's copy")
                << dryRun << QByteArray("100000") << false << QByteArray("the copies need 122.9 kB and . has 98.3 kB free");
        QTest::newRow(mode + "another copy of data.db there")
                << dryRun << QByteArray() << true
                << QByteArray("saved/data.db.v0 is there already and differs from the database; a backup is never"
                              " overwritten: move it away, or back up to another folder");
    }
}

void TestBackup::copiesCheckedBeforeAnyChange()
{
    QFETCH(bool, dryRun);
    QFETCH(QByteArray, freeBytes);
    QFETCH(bool, otherCopyThere);
    QFETCH(QByteArray, reason);
#ifdef Q_OS_WIN
    if (!freeBytes.isEmpty())
        QSKIP("the free space comes from the preloaded fault injector");
#endif

    m_fixtures.createSite(m_dir->path(), legacySite);
    if (otherCopyThere) {
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("saved")));
        // mkdir leaves the mode to the umask. A folder that its group can write to would be
        // refused for that reason, and the row would not reach the copy it is about.
        QVERIFY(QFile::setPermissions(path(QStringLiteral("saved")), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                         | QFileDevice::ExeOwner));
        // A valid database, but not the one in the site: the file has the name of the copy and
        // other contents.
        m_fixtures.copy(QStringLiteral("minimal-data"), path(QStringLiteral("saved/data.db.v0")));
    }
    const SiteState before(m_dir->path());
    const QStringList savedBefore = entries(path(QStringLiteral("saved")));
    QStringList arguments { QStringLiteral("--verbose"), QStringLiteral("--backup"), QStringLiteral("saved"),
                            QStringLiteral("run.log") };
    if (dryRun)
        arguments.prepend(QStringLiteral("--dry-run"));
    const Run run = runTool(m_dir->path(), arguments,
                            freeBytes.isEmpty()
                                    ? QProcessEnvironment::systemEnvironment()
                                    : injectorEnvironment({ { QStringLiteral("DBUPDATE_FREE_BYTES"), QString::fromLatin1(freeBytes) } }));
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(readFile(path(QStringLiteral("run.log"))),
             "Warning: .\\updatebase ( 37 ):  " + reason + " : [ copy data.db to saved/data.db.v0 ] \n");
    // profile.db is reported as not tried although it comes first, because the obstacle to
    // data.db's copy is found before any step on it.
    QCOMPARE(run.standardOutput, "profile.db  not tried\ndata.db     " + QByteArray(dryRun ? "would fail" : "failed")
                                         + ": .\\updatebase ( 37 )\nqc.db       not tried\n" + untranslated);
    for (const QString &name : siteDatabases())
        QVERIFY2(readFile(path(name)) == before.file(name).bytes, qPrintable(name + QStringLiteral(" changed")));
    // Not even profile.db's copy may be there, although nothing stood in its way.
    QCOMPARE(entries(path(QStringLiteral("saved"))), savedBefore);
}

void TestBackup::retryKeepsTheCopy_data()
{
    QTest::addColumn<bool>("wal");
    QTest::addColumn<bool>("killed"); // else a commit fails under a file size limit
    // The copy that the stopped run has already taken and that the next run must keep. Its name
    // also tells retryKeepsTheCopy() which database to compare it with.
    QTest::addColumn<QString>("copy");
    QTest::addColumn<QByteArray>("dryRun");
    QTest::addColumn<QByteArray>("output"); // times shown as "in T s"

    const QByteArray profileKept = "profile.db  upgraded " + upgradeWords(1, "profile.db") + " in T s, already backed up to saved/profile.db.v1\n"
            "data.db     upgraded " + upgradeWords(0, "data.db") + " in T s, backed up to saved/data.db.v0\n" + qcSummary;
    const QByteArray profileKeptDry = "profile.db  would upgrade " + upgradeWords(1, "profile.db") + ", already backed up to saved/profile.db.v1\n"
            "data.db     would upgrade " + upgradeWords(0, "data.db") + ", would back up to saved/data.db.v0\n" + qcSummary;
    // Here the stopped run had committed profile.db and failed at data.db, so the next run has
    // nothing to do for the first and goes on with the second.
    const QByteArray dataKept = "profile.db  up to date\ndata.db     upgraded " + upgradeWords(0, "data.db")
            + " in T s, already backed up to saved/data.db.v0\n" + qcSummary;
    const QByteArray dataKeptDry = "profile.db  up to date\ndata.db     would upgrade " + upgradeWords(0, "data.db")
            + ", already backed up to saved/data.db.v0\n" + qcSummary;
    for (const bool wal : { false, true }) {
        const QByteArray mode = wal ? "WAL, pages only in -wal" : "rollback journal";
        QTest::newRow(mode + ", killed during the upgrade")
                << wal << true << QStringLiteral("profile.db.v1") << profileKeptDry << profileKept;
        // The -wal file holds each database's pages besides the new ones.
        QTest::newRow(mode + ", a commit past the file size limit")
                << wal << false << QString::fromLatin1(wal ? "profile.db.v1" : "data.db.v0") << (wal ? profileKeptDry : dataKeptDry)
                << (wal ? profileKept : dataKept);
    }
}

// Three runs on one site: one that is stopped after taking a copy, a dry run that must announce
// that the copy is kept, and the first command again, which must finish. The copy's bytes are
// recorded after the first run and compared after the last.
void TestBackup::retryKeepsTheCopy()
{
#ifdef Q_OS_WIN
    QSKIP("it stops the run through the preloaded fault injector or a file size limit");
#else
    QFETCH(bool, wal);
    QFETCH(bool, killed);
    QFETCH(QString, copy);
    QFETCH(QByteArray, dryRun);
    QFETCH(QByteArray, output);

    const QString profile = path(QStringLiteral("profile.db"));
    const QString data = path(QStringLiteral("data.db"));
    const WalHolders holders = createLegacySite(wal, QString());
    QVERIFY(!wal || holders.valid());
    // "profile.db.v1" is cut at its last ".v" and gives "profile.db".
    const QString database = path(copy.left(copy.lastIndexOf(QLatin1String(".v"))));
    const QString before = dump(database);
    const QStringList arguments { QStringLiteral("--verbose"), QStringLiteral("--backup"), QStringLiteral("saved"),
                                  QStringLiteral("run.log") };
    // Past the copy of profile.db, within its upgrade; the limit holds each
    // copy but not every database's commit.
    const Run stopped = killed ? runTool(m_dir->path(), arguments,
                                         injectorEnvironment({ { QStringLiteral("DBUPDATE_KILL_AT_STEP"), QStringLiteral("150") } }))
                               : runWithFileSizeLimit(m_dir->path(), 73728, arguments);
    // The injector kills the process, which counts as a crash; under the file size limit the tool
    // itself ends with exit code 1.
    QVERIFY(stopped.crashed || stopped.exitCode == 1);
    const QString saved = path(QStringLiteral("saved"));
    QVERIFY2(entries(saved).contains(copy), qPrintable(entries(saved).join(QLatin1Char(' '))));
    const QByteArray copyBytes = readFile(QDir(saved).filePath(copy));

    // The dry run gets a log of its own, so that run.log stays as the stopped run left it for the
    // repeated command.
    const Run dry = runTool(m_dir->path(), { QStringLiteral("--dry-run"), QStringLiteral("--backup"), QStringLiteral("saved"),
                                             QStringLiteral("dry.log") });
    QCOMPARE(readFile(path(QStringLiteral("dry.log"))), QByteArray());
    QCOMPARE(dry.standardOutput, dryRun + untranslated);
    const Run run = runTool(m_dir->path(), arguments);
    QCOMPARE(timesMasked(run.standardOutput), output + untranslated);
    QCOMPARE(run.exitCode, 0);

    QCOMPARE(entries(saved), copiesWithRecords);
    // The same bytes show that the copy was neither replaced nor taken again from a database that
    // had changed since. The list above shows that both records of the upgrade were added beside
    // the copies.
    QCOMPARE(readFile(QDir(saved).filePath(copy)), copyBytes);
    QCOMPARE(dump(QDir(saved).filePath(copy)), before);
#endif
}

// A signal that ends the run while a copy is written removes the copy's
// temporary file first, and the run still ends by that signal; one that the
// run was started to ignore stays ignored. The signal is raised once the
// copy is whole, before it is synced and named.
void TestBackup::signalDuringCopy_data()
{
#ifdef Q_OS_WIN
    QSKIP("POSIX signals raised by a preloaded library");
#else
    QTest::addColumn<bool>("wal");
    QTest::addColumn<int>("signalNumber");
    // Whether the shell sets the signal to be ignored before it starts the tool.
    QTest::addColumn<bool>("ignored");

    QTest::newRow("SIGHUP") << false << int(SIGHUP) << false;
    QTest::newRow("SIGINT") << false << int(SIGINT) << false;
    QTest::newRow("SIGTERM") << false << int(SIGTERM) << false;
    QTest::newRow("WAL, SIGTERM") << true << int(SIGTERM) << false;
    QTest::newRow("SIGINT, ignored") << false << int(SIGINT) << true;
    QTest::newRow("SIGHUP, ignored") << false << int(SIGHUP) << true;
#endif
}

void TestBackup::signalDuringCopy()
{
#ifdef Q_OS_WIN
    QSKIP("POSIX signals raised by a preloaded library");
#else
    QFETCH(bool, wal);
    QFETCH(int, signalNumber);
    QFETCH(bool, ignored);

    const QString profile = path(QStringLiteral("profile.db"));
    std::unique_ptr<Connection> holder;
    if (wal) {
        m_fixtures.createSite(m_dir->path(), Site { {}, {}, legacySite.data, {} });
        holder = walConnection(profile, script(legacySite.profile, QString()));
        QVERIFY(holder);
    } else {
        m_fixtures.createSite(m_dir->path(), legacySite);
    }
    const QString profileBefore = dump(profile);
    // The path is the beginning of the name of profile.db's temporary copy, whose ending varies
    // from run to run. It ties the signal to that one file and not to another that is synced
    // earlier, such as a database or its journal.
    const QProcessEnvironment environment = injectorEnvironment(
            { { QStringLiteral("LD_PRELOAD"), QStringLiteral(DBUPDATE_SIGNALATSYNC) },
              { QStringLiteral("DBUPDATE_SIGNAL"), QString::number(signalNumber) },
              { QStringLiteral("DBUPDATE_SIGNAL_PATH"), QStringLiteral("/saved/.profile.db.v1-") } });
    // There is no exec here: the shell has to outlive the tool to print its status. A signal
    // ignored by the shell stays ignored in the programs it starts, which is how the tool gets to
    // inherit it; for SIGINT the command begins with "trap '' 2; ".
    const QString command = QStringLiteral("%1\"$@\"; echo \"status $?\"")
                                    .arg(ignored ? QStringLiteral("trap '' %1; ").arg(signalNumber) : QString());
    const QStringList arguments { QStringLiteral("--backup"), QStringLiteral("saved"), QStringLiteral("run.log") };

    const Run run = runInShell(m_dir->path(), command, arguments, environment);
    QVERIFY(!run.crashed);
    // A shell reports a program ended by signal n as 128 + n, so SIGTERM, 15, gives 143. A tool
    // that caught the signal and then exited normally would show another number. That the shell
    // itself did not crash, checked above, says nothing about the tool.
    QCOMPARE(run.standardOutput, "status " + QByteArray::number(ignored ? 0 : 128 + signalNumber) + '\n');
    QCOMPARE(readFile(path(QStringLiteral("run.log"))), QByteArray());
    const QStringList copies = copiesWithRecords;
    QCOMPARE(entries(path(QStringLiteral("saved"))), ignored ? copies : QStringList());
    if (ignored)
        return;
    // No journal means that no transaction was left open on profile.db, which the next command
    // would first have to roll back.
    QVERIFY(!QFile::exists(profile + QStringLiteral("-journal")));
    QCOMPARE(dump(profile), profileBefore);

    // The interrupted run must leave nothing in the way of the same command: it now runs to the
    // end, and its copy is that of the database before either run.
    QCOMPARE(runTool(m_dir->path(), arguments).exitCode, 0);
    QCOMPARE(entries(path(QStringLiteral("saved"))), copies);
    QCOMPARE(dump(path(QStringLiteral("saved/profile.db.v1"))), profileBefore);
#endif
}

// A copy stopped by SIGKILL or a power cut leaves its temporary file behind.
// The next run that copies that database removes each such file first, and
// no other file: not one whose name only looks alike. A dry run removes
// nothing.
void TestBackup::temporaryCopiesLeft_data()
{
    QTest::addColumn<bool>("dryRun");

    QTest::newRow("a run") << false;
    QTest::newRow("a dry run") << true;
}

void TestBackup::temporaryCopiesLeft()
{
    QFETCH(bool, dryRun);

    m_fixtures.createSite(m_dir->path(), legacySite);
    const QDir saved(path(QStringLiteral("saved")));
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("saved")));
    // The names that are to go: a dot, the database, ".v" and a number, a dash and six letters or
    // digits. The number need not be the present version: profile.db is at version 1, and its
    // leftover of version 0 goes too.
    const QStringList left { QStringLiteral(".data.db.v0-zz09ZZ"), QStringLiteral(".profile.db.v0-AAAAAA"),
                             QStringLiteral(".profile.db.v1-yW1myB") };
    // Each name breaks the pattern in one way: a number with a leading zero, five characters at
    // the end, one that is no letter or digit, seven characters, a dot for the dash, no number, a
    // database that is not copied, and no dot in front.
    const QStringList lookAlike { QStringLiteral(".profile.db.v01-yW1myB"), QStringLiteral(".profile.db.v1-yW1my"),
                                  QStringLiteral(".profile.db.v1-yW1my_"), QStringLiteral(".profile.db.v1-yW1myBB"),
                                  QStringLiteral(".profile.db.v1.yW1myB"), QStringLiteral(".profile.db.vx-yW1myB"),
                                  QStringLiteral(".qc.db.v1-yW1myB"), QStringLiteral("profile.db.v1-yW1myB") };
    for (const QString &name : left + lookAlike)
        writeFile(saved.filePath(name), "half a copy");
    // A folder whose name fits the pattern exactly: it is no leftover copy and has to stay.
    QVERIFY(saved.mkdir(QStringLiteral(".profile.db.v2-AAAAAA")));
    const QStringList before = entries(saved.path());
    QStringList options { QStringLiteral("--backup"), QStringLiteral("saved"), QStringLiteral("run.log") };
    if (dryRun)
        options.prepend(QStringLiteral("--dry-run"));

    const Run run = runTool(m_dir->path(), options);
    QCOMPARE(readFile(path(QStringLiteral("run.log"))), QByteArray());
    QCOMPARE(run.exitCode, 0);
    QStringList after = lookAlike + QStringList { QStringLiteral(".profile.db.v2-AAAAAA") };
    if (!dryRun)
        after << copiesWithRecords;
    // The names were put together in another order than that of the folder's list, and the
    // comparison of two lists depends on the order.
    after.sort();
    QCOMPARE(entries(saved.path()), dryRun ? before : after);
}

// What "saved" is before a run: `kind` names it; empty: not there.
void TestBackup::makeSaved(const QByteArray &kind)
{
    const QDir dir(m_dir->path());
    // Used only in the branches for POSIX, which a build for Windows leaves out; without the
    // attribute that build would warn. The same holds for the next variable.
    [[maybe_unused]] const QByteArray saved = QFile::encodeName(path(QStringLiteral("saved")));
    [[maybe_unused]] const bool ofAnotherUser = kind.endsWith("of user 2001");
    if (kind == "a file") {
        writeFile(path(QStringLiteral("saved")), kind);
    } else if (kind.startsWith("folder with profile.db.v1")) {
        QVERIFY(dir.mkdir(QStringLiteral("saved")));
        const QString copy = path(QStringLiteral("saved/profile.db.v1"));
        // The WAL rows' database is not read here: closing a descriptor of it
        // would drop the locks of the connection that holds its -wal file.
        if (kind.endsWith("the fixture")) {
            m_fixtures.copy(QStringLiteral("profile-v1"), copy);
        } else if (kind.endsWith("a link to profile.db")) {
#ifdef Q_OS_WIN
            QVERIFY(CreateHardLinkW(reinterpret_cast<const wchar_t *>(copy.utf16()),
                                    reinterpret_cast<const wchar_t *>(path(QStringLiteral("profile.db")).utf16()),
                                    nullptr));
#else
            // A second name for the same file, not a copy: the two share contents, owner and mode.
            QCOMPARE(::link(QFile::encodeName(path(QStringLiteral("profile.db"))).constData(),
                            QFile::encodeName(copy).constData()), 0);
#endif
        } else if (kind == "folder with profile.db.v1") {
            writeFile(copy, "an earlier copy");
        } else {
            QByteArray database = readFile(path(QStringLiteral("profile.db")));
            // Flipping one bit guarantees another value whatever the byte was, and the length
            // stays the same. The other case adds zeros after an unchanged database.
            if (kind.endsWith("one byte changed"))
                database[database.size() / 2] = char(database.at(database.size() / 2) ^ 1);
            else
                database += QByteArray(4096, '\0');
            writeFile(copy, database);
        }
#ifndef Q_OS_WIN
    } else if (kind.startsWith("folder")) {
        QVERIFY(dir.mkdir(QStringLiteral("saved")));
        // The mode is set with chmod because mkdir's is cut by the umask. For "folder 1777" the
        // first seven characters are skipped and the rest is read as octal. A folder for another
        // user gets 0700, so that its mode gives no reason to refuse it.
        QCOMPARE(::chmod(saved.constData(), ofAnotherUser ? 0700 : kind.mid(7).toUInt(nullptr, 8)), 0);
        if (ofAnotherUser)
            QCOMPARE(::chown(saved.constData(), siteOwner, siteGroup), 0);
    } else if (kind.startsWith("link")) {
        QVERIFY(dir.mkdir(QStringLiteral("elsewhere")));
        const QByteArray elsewhere = QFile::encodeName(path(QStringLiteral("elsewhere")));
        // Only one thing is wrong in each kind of link: the mode of the folder behind it, or the
        // owner of the link, which lchown changes below without touching that folder.
        QCOMPARE(::chmod(elsewhere.constData(), ofAnotherUser ? 0700 : 0777), 0);
        // The target is relative, so it is looked up from the folder in which the link lies,
        // whatever the current directory.
        QCOMPARE(::symlink("elsewhere", saved.constData()), 0);
        if (ofAnotherUser)
            QCOMPARE(::lchown(saved.constData(), siteOwner, siteGroup), 0);
#endif
    } else {
        // A kind that no branch knows fails the test under its own name, so a misspelled row
        // cannot pass as "nothing there". On Windows the POSIX kinds would end here as well, but
        // the caller has skipped them by then.
        QVERIFY2(kind.isEmpty(), kind.constData());
    }
}

// A copy lets nobody read it who cannot read its database: it takes the
// database's owner and group where the runner can give them, or else loses
// its group's bits. The databases belong to neither the runner nor its group.
void TestBackup::copyAccess_data()
{
    QTest::addColumn<QStringList>("credentials"); // of setpriv; empty: root runs the tool
    QTest::addColumn<int>("databaseMode");
    QTest::addColumn<uint>("copyGroup");
    QTest::addColumn<int>("copyMode");

    // --clear-groups drops the supplementary groups inherited from root. The user then has only
    // group 100 and may not give a file to group 2002.
    const QStringList outsideTheGroup { QStringLiteral("--reuid=2001"), QStringLiteral("--regid=100"),
                                        QStringLiteral("--clear-groups") };
    // Group 2002 is a supplementary group here, which is enough for an owner to give a file to it.
    const QStringList inTheGroup { QStringLiteral("--reuid=2001"), QStringLiteral("--regid=100"),
                                   QStringLiteral("--groups=2002") };
    QTest::newRow("root") << QStringList() << 0640 << uint(siteGroup) << 0640;
    QTest::newRow("the owner, in the database's group") << inTheGroup << 0640 << uint(siteGroup) << 0640;
    // The copy stays in group 100, whose members may not be able to read the database. The group's
    // bits are therefore cleared, and 0640 becomes 0600.
    QTest::newRow("the owner, outside the database's group") << outsideTheGroup << 0640 << 100u << 0600;
    // As above, the group's bits go and 0644 becomes 0604. The bits for all others can stay, since
    // they may read the database too.
    QTest::newRow("the owner, outside the group of a database that all may read")
            << outsideTheGroup << 0644 << 100u << 0604;
}

void TestBackup::copyAccess()
{
#ifdef Q_OS_WIN
    QSKIP("POSIX owners, groups and modes");
#else
    QFETCH(QStringList, credentials);
    QFETCH(int, databaseMode);
    QFETCH(uint, copyGroup);
    QFETCH(int, copyMode);
    if (geteuid() != 0)
        QSKIP("only root can give the databases another owner and group");
    // Null when the row names no credentials; the tool is then run directly, as root.
    QScopedPointer<ToolAsUser> asUser(credentials.isEmpty() ? nullptr : new ToolAsUser(credentials));
    if (asUser && !asUser->whyNot().isEmpty())
        QSKIP(qPrintable(asUser->whyNot()));

    m_fixtures.createSite(m_dir->path(), legacySite);
    QVERIFY(QFile::exists(path(QStringLiteral("qc.db"))));
    // The empty name stands for the folder. It has to belong to the site's owner as well, or the
    // tool, run as that user, could not create "saved" and the log in it.
    for (const QString &name : siteDatabases() + QStringList { QString() }) {
        const QByteArray file = QFile::encodeName(path(name));
        QCOMPARE(::chown(file.constData(), siteOwner, siteGroup), 0);
        QCOMPARE(::chmod(file.constData(), name.isEmpty() ? 0700 : mode_t(databaseMode)), 0);
    }
    const QStringList arguments { QStringLiteral("--backup"), QStringLiteral("saved"), QStringLiteral("run.log") };

    const Run run = asUser ? runCommand(m_dir->path(), asUser->command(arguments)) : runTool(m_dir->path(), arguments);
    QVERIFY(!run.crashed);
    QCOMPARE(readFile(path(QStringLiteral("run.log"))), QByteArray());
    QCOMPARE(run.exitCode, 0);
    // The owner is the database's in every row, so a copy made by root must be handed over and not
    // stay root's. Only the group and the mode depend on the credentials.
    const Access expected { uint(siteOwner), copyGroup, copyMode };
    for (const QString &copy : { QStringLiteral("saved/profile.db.v1"), QStringLiteral("saved/data.db.v0") })
        QCOMPARE(describe(accessOf(path(copy))), describe(expected));
#endif
}

// Whatever the umask, the folder that the tool makes for the copies is its
// owner's alone, and so is a log that it creates; an existing log keeps its
// mode.
void TestBackup::createdPrivate_data()
{
    QTest::addColumn<QString>("umask");
    QTest::addColumn<int>("logModeBefore"); // 0: no log yet
    QTest::addColumn<int>("logMode");

    QTest::newRow("umask 000") << QStringLiteral("000") << 0 << 0600;
    // 0600 without the bits of 0277 leaves 0400 for the log. The folder must have 0700 even so,
    // while creating it under this umask would give 0500: its mode has to be set after it is made.
    QTest::newRow("umask 277, which takes the owner's write") << QStringLiteral("277") << 0 << 0400;
    QTest::newRow("umask 000, an existing log") << QStringLiteral("000") << 0644 << 0644;
}

void TestBackup::createdPrivate()
{
#ifdef Q_OS_WIN
    QSKIP("a umask set by a POSIX shell, and modes");
#else
    QFETCH(QString, umask);
    QFETCH(int, logModeBefore);
    QFETCH(int, logMode);

    m_fixtures.createSite(m_dir->path(), legacySite);
    const QString log = path(QStringLiteral("run.log"));
    if (logModeBefore != 0) {
        writeFile(log, QByteArray());
        // Set explicitly, so that the mode before the run does not depend on the umask of the
        // test's own process.
        QCOMPARE(::chmod(QFile::encodeName(log).constData(), mode_t(logModeBefore)), 0);
    }

    // The umask is changed in the shell, and the tool that replaces it inherits it. The test's
    // process keeps its own, so the files it creates are not affected.
    const Run run = runInShell(m_dir->path(), QStringLiteral("umask %1 && exec \"$@\"").arg(umask),
                               { QStringLiteral("--backup"), QStringLiteral("saved"), QStringLiteral("run.log") });
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(accessOf(path(QStringLiteral("saved"))).mode, 0700);
    QCOMPARE(entries(path(QStringLiteral("saved"))),
             copiesWithRecords);
    QCOMPARE(accessOf(log).mode, logMode);
#endif
}

// The restore procedure: the copy, put back in place of the database, is the
// database as it was. A second run with the same folder passes over the
// databases that are up to date; after the restore, the copy is the
// database's and is kept.
void TestBackup::secondRunWithTheSameFolder()
{
    m_fixtures.createSite(m_dir->path(), legacySite);
    const QString profile = path(QStringLiteral("profile.db"));
    const QString profileBefore = dump(profile);
    const QStringList arguments { QStringLiteral("--backup"), QStringLiteral("saved"), QStringLiteral("--verbose"),
                                  QStringLiteral("run.log") };

    Run run = runTool(m_dir->path(), arguments);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(entries(path(QStringLiteral("saved"))),
             copiesWithRecords);
    // The state of the folder after the first run; the two later runs with the same folder are
    // each compared with it.
    const QStringList saved = snapshot(path(QStringLiteral("saved")));

    run = runTool(m_dir->path(), arguments);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.standardOutput, "profile.db  up to date\ndata.db     up to date\n" + qcSummary + untranslated);
    QCOMPARE(snapshot(path(QStringLiteral("saved"))), saved);

    // QFile::copy() does not overwrite an existing file but returns false, so the upgraded
    // database has to be removed first.
    QVERIFY(QFile::remove(profile));
    QVERIFY(QFile::copy(path(QStringLiteral("saved/profile.db.v1")), profile));
    QCOMPARE(dump(profile), profileBefore);
    run = runTool(m_dir->path(), { QStringLiteral("--status") });
    // Only profile.db was put back: it is at version 1 again with its steps pending, while data.db
    // keeps its upgrade.
    QCOMPARE(run.standardOutput, "profile.db  version 1   " + pendingWords(QStringLiteral("profile.db")) + "\n" + dataUpToDate + qcRead);

    run = runTool(m_dir->path(), arguments);
    QCOMPARE(readFile(path(QStringLiteral("run.log"))), QByteArray());
    QCOMPARE(timesMasked(run.standardOutput),
             "profile.db  upgraded " + upgradeWords(1, "profile.db") + " in T s, already backed up to saved/profile.db.v1\n"
             "data.db     up to date\n" + qcSummary + untranslated);
    QCOMPARE(run.exitCode, 0);
    // The restored database was upgraded a second time, yet the folder is as the first run left
    // it: no second copy was added, and the files already there were not replaced by others.
    QCOMPARE(snapshot(path(QStringLiteral("saved"))), saved);
}

QTEST_GUILESS_MAIN(TestBackup)

#include "tst_backup.moc"
