// dbupdate --restore DIR, through the binary: each database that an upgrade
// with --backup DIR copied is put back, byte for byte the copy (on Windows,
// where it is written through SQLite, what SQLite reads of it), unless it was
// written since that upgrade, is held by another connection, has two copies,
// a damaged copy, no record of its upgrade or a hot journal; then it stays
// as it was, byte for byte.

#include "restore.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sqlite3.h>

using namespace TestSupport;

namespace {

const QString profileName = QStringLiteral("profile.db");
const QString dataName = QStringLiteral("data.db");
const QString logName = QStringLiteral("restore.log");
const QStringList besideSuffixes { QStringLiteral("-journal"), QStringLiteral("-wal"), QStringLiteral("-shm") };

// What each test does to data.db, or to its copy, between the upgrade and
// the restore.
enum class Change { None, WrittenSince, RewrittenAlike, Held, Read, TwoCopies, DamagedCopy, NoRecord, NoCopy, HotJournal };

// Every file of the folder and below with its bytes, the backup folder's too.
QMap<QString, QByteArray> fileContents(const QString &directory)
{
    QMap<QString, QByteArray> files;
    const QDir root(directory);
    for (const QString &name : root.entryList(QDir::Files | QDir::Hidden | QDir::System))
        files.insert(name, readFile(root.filePath(name)));
    for (const QString &name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QMap<QString, QByteArray> below = fileContents(root.filePath(name));
        for (auto it = below.cbegin(); it != below.cend(); ++it)
            files.insert(name + QLatin1Char('/') + it.key(), it.value());
    }
    return files;
}

// What a restore puts back of a copy. POSIX renames the copy over the
// database: its bytes. Windows has SQLite write the copy's pages into the
// database, whose header then counts the write: what SQLite reads of it.
QByteArray restoredForm(const QString &database)
{
#ifdef Q_OS_WIN
    return (dump(database) + QStringLiteral("\nuser_version ")
            + selectValue(database, QStringLiteral("pragma user_version")).toString())
            .toUtf8();
#else
    return readFile(database);
#endif
}

// Each file of the folder, its databases as a restore puts them back.
QMap<QString, QByteArray> asRestored(const QString &directory)
{
    QMap<QString, QByteArray> files = fileContents(directory);
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (it.key().endsWith(QLatin1String(".db")))
            it.value() = restoredForm(QDir(directory).filePath(it.key()));
    }
    return files;
}

QStringList filesBeside(const QString &database)
{
    QStringList there;
    for (const QString &suffix : besideSuffixes) {
        if (QFile::exists(database + suffix))
            there.append(database + suffix);
    }
    return there;
}

// A journal of a write that was interrupted: written while the write was
// under way, put back once the writer had gone.
void leaveHotJournal(const QString &database)
{
    QByteArray journal;
    {
        Connection writer(database, Connection::Open::ExistingOnly);
        QVERIFY(writer.exec(QByteArray("pragma synchronous=off; begin; update patient set name = name || '?'")));
        journal = readFile(database + QStringLiteral("-journal"));
        QVERIFY(writer.exec(QByteArray("rollback")));
    }
    QVERIFY(journal.size() > 0);
    writeFile(database + QStringLiteral("-journal"), journal);
}

// An index entry that points to another row: every table still reads, and
// only the integrity check finds the damage.
void damageIndex(const QString &database)
{
    execScript(database, "create index patientName on patient(name)");
    const qint64 page = selectValue(database, QStringLiteral("select rootpage from sqlite_master where name = 'patientName'")).toLongLong();
    QByteArray bytes = readFile(database);
    const qint64 lastByte = page * 4096 - 1;
    QVERIFY(page > 1 && lastByte < bytes.size());
    bytes[int(lastByte)] = char(bytes.at(int(lastByte)) ^ 0x40);
    writeFile(database, bytes);
    QVERIFY(selectValue(database, QStringLiteral("select count(*) from patient")).isValid());
    QVERIFY(integrityCheck(database) != QLatin1String("ok"));
}

} // namespace

Q_DECLARE_METATYPE(Change)

class TestRestore : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void restore_data();
    void restore();
    void dryRunChangesNothing_data();
    void dryRunChangesNothing();
    void refusedCalls_data();
    void refusedCalls();
    void upgradeThenRestoreRoundTrip();
    void recordKeepsItsFormat();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    void upgradeWithBackup(bool wal);

    FixtureDatabases m_fixtures;
    QScopedPointer<QTemporaryDir> m_dir;
};

void TestRestore::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

