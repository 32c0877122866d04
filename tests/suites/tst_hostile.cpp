// The binary against what a site may hold besides sound databases: files it
// may not write, damaged databases, version tables that take no stamp,
// damaged or hostile translations and argument bytes, and logs that name a
// database. Whatever it meets, it exits 0 or 1 by itself, a database it failed
// on is exactly as it was, and the log tells what happened. (Other processes
// and signals during a run: tst_timing.)

#include "hostilefiles.h"
#include "outputtext.h"
#include "qmwriter.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// The log when profile.db has no tables, because it is empty or was not there: the upgrade's
// rename of table user is the step that fails. The blank before the line feed belongs to it, since
// the comparisons are byte for byte.
const char emptyProfileLine[] = "Warning: .\\updatebase ( 40 ):  no such table: user Unable to execute statement"
                                " : [ alter table user rename to user_bak ] \n";

// The literals with Chinese captions are UTF-8 bytes; decoding them explicitly keeps the expected
// texts independent of the locale.
QString u8(const char *text)
{
    return QString::fromUtf8(text);
}

// The captions as an upgrade without translation stores them.
const char untranslatedSampleType[] = "样本类型";
// Four gradients joined by commas, each a name and four ratios joined by semicolons. The name
// takes the first three characters, which hostileTranslationText_data() relies on when it puts a
// translation in their place with mid(3).
QString untranslatedDilution()
{
    return u8("梯度1;1/5;1/10;1/20;1/30,梯度2;1/5;1/10;1/20;1/30;1/40,梯度3;1/1;1/2;1/4;1/8,梯度4;1/1;3/4;1/2;1/4");
}

// A translation is looked up by context and source text together, so the tool finds these messages
// only under the context it asks for. The source text stays in bytes, as a .qm file holds it.
QmWriter::Message caption(const char *sourceText, const QString &translation)
{
    return { QByteArrayLiteral("UpdateProfile"), QByteArray(sourceText), translation };
}

// A sound file: the sample type and the hospital number in English.
QByteArray soundTranslation()
{
    // Two messages are enough for a file with several entries in its hash table. The damage tests
    // then look only at the sample type, which tells whether the file was used.
    return QmWriter::write({ caption(untranslatedSampleType, QStringLiteral("Sample type")),
                             caption("住院号", QStringLiteral("In-patient no.")) });
}

// The offset counts from the start of the block's data, not of the file. The file comes by value,
// so a caller can derive many damaged files from one sound file.
QByteArray withField16(QByteArray qm, HostileFiles::QmTag tag, int offset, quint16 value)
{
    HostileFiles::put16(qm, HostileFiles::findBlock(qm, tag).data + offset, value);
    return qm;
}

// Works as withField16() does, for the wider fields: offset 4 in Hashes is the message offset
// behind the first 4-byte hash, and offset 1 in Messages is the length behind a tag byte.
QByteArray withField32(QByteArray qm, HostileFiles::QmTag tag, int offset, quint32 value)
{
    HostileFiles::put32(qm, HostileFiles::findBlock(qm, tag).data + offset, value);
    return qm;
}

// A block's header is one tag byte and then its length, hence the + 1. The data is not resized, so
// the header claims a length that the file does not have.
QByteArray withBlockLength(QByteArray qm, HostileFiles::QmTag tag, quint32 length)
{
    HostileFiles::put32(qm, HostileFiles::findBlock(qm, tag).header + 1, length);
    return qm;
}

// Serves QStringList and QByteArrayList alike; with `times` 0 the result is an empty list.
template<typename List>
List repeated(const List &list, int times)
{
    List all;
    for (int i = 0; i < times; ++i)
        all += list;
    return all;
}

// Reads a file whose name QString may not hold.
QByteArray readRawPath(const QByteArray &path)
{
    FILE *file = std::fopen(path.constData(), "rb");
    // A marker instead of empty bytes, so that a log that was never written cannot pass for one
    // that is empty.
    if (!file)
        return QByteArray("<missing>");
    QByteArray content;
    char buffer[4096];
    size_t got;
    // Reads up to 4096 bytes at a time until nothing more comes. The length goes along with the
    // buffer, so NUL bytes in the file are kept.
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, int(got));
    std::fclose(file);
    return content;
}

