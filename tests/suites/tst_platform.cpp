// The promises of the platform unit that the runs of the tool do not show on
// their own: a rename that never replaces, one file under several names,
// exclusive and owner-only creation, whole reads and writes.

#include "platform.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using Platform::File;

namespace {

// An unreadable or missing file gives the same empty array as an empty one, so a comparison with
// this result proves something only when the expected content is not empty.
QByteArray readAll(const QByteArray &path)
{
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QByteArray &path, const QByteArray &content)
{
    // A failed check here returns from this helper only: the test is marked as failed, yet its
    // caller carries on with the next line.
    QFile file(QFile::decodeName(path));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(content.size()));
}

int permissionsOf(const QByteArray &path)
{
    struct stat status;
    // The mask keeps the set-ID and sticky bits beside the nine permission bits, so an unexpected
    // one makes a comparison with 0600 or 0700 fail. A failed stat gives -1, which no mode can
    // equal.
    return ::stat(path.constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

// A umask that would let others in; the unit's files must not.
class OpenUmask
{
public:
    // umask() returns the mask it replaces, so one call both opens the mask and saves the old one.
    OpenUmask() : m_previous(::umask(0)) {}
    // Runs on every way out of the test, including the early return of a failed QVERIFY, so that
    // an open mask does not reach the next test.
    ~OpenUmask() { ::umask(m_previous); }

private:
    mode_t m_previous;
};

} // namespace

class TestPlatform : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void renameWithoutReplacingNeverReplaces();
    void renameWithoutReplacingGivesTheName();
    void sameFile_data();
    void sameFile();
    void linkStatusSeesTheLink();
    void createNewIsExclusiveAndOwnerOnly();
    void createUniqueFillsThePattern();
    void ownerOnlyFolder();
    void readAllAtFailsAtTheEnd();
    void removeRegularFilesInKeepsTheRest();
    void folderOf_data();
    void folderOf();

private:
    QByteArray at(const char *name) const { return QFile::encodeName(m_folder->path()) + '/' + name; }

    std::unique_ptr<QTemporaryDir> m_folder;
};

void TestPlatform::init()
{
    // Qt Test calls init() before each test function and each data row, so the fixed names below
    // start in an empty folder every time. Replacing the pointer deletes the previous folder with
    // its files.
    m_folder.reset(new QTemporaryDir);
    QVERIFY(m_folder->isValid());
}

void TestPlatform::renameWithoutReplacingNeverReplaces()
{
    writeFile(at("new"), "new");
    writeFile(at("old"), "old");
    QVERIFY(!Platform::renameWithoutReplacing(at("new"), at("old")));
    // The error is asked for straight after the refused call, before the reads below make file
    // calls of their own.
    QVERIFY(Platform::isAlreadyThere(Platform::lastError()));
    QCOMPARE(readAll(at("old")), QByteArray("old"));
    QCOMPARE(readAll(at("new")), QByteArray("new"));
}

void TestPlatform::renameWithoutReplacingGivesTheName()
{
    writeFile(at("new"), "new");
    QVERIFY(Platform::renameWithoutReplacing(at("new"), at("name")));
    QCOMPARE(readAll(at("name")), QByteArray("new"));
    // The content under the new name alone would also fit a copy; the old name has to be gone as
    // well.
    QVERIFY(!Platform::linkStatusOf(at("new")).found);
    QVERIFY(Platform::isNotFound(Platform::lastError()));
}

void TestPlatform::sameFile_data()
{
    QTest::addColumn<QByteArray>("other");
    QTest::addColumn<bool>("same");
    QTest::newRow("itself") << QByteArray("file") << true;
    QTest::newRow("hard link") << QByteArray("hard") << true;
    QTest::newRow("symbolic link") << QByteArray("soft") << true;
    // The twin holds the same bytes as the file, so a comparison by content or size would fail
    // this row.
    QTest::newRow("same bytes, another file") << QByteArray("twin") << false;
    QTest::newRow("missing") << QByteArray("missing") << false;
}

void TestPlatform::sameFile()
{
    QFETCH(QByteArray, other);
    QFETCH(bool, same);
    writeFile(at("file"), "bytes");
    writeFile(at("twin"), "bytes");
    QCOMPARE(::link(at("file").constData(), at("hard").constData()), 0);
    // The target is relative and is resolved from the folder of the link, not from the working
    // directory of the test.
    QCOMPARE(::symlink("file", at("soft").constData()), 0);
    QCOMPARE(Platform::sameFile(Platform::statusOf(at("file")), Platform::statusOf(at(other.constData()))), same);
}

void TestPlatform::linkStatusSeesTheLink()
{
    writeFile(at("file"), "12345");
    QCOMPARE(::symlink("file", at("soft").constData()), 0);
    const Platform::FileStatus link = Platform::linkStatusOf(at("soft"));
    const Platform::FileStatus target = Platform::statusOf(at("soft"));
    QCOMPARE(link.kind, Platform::Kind::Link);
    QCOMPARE(target.kind, Platform::Kind::Regular);
    // The size tells which of the two was looked at: the target holds the five bytes "12345",
    // while the link's own text, "file", has four.
    QCOMPARE(target.size, qint64(5));
    QVERIFY(!Platform::sameFile(link, target));
    QCOMPARE(Platform::linkTarget(at("soft")), QByteArray("file"));
    QCOMPARE(Platform::canonicalPath(at("soft")), Platform::canonicalPath(at("file")));
    QVERIFY(Platform::linkTarget(at("file")).isEmpty());
}