// The legacy site upgraded with --backup saved: the copies and their records.
void TestRestore::upgradeWithBackup(bool wal)
{
    m_fixtures.createSite(m_dir->path(), { QStringLiteral("profile-v1"), {}, QStringLiteral("data-v0"), {} });
    if (wal) {
        execScript(path(profileName), "pragma journal_mode=wal");
        execScript(path(dataName), "pragma journal_mode=wal");
    }
    const Run run = runTool(m_dir->path(), { QStringLiteral("--backup"), QStringLiteral("saved"), QStringLiteral("upgrade.log") });
    QCOMPARE(run.exitCode, 0);
    QVERIFY(QFile::exists(path(QStringLiteral("saved/data.db.v0.after"))));
    QCOMPARE(selectRows(path(dataName), QStringLiteral("pragma journal_mode")),
             QStringList { wal ? QStringLiteral("wal") : QStringLiteral("delete") });
}

void TestRestore::restore_data()
{
    QTest::addColumn<bool>("wal");
    QTest::addColumn<Change>("change");
    QTest::addColumn<QByteArray>("dataLine");
    QTest::addColumn<QByteArray>("logged"); // part of the log's line

    const QByteArray restored = "data.db     restored from saved/data.db.v0\n";
    for (const bool wal : { false, true }) {
        const QByteArray mode = wal ? "WAL, " : "rollback journal, ";
        QTest::newRow(mode + "restored") << wal << Change::None << restored << QByteArray();
        QTest::newRow(mode + "written since") << wal << Change::WrittenSince
                << QByteArray("data.db     refused: data.db was written since the upgrade that took saved/data.db.v0;"
                              " restoring it would lose those changes\n")
                << QByteArray("Warning: Can't restore data.db: data.db was written since");
        QTest::newRow(mode + "rewritten with the same content") << wal << Change::RewrittenAlike << restored << QByteArray();
        QTest::newRow(mode + "held by another connection") << wal << Change::Held
                << QByteArray("data.db     refused: data.db is in use (database is locked): stop the analyzer software first\n")
                << QByteArray("Warning: Can't restore data.db: data.db is in use");
        QTest::newRow(mode + "read by another connection") << wal << Change::Read
                << QByteArray("data.db     refused: data.db is in use (database is locked): stop the analyzer software first\n")
                << QByteArray("Warning: Can't restore data.db: data.db is in use");
    }
    QTest::newRow("two copies") << false << Change::TwoCopies
            << QByteArray("data.db     refused: 2 copies of data.db in saved (saved/data.db.v0, saved/data.db.v1): keep one\n")
            << QByteArray("Warning: Can't restore data.db: 2 copies");
    QTest::newRow("damaged copy") << false << Change::DamagedCopy
            << QByteArray("data.db     refused: saved/data.db.v0 is damaged: ")
            << QByteArray("Warning: Can't restore data.db: saved/data.db.v0 is damaged");
    QTest::newRow("no record") << false << Change::NoRecord
            << QByteArray("data.db     refused: no record of what the upgrade left (saved/data.db.v0.after); without it,"
                          " restore by hand as README.md describes (Restoring)\n")
            << QByteArray("Warning: Can't restore data.db: no record");
    QTest::newRow("no copy") << false << Change::NoCopy << QByteArray("data.db     no copy\n") << QByteArray();
    QTest::newRow("hot journal") << false << Change::HotJournal
            << QByteArray("data.db     refused: data.db-journal is hot: a write to data.db was interrupted\n")
            << QByteArray("Warning: Can't restore data.db: data.db-journal is hot");
}