// A FIFO, a socket or a link to a character device at `path`.
bool makeSpecialFile(const QString &path, const QString &kind)
{
    // The call after this removes what is at the path, such as the database that createSite() put
    // there: mkfifo, symlink and bind all fail on a name that exists.
    const QByteArray name = QFile::encodeName(path);
    ::unlink(name.constData());
    if (kind == QLatin1String("FIFO"))
        return ::mkfifo(name.constData(), 0666) == 0;
    // Making a device node takes privileges, while a link to an existing device does not; opened
    // through the link, it behaves as the device.
    if (kind == QLatin1String("device"))
        return ::symlink("/dev/null", name.constData()) == 0;
    // The braces zero the whole address, so the name copied into it below ends in a NUL.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The field for the path has a small fixed size. A path that would fill it leaves no room for
    // the closing NUL and gives false, which the caller's QVERIFY reports.
    if (name.size() >= int(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding is what creates the entry in the folder. The entry stays when the descriptor is
    // closed, so the tool meets a socket file that nobody listens on.
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// The tool under a limit of bash's ulimit, such as "-n 4", with no
// descriptor open but the standard three.
Run runWithLimit(const QString &directory, const QString &limit, const QStringList &arguments)
{
    // Inherited descriptors are closed first, because they would use up the limit under test. The
    // limit is set last, since listing the descriptors needs a few itself. exec then puts the tool
    // in the shell's place, so the exit status or signal seen is the tool's own.
    const QString command = QStringLiteral("for fd in $(ls /proc/$$/fd); do [ $fd -gt 2 ] && eval \"exec $fd>&-\"; done;"
                                           " ulimit %1 && exec \"$@\"")
                                    .arg(limit);
    QProcess process;
    process.setWorkingDirectory(directory);
    // The second "bash" becomes $0 of the command. The tool's path and the arguments follow as $1
    // and on, so "$@" passes them unchanged, without another round of quoting.
    process.start(QStringLiteral("bash"), QStringList { QStringLiteral("-c"), command, QStringLiteral("bash"), toolPath() }
                                                  + arguments);
    return finishedRun(process);
}

// The number of descriptors that a refusal says a run needs.
int neededIn(const QByteArray &refusal)
{
    // From "a run needs 12; nothing was opened" it skips the 6 characters of "needs ", cuts at the
    // semicolon and gives 12. An empty text gives 0, which descriptorsThatARunNeeds() rejects.
    return refusal.mid(refusal.indexOf("needs ") + 6).split(';').first().toInt();
}

Run runWithDescriptorLimit(const QString &directory, int limit, const QStringList &arguments)
{
    return runWithLimit(directory, QStringLiteral("-n %1").arg(limit), arguments);
}

// The three standard descriptors are taken off the limit: a limit of 4 leaves 1 free. The same 3
// returns in descriptorsThatARunNeeds().
QByteArray descriptorRefusal(int limit, int needed)
{
    return "dbupdate: refused: the limit of open files (ulimit -n) is " + QByteArray::number(limit) + ", which leaves "
            + QByteArray::number(limit - 3) + " free; a run needs " + QByteArray::number(needed)
            + "; nothing was opened or changed\n";
}

// A table of the fixture that no step of the upgrade reads.
QString unreadTable(const QString &fixture)
{
    // Damage in such a table does not stop any step, so only an integrity check can find it. Every
    // fixture whose name does not begin with "profile" is given the table of data.db.
    return fixture.startsWith(QLatin1String("profile")) ? QStringLiteral("curveReagent") : QStringLiteral("result");
}

} // namespace

// Each test builds a site in m_dir, damages or arranges it, runs the tool there and compares the
// outcome. There are two kinds of failure: a refusal before anything is opened exits with
// refusedExit and is checked with expectFolderUnchanged(), while an upgrade that fails on a
// database is checked with expectRefused() and the log it must leave.
class TestHostile : public QObject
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

    void unstampableVersion_data();
    void unstampableVersion();

    void damagedTranslation_data();
    void damagedTranslation();
    void hostileTranslationText_data();
    void hostileTranslationText();

    void hostileArguments_data();
    void hostileArguments();
    void fatalWarningsInTheEnvironment_data();
    void fatalWarningsInTheEnvironment();
    void tooFewDescriptors_data();
    void tooFewDescriptors();
    void descriptorsThatARunNeeds();
    void fileSizeLimit();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // profile.db (version 1), data.db (version 0) and qc.db.
    void createSite();
    // The same in WAL mode, at rest.
    void createWalSite();
    void makeLinks(const QStringList &links);
    // "symbolic", "hard", "moved" (the file moved to the target and linked
    // from its name) or "folder" at `madeName`; nothing for another word.
    void makeName(const QString &made, const QString &madeName, const QString &madeTarget);
    QHash<QString, QByteArray> folderContent() const;
    void expectFolderUnchanged(const QHash<QString, QByteArray> &before) const;
    QByteArray damagedContent(const QString &kind, const QString &fixture);
    QStringList unprivilegedCommand(const QStringList &arguments) const;

    // Why file modes cannot hold for the tool here; empty when they can.
    QString noUnprivileged() const { return m_nobody ? m_nobody->whyNot() : QString(); }

    // Lives as long as the suite, unlike m_dir; the tests copy databases from it into the folder
    // of the current row.
    FixtureDatabases m_fixtures;
    QScopedPointer<QTemporaryDir> m_dir;
    // Set when the suite runs as root.
    QScopedPointer<ToolAsUser> m_nobody;
};

void TestHostile::initTestCase()
{
    distinguishSanitizerFindings();

    // Root ignores file modes: the tool then runs as "nobody".
    if (geteuid() == 0)
        m_nobody.reset(new ToolAsUser({ QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                        QStringLiteral("--clear-groups") }));
}

void TestHostile::init()
{
    // QTest calls this before every data row, and deleting the old QTemporaryDir removes its
    // folder. A test that needs a second site within one row, as backupFolderNamingADatabase()
    // does, has to replace m_dir itself.
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void TestHostile::createSite()
{
    // Versions 1 and 0 are both behind the versions 3 and 2 that a full run reaches, so an upgrade
    // has steps to do in both databases. A test can read from the version alone whether the run
    // went through.
    m_fixtures.copy(QStringLiteral("profile-v1"), path(QStringLiteral("profile.db")));
    m_fixtures.copy(QStringLiteral("data-v0"), path(QStringLiteral("data.db")));
    m_fixtures.copy(QStringLiteral("minimal-qc"), path(QStringLiteral("qc.db")));
}

void TestHostile::createWalSite()
{
    createSite();
    // The journal mode is stored in the database file, so it holds for the tool's later
    // connections. The -wal and -shm files go when the last connection closes properly. qc.db
    // stays as the fixture has it.
    for (const char *name : { "profile.db", "data.db" })
        execScript(path(QLatin1String(name)), "pragma journal_mode=wal;");
}

QStringList TestHostile::unprivilegedCommand(const QStringList &arguments) const
{
    // m_nobody is set only when the suite runs as root; another user is already bound by the file
    // modes and starts the tool directly.
    return m_nobody ? m_nobody->command(arguments) : QStringList { toolPath() } + arguments;
}

// The log must never be written into a database or its journal, whatever
// name leads there: such a log is refused before anything is opened, and
// nothing changes. A log that is another file of the same name is taken.
void TestHostile::logNamingADatabase_data()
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
    // The temporary folder's name is known only at run time, so the test replaces {dir} with it.
    // The path then leaves the folder and comes back to the same file.
    QTest::newRow("../{dir}/qc.db") << "../{dir}/qc.db" << none << none << none << "qc.db";
    QTest::newRow("a symbolic link to data.db") << "link.log" << "symbolic" << "link.log" << "data.db" << "data.db";
    // The name also tests the refusal's own line: a line break or an escape sequence in it must
    // come out escaped, not reach a terminal as it is.
    QTest::newRow("a link to data.db named with a line break and an escape")
            << "link\n\x1b[2J.log" << "symbolic" << "link\n\x1b[2J.log" << "data.db" << "data.db";
    QTest::newRow("a hard link to qc.db") << "hard.log" << "hard" << "hard.log" << "qc.db" << "qc.db";
    // "alias" links to the folder itself, so alias/profile.db is the database although neither its
    // text nor its last link says so.
    QTest::newRow("a path through a link to the folder")
            << "alias/profile.db" << "symbolic" << "alias" << "." << "profile.db";
    // A journal that is not there has no inode to compare with, so here the refusal has to come
    // from the name and the folder.
    QTest::newRow("data.db-journal, not there yet") << "data.db-journal" << none << none << none << "data.db-journal";
    QTest::newRow("./profile.db-wal, not there yet") << "./profile.db-wal" << none << none << none << "profile.db-wal";
    QTest::newRow("../{dir}/qc.db-shm, not there yet") << "../{dir}/qc.db-shm" << none << none << none << "qc.db-shm";
    QTest::newRow("a symbolic link to data.db-journal, not there yet")
            << "journal.log" << "symbolic" << "journal.log" << "data.db-journal" << "data.db-journal";
    // data.db becomes a link to stored.db. SQLite follows the link and keeps the journal beside
    // the real file, so stored.db-journal belongs to data.db, and the refusal calls it
    // data.db-journal.
    QTest::newRow("the journal of the file that data.db links to")
            << "stored.db-journal" << "moved" << "data.db" << "stored.db" << "data.db-journal";
    QTest::newRow("an ordinary log") << "run.log" << none << none << none << none;
    // The same last name in another folder is another file: a check of the bare file name would
    // refuse it wrongly.
    QTest::newRow("another file named data.db") << "logs/data.db" << "folder" << "logs" << none << none;
}

void TestHostile::logNamingADatabase()
{
    QFETCH(QString, logName);
    QFETCH(QString, made);
    QFETCH(QString, madeName);
    QFETCH(QString, madeTarget);
    QFETCH(QString, refusedAs);

    createSite();
    logName.replace(QStringLiteral("{dir}"), QFileInfo(m_dir->path()).fileName());
    // Follows createSite(), because a hard link needs its target to exist and "moved" renames a
    // database. The content is taken after both, so the links count as part of the untouched
    // folder.
    makeName(made, madeName, madeTarget);
    const QHash<QString, QByteArray> before = folderContent();

    const Run run = runTool(m_dir->path(), { logName });
    QVERIFY(!run.crashed);
    QCOMPARE(run.standardOutput, QByteArray());
    // A taken log has to exist and be empty, since nothing failed, and version 2 in data.db shows
    // that the upgrade really ran.
    if (refusedAs.isEmpty()) {
        QCOMPARE(run.standardError, QByteArray());
        QCOMPARE(run.exitCode, 0);
        QVERIFY(QFile::exists(path(logName)));
        QCOMPARE(readFile(path(logName)), QByteArray());
        QCOMPARE(versionRows(path(QStringLiteral("data.db"))), QStringList { "2" });
        return;
    }
    // The name appears as it was given, but escaped; the reason gives the file's name among the
    // databases. For "link.log" that is "it is data.db".
    QCOMPARE(run.standardError,
             "dbupdate: refused log file \"" + OutputText::escaped(QFile::encodeName(logName)) + "\": it is "
                     + refusedAs.toUtf8() + ", which belongs to the databases; nothing was opened or changed\n");
    QCOMPARE(run.exitCode, refusedExit);
    expectFolderUnchanged(before);
}

void TestHostile::makeName(const QString &made, const QString &madeName, const QString &madeTarget)
{
    const QByteArray name = QFile::encodeName(path(madeName));
    const QByteArray target = QFile::encodeName(madeTarget);
    if (made == QLatin1String("symbolic")) {
        // The target is written into the link as it stands and is read relative to the link's
        // folder. It need not exist, which the rows with a journal that is not there yet depend
        // on.
        QCOMPARE(::symlink(target.constData(), name.constData()), 0);
    } else if (made == QLatin1String("hard")) {
        // link() resolves both names at once, against the suite's own working directory, so unlike
        // the symbolic link it needs the full path of an existing file.
        QCOMPARE(::link(QFile::encodeName(path(madeTarget)).constData(), name.constData()), 0);
    } else if (made == QLatin1String("moved")) {
        // The file is moved before the link takes its name: data.db becomes stored.db, and a new
        // data.db points to it, so the database still opens under its usual name.
        QVERIFY(QFile::rename(path(madeName), path(madeTarget)));
        QCOMPARE(::symlink(target.constData(), name.constData()), 0);
    } else if (made == QLatin1String("folder")) {
        QVERIFY(QDir(m_dir->path()).mkdir(madeName));
    }
}

// A backup folder made at a database's or a journal's name would keep every
// SQLite client from opening that database: the names that a log may not
// take, and a database that is not there yet, are refused, the dry run too.
void TestHostile::backupFolderNamingADatabase_data()
{
    // Takes over the columns as well as the rows, so it has to come before the two rows added
    // here.
    logNamingADatabase_data();
    // "removed" is handled by the test itself, as makeName() does nothing for a word it does not
    // know.
    QTest::newRow("data.db, not there") << "data.db" << "removed" << "data.db" << QString() << "data.db";
    // The slash at the end asks for a folder, but the entry it names is still the one that SQLite
    // would use as the write-ahead log.
    QTest::newRow("profile.db-wal/") << "profile.db-wal/" << QString() << QString() << QString() << "profile.db-wal";
}

void TestHostile::backupFolderNamingADatabase()
{
    QFETCH(QString, logName);
    QFETCH(QString, made);
    QFETCH(QString, madeName);
    QFETCH(QString, madeTarget);
    QFETCH(QString, refusedAs);
    // Keeps the pattern with {dir} unreplaced, because each pass of the loop has a folder of
    // another name.
    const QString folder = logName;

    for (const bool dryRun : { true, false }) {
        // The dry run and the real run each get a new site, so that nothing left by the first can
        // decide the second.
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
        // The pass ends with continue, not return: after an accepted dry run the real run still
        // has to be tried.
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
void TestHostile::makeLinks(const QStringList &links)
{
    for (const QString &link : links) {
        // The two arrows decide the kind, and the text on both sides is split at the same arrow. A
        // name that held an arrow itself could not be given here.
        const bool hard = link.contains(QLatin1String(" => "));
        const QStringList parts = link.split(hard ? QStringLiteral(" => ") : QStringLiteral(" -> "));
        // The old entry is removed after this, so the order of the list matters. In "stored.db =>
        // data.db", "data.db -> stored.db" the hard link first gives the file a second name; only
        // then can data.db be replaced without losing the database.
        const QByteArray name = QFile::encodeName(path(parts.at(0)));
        ::unlink(name.constData());
        if (hard)
            QCOMPARE(::link(QFile::encodeName(path(parts.at(1))).constData(), name.constData()), 0);
        else
            QCOMPARE(::symlink(QFile::encodeName(parts.at(1)).constData(), name.constData()), 0);
    }
}

// Every entry of the site's folder with its bytes.
QHash<QString, QByteArray> TestHostile::folderContent() const
{
    const QDir dir(m_dir->path());
    QHash<QString, QByteArray> content;
    // QDir::System is what lists links with a missing target, as well as FIFOs and sockets;
    // QDir::Hidden adds names that begin with a dot. Without them a stray file of these kinds
    // would go unnoticed.
    for (const QString &entry : dir.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot))
        content.insert(entry, readFile(dir.filePath(entry)));
    return content;
}

void TestHostile::expectFolderUnchanged(const QHash<QString, QByteArray> &before) const
{
    const QHash<QString, QByteArray> now = folderContent();
    QStringList names = now.keys();
    QStringList expected = before.keys();
    // QHash gives its keys in no fixed order, so both lists are sorted before they are compared.
    // Comparing names first catches a new log, journal or backup folder as well as a missing file.
    names.sort();
    expected.sort();
    QCOMPARE(names, expected);
    for (const QString &name : expected)
        QVERIFY2(now.value(name) == before.value(name), qPrintable(name + QStringLiteral(" changed")));
}

// Two names of the databases or the files beside them that are one file
// would have SQLite write one database as another, or roll a journal into
// the wrong file: nothing is opened, in a run, a dry run or --status.
void TestHostile::databasesThatAreOneFile_data()
{
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("refusal"); // empty when the run is taken

    const QStringList run { QStringLiteral("run.log") };
    const QStringList dataIsProfile { QStringLiteral("data.db -> profile.db") };
    // Here data.db is a link to a file that no other database uses, which is allowed; the last row
    // expects such a site to be upgraded.
    const QStringList dataMoved { QStringLiteral("stored.db => data.db"), QStringLiteral("data.db -> stored.db") };
    QTest::newRow("data.db a symbolic link to profile.db") << dataIsProfile << run << QByteArray("data.db is profile.db");
    QTest::newRow("the same, in a dry run")
            << dataIsProfile << QStringList { QStringLiteral("--dry-run"), QStringLiteral("run.log") }
            << QByteArray("data.db is profile.db");
    QTest::newRow("the same, for --status")
            << dataIsProfile << QStringList { QStringLiteral("--status") } << QByteArray("data.db is profile.db");
    // A hard link shows no target to follow: both names are equal entries for one file, and only
    // the file's identity gives it away.
    QTest::newRow("qc.db a hard link to data.db")
            << QStringList { QStringLiteral("qc.db => data.db") } << run << QByteArray("qc.db is data.db");
    // The way to the file passes a link to the folder and a "." in the path, so comparing the text
    // of the link's target would not be enough.
    QTest::newRow("data.db a link to ./profile.db through a link to the folder")
            << QStringList { QStringLiteral("alias -> ."), QStringLiteral("data.db -> alias/./profile.db") } << run
            << QByteArray("data.db is profile.db");
    QTest::newRow("data.db-journal a link to profile.db")
            << QStringList { QStringLiteral("data.db-journal -> profile.db") } << run
            << QByteArray("data.db-journal is profile.db");
    // A database and its own journal being one file counts as a clash too, not only files of two
    // different databases.
    QTest::newRow("profile.db-journal a link to profile.db")
            << QStringList { QStringLiteral("profile.db-journal -> profile.db") } << run
            << QByteArray("profile.db-journal is profile.db");
    // Neither file exists, so the two can only be matched by the path where the link ends.
    QTest::newRow("qc.db-wal a link to data.db-journal, neither there")
            << QStringList { QStringLiteral("qc.db-wal -> data.db-journal") } << run
            << QByteArray("qc.db-wal is data.db-journal");
    // Combines both cases: the journal that SQLite would use lies beside stored.db, and that one
    // leads to profile.db.
    QTest::newRow("the journal of the file that data.db links to, a link to profile.db")
            << (dataMoved + QStringList { QStringLiteral("stored.db-journal -> profile.db") }) << run
            << QByteArray("data.db-journal is profile.db");
    QTest::newRow("data.db a link to a file of its own") << dataMoved << run << QByteArray();
}

void TestHostile::databasesThatAreOneFile()
{
    QFETCH(QStringList, links);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, refusal);

    createSite();
    makeLinks(links);
    const QHash<QString, QByteArray> before = folderContent();

    const Run run = runTool(m_dir->path(), arguments);
    QVERIFY(!run.crashed);
    // The accepted site is upgraded through its link, as the version read by the name data.db
    // shows.
    if (refusal.isEmpty()) {
        QCOMPARE(run.standardError, QByteArray());
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(versionRows(path(QStringLiteral("data.db"))), QStringList { "2" });
        return;
    }
    QCOMPARE(run.standardError, "dbupdate: refused: " + refusal + "; nothing was opened or changed\n");
    // Also holds for --status: the refusal comes before any line of the status is printed.
    QCOMPARE(run.standardOutput, QByteArray());
    QCOMPARE(run.exitCode, refusedExit);
    expectFolderUnchanged(before);
}

// A row that cannot be copied back is named whole in its line, a NUL in its
// text shown as U+FFFD: the line once ended at the NUL.
void TestHostile::nulInRowThatFails()
{
    createSite();
    const QString data = path(QStringLiteral("data.db"));
    // The new table has no key, so it takes id 1 twice; the upgrade copies the rows into one where
    // id is unique, and the second row fails. Its abbr is the three bytes a, NUL, b.
    execScript(data, "drop table department; create table department(id integer, abbr text, name text);"
                     "insert into department values (1, 'NK', '内科'), (1, cast(x'610062' as text), 'x');");

    // The three escaped bytes are U+FFFD in UTF-8. The literal is split before the b, because b is
    // a hex digit and would otherwise be read as part of the last escape.
    expectRefused(m_dir->path(), QStringLiteral("data.db"),
                  "Warning: .\\updatebase ( 70 ):  UNIQUE constraint failed: department.id Unable to fetch row"
                  " : [ INSERT INTO \"department\" (\"id\", \"abbr\", \"name\") VALUES (1, 'a\xef\xbf\xbd"
                  "b', 'x') ] \n");
}

// SQLite opens a file it may not write read-only, and a folder it may not
// write leaves it no journal: the first write fails, and the upgrade with it.
void TestHostile::readOnly_data()
{
    QTest::addColumn<QString>("readOnlyFile"); // empty for none
    QTest::addColumn<bool>("readOnlyFolder");
    QTest::addColumn<QByteArray>("line");

    const QByteArray profileLine = "Warning: .\\updateprofile ( 51 ):  attempt to write a readonly database"
                                   " Unable to fetch row : [ alter table curve add column instrUuid text ] \n";
    const QByteArray dataLine = "Warning: .\\updatedata ( 15 ):  attempt to write a readonly database"
                                " Unable to fetch row : [ alter table patient add sampleType text ] \n";
    QTest::newRow("profile.db") << QStringLiteral("profile.db") << false << profileLine;
    QTest::newRow("data.db") << QStringLiteral("data.db") << false << dataLine;
    // Without a journal the first database already fails, so the line is that of profile.db
    // although data.db could not be written either.
    QTest::newRow("the folder") << QString() << true << profileLine;
    QTest::newRow("the folder and profile.db") << QStringLiteral("profile.db") << true << profileLine;
}

void TestHostile::readOnly()
{
    QFETCH(QString, readOnlyFile);
    QFETCH(bool, readOnlyFolder);
    QFETCH(QByteArray, line);
    // Without a way to give up root's rights, the modes set below would not stop the tool, and the
    // test would prove nothing.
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
    // These flags have one hex digit each for owner, user, group and others: 6 is read and write,
    // 4 read, 5 read and enter, 7 all three.
    const QFileDevice::Permissions writable = QFileDevice::Permissions(0x6666);
    const QFileDevice::Permissions readable = QFileDevice::Permissions(0x4444);
    // Both files are opened to everyone, as "nobody" is not their owner. Only the file that the
    // row names stays read-only, so a failure can have no other cause.
    for (const QString &file : { profile, data })
        QVERIFY(QFile::setPermissions(file, QFileInfo(file).fileName() == readOnlyFile ? readable : writable));
    // QTemporaryDir creates its folder for the owner alone. Opened here, it lets "nobody" reach
    // the site inside it and write the log.
    for (const QString &folder : { m_dir->path(), root.filePath(QStringLiteral("log")) })
        QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions(0x7777)));
    // With 5 the tool can enter the folder and open the files but cannot create an entry, and
    // SQLite needs to create its journal there.
    QVERIFY(QFile::setPermissions(site, QFileDevice::Permissions(readOnlyFolder ? 0x5555 : 0x7777)));
    const SiteState before(site);

    // The log is given by its full path, since the working directory is the site, where the tool
    // may not be able to create it.
    const QStringList command = unprivilegedCommand({ log });
    QProcess tool;
    tool.setWorkingDirectory(site);
    tool.start(command.first(), command.mid(1));
    QVERIFY(tool.waitForFinished(60000));
    // The rights come back before the outcome is judged, so that a check that fails further down
    // still leaves a folder that QTemporaryDir can remove.
    QVERIFY(QFile::setPermissions(site, QFileDevice::Permissions(0x7777)));

    // The tool was started directly because the command may begin with another program, so the two
    // fields that say how it ended are filled in by hand.
    Run run;
    run.crashed = tool.exitStatus() != QProcess::NormalExit;
    run.exitCode = tool.exitCode();
    // profile.db comes first in the upgrade, so data.db is to blame only when it alone is
    // read-only.
    expectRefused(before, run, readOnlyFile == QLatin1String("data.db") ? readOnlyFile : QStringLiteral("profile.db"),
                  line, log);
    // Exactly the two databases remain, so no journal was left behind in the folder.
    QCOMPARE(QDir(site).entryList(QDir::Files), QStringList({ QStringLiteral("data.db"), QStringLiteral("profile.db") }));
}

