// The binary against what a site may hold besides sound databases: files it
// may not write, names that lead to a database, files that are not regular,
// damaged databases and version tables that take no stamp. Whatever it meets,
// it exits 0 or 1 by itself, a database it failed on is exactly as it was, and
// the log tells what happened. (Other processes and signals during a run:
// tst_timing.)

#include "hostilefiles.h"
#include "hostilesite.h"
#include "integritycheck.h"
#include "versionread.h"
#include "outputtext.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// A FIFO, a socket or a link to a character device at `path`.
bool makeSpecialFile(const QString &path, const QString &kind)
{
    const QByteArray name = QFile::encodeName(path);
    ::unlink(name.constData());
    if (kind == QLatin1String("FIFO"))
        return ::mkfifo(name.constData(), 0666) == 0;
    if (kind == QLatin1String("device"))
        return ::symlink("/dev/null", name.constData()) == 0;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (name.size() >= int(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A table of the fixture that no step of the upgrade reads.
QString unreadTable(const QString &fixture)
{
    return fixture.startsWith(QLatin1String("profile")) ? QStringLiteral("curveReagent") : QStringLiteral("result");
}

// A table that the first steps copy whole.
QString rebuiltTable(const QString &fixture)
{
    return fixture.startsWith(QLatin1String("profile")) ? QStringLiteral("user") : QStringLiteral("department");
}

} // namespace

class TestHostileSite : public QObject, public HostileSite
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void logNamingADatabase_data();
    void logNamingADatabase();
    void backupFolderNamingADatabase_data();
    void backupFolderNamingADatabase();
    void databasesThatAreOneFile_data();
    void databasesThatAreOneFile();
    void nulInRowThatFails();

    void readOnly_data();
    void readOnly();

    void damagedDatabase_data();
    void damagedDatabase();
    void notARegularFile_data();
    void notARegularFile();
    void damageFoundWhileTheStepsRun_data();
    void damageFoundWhileTheStepsRun();
    void noStepOnceTheCheckHasFailed();
    void readFailsInTheEarlyCheck_data();
    void readFailsInTheEarlyCheck();

    void unstampableVersion_data();
    void unstampableVersion();

private:
    void makeLinks(const QStringList &links);
    // "symbolic", "hard", "moved" (the file moved to the target and linked
    // from its name) or "folder" at `madeName`; nothing for another word.
    void makeName(const QString &made, const QString &madeName, const QString &madeTarget);
    QByteArray damagedContent(const QString &kind, const QString &fixture);
    // The legacy site at version 0, profile.db with `profileChange` run on it.
    void copyLegacySite(const QByteArray &profileChange = QByteArray());
    QStringList unprivilegedCommand(const QStringList &arguments) const;

    // Why file modes cannot hold for the tool here; empty when they can.
    QString noUnprivileged() const { return m_nobody ? m_nobody->whyNot() : QString(); }

    // Set when the suite runs as root.
    QScopedPointer<ToolAsUser> m_nobody;
};

void TestHostileSite::initTestCase()
{
    distinguishSanitizerFindings();

    // Root ignores file modes: the tool then runs as "nobody".
    if (geteuid() == 0)
        m_nobody.reset(new ToolAsUser({ QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                        QStringLiteral("--clear-groups") }));
}

void TestHostileSite::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

QStringList TestHostileSite::unprivilegedCommand(const QStringList &arguments) const
{
    return m_nobody ? m_nobody->command(arguments) : QStringList { toolPath() } + arguments;
}

// The log must never be written into a database or its journal, whatever
// name leads there: such a log is refused before anything is opened, and
// nothing changes. A log that is another file of the same name is taken.
void TestHostileSite::logNamingADatabase_data()
{
    QTest::addColumn<QString>("logName"); // "{dir}" stands for the name of the site's folder
    QTest::addColumn<QString>("made"); // made before the run: "symbolic", "hard", "moved" or "folder"
    QTest::addColumn<QString>("madeName");
    QTest::addColumn<QString>("madeTarget");
    QTest::addColumn<QString>("refusedAs"); // empty when the log is taken

    const QString none;
    QTest::newRow("profile.db") << "profile.db" << none << none << none << "profile.db";
    QTest::newRow("data.db") << "data.db" << none << none << none << "data.db";
    QTest::newRow("qc.db") << "qc.db" << none << none << none << "qc.db";
    QTest::newRow("./data.db") << "./data.db" << none << none << none << "data.db";
    QTest::newRow("../{dir}/qc.db") << "../{dir}/qc.db" << none << none << none << "qc.db";
    QTest::newRow("a symbolic link to data.db") << "link.log" << "symbolic" << "link.log" << "data.db" << "data.db";
    QTest::newRow("a link to data.db named with a line break and an escape")
            << "link\n\x1b[2J.log" << "symbolic" << "link\n\x1b[2J.log" << "data.db" << "data.db";
    QTest::newRow("a hard link to qc.db") << "hard.log" << "hard" << "hard.log" << "qc.db" << "qc.db";
    QTest::newRow("a path through a link to the folder")
            << "alias/profile.db" << "symbolic" << "alias" << "." << "profile.db";
    QTest::newRow("data.db-journal, not there yet") << "data.db-journal" << none << none << none << "data.db-journal";
    QTest::newRow("./profile.db-wal, not there yet") << "./profile.db-wal" << none << none << none << "profile.db-wal";
    QTest::newRow("../{dir}/qc.db-shm, not there yet") << "../{dir}/qc.db-shm" << none << none << none << "qc.db-shm";
    QTest::newRow("a symbolic link to data.db-journal, not there yet")
            << "journal.log" << "symbolic" << "journal.log" << "data.db-journal" << "data.db-journal";
    QTest::newRow("the journal of the file that data.db links to")
            << "stored.db-journal" << "moved" << "data.db" << "stored.db" << "data.db-journal";
    QTest::newRow("an ordinary log") << "run.log" << none << none << none << none;
    QTest::newRow("another file named data.db") << "logs/data.db" << "folder" << "logs" << none << none;
}

void TestHostileSite::logNamingADatabase()
{
    QFETCH(QString, logName);
    QFETCH(QString, made);
    QFETCH(QString, madeName);
    QFETCH(QString, madeTarget);
    QFETCH(QString, refusedAs);

    createSite();
    logName.replace(QStringLiteral("{dir}"), QFileInfo(m_dir->path()).fileName());
    makeName(made, madeName, madeTarget);
    const QHash<QString, QByteArray> before = folderContent();

    const Run run = runTool(m_dir->path(), { logName });
    QVERIFY(!run.crashed);
    QCOMPARE(run.standardOutput, QByteArray());
    if (refusedAs.isEmpty()) {
        QCOMPARE(run.standardError, QByteArray());
        QCOMPARE(run.exitCode, 0);
        QVERIFY(QFile::exists(path(logName)));
        QCOMPARE(readFile(path(logName)), QByteArray());
        QCOMPARE(versionRows(path(QStringLiteral("data.db"))), QStringList { targetText(QStringLiteral("data.db")) });
        return;
    }
    QCOMPARE(run.standardError,
             "dbupdate: refused log file \"" + OutputText::escaped(QFile::encodeName(logName)) + "\": it is "
                     + refusedAs.toUtf8() + ", which belongs to the databases; nothing was opened or changed\n");
    QCOMPARE(run.exitCode, refusedExit);
    expectFolderUnchanged(before);
}

void TestHostileSite::makeName(const QString &made, const QString &madeName, const QString &madeTarget)
{
    const QByteArray name = QFile::encodeName(path(madeName));
    const QByteArray target = QFile::encodeName(madeTarget);
    if (made == QLatin1String("symbolic")) {
        QCOMPARE(::symlink(target.constData(), name.constData()), 0);
    } else if (made == QLatin1String("hard")) {
        QCOMPARE(::link(QFile::encodeName(path(madeTarget)).constData(), name.constData()), 0);
    } else if (made == QLatin1String("moved")) {
        QVERIFY(QFile::rename(path(madeName), path(madeTarget)));
        QCOMPARE(::symlink(target.constData(), name.constData()), 0);
    } else if (made == QLatin1String("folder")) {
        QVERIFY(QDir(m_dir->path()).mkdir(madeName));
    }
}

// A backup folder made at a database's or a journal's name would keep every
// SQLite client from opening that database: the names that a log may not
// take, and a database that is not there yet, are refused, the dry run too.
void TestHostileSite::backupFolderNamingADatabase_data()
{
    logNamingADatabase_data();
    QTest::newRow("data.db, not there") << "data.db" << "removed" << "data.db" << QString() << "data.db";
    QTest::newRow("profile.db-wal/") << "profile.db-wal/" << QString() << QString() << QString() << "profile.db-wal";
}

void TestHostileSite::backupFolderNamingADatabase()
{
    QFETCH(QString, logName);
    QFETCH(QString, made);
    QFETCH(QString, madeName);
    QFETCH(QString, madeTarget);
    QFETCH(QString, refusedAs);
    const QString folder = logName;

    for (const bool dryRun : { true, false }) {
        m_dir.reset(new QTemporaryDir);
        createSite();
        const QString named = QString(folder).replace(QStringLiteral("{dir}"), QFileInfo(m_dir->path()).fileName());
        if (made == QLatin1String("removed"))
            QVERIFY(QFile::remove(path(madeName)));
        else
            makeName(made, madeName, madeTarget);
        const QHash<QString, QByteArray> before = folderContent();
        QStringList arguments { QStringLiteral("--backup"), named, QStringLiteral("upgrade.log") };
        if (dryRun)
            arguments.prepend(QStringLiteral("--dry-run"));
        const Run run = runTool(m_dir->path(), arguments);
        QVERIFY(!run.crashed);
        if (refusedAs.isEmpty()) {
            QVERIFY2(run.exitCode == 0, run.standardError.constData());
            continue;
        }
        QCOMPARE(run.standardError,
                 "dbupdate: refused backup folder \"" + OutputText::escaped(QFile::encodeName(named)) + "\": it is "
                         + refusedAs.toUtf8() + ", which belongs to the databases; nothing was opened or changed\n");
        QCOMPARE(run.exitCode, refusedExit);
        expectFolderUnchanged(before);
    }
}

// Each "name -> target" becomes a symbolic link and each "name => file" a
// hard link, in this order, in place of whatever was there.
void TestHostileSite::makeLinks(const QStringList &links)
{
    for (const QString &link : links) {
        const bool hard = link.contains(QLatin1String(" => "));
        const QStringList parts = link.split(hard ? QStringLiteral(" => ") : QStringLiteral(" -> "));
        const QByteArray name = QFile::encodeName(path(parts.at(0)));
        ::unlink(name.constData());
        if (hard)
            QCOMPARE(::link(QFile::encodeName(path(parts.at(1))).constData(), name.constData()), 0);
        else
            QCOMPARE(::symlink(QFile::encodeName(parts.at(1)).constData(), name.constData()), 0);
    }
}

// Two names of the databases or the files beside them that are one file
// would have SQLite write one database as another, or roll a journal into
// the wrong file: nothing is opened, in a run, a dry run or --status.
void TestHostileSite::databasesThatAreOneFile_data()
{
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("refusal"); // empty when the run is taken

    const QStringList run { QStringLiteral("run.log") };
    const QStringList dataIsProfile { QStringLiteral("data.db -> profile.db") };
    const QStringList dataMoved { QStringLiteral("stored.db => data.db"), QStringLiteral("data.db -> stored.db") };
    QTest::newRow("data.db a symbolic link to profile.db") << dataIsProfile << run << QByteArray("data.db is profile.db");
    QTest::newRow("the same, in a dry run")
            << dataIsProfile << QStringList { QStringLiteral("--dry-run"), QStringLiteral("run.log") }
            << QByteArray("data.db is profile.db");
    QTest::newRow("the same, for --status")
            << dataIsProfile << QStringList { QStringLiteral("--status") } << QByteArray("data.db is profile.db");
    QTest::newRow("qc.db a hard link to data.db")
            << QStringList { QStringLiteral("qc.db => data.db") } << run << QByteArray("qc.db is data.db");
    QTest::newRow("data.db a link to ./profile.db through a link to the folder")
            << QStringList { QStringLiteral("alias -> ."), QStringLiteral("data.db -> alias/./profile.db") } << run
            << QByteArray("data.db is profile.db");
    QTest::newRow("data.db-journal a link to profile.db")
            << QStringList { QStringLiteral("data.db-journal -> profile.db") } << run
            << QByteArray("data.db-journal is profile.db");
    QTest::newRow("profile.db-journal a link to profile.db")
            << QStringList { QStringLiteral("profile.db-journal -> profile.db") } << run
            << QByteArray("profile.db-journal is profile.db");
    QTest::newRow("qc.db-wal a link to data.db-journal, neither there")
            << QStringList { QStringLiteral("qc.db-wal -> data.db-journal") } << run
            << QByteArray("qc.db-wal is data.db-journal");
    QTest::newRow("the journal of the file that data.db links to, a link to profile.db")
            << (dataMoved + QStringList { QStringLiteral("stored.db-journal -> profile.db") }) << run
            << QByteArray("data.db-journal is profile.db");
    QTest::newRow("data.db a link to a file of its own") << dataMoved << run << QByteArray();
}

void TestHostileSite::databasesThatAreOneFile()
{
    QFETCH(QStringList, links);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, refusal);

    createSite();
    makeLinks(links);
    const QHash<QString, QByteArray> before = folderContent();

    const Run run = runTool(m_dir->path(), arguments);
    QVERIFY(!run.crashed);
    if (refusal.isEmpty()) {
        QCOMPARE(run.standardError, QByteArray());
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(versionRows(path(QStringLiteral("data.db"))), QStringList { targetText(QStringLiteral("data.db")) });
        return;
    }
    QCOMPARE(run.standardError, "dbupdate: refused: " + refusal + "; nothing was opened or changed\n");
    QCOMPARE(run.standardOutput, QByteArray());
    QCOMPARE(run.exitCode, refusedExit);
    expectFolderUnchanged(before);
}