void TestRestore::restore()
{
    QFETCH(bool, wal);
    QFETCH(Change, change);
    QFETCH(QByteArray, dataLine);
    QFETCH(QByteArray, logged);

    upgradeWithBackup(wal);
    if (QTest::currentTestFailed())
        return;
    const QString data = path(dataName);
    const QString copy = path(QStringLiteral("saved/data.db.v0"));
    std::unique_ptr<Connection> holder;
    switch (change) {
    case Change::None:
        break;
    case Change::WrittenSince:
        execScript(data, "insert into patient(name) values('entered after the upgrade')");
        break;
    case Change::RewrittenAlike:
        execScript(data, "update patient set name = name");
        break;
    case Change::Held:
    case Change::Read:
        break;
    case Change::TwoCopies:
        QVERIFY(QFile::copy(copy, path(QStringLiteral("saved/data.db.v1"))));
        break;
    case Change::DamagedCopy:
        damageIndex(copy);
        break;
    case Change::NoRecord:
        QVERIFY(QFile::remove(copy + QStringLiteral(".after")));
        break;
    case Change::NoCopy:
        QVERIFY(QFile::remove(copy));
        break;
    case Change::HotJournal:
        leaveHotJournal(data);
        break;
    }
    if (QTest::currentTestFailed())
        return;
    const QByteArray profileCopy = restoredForm(path(QStringLiteral("saved/profile.db.v1")));
    const QByteArray dataBefore = readFile(data);
    const bool restores = dataLine.contains(" restored from ");
    // Taken after the last read of the file here: closing any descriptor of
    // it would let go of this process's locks on it.
    if (change == Change::Held || change == Change::Read) {
        holder.reset(new Connection(data, Connection::Open::ExistingOnly));
        const QByteArray begin = change == Change::Held ? "begin immediate" : "begin";
        QVERIFY(holder->exec(begin + "; select count(*) from patient"));
    }
    const QStringList dataBeside = filesBeside(data);

    const Run run = runTool(m_dir->path(), { QStringLiteral("--restore"), QStringLiteral("saved"), logName });
    QVERIFY(!run.crashed);
    QVERIFY2(run.standardOutput.startsWith("profile.db  restored from saved/profile.db.v1\n" + dataLine),
             run.standardOutput.constData());
    QCOMPARE(run.exitCode, logged.isEmpty() ? 0 : 1);
    const QByteArray log = readFile(path(logName));
    QVERIFY2(logged.isEmpty() ? log.isEmpty() : log.startsWith(logged), log.constData());

    QCOMPARE(restoredForm(path(profileName)), profileCopy);
    QCOMPARE(filesBeside(path(profileName)), QStringList());
    if (restores) {
        QCOMPARE(restoredForm(data), restoredForm(copy));
        QCOMPARE(filesBeside(data), QStringList());
        QCOMPARE(integrityCheck(data), QStringLiteral("ok"));
    } else {
        QCOMPARE(readFile(data), dataBefore);
        QCOMPARE(filesBeside(data), dataBeside);
    }
    QCOMPARE(QDir(m_dir->path()).entryList({ QStringLiteral(".*restore*") }, QDir::Files | QDir::Hidden), QStringList());
}

void TestRestore::dryRunChangesNothing_data()
{
    QTest::addColumn<bool>("wal");
    QTest::newRow("rollback journal") << false;
    QTest::newRow("WAL") << true;
}

// It takes the locks and reads as the restore would, and writes nothing.
void TestRestore::dryRunChangesNothing()
{
    QFETCH(bool, wal);
    upgradeWithBackup(wal);
    if (QTest::currentTestFailed())
        return;
    execScript(path(dataName), "insert into patient(name) values('entered after the upgrade')");
    const QMap<QString, QByteArray> before = fileContents(m_dir->path());

    const Run run = runTool(m_dir->path(), { QStringLiteral("--dry-run"), QStringLiteral("--restore"), QStringLiteral("saved") });
    QCOMPARE(run.standardOutput, QByteArray("profile.db  would restore from saved/profile.db.v1\n"
                                            "data.db     refused: data.db was written since the upgrade that took"
                                            " saved/data.db.v0; restoring it would lose those changes\n"));
    QCOMPARE(run.standardError, QByteArray("Can't restore data.db: data.db was written since the upgrade that took"
                                           " saved/data.db.v0; restoring it would lose those changes\n"));
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(fileContents(m_dir->path()), before);
}

// Refused before anything is opened: exit status 2, one line on standard
// error, and not one file changed or made.
void TestRestore::refusedCalls_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("error");

    const QByteArray seeHelp = "; nothing was opened or changed (see dbupdate --help)\n";
    QTest::newRow("no folder") << QStringList { QStringLiteral("--restore") }
                               << "dbupdate: --restore needs a folder" + seeHelp;
    QTest::newRow("twice") << QStringList { QStringLiteral("--restore"), QStringLiteral("saved"), QStringLiteral("--restore"),
                                            QStringLiteral("saved") }
                           << "dbupdate: --restore is given twice" + seeHelp;
    QTest::newRow("with --backup") << QStringList { QStringLiteral("--backup"), QStringLiteral("other"), QStringLiteral("--restore"),
                                                    QStringLiteral("saved") }
                                   << "dbupdate: \"--backup\" does not go with --restore" + seeHelp;
    QTest::newRow("a translation too") << QStringList { QStringLiteral("--restore"), QStringLiteral("saved"), logName,
                                                        QStringLiteral("dbupdate_en") }
                                       << "dbupdate: --restore takes at most one LOGFILE and no translation" + seeHelp;
    QTest::newRow("not a folder") << QStringList { QStringLiteral("--restore"), QStringLiteral("data.db") }
                                  << QByteArray("dbupdate: refused: data.db is not a folder; nothing was opened or changed\n");
    QTest::newRow("missing folder") << QStringList { QStringLiteral("--restore"), QStringLiteral("sav\ned") }
                                    << QByteArray("dbupdate: refused: sav\\ned is not a folder; nothing was opened or changed\n");
    QTest::newRow("folder writable by others") << QStringList { QStringLiteral("--restore"), QStringLiteral("saved") }
            << QByteArray("dbupdate: refused: saved is writable by other users; a backup folder must be writable by its"
                          " owner alone; nothing was opened or changed\n");
    QTest::newRow("log is a database") << QStringList { QStringLiteral("--restore"), QStringLiteral("saved"), QStringLiteral("./data.db-journal") }
                                       << QByteArray("dbupdate: refused log file \"./data.db-journal\": it is data.db-journal,"
                                                     " which belongs to the databases; nothing was opened or changed\n");
}