QByteArray TestHostile::damagedContent(const QString &kind, const QString &fixture)
{
    const QByteArray sound = m_fixtures.bytes(fixture);
    const QString fixturePath = m_fixtures.path(fixture);
    if (kind == QLatin1String("random bytes"))
        return HostileFiles::randomBytes(8192, 1);
    // The first 100 bytes are the header of an SQLite file. Kept, they let the file pass as a
    // database, so the damage is met only when its pages are read.
    if (kind == QLatin1String("random bytes after the header"))
        return sound.left(100) + HostileFiles::randomBytes(sound.size() - 100, 2);
    if (kind == QLatin1String("header only"))
        return sound.left(100);
    // The extra 1000 bytes put the cut between two page borders: of a file of 40960 bytes, 21480
    // are left, which is five pages of 4096 and a part of the sixth.
    if (kind == QLatin1String("cut inside a page"))
        return sound.left(sound.size() / 2 + 1000);
    // The integer division rounds half the size down to whole pages: 45056 bytes give 22528, then
    // 5 pages, so 20480 bytes are left.
    if (kind == QLatin1String("cut at a page"))
        return sound.left(sound.size() / 2 / 4096 * 4096);
    // The root page is looked up in the sound fixture, because the damaged copy might no longer be
    // able to tell it.
    if (kind == QLatin1String("page that no step reads damaged"))
        return HostileFiles::withPageDamaged(sound, HostileFiles::rootPage(fixturePath, unreadTable(fixture)));
    if (kind == QLatin1String("first page damaged"))
        return HostileFiles::withPageDamaged(sound, 1);
    if (kind == QLatin1String("version page damaged"))
        return HostileFiles::withPageDamaged(sound, HostileFiles::rootPage(fixturePath, QStringLiteral("version")));
    // SQLite takes a file of no bytes for an empty database, so it opens, and the upgrade fails
    // only at the first step that misses a table.
    if (kind == QLatin1String("zero-length"))
        return QByteArray("");
    // Stops the suite when a row names a damage that is not listed here, instead of letting it
    // test an empty file. The return after it is never reached.
    qFatal("no damage called %s", qPrintable(kind));
    return QByteArray();
}