// A row that cannot be copied back is named whole in its line, a NUL in its
// text shown as U+FFFD: the line once ended at the NUL.
void TestHostileSite::nulInRowThatFails()
{
    createSite();
    const QString data = path(QStringLiteral("data.db"));
    execScript(data, "drop table department; create table department(id integer, abbr text, name text);"
                     "insert into department values (1, 'NK', '内科'), (1, cast(x'610062' as text), 'x');");

    expectRefusedWithExpectedLog(m_dir->path(), QStringLiteral("data.db"));
}

// SQLite opens a file it may not write read-only, and a folder it may not
// write leaves it no journal: the first write fails, and the upgrade with it.
void TestHostileSite::readOnly_data()
{
    QTest::addColumn<QString>("readOnlyFile"); // empty for none
    QTest::addColumn<bool>("readOnlyFolder");
    // The log is the row's golden log.

    QTest::newRow("profile.db") << QStringLiteral("profile.db") << false;
    QTest::newRow("data.db") << QStringLiteral("data.db") << false;
    QTest::newRow("the folder") << QString() << true;
    QTest::newRow("the folder and profile.db") << QStringLiteral("profile.db") << true;
}

void TestHostileSite::readOnly()
{
    QFETCH(QString, readOnlyFile);
    QFETCH(bool, readOnlyFolder);
    if (!noUnprivileged().isEmpty())
        QSKIP(qPrintable(noUnprivileged()));

    // The folder of the databases, and one beside it for the log.
    const QDir root(m_dir->path());
    QVERIFY(root.mkdir(QStringLiteral("site")) && root.mkdir(QStringLiteral("log")));
    const QString site = root.filePath(QStringLiteral("site"));
    const QString log = root.filePath(QStringLiteral("log/run.log"));
    const QString profile = site + QStringLiteral("/profile.db");
    const QString data = site + QStringLiteral("/data.db");
    m_fixtures.copy(QStringLiteral("profile-v1"), profile);
    m_fixtures.copy(QStringLiteral("data-v0"), data);
    const QFileDevice::Permissions writable = QFileDevice::Permissions(0x6666);
    const QFileDevice::Permissions readable = QFileDevice::Permissions(0x4444);
    for (const QString &file : { profile, data })
        QVERIFY(QFile::setPermissions(file, QFileInfo(file).fileName() == readOnlyFile ? readable : writable));
    for (const QString &folder : { m_dir->path(), root.filePath(QStringLiteral("log")) })
        QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions(0x7777)));
    QVERIFY(QFile::setPermissions(site, QFileDevice::Permissions(readOnlyFolder ? 0x5555 : 0x7777)));
    const SiteState before(site);

    const QStringList command = unprivilegedCommand({ log });
    QProcess tool;
    tool.setWorkingDirectory(site);
    tool.start(command.first(), command.mid(1));
    QVERIFY(tool.waitForFinished(60000));
    QVERIFY(QFile::setPermissions(site, QFileDevice::Permissions(0x7777)));

    Run run;
    run.crashed = tool.exitStatus() != QProcess::NormalExit;
    run.exitCode = tool.exitCode();
    expectRefusedWithExpectedLog(before, run,
                                 readOnlyFile == QLatin1String("data.db") ? readOnlyFile : QStringLiteral("profile.db"), log);
    QCOMPARE(QDir(site).entryList(QDir::Files), QStringList({ QStringLiteral("data.db"), QStringLiteral("profile.db") }));
}