void TestPlatform::createNewIsExclusiveAndOwnerOnly()
{
    // With a mask of 0 the system takes no bits away, so the 0600 found below is the mode that the
    // unit itself asked for.
    OpenUmask umask;
    File file = File::createNew(at("copy"));
    QVERIFY(file.isOpen());
    QVERIFY(file.writeAll("first"));
    QVERIFY(file.close());
    QCOMPARE(permissionsOf(at("copy")), 0600);
    QVERIFY(!File::createNew(at("copy")).isOpen());
    QVERIFY(Platform::isAlreadyThere(Platform::lastError()));
    // The refused second creation must also leave the content alone: opening with truncation would
    // have emptied the file before failing.
    QCOMPARE(readAll(at("copy")), QByteArray("first"));
}

void TestPlatform::createUniqueFillsThePattern()
{
    OpenUmask umask;
    const QByteArray pattern = at(".copy-XXXXXX");
    // Both names start from the same pattern, so any difference between them comes from
    // createUnique, which writes the name it chose into the array it is given. The arrays share
    // one buffer until one is changed, and the checks below need the pattern itself to stay as it
    // was.
    QByteArray first = pattern;
    QByteArray second = pattern;
    File one = File::createUnique(&first);
    File two = File::createUnique(&second);
    QVERIFY(one.isOpen() && two.isOpen());
    QVERIFY(first != second);
    QVERIFY(first != pattern);
    QCOMPARE(first.size(), pattern.size());
    QCOMPARE(permissionsOf(first), 0600);
    QVERIFY(one.writeAll("bytes") && one.sync());
    QCOMPARE(one.size(), qint64(5));
}

void TestPlatform::ownerOnlyFolder()
{
    OpenUmask umask;
    bool created = false;
    QVERIFY(Platform::createOwnerOnlyFolder(at("backups"), &created));
    QVERIFY(created);
    QCOMPARE(permissionsOf(at("backups")), 0700);
    QVERIFY(Platform::syncFolder(at("backups")));
    // The flag still holds true from the first call, so the next check shows that a refusal sets
    // it back to false.
    QVERIFY(!Platform::createOwnerOnlyFolder(at("backups"), &created));
    QVERIFY(!created);
    QVERIFY(Platform::isAlreadyThere(Platform::lastError()));
    // The parent folder does not exist, and the call must fail rather than create the whole path.
    QVERIFY(!Platform::createOwnerOnlyFolder(at("missing/backups"), &created));
    QVERIFY(!created);
    QVERIFY(Platform::isNotFound(Platform::lastError()));
}

void TestPlatform::readAllAtFailsAtTheEnd()
{
    writeFile(at("file"), "0123456789");
    const File file = File::openToRead(at("file"));
    QVERIFY(file.isOpen());
    char bytes[8] = {};
    // Four bytes from offset 6 end exactly at the end of the ten-byte file, the longest read from
    // there that can succeed.
    QVERIFY(file.readAllAt(bytes, 4, 6));
    QCOMPARE(QByteArray(bytes, 4), QByteArray("6789"));
    // Eight bytes are asked for and four are left: readAt returns the short count, where readAllAt
    // has to fail for even one byte too many, as 6 + 5 = 11 does below.
    QCOMPARE(file.readAt(bytes, 8, 6), qint64(4));
    QVERIFY(!file.readAllAt(bytes, 5, 6));
    // Reaching the end is no error to the system's own read, which just returns fewer bytes, but a
    // caller of readAllAt still has to find a nonzero error.
    QVERIFY(Platform::lastError() != 0);
}

void TestPlatform::removeRegularFilesInKeepsTheRest()
{
    writeFile(at("gone"), "");
    writeFile(at("kept"), "");
    writeFile(at("target"), "");
    // The name matches the filter and the target is a regular file, so the link stays only if the
    // entry itself is judged and not what it points to.
    QCOMPARE(::symlink("target", at("gone-link").constData()), 0);
    QVERIFY(QDir(m_folder->path()).mkdir(QStringLiteral("gone-folder")));
    // The filter has to receive bare names: an absolute path would not start with "gone", and the
    // first check below would fail.
    Platform::removeRegularFilesIn(QFile::encodeName(m_folder->path()),
                                   [](const QByteArray &name) { return name.startsWith("gone"); });
    QVERIFY(!Platform::linkStatusOf(at("gone")).found);
    QVERIFY(Platform::linkStatusOf(at("kept")).found);
    QCOMPARE(Platform::linkStatusOf(at("gone-link")).kind, Platform::Kind::Link);
    QVERIFY(Platform::linkStatusOf(at("target")).found);
    QCOMPARE(Platform::linkStatusOf(at("gone-folder")).kind, Platform::Kind::Folder);
}

void TestPlatform::folderOf_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("folder");
    // Without a slash the folder is the current one, given as "." and not as an empty path.
    QTest::newRow("bare name") << QByteArray("data.db") << QByteArray(".");
    // The only slash is the root itself and has to stay; cutting the path before it would leave
    // nothing.
    QTest::newRow("in the root") << QByteArray("/data.db") << QByteArray("/");
    QTest::newRow("relative") << QByteArray("backups/data.db.v3") << QByteArray("backups");
    QTest::newRow("deeper") << QByteArray("/a/b/data.db") << QByteArray("/a/b");
}

void TestPlatform::folderOf()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, folder);
    QCOMPARE(Platform::folderOf(path), folder);
}

QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"