// Each damaged file fails at once, is left exactly as it was, and keeps the
// later databases from being opened. (qc.db, which is only read, passes:
// tst_cli.)
void TestHostile::damagedDatabase_data()
{
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("kind"); // "directory" or a damage of damagedContent()
    QTest::addColumn<QByteArray>("log");

    const auto syncFails = [](const char *error) {
        return "Warning: .\\updatebase ( 36 ):  " + QByteArray(error)
                + " Unable to execute statement : [ pragma synchronous=EXTRA ] \n";
    };
    // The two texts separate the cases: bytes without a valid header are not a database, while a
    // good header with bad pages after it is a malformed one.
    const QByteArray notADatabase = syncFails("file is not a database");
    const QByteArray malformed = syncFails("database disk image is malformed");
    const auto checkFound = [this](const QString &fixture) {
        const int page = HostileFiles::rootPage(m_fixtures.path(fixture), unreadTable(fixture));
        return "Warning: .\\updatebase ( 35 ):  database disk image is malformed: *** in database main *** Page "
                + QByteArray::number(page) + ": btreeInitPage() returns error code 11 : [ pragma integrity_check(1) ] \n";
    };
    // The open fails, and then the first step on the connection that did not
    // open; nothing probes the database after that.
    const auto cannotOpen = [](const char *name, const char *firstStep) {
        return "Warning: Can't open " + QByteArray(name) + ": unable to open database file Error opening database\n"
                + firstStep + "\n";
    };

    QTest::newRow("profile.db, random bytes") << "profile.db" << "random bytes" << notADatabase;
    QTest::newRow("profile.db, random bytes after the header")
            << "profile.db" << "random bytes after the header" << malformed;
    QTest::newRow("profile.db, header only") << "profile.db" << "header only" << malformed;
    QTest::newRow("profile.db, cut inside a page") << "profile.db" << "cut inside a page" << malformed;
    QTest::newRow("profile.db, cut at a page") << "profile.db" << "cut at a page" << malformed;
    QTest::newRow("profile.db, page that no step reads damaged")
            << "profile.db" << "page that no step reads damaged" << checkFound(QStringLiteral("profile-v0"));
    QTest::newRow("profile.db, first page damaged") << "profile.db" << "first page damaged" << malformed;
    QTest::newRow("profile.db, zero-length") << "profile.db" << "zero-length" << QByteArray(emptyProfileLine);
    QTest::newRow("profile.db, a directory")
            << "profile.db" << "directory"
            << cannotOpen("profile.db", "Warning: .\\updatebase ( 40 ):  unable to open database file Error opening database"
                                        " : [ alter table user rename to user_bak ] ");
    QTest::newRow("data.db, random bytes") << "data.db" << "random bytes" << notADatabase;
    QTest::newRow("data.db, cut at a page") << "data.db" << "cut at a page" << malformed;
    QTest::newRow("data.db, page that no step reads damaged")
            << "data.db" << "page that no step reads damaged" << checkFound(QStringLiteral("data-v0"));
    // profile.db is sound in this row and is upgraded first; the line then comes from the first
    // step on data.db, which finds no table patient.
    QTest::newRow("data.db, zero-length")
            << "data.db" << "zero-length"
            << QByteArray("Warning: .\\updatedata ( 15 ):  no such table: patient Unable to execute statement"
                          " : [ alter table patient add sampleType text ] \n");
    QTest::newRow("data.db, a directory")
            << "data.db" << "directory"
            << cannotOpen("data.db", "Warning: .\\updatedata ( 15 ):  unable to open database file Error opening database"
                                     " : [ alter table patient add sampleType text ] ");
}