QByteArray TestHostileSite::damagedContent(const QString &kind, const QString &fixture)
{
    const QByteArray sound = m_fixtures.bytes(fixture);
    const QString fixturePath = m_fixtures.path(fixture);
    if (kind == QLatin1String("random bytes"))
        return HostileFiles::randomBytes(8192, 1);
    if (kind == QLatin1String("random bytes after the header"))
        return sound.left(100) + HostileFiles::randomBytes(int(sound.size()) - 100, 2);
    if (kind == QLatin1String("header only"))
        return sound.left(100);
    if (kind == QLatin1String("cut inside a page"))
        return sound.left(sound.size() / 2 + 1000);
    if (kind == QLatin1String("cut at a page"))
        return sound.left(sound.size() / 2 / 4096 * 4096);
    if (kind == QLatin1String("page that no step reads damaged"))
        return HostileFiles::withPageDamaged(sound, HostileFiles::rootPage(fixturePath, unreadTable(fixture)));
    if (kind == QLatin1String("page that a step reads damaged"))
        return HostileFiles::withPageDamaged(sound, HostileFiles::rootPage(fixturePath, rebuiltTable(fixture)));
    if (kind == QLatin1String("first page damaged"))
        return HostileFiles::withPageDamaged(sound, 1);
    if (kind == QLatin1String("version page damaged"))
        return HostileFiles::withPageDamaged(sound, HostileFiles::rootPage(fixturePath, QStringLiteral("version")));
    if (kind == QLatin1String("zero-length"))
        return QByteArray("");
    if (kind == QLatin1String("index that disagrees with its table")) {
        // Every page is sound: only comparing the index with its table's rows
        // shows that its entries are of another column.
        const QString scratch = path(QStringLiteral("scratch.db"));
        m_fixtures.copy(fixture, scratch,
                        "create table spare(a, b);\n"
                        "insert into spare values(1, 2), (3, 4);\n"
                        "create index spare_a on spare(a);\n"
                        "pragma writable_schema=on;\n"
                        "update sqlite_master set sql = 'CREATE INDEX spare_a ON spare(b)' where name = 'spare_a';\n");
        const QByteArray content = readFile(scratch);
        QFile::remove(scratch);
        return content;
    }
    qFatal("no damage called %s", qPrintable(kind));
    return QByteArray();
}