void TestRestore::refusedCalls()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, error);
    upgradeWithBackup(false);
    if (QTest::currentTestFailed())
        return;
    if (QTest::currentDataTag() == QByteArray("folder writable by others")) {
#ifdef Q_OS_WIN
        QSKIP("a folder's POSIX mode");
#endif
        QVERIFY(QFile::setPermissions(path(QStringLiteral("saved")), QFileDevice::Permissions(0x7777)));
    }
    const QMap<QString, QByteArray> before = fileContents(m_dir->path());

    const Run run = runTool(m_dir->path(), arguments);
    QCOMPARE(run.standardError, error);
    QCOMPARE(run.standardOutput, QByteArray());
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(fileContents(m_dir->path()), before);
}

// README's example on the sample site that scripts/demo builds: the upgrade
// with its copies, then the restore, leaves every database as before the
// upgrade (byte for byte, or on Windows by what SQLite reads of it); a second restore finds them restored already.
void TestRestore::upgradeThenRestoreRoundTrip()
{
    m_fixtures.createSite(m_dir->path(), { QStringLiteral("profile-v1"), {}, QStringLiteral("data-v0"), {} });
    const QMap<QString, QByteArray> site = asRestored(m_dir->path());

    Run run = runTool(m_dir->path(), { QStringLiteral("--backup"), QStringLiteral("backup"), QStringLiteral("upgrade.log"),
                                       QStringLiteral("dbupdate_en") });
    QCOMPARE(run.exitCode, 0);
    QVERIFY(readFile(path(profileName)) != site.value(profileName));
    run = runTool(m_dir->path(), { QStringLiteral("--restore"), QStringLiteral("backup"), QStringLiteral("restore.log") });
    QCOMPARE(run.standardOutput, QByteArray("profile.db  restored from backup/profile.db.v1\n"
                                            "data.db     restored from backup/data.db.v0\n"));
    QCOMPARE(run.exitCode, 0);
    QMap<QString, QByteArray> now = asRestored(m_dir->path());
    for (auto it = site.cbegin(); it != site.cend(); ++it)
        QVERIFY2(now.value(it.key()) == it.value(), qPrintable(it.key()));

    run = runTool(m_dir->path(), { QStringLiteral("--restore"), QStringLiteral("backup"), QStringLiteral("restore.log") });
    QCOMPARE(run.standardOutput, QByteArray("profile.db  already restored from backup/profile.db.v1\n"
                                            "data.db     already restored from backup/data.db.v0\n"));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(readFile(path(QStringLiteral("restore.log"))), QByteArray());
    now = asRestored(m_dir->path());
    for (auto it = site.cbegin(); it != site.cend(); ++it)
        QVERIFY2(now.value(it.key()) == it.value(), qPrintable(it.key()));
}

// A record written by an earlier run must still be read the same: the
// digest of every kind of value, of a table without rowid and of the schema
// is the one that the first version of the record held.
void TestRestore::recordKeepsItsFormat()
{
    const QString database = path(QStringLiteral("kinds.db"));
    execScript(database, "create table t(a, b, c, d, e);"
                         "insert into t values(null, 42, -2.5, 'text \xc3\xa9', x'00ff');"
                         "insert into t values(9223372036854775807, '', x'', 0.1, 'z');"
                         // Past a block of what is hashed at once.
                         "insert into t values(zeroblob(70000), 1, 2, 3, 4), (5, 6, 7, 8, 'last');"
                         "create table k(key text primary key, v) without rowid;"
                         "insert into k values('b', 2), ('a', 1);"
                         "create index t_b on t(b);"
                         "pragma user_version=7;");
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open_v2(QFile::encodeName(database).constData(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt *statement = nullptr;
    QCOMPARE(sqlite3_prepare_v2(db, "pragma data_version", -1, &statement, nullptr), SQLITE_OK);
    QCOMPARE(sqlite3_step(statement), SQLITE_ROW);
    const qint64 dataVersion = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    const QByteArray copy = QFile::encodeName(path(QStringLiteral("kinds.db.v0")));
    Restore::recordUpgrade(db, copy, dataVersion);
    sqlite3_close(db);
    QVERIFY(compareWithExpectedFile(QStringLiteral("tst_restore/record.after"), readFile(QFile::decodeName(copy) + QStringLiteral(".after"))));
}

QTEST_GUILESS_MAIN(TestRestore)
#include "tst_restore.moc"