void TestHostile::damagedDatabase()
{
    QFETCH(QString, database);
    QFETCH(QString, kind);
    QFETCH(QByteArray, log);

    // In the order of siteDatabases(), since one index serves both lists. With data.db damaged the
    // index is 1: profile.db is copied sound so that the run gets as far as data.db, and qc.db is
    // not made at all.
    const QStringList fixtures { QStringLiteral("profile-v0"), QStringLiteral("data-v0"), QStringLiteral("minimal-qc") };
    const int damaged = int(siteDatabases().indexOf(database));
    for (int i = 0; i < damaged; ++i)
        m_fixtures.copy(fixtures.at(i), path(siteDatabases().at(i)));
    if (kind == QLatin1String("directory"))
        QVERIFY(QDir(m_dir->path()).mkdir(database));
    else
        writeFile(path(database), damagedContent(kind, fixtures.at(damaged)));

    // Taken after the damage is in place, because "as it was" here means the damaged bytes and not
    // the fixture's.
    const SiteState before(m_dir->path());
    const Run run = runTool(m_dir->path(), { QStringLiteral("run.log") });
    expectRefused(before, run, database, log, path(QStringLiteral("run.log")));
}

// SQLite blocked on a FIFO as a database or beside it, and read a device:
// neither is opened. A run or a dry run fails as when the file cannot be
// opened; qc.db, which is only read, passes with the open's line. A run that
// blocks is stopped well before the usual bound.
void TestHostile::notARegularFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind"); // "FIFO", "socket" or "device"
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("log");

    const auto cannotOpen = [](const char *database, const char *reason, const char *firstStep) {
        // Two lines: the open that failed, and the first step tried on that connection, with the
        // same reason. The name is compared through a QByteArray, because two plain character
        // pointers would compare addresses and not text.
        return "Warning: Can't open " + QByteArray(database) + ": " + reason + "\nWarning: " + firstStep + ":  "
                + reason + " : [ " + (database == QByteArray("profile.db") ? "alter table user rename to user_bak"
                                                                          : "alter table patient add sampleType text")
                + " ] \n";
    };
    const QByteArray profileLog = cannotOpen("profile.db", "not a regular file", ".\\updatebase ( 40 )");
    const QByteArray dataLog = cannotOpen("data.db", "not a regular file", ".\\updatedata ( 15 )");
    // There is no second line, because no step is run on qc.db, and the run still exits with 0.
    const QByteArray qcLog = "Warning: Can't open qc.db: not a regular file\n";
    const QStringList run;
    const QStringList dryRun { QStringLiteral("--dry-run") };

    QTest::newRow("profile.db, a FIFO") << "profile.db" << "FIFO" << run << profileLog;
    QTest::newRow("profile.db, a FIFO, in a dry run") << "profile.db" << "FIFO" << dryRun << profileLog;
    QTest::newRow("data.db, a socket") << "data.db" << "socket" << run << dataLog;
    QTest::newRow("data.db, a link to a character device") << "data.db" << "device" << run << dataLog;
    // The database itself is sound here. The line blames data.db for the failed open and gives the
    // file beside it as the reason.
    QTest::newRow("data.db-journal, a FIFO")
            << "data.db-journal" << "FIFO" << run
            << cannotOpen("data.db", "data.db-journal is not a regular file", ".\\updatedata ( 15 )");
    QTest::newRow("profile.db-wal, a FIFO, in a dry run")
            << "profile.db-wal" << "FIFO" << dryRun
            << cannotOpen("profile.db", "profile.db-wal is not a regular file", ".\\updatebase ( 40 )");
    QTest::newRow("qc.db, a FIFO") << "qc.db" << "FIFO" << run << qcLog;
    QTest::newRow("qc.db, a link to a character device, in a dry run") << "qc.db" << "device" << dryRun << qcLog;
}

void TestHostile::notARegularFile()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, log);

    createSite();
    QVERIFY(makeSpecialFile(path(name), kind));
    // Cuts a journal's name back to its database: in "data.db-journal" the ".db" is at 4, and 4 +
    // 3 characters are "data.db".
    const QString database = name.left(name.indexOf(QLatin1String(".db")) + 3);
    const SiteState before(m_dir->path());
    const QString logPath = path(QStringLiteral("run.log"));

    // The last argument is a bound of 20 seconds, so a run that blocks on a FIFO soon fails the
    // test.
    const Run run = runTool(m_dir->path(), options + QStringList { QStringLiteral("run.log") },
                            QProcessEnvironment::systemEnvironment(), 20000);
    QVERIFY2(!run.crashed, "the run was stopped, or crashed");
    // The entry must still be what it was: a tool that replaced it with a regular file would also
    // end without an error.
    QVERIFY(isSpecialFile(path(name)));
    if (database == QLatin1String("qc.db")) {
        QCOMPARE(readFile(logPath), log);
        QCOMPARE(run.exitCode, 0);
        return;
    }
    // The check of a refused run takes a file beside a database for a
    // journal that the run left.
    if (name != database)
        QVERIFY(QFile::remove(path(name)));
    expectRefused(before, run, database, log, logPath);
}

// A version table that takes no new stamp must fail the upgrade: reported
// upgraded, the database would be read at its old version or at none by the
// next run, which would redo steps over the site's later changes.
void TestHostile::unstampableVersion_data()
{
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QByteArray>("change");
    QTest::addColumn<QByteArray>("log");

    // SQLite adds a NOT NULL column only with a default. With two columns the stamp, an insert of
    // a single value, no longer fits the table.
    const QByteArray columnMore = "alter table version add column note text not null default ''";
    // Stops the delete, so the old version would remain; the trigger after it lets the delete pass
    // and stops the insert, which would leave no version at all.
    const QByteArray oldStampKept = "create trigger keep before delete on version begin select raise(abort, 'kept'); end";
    const QByteArray newStampRefused = "create trigger refuse before insert on version begin select raise(abort, 'refused'); end";
    // The count of columns is already wrong when the statement is prepared, hence "Unable to
    // execute statement". A trigger acts only when the statement runs, which Qt's driver reports
    // as "Unable to fetch row".
    const QByteArray twoColumns = "table version has 2 columns but 1 values were supplied Unable to execute statement";
    const auto stampLine = [](const char *tag, int line, const QByteArray &error, const char *statement) {
        return "Warning: .\\" + QByteArray(tag) + " ( " + QByteArray::number(line) + " ):  " + error + " : [ " + statement
                + " ] \n";
    };
    QTest::newRow("profile.db, a column more")
            << "profile.db" << "profile-v2" << columnMore
            << stampLine("updateprofile", 73, twoColumns, "insert into version values(3)");
    QTest::newRow("profile.db, the old stamp kept")
            << "profile.db" << "profile-v2" << oldStampKept
            << stampLine("updateprofile", 72, "kept Unable to fetch row", "delete from version");
    QTest::newRow("data.db, a column more")
            << "data.db" << "data-v1" << columnMore << stampLine("updatedata", 104, twoColumns, "insert into version values(2)");
    QTest::newRow("data.db, the new stamp refused")
            << "data.db" << "data-v1" << newStampRefused
            << stampLine("updatedata", 104, "refused Unable to fetch row", "insert into version values(2)");
}