void TestHostileSite::copyLegacySite(const QByteArray &profileChange)
{
    m_fixtures.copy(QStringLiteral("profile-v0"), path(QStringLiteral("profile.db")), profileChange);
    m_fixtures.copy(QStringLiteral("data-v0"), path(QStringLiteral("data.db")));
    m_fixtures.copy(QStringLiteral("minimal-qc"), path(QStringLiteral("qc.db")));
}

// Each damaged file fails at once, is left exactly as it was, and keeps the
// later databases from being opened. (qc.db, which is only read, passes:
// tst_cli.)
void TestHostileSite::damagedDatabase_data()
{
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("kind"); // "directory" or a damage of damagedContent()
    // The log is the row's golden log: for a file that cannot be opened,
    // the open's line and then the first step's on the connection that did
    // not open; nothing probes the database after that.

    QTest::newRow("profile.db, random bytes") << "profile.db" << "random bytes";
    QTest::newRow("profile.db, random bytes after the header")
            << "profile.db" << "random bytes after the header";
    QTest::newRow("profile.db, header only") << "profile.db" << "header only";
    QTest::newRow("profile.db, cut inside a page") << "profile.db" << "cut inside a page";
    QTest::newRow("profile.db, cut at a page") << "profile.db" << "cut at a page";
    QTest::newRow("profile.db, page that no step reads damaged")
            << "profile.db" << "page that no step reads damaged";
    QTest::newRow("profile.db, first page damaged") << "profile.db" << "first page damaged";
    QTest::newRow("profile.db, zero-length") << "profile.db" << "zero-length";
    QTest::newRow("profile.db, an index that disagrees with its table")
            << "profile.db" << "index that disagrees with its table";
    QTest::newRow("profile.db, a directory")
            << "profile.db" << "directory";
    QTest::newRow("data.db, random bytes") << "data.db" << "random bytes";
    QTest::newRow("data.db, cut at a page") << "data.db" << "cut at a page";
    QTest::newRow("data.db, page that no step reads damaged")
            << "data.db" << "page that no step reads damaged";
    QTest::newRow("data.db, zero-length")
            << "data.db" << "zero-length";
    QTest::newRow("data.db, an index that disagrees with its table")
            << "data.db" << "index that disagrees with its table";
    QTest::newRow("data.db, a directory")
            << "data.db" << "directory";
}

void TestHostileSite::damagedDatabase()
{
    QFETCH(QString, database);
    QFETCH(QString, kind);

    const QStringList fixtures { QStringLiteral("profile-v0"), QStringLiteral("data-v0"), QStringLiteral("minimal-qc") };
    const int damaged = int(siteDatabases().indexOf(database));
    for (int i = 0; i < damaged; ++i)
        m_fixtures.copy(fixtures.at(i), path(siteDatabases().at(i)));
    if (kind == QLatin1String("directory"))
        QVERIFY(QDir(m_dir->path()).mkdir(database));
    else
        writeFile(path(database), damagedContent(kind, fixtures.at(damaged)));

    const SiteState before(m_dir->path());
    const Run run = runTool(m_dir->path(), { QStringLiteral("run.log") });
    expectRefusedWithExpectedLog(before, run, database, path(QStringLiteral("run.log")));
}

// profile.db's check runs alongside its first steps, here held back until
// they have run. A step that meets the damage first gives way to the check,
// whose failure is the one logged, as if it had come before the first step,
// and nothing that the steps did reaches the file.
void TestHostileSite::damageFoundWhileTheStepsRun_data()
{
    QTest::addColumn<QString>("kind"); // of damagedContent(); empty for none
    QTest::addColumn<int>("users"); // added, each of 1 KiB
    // The log is the row's golden log.

    QTest::newRow("a page that a step reads damaged") << "page that a step reads damaged" << 0;
    QTest::newRow("a page that no step reads damaged") << "page that no step reads damaged" << 0;
    QTest::newRow("sound: upgraded once the check passes") << "" << 0;
    // The copy of user outgrows the cache: its pages wait for the verdict,
    // and the check reads the file as it was.
    QTest::newRow("sound, the steps outgrowing the cache") << "" << 12000;
}