void TestHostile::unstampableVersion()
{
    QFETCH(QString, database);
    QFETCH(QString, fixture);
    QFETCH(QByteArray, change);
    QFETCH(QByteArray, log);

    const bool profile = database == QLatin1String("profile.db");
    // Only the database under test gets the row's fixture. The other one is minimal, so nothing in
    // it can be the cause of the failure.
    m_fixtures.copy(profile ? fixture : QStringLiteral("minimal-profile"), path(QStringLiteral("profile.db")));
    m_fixtures.copy(profile ? QStringLiteral("minimal-data") : fixture, path(QStringLiteral("data.db")));
    m_fixtures.copy(QStringLiteral("minimal-qc"), path(QStringLiteral("qc.db")));
    execScript(path(database), change);

    // This form of expectRefused() is given no run: it is handed the folder, the database to blame
    // and the log that must result.
    expectRefused(m_dir->path(), database, log);
}

// The file named on the command line first, then the files it depends on.
// A damaged file is passed over as no translation: the captions stay as
// they are untranslated. QTranslator itself divided by zero, read past its
// buffer or recursed until the stack ran out on several of these.
void TestHostile::damagedTranslation_data()
{
    using namespace HostileFiles;
    // The names and the contents run in parallel, one content for each name.
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QByteArrayList>("contents");
    QTest::addColumn<QString>("sampleType"); // as stored

    const QString untranslated = u8(untranslatedSampleType);
    const QString translated = QStringLiteral("Sample type");
    const QByteArray sound = soundTranslation();
    // The 16 bytes that every .qm file begins with; the blocks follow directly.
    const QByteArray magic = sound.left(16);
    const auto one = [](const QByteArray &content) { return QByteArrayList { content }; };
    const QStringList site { QStringLiteral("site.qm") };

    QTest::newRow("sound") << site << one(sound) << translated;
    QTest::newRow("empty") << site << one(QByteArray("")) << untranslated;
    QTest::newRow("magic only") << site << one(magic) << untranslated;
    // Leaves 3 bytes after the magic, fewer than the 5 that a tag and a length need.
    QTest::newRow("cut in a block header") << site << one(sound.left(19)) << untranslated;
    QTest::newRow("cut inside the messages") << site << one(sound.left(sound.size() - 7)) << untranslated;
    QTest::newRow("random bytes") << site << one(randomBytes(4096, 3)) << untranslated;
    QTest::newRow("random bytes after the magic") << site << one(magic + randomBytes(4096, 4)) << untranslated;
    // So close to the top of 32 bits that adding it to a position could wrap round and seem to lie
    // inside the file again.
    QTest::newRow("block longer than the file") << site << one(withBlockLength(sound, Messages, 0xfffffff0u))
                                                << untranslated;
    // The first field of the block is the number of hash buckets, by which a context's hash is
    // divided for its remainder.
    QTest::newRow("no context buckets") << site << one(withField16(sound, Contexts, 0, 0)) << untranslated;
    QTest::newRow("context buckets past the block") << site << one(withField16(sound, Contexts, 0, 0xffff))
                                                    << untranslated;
    QTest::newRow("context chain past the block") << site << one(withField16(sound, Contexts, 2, 0xffff))
                                                  << untranslated;
    // The length 3 is given because the literal begins with NUL bytes, at which it would otherwise
    // end. The last byte announces a name of 255 bytes, and nothing follows it.
    QTest::newRow("context name past the block")
            << site << one(withBlock(sound, Contexts, QByteArray::fromHex("00010001") + QByteArray("\0\0\xff", 3)))
            << untranslated;
    QTest::newRow("message offset past the block") << site << one(withField32(sound, Hashes, 4, 0x7ffffff0))
                                                   << untranslated;
    // An entry is 8 bytes, a hash and an offset, so 12 bytes are one entry and half of another.
    QTest::newRow("hash table of an odd size")
            << site << one(withBlock(sound, Hashes, sound.mid(findBlock(sound, Hashes).data, 12)))
            << untranslated;
    QTest::newRow("translation longer than the file") << site << one(withField32(sound, Messages, 1, 0x7ffffff0))
                                                      << untranslated;
    // Read as a signed number this length is -16, which passes a check that only asks whether it
    // is too large.
    QTest::newRow("translation of a negative length") << site << one(withField32(sound, Messages, 1, 0xfffffff0u))
                                                      << untranslated;
    // The file named on the command line translates only the other caption, so the sample type can
    // come out in English only if base.qm was loaded as well.
    QTest::newRow("depends on a sound file")
            << QStringList { QStringLiteral("site.qm"), QStringLiteral("base.qm") }
            << QByteArrayList { withDependencies(QmWriter::write({ caption("住院号", QStringLiteral("No.")) }),
                                                 { QStringLiteral("base") }),
                                sound }
            << translated;
    // The file's own messages are sound, yet none is used: a dependency that cannot be resolved
    // rules out the whole file, as in the rows below for a missing and a damaged one.
    QTest::newRow("depends on itself") << site << one(withDependencies(sound, { QStringLiteral("site") }))
                                       << untranslated;
    QTest::newRow("two files depending on each other")
            << QStringList { QStringLiteral("site.qm"), QStringLiteral("other.qm") }
            << QByteArrayList { withDependencies(sound, { QStringLiteral("other") }),
                                withDependencies(sound, { QStringLiteral("site") }) }
            << untranslated;
    QTest::newRow("depends on a missing file") << site << one(withDependencies(sound, { QStringLiteral("missing") }))
                                               << untranslated;
    QTest::newRow("depends on a damaged file")
            << QStringList { QStringLiteral("site.qm"), QStringLiteral("damaged.qm") }
            << QByteArrayList { withDependencies(sound, { QStringLiteral("damaged") }),
                                withField16(sound, Contexts, 0, 0) }
            << untranslated;
    // 20 files, each naming the next ten times: 20 to the power of ten loads.
    QStringList names;
    QByteArrayList contents;
    // level0.qm names level1.qm ten times, that one names level2.qm ten times, and so on to
    // level19.qm, which names none. Following every mention would load level2.qm 100 times
    // already, with ten times as many at each further level.
    for (int i = 0; i < 20; ++i) {
        names.append(QStringLiteral("level%1.qm").arg(i));
        contents.append(i == 19 ? sound : withDependencies(sound, repeated(QStringList { QStringLiteral("level%1").arg(i + 1) }, 10)));
    }
    QTest::newRow("dependencies that multiply") << names << contents << untranslated;
}

void TestHostile::damagedTranslation()
{
    QFETCH(QStringList, names);
    QFETCH(QByteArrayList, contents);
    QFETCH(QString, sampleType);

    createSite();
    for (int i = 0; i < names.size(); ++i)
        writeFile(path(names.at(i)), contents.at(i));
    // The tool is given the name without its suffix, "site" for site.qm. Only the first file is
    // named; the others can be reached through it alone.
    const QString name = QFileInfo(names.first()).completeBaseName();

    const Run run = runTool(m_dir->path(), { QStringLiteral("run.log"), name });
    QVERIFY(!run.crashed);
    // A translation that is passed over leaves no line in the log and does not change the exit
    // code; only the stored caption shows it.
    QCOMPARE(readFile(path(QStringLiteral("run.log"))), QByteArray());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(setting(path(QStringLiteral("profile.db")), QStringLiteral("patient/sampleType")), sampleType);
}

// A translation is stored exactly as written, or, when SQLite could not be
// given it as written, the upgrade fails with profile.db as it was.
void TestHostile::hostileTranslationText_data()
{
    QTest::addColumn<QByteArray>("sourceText");
    QTest::addColumn<QString>("translation");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("stored"); // null when the upgrade fails
    QTest::addColumn<QByteArray>("line"); // the one line of the log when it fails

    const QString sampleType = QStringLiteral("patient/sampleType");
    const QString initVolume = QStringLiteral("reagent/initVolume");
    // `shown` is the text as the log prints it, where U+FFFD stands in for the character that
    // could not be passed on.
    const auto failure = [](int line, const char *setting, const QString &shown) {
        return "Warning: .\\updateprofile ( " + QByteArray::number(line)
                + " ):  the statement holds a NUL or an unpaired surrogate, which SQLite would not read as written"
                  " : [ insert into profile values('" + QByteArray(setting) + "', '" + shown.toUtf8() + "') ] \n";
    };
    const QString replacement(QChar::ReplacementCharacter);
    const QString longText = QString(QLatin1Char('x')).repeated(1000000);

    // These would be replaced if the text ever went through QString::arg() as part of a larger
    // pattern, so it must come back with every marker in place.
    QTest::newRow("markers") << QByteArray(untranslatedSampleType) << QStringLiteral("%1 %2 %L1 %% %10 %99 %")
                             << sampleType << QStringLiteral("%1 %2 %L1 %% %10 %99 %") << QByteArray();
    // The dilution setting is put together from several captions. Only the first gradient's name
    // is translated, so the expected text is the translation and then everything after the first
    // three characters.
    QTest::newRow("markers in a gradient")
            << QByteArray("梯度1") << QStringLiteral("%4%3%2%1 %L1 %%") << QStringLiteral("dilution")
            << QStringLiteral("%4%3%2%1 %L1 %%") + untranslatedDilution().mid(3) << QByteArray();
    QTest::newRow("markers in a caption whose failure is only logged")
            << QByteArray("初始量[ul]") << QStringLiteral("%1 [%2]") << initVolume << QStringLiteral("%1 [%2]")
            << QByteArray();
    // The quotes have to be doubled inside the statement but must be stored single, as they were
    // written.
    QTest::newRow("quotes, a line break and a tab")
            << QByteArray(untranslatedSampleType) << QStringLiteral("'a' \"b\"\n\t''") << sampleType
            << QStringLiteral("'a' \"b\"\n\t''") << QByteArray();
    // One character made of two UTF-16 units, which belong together: the check for unpaired
    // surrogates must let it through.
    QTest::newRow("a surrogate pair") << QByteArray(untranslatedSampleType) << u8("𝄞 sample") << sampleType
                                      << u8("𝄞 sample") << QByteArray();
    QTest::newRow("a million characters") << QByteArray(untranslatedSampleType) << longText << sampleType << longText
                                          << QByteArray();
    QTest::newRow("a million characters in a gradient")
            << QByteArray("梯度4") << longText << QStringLiteral("dilution")
            << untranslatedDilution().replace(u8("梯度4"), longText) << QByteArray();
    // The NUL is put in with arg(), and the same pattern with U+FFFD gives the text expected in
    // the log. The null `stored` marks the row as a failure.
    QTest::newRow("NUL") << QByteArray(untranslatedSampleType) << QStringLiteral("A%1B").arg(QChar(0)) << sampleType
                         << QString() << failure(89, "patient/sampleType", QStringLiteral("A%1B").arg(replacement));
    // Other failures of this caption's step are only logged and the upgrade goes on; a text that
    // cannot be passed on as written must fail it all the same.
    QTest::newRow("NUL in a caption whose failure is only logged")
            << QByteArray("初始量[ul]") << QStringLiteral("%1X").arg(QChar(0)) << initVolume << QString()
            << failure(126, "reagent/initVolume", replacement + QStringLiteral("X"));
    QTest::newRow("unpaired high surrogate") << QByteArray(untranslatedSampleType)
                                             << QStringLiteral("ab") + QChar(0xd800) << sampleType << QString()
                                             << failure(89, "patient/sampleType", QStringLiteral("ab") + replacement);
    // A low surrogate at the start has no partner before it, so it is the counterpart of the high
    // one at the end of the text in the row above.
    QTest::newRow("unpaired low surrogate")
            << QByteArray("初始量[ul]") << QChar(0xdc00) + QStringLiteral("x") << initVolume << QString()
            << failure(126, "reagent/initVolume", replacement + QStringLiteral("x"));
    // SQLite would pair the surrogate with the quote and read "')--" as the
    // end of the statement.
    QTest::newRow("unpaired surrogate before a quote")
            << QByteArray(untranslatedSampleType) << QChar(0xd800) + QStringLiteral("')--") << sampleType << QString()
            << failure(89, "patient/sampleType", replacement + QStringLiteral("'')--"));
}

void TestHostile::hostileTranslationText()
{
    QFETCH(QByteArray, sourceText);
    QFETCH(QString, translation);
    QFETCH(QString, setting);
    QFETCH(QString, stored);
    QFETCH(QByteArray, line);

    createSite();
    writeFile(path(QStringLiteral("site.qm")), QmWriter::write({ caption(sourceText.constData(), translation) }));

    const QStringList arguments { QStringLiteral("run.log"), QStringLiteral("site") };
    // Tests for null and not for empty, so a row could still expect an empty text to be stored.
    if (stored.isNull()) {
        expectRefused(m_dir->path(), QStringLiteral("profile.db"), line, arguments);
        return;
    }
    const Run run = runTool(m_dir->path(), arguments);
    QVERIFY(!run.crashed);
    QCOMPARE(readFile(path(QStringLiteral("run.log"))), QByteArray());
    QCOMPARE(run.exitCode, 0);
    // The fetched variable `setting` hides the helper of the same name; the leading :: reaches the
    // function.
    QCOMPARE(::setting(path(QStringLiteral("profile.db")), setting), stored);
}

// Where the log cannot be opened, the diagnostics go to standard error; a
// translation name that names no translation is passed over. (QTranslator's
// own search, which cuts a name at each '_' and '.', took 16 s on the name of
// 50,000 delimiters; candidates longer than any path are now skipped.)
void TestHostile::hostileArguments_data()
{
    QTest::addColumn<QByteArrayList>("arguments");
    QTest::addColumn<QByteArray>("logName"); // where the line must be; empty for standard error

    const QByteArray longName(100000, 'a');
    const QByteArray delimited = QByteArray("a_").repeated(50000);
    const QByteArray dots(100000, '.');
    const QByteArray nonUtf8 = "\xff\xfe\x80log";
    const QByteArray log = "run.log";

    // Far longer than a file name may be, so the log cannot be opened and the lines have to appear
    // on standard error.
    QTest::newRow("100,000-byte log name") << QByteArrayList { longName } << QByteArray();
    QTest::newRow("100,000-byte translation name") << QByteArrayList { log, longName } << log;
    QTest::newRow("50,000 delimiters in a translation name") << QByteArrayList { log, delimited } << log;
    QTest::newRow("100,000 dots as the log and translation name") << QByteArrayList { dots, dots } << QByteArray();
    QTest::newRow("non-UTF-8 log name") << QByteArrayList { nonUtf8 } << nonUtf8;
    QTest::newRow("non-UTF-8 translation names")
            << QByteArrayList { log, "\xc3\x28", "\xed\xa0\x80", "\xf8\x88\x80\x80\x80", nonUtf8 } << log;
    // The name goes into messages, where text used as a format would be interpreted. The log has
    // to be found under exactly these characters.
    QTest::newRow("format directives") << QByteArrayList { "%s%n%x.log", "%s%n%x" } << QByteArray("%s%n%x.log");
    QTest::newRow("empty names") << QByteArrayList { "", "" } << QByteArray();
    QTest::newRow("a folder as the log") << QByteArrayList { "." } << QByteArray();
    // Names of files that exist but hold no translation: some never end, and standard input could
    // keep a reader waiting. The bound on the run shows whether one of them was read without
    // limit.
    QTest::newRow("devices and process files as translations")
            << QByteArrayList { log, "/dev/zero", "/dev/stdin", "/proc/self/mem", "/proc/self/cmdline", "/" } << log;
    QTest::newRow("5,000 translation names") << (QByteArrayList { log } + repeated(QByteArrayList { "lang_zh_CN" }, 5000))
                                             << log;
}