void TestHostileSite::damageFoundWhileTheStepsRun()
{
    QFETCH(QString, kind);
    QFETCH(int, users);

    const QByteArray moreUsers = users == 0 ? QByteArray()
            : "with recursive n(i) as (select 1 union all select i + 1 from n where i < " + QByteArray::number(users)
                    + ") insert into user(name, password, level) select 'user ' || i || ' ' || hex(randomblob(500)),"
                      " 'secret', 1 from n;";
    copyLegacySite(moreUsers);
    if (!kind.isEmpty())
        writeFile(path(QStringLiteral("profile.db")), damagedContent(kind, QStringLiteral("profile-v0")));
    const SiteState before(m_dir->path());
    const Run run = runTool(m_dir->path(), { QStringLiteral("run.log") },
                            injectorEnvironment({ { QStringLiteral("DBUPDATE_DELAY_SQL"),
                                                    QLatin1String(IntegrityCheck::statement) },
                                                  { QStringLiteral("DBUPDATE_DELAY_MS"), QStringLiteral("500") } }));
    if (!kind.isEmpty()) {
        expectRefusedWithExpectedLog(before, run, QStringLiteral("profile.db"), path(QStringLiteral("run.log")));
        return;
    }
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(readFile(path(QStringLiteral("run.log"))), QByteArray());
    QCOMPARE(versionRows(path(QStringLiteral("profile.db"))), QStringList { QString::number(targetVersion(QStringLiteral("profile.db"))) });
}

// Here the version read is held back until profile.db's check has failed:
// no step runs after it, only what ends the transaction.
void TestHostileSite::noStepOnceTheCheckHasFailed()
{
    copyLegacySite();
    writeFile(path(QStringLiteral("profile.db")),
              damagedContent(QStringLiteral("page that no step reads damaged"), QStringLiteral("profile-v0")));
    const SiteState before(m_dir->path());
    const QTemporaryDir traceDir;
    QVERIFY(traceDir.isValid());
    const QString trace = traceDir.filePath(QStringLiteral("prepared"));
    const Run run = runTool(m_dir->path(), { QStringLiteral("run.log") },
                            injectorEnvironment({ { QStringLiteral("DBUPDATE_DELAY_SQL"), QLatin1String(selectVersion) },
                                                  { QStringLiteral("DBUPDATE_DELAY_MS"), QStringLiteral("1000") },
                                                  { QStringLiteral("DBUPDATE_PREPARE_TRACE"), trace } }));
    expectRefusedWithExpectedLog(before, run, QStringLiteral("profile.db"), path(QStringLiteral("run.log")));
    QString error;
    const QList<Prepared> prepared = readPrepareTrace(readFile(trace), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    bool held = false;
    for (const Prepared &statement : prepared) {
        if (statement.database != QLatin1String("profile.db"))
            continue;
        if (held)
            QVERIFY2(statement.sql.startsWith("pragma ") || statement.sql == "rollback", statement.sql.constData());
        held = held || statement.sql == selectVersion;
    }
    QVERIFY(held);
}

// profile.db is read by its check on a connection of its own while its first
// steps run, and data.db by its check while profile.db upgrades. A read that
// fails there, or in the header that tells whether the file can be checked
// that way, fails the database as a read in its own check would: the upgrade
// does not read the file again and pass.
void TestHostileSite::readFailsInTheEarlyCheck_data()
{
    QTest::addColumn<QString>("database");
    QTest::addColumn<int>("read"); // of that database, from 1
    // The log is the row's golden log.

    QTest::newRow("the header's read") << "data.db" << 1;
    QTest::newRow("the second read") << "data.db" << 2;
    QTest::newRow("a read of the tables") << "data.db" << 4;
    QTest::newRow("profile.db, the header's read before its check") << "profile.db" << 4;
    QTest::newRow("profile.db, the check's first read") << "profile.db" << 5;
    QTest::newRow("profile.db, a read within the check") << "profile.db" << 6;
}

void TestHostileSite::readFailsInTheEarlyCheck()
{
    QFETCH(QString, database);
    QFETCH(int, read);

    copyLegacySite();
    const SiteState before(m_dir->path());
    const Run run = runTool(m_dir->path(), { QStringLiteral("run.log") },
                            injectorEnvironment({ { QStringLiteral("DBUPDATE_FAULT_KIND"), QStringLiteral("read") },
                                                  { QStringLiteral("DBUPDATE_FAULT_FILE"), database },
                                                  { QStringLiteral("DBUPDATE_FAULT_AT"), QString::number(read) } }));
    expectRefusedWithExpectedLog(before, run, database, path(QStringLiteral("run.log")));
}

// SQLite blocked on a FIFO as a database or beside it, and read a device:
// neither is opened. A run or a dry run fails as when the file cannot be
// opened; qc.db, which is only read, passes with the open's line. A run that
// blocks is stopped well before the usual bound.
void TestHostileSite::notARegularFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind"); // "FIFO", "socket" or "device"
    QTest::addColumn<QStringList>("options");
    // The log is the row's golden log.

    const QStringList run;
    const QStringList dryRun { QStringLiteral("--dry-run") };

    QTest::newRow("profile.db, a FIFO") << "profile.db" << "FIFO" << run;
    QTest::newRow("profile.db, a FIFO, in a dry run") << "profile.db" << "FIFO" << dryRun;
    QTest::newRow("data.db, a socket") << "data.db" << "socket" << run;
    QTest::newRow("data.db, a link to a character device") << "data.db" << "device" << run;
    QTest::newRow("data.db-journal, a FIFO")
            << "data.db-journal" << "FIFO" << run;
    QTest::newRow("profile.db-wal, a FIFO, in a dry run")
            << "profile.db-wal" << "FIFO" << dryRun;
    QTest::newRow("qc.db, a FIFO") << "qc.db" << "FIFO" << run;
    QTest::newRow("qc.db, a link to a character device, in a dry run") << "qc.db" << "device" << dryRun;
}