void TestHostile::hostileArguments()
{
    QFETCH(QByteArrayList, arguments);
    QFETCH(QByteArray, logName);

    // The arguments go as raw bytes, because a QString cannot carry names that are not UTF-8
    // unchanged.
    const HostileFiles::RawRun run = HostileFiles::runToolRaw(m_dir->path(), arguments);
    QVERIFY(!run.timedOut);
    QCOMPARE(run.signal, 0);
    // No site is created in this test, so profile.db is missing and 1 is the expected end of every
    // row, whatever the arguments are.
    QCOMPARE(run.exitCode, 1);
    // The message gives the folder's canonical path, which differs from m_dir's own when the
    // temporary folder is reached through a link.
    const QByteArray endOfRun = "dbupdate: profile.db failed: not found in " + QFile::encodeName(QDir(m_dir->path()).canonicalPath())
            + "; profile.db not found, data.db not tried, qc.db not tried; see ";
    // Without a log the failing step must be on standard error, ahead of the closing message,
    // which then points to "the lines above". With a log, standard error holds the closing message
    // alone, with the log's name escaped.
    if (logName.isEmpty()) {
        QVERIFY2(run.standardError.contains(".\\updatebase ( 40 ):  no such table: user"), run.standardError.constData());
        QVERIFY2(run.standardError.endsWith(endOfRun + "the lines above\n"), run.standardError.constData());
    } else {
        QCOMPARE(readRawPath(QFile::encodeName(m_dir->path()) + '/' + logName), QByteArray(emptyProfileLine));
        QCOMPARE(run.standardError, endOfRun + OutputText::escaped(logName) + '\n');
    }
    // Opening a missing database normally creates an empty file, so this shows that the failed run
    // left none behind.
    QVERIFY(!QFile::exists(path(QStringLiteral("profile.db"))));
    QVERIFY(!QFile::exists(path(QStringLiteral("data.db"))));
    // QTemporaryDir cannot remove a file whose name is not UTF-8.
    if (!logName.isEmpty())
        ::unlink((QFile::encodeName(m_dir->path()) + '/' + logName).constData());
}

// Under QT_FATAL_WARNINGS, Qt aborted the tool at its first logged failure,
// in the middle of an upgrade. A logged step fails here, and the upgrade goes
// on as without it.
void TestHostile::fatalWarningsInTheEnvironment_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("standardError");
    QTest::addColumn<QByteArray>("log");

    // The same text is expected in both places, but only the log puts "Warning: " in front of it.
    const QByteArray line = ".\\updateprofile ( 51 ):  duplicate column name: instrUuid Unable to execute statement"
                            " : [ alter table curve add column instrUuid text ] \n";
    QTest::newRow("with a log") << QStringList { QStringLiteral("run.log") } << QByteArray() << "Warning: " + line;
    QTest::newRow("without a log, through Qt's own output") << QStringList() << line << QByteArray();
}

void TestHostile::fatalWarningsInTheEnvironment()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, standardError);
    QFETCH(QByteArray, log);

    createSite();
    // The column that the upgrade's first step adds is already there, so that step fails as a
    // duplicate and gives the warning the test needs.
    execScript(path(QStringLiteral("profile.db")), "alter table curve add column instrUuid text;");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_FATAL_WARNINGS"), QStringLiteral("1"));

    const Run run = runTool(m_dir->path(), arguments, environment);
    QVERIFY(!run.crashed);
    QCOMPARE(run.standardError, standardError);
    QCOMPARE(readFile(path(QStringLiteral("run.log"))), log);
    QCOMPARE(run.exitCode, 0);
    // Both databases reach their last version, so the run neither stopped at the warning nor
    // skipped what comes after it.
    QCOMPARE(versionRows(path(QStringLiteral("profile.db"))), QStringList { "3" });
    QCOMPARE(versionRows(path(QStringLiteral("data.db"))), QStringList { "2" });
}

// Qt's event loop ended the tool with SIGTRAP when it found no descriptor
// (ulimit -n 4), and short of a few more the SQLite driver did not load or a
// journal could not be opened. Too few are refused before anything is opened.
void TestHostile::tooFewDescriptors_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<QStringList>("arguments");

    const QStringList run { QStringLiteral("--backup"), QStringLiteral("saved"), QStringLiteral("run.log") };
    // These limits leave 1, 2, 3 and 8 descriptors free. Each must end in the same orderly refusal
    // and not in a failure that depends on which open came too late.
    for (const int limit : { 4, 5, 6, 11 })
        QTest::newRow(qPrintable(QStringLiteral("a run, ulimit -n %1").arg(limit))) << limit << run;
    QTest::newRow("--status, ulimit -n 5") << 5 << QStringList { QStringLiteral("--status") };
}

void TestHostile::tooFewDescriptors()
{
    QFETCH(int, limit);
    QFETCH(QStringList, arguments);

    createWalSite();
    const QHash<QString, QByteArray> before = folderContent();

    const Run run = runWithDescriptorLimit(m_dir->path(), limit, arguments);
    QVERIFY(!run.crashed);
    // The number needed is read from the refusal itself and put back into the expected text, so
    // this test does not fix it; descriptorsThatARunNeeds() checks that it is right.
    QCOMPARE(run.standardError, descriptorRefusal(limit, neededIn(run.standardError)));
    QCOMPARE(run.standardOutput, QByteArray());
    QCOMPARE(run.exitCode, refusedExit);
    expectFolderUnchanged(before);
}

// The descriptors that the tool says a run needs are enough for its
// largest: WAL databases, each copied through a second connection.
void TestHostile::descriptorsThatARunNeeds()
{
    createWalSite();
    const QStringList arguments { QStringLiteral("--backup"), QStringLiteral("saved"), QStringLiteral("run.log") };
    // A limit this low is certain to be refused, and the refusal tells the number that the rest of
    // the test works with.
    const QByteArray refusal = runWithDescriptorLimit(m_dir->path(), 4, arguments).standardError;
    const int needed = neededIn(refusal);
    QVERIFY2(needed > 0, refusal.constData());

    // With 12 needed, a limit of 14 leaves 11 free beside the standard three and must be refused;
    // 15 leaves exactly 12 and must be enough. Both sides together show that the number is neither
    // too low nor out of step with the check.
    Run run = runWithDescriptorLimit(m_dir->path(), needed + 2, arguments);
    QCOMPARE(run.standardError, descriptorRefusal(needed + 2, needed));
    QCOMPARE(run.exitCode, refusedExit);
    run = runWithDescriptorLimit(m_dir->path(), needed + 3, arguments);
    QVERIFY(!run.crashed);
    QCOMPARE(run.standardError, QByteArray());
    QCOMPARE(readFile(path(QStringLiteral("run.log"))), QByteArray());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(versionRows(path(QStringLiteral("profile.db"))), QStringList { "3" });
    QCOMPARE(versionRows(path(QStringLiteral("data.db"))), QStringList { "2" });
    // Each upgraded database has a copy from before and one from after, both named by the version
    // it started from. qc.db is only read and has no copy. The leftover-free list also shows that
    // no journal stayed beside the copies.
    QCOMPARE(QDir(path(QStringLiteral("saved"))).entryList(QDir::Files),
             (QStringList { QStringLiteral("data.db.v0"), QStringLiteral("data.db.v0.after"), QStringLiteral("profile.db.v1"),
                            QStringLiteral("profile.db.v1.after") }));
}

// Past a file size limit the kernel sent SIGXFSZ, which ended the tool with
// nothing logged. The write now fails, and the upgrade with it.
void TestHostile::fileSizeLimit()
{
    createSite();
    const SiteState before(m_dir->path());
    // bash counts this limit in units of 1024 bytes, so no file may grow past 8 KiB. It holds for
    // each file that the tool writes, journals included.
    const Run run = runWithLimit(m_dir->path(), QStringLiteral("-f 8"), { QStringLiteral("run.log") });
    // The step before this one gets through, so the failure comes in the middle of the upgrade,
    // and profile.db has to be brought back to what it was.
    expectRefused(before, run, QStringLiteral("profile.db"),
                  "Warning: .\\updateprofile ( 52 ):  disk I/O error Unable to fetch row : [ drop index curve_index ] \n",
                  path(QStringLiteral("run.log")));
}

// This main creates a QCoreApplication, which the QProcess runs can work with, and needs no
// display.
QTEST_GUILESS_MAIN(TestHostile)

#include "tst_hostile.moc"