void TestHostileSite::notARegularFile()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QStringList, options);

    createSite();
    QVERIFY(makeSpecialFile(path(name), kind));
    const QString database = name.left(name.indexOf(QLatin1String(".db")) + 3);
    const SiteState before(m_dir->path());
    const QString logPath = path(QStringLiteral("run.log"));

    const Run run = runTool(m_dir->path(), options + QStringList { QStringLiteral("run.log") },
                            QProcessEnvironment::systemEnvironment(), 20000);
    QVERIFY2(!run.crashed, "the run was stopped, or crashed");
    QVERIFY(isSpecialFile(path(name)));
    if (database == QLatin1String("qc.db")) {
        compareWithExpectedLog(readFile(logPath));
        QCOMPARE(run.exitCode, 0);
        return;
    }
    // The check of a refused run takes a file beside a database for a
    // journal that the run left.
    if (name != database)
        QVERIFY(QFile::remove(path(name)));
    expectRefusedWithExpectedLog(before, run, database, logPath);
}

// A version table that takes no new stamp must fail the upgrade: reported
// upgraded, the database would be read at its old version or at none by the
// next run, which would redo steps over the site's later changes.
void TestHostileSite::unstampableVersion_data()
{
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QByteArray>("change");
    // The log is the row's golden log.

    const QByteArray columnMore = "alter table version add column note text not null default ''";
    const QByteArray oldStampKept = "create trigger keep before delete on version begin select raise(abort, 'kept'); end";
    const QByteArray newStampRefused = "create trigger refuse before insert on version begin select raise(abort, 'refused'); end";
    QTest::newRow("profile.db, a column more")
            << "profile.db" << "profile-v2" << columnMore;
    QTest::newRow("profile.db, the old stamp kept")
            << "profile.db" << "profile-v2" << oldStampKept;
    QTest::newRow("data.db, a column more")
            << "data.db" << "data-v1" << columnMore;
    QTest::newRow("data.db, the new stamp refused")
            << "data.db" << "data-v1" << newStampRefused;
    // The stamp comes before the defaults that the old tool wrote after it:
    // a refused stamp ends the upgrade before their logged failures.
    QTest::newRow("profile.db, the new stamp refused before the defaults")
            << "profile.db" << "profile-v1" << newStampRefused + ";\ndrop table reagent";
}

void TestHostileSite::unstampableVersion()
{
    QFETCH(QString, database);
    QFETCH(QString, fixture);
    QFETCH(QByteArray, change);

    const bool profile = database == QLatin1String("profile.db");
    m_fixtures.copy(profile ? fixture : QStringLiteral("minimal-profile"), path(QStringLiteral("profile.db")));
    m_fixtures.copy(profile ? QStringLiteral("minimal-data") : fixture, path(QStringLiteral("data.db")));
    m_fixtures.copy(QStringLiteral("minimal-qc"), path(QStringLiteral("qc.db")));
    execScript(path(database), change);

    expectRefusedWithExpectedLog(m_dir->path(), database);
}

QTEST_GUILESS_MAIN(TestHostileSite)

#include "tst_hostilesite.moc"
