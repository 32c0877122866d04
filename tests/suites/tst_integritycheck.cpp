// The check of the next database, made while the current one upgrades: its
// verdict stands only for the bytes it checked. The gate that lets a check
// read a file while its upgrade runs: no write reaches the file before the
// verdict, and none after a failed one.

#include "integritycheck.h"
#include "writegate.h"
#include "testsupport.h"

#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <atomic>
#include <thread>

using namespace TestSupport;

namespace {

const char currentSchema[] = "create table t(x);";
// Enough rows for the damaged table's root page to be a page of its own.
const char nextSchema[] = "create table big(x);"
                          "with recursive n(i) as (select 1 union all select i + 1 from n where i < 100)"
                          " insert into big select randomblob(200) from n;"
                          "create table unread(y);"
                          "insert into unread values(1);";

// What happens to the next database after its early check and before its verdict is asked for.
enum class Between { Nothing, Damaged, Repaired };

// The driver returns a QVariant that holds the sqlite3 pointer, and constData() points at that
// pointer, hence the second dereference. The handle is good only while the connection is open.
sqlite3 *handleOf(const QSqlDatabase &db)
{
    return *static_cast<sqlite3 *const *>(db.driver()->handle().constData());
}

// Uses Qt's default connection, so only one database can be open this way at a time:
// closeDefault() has to come before the next call. The exclusive transaction stays open on return.
QSqlDatabase openLocked(const QString &path)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    db.setDatabaseName(path);
    if (!db.open() || !QSqlQuery(db).exec(QStringLiteral("begin exclusive")))
        qFatal("cannot lock %s", qPrintable(path));
    return db;
}

// The inner block ends the life of the local QSqlDatabase before removeDatabase(), which otherwise
// warns that the connection is still in use. Callers clear their own copy first for the same
// reason. The rollback discards whatever the test wrote.
void closeDefault()
{
    {
        QSqlDatabase db = QSqlDatabase::database();
        QSqlQuery(db).exec(QStringLiteral("rollback"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
}

// As another program's commit would leave it: the page changed and the
// header's change counter moved on.
QByteArray committed(QByteArray bytes, const QByteArray &page, int pageNumber)
{
    // Pages are 4096 bytes and numbered from 1, so page 3 starts at byte 8192. Only as many bytes
    // as given are overwritten, and the file keeps its size.
    bytes.replace((pageNumber - 1) * 4096, page.size(), page);
    // The counter is big-endian in bytes 24 to 27, so this is its lowest byte. Even a step from
    // 255 to 0 leaves it different, which is what counts here.
    bytes[27] = char(bytes.at(27) + 1);
    return bytes;
}

} // namespace

// Lets QTest carry the enum as a column type. The macro has to stand at global scope, outside the
// unnamed namespace.
Q_DECLARE_METATYPE(Between)

class TestIntegrityCheck : public QObject
{
    Q_OBJECT

private slots:
    void earlyVerdict_data();
    void earlyVerdict();
    void gateHoldsBackWrites_data();
    void gateHoldsBackWrites();
};

// The expected verdict follows the state the file is in at the end, not the one the early check
// met: the last two rows each turn the first finding round.
void TestIntegrityCheck::earlyVerdict_data()
{
    QTest::addColumn<bool>("damagedFirst");
    QTest::addColumn<Between>("between");
    QTest::addColumn<bool>("passes");

    QTest::newRow("sound, unchanged") << false << Between::Nothing << true;
    QTest::newRow("damaged, unchanged: found early") << true << Between::Nothing << false;
    QTest::newRow("sound, damaged since: checked again") << false << Between::Damaged << false;
    QTest::newRow("damaged, repaired since: checked again") << true << Between::Repaired << true;
}

void TestIntegrityCheck::earlyVerdict()
{
    QFETCH(bool, damagedFirst);
    QFETCH(Between, between);
    QFETCH(bool, passes);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString current = dir.filePath(QStringLiteral("current.db"));
    const QString next = dir.filePath(QStringLiteral("next.db"));
    execScript(current, currentSchema);
    execScript(next, nextSchema);
    const int page = selectValue(next, QStringLiteral("select rootpage from sqlite_master where name = 'unread'")).toInt();
    const QByteArray sound = readFile(next);
    // A b-tree page begins with a type byte, and 0xff is none of the valid types. The damage sits
    // in the root page of a table nothing here queries, so the database can still be opened and
    // locked.
    const QByteArray damagedPage(16, char(0xff));
    const QByteArray soundPage = sound.mid((page - 1) * 4096, damagedPage.size());
    const QByteArray damaged = committed(sound, damagedPage, page);
    if (damagedFirst)
        writeFile(next, damaged);

    QSqlDatabase db = openLocked(current);
    IntegrityCheck::checkNextEarly(next);
    QVERIFY(IntegrityCheck::OfUpgrade(current, handleOf(db)).verdict().passed);
    // A write in the still open transaction, after the current database has passed. closeDefault()
    // rolls it back.
    QVERIFY(QSqlQuery(db).exec(QStringLiteral("insert into t values(1)")));
    db = QSqlDatabase();
    closeDefault();
    IntegrityCheck::endEarlyCheck(true);

    if (between == Between::Damaged)
        writeFile(next, damaged);
    // Built from the damaged bytes, so the change counter moves on a second time. The page is
    // sound again, but the file is not byte for byte the one from before the damage.
    if (between == Between::Repaired)
        writeFile(next, committed(damaged, soundPage, page));
    db = openLocked(next);
    IntegrityCheck::OfUpgrade check(next, handleOf(db));
    const IntegrityCheck::Verdict verdict = check.verdict();
    QCOMPARE(verdict.passed, passes);
    // The finding has to name the damaged page, so a failure for some other reason does not pass
    // for the right one.
    if (!passes)
        QVERIFY2(verdict.finding.contains(QStringLiteral("Page %1: ").arg(page)), qPrintable(verdict.finding));
    db = QSqlDatabase();
    closeDefault();
}

void TestIntegrityCheck::gateHoldsBackWrites_data()
{
    QTest::addColumn<bool>("checkPasses");

    QTest::newRow("passed: the write goes ahead") << true;
    QTest::newRow("failed: the write is refused") << false;
}

// An update that outgrows a cache of a few pages must write to the file.
void TestIntegrityCheck::gateHoldsBackWrites()
{
    QFETCH(bool, checkPasses);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("held.db"));
    execScript(file, "create table big(x);"
                     "with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000)"
                     " insert into big select randomblob(1000) from n;");
    const QByteArray before = readFile(file);
    WriteGate::install();
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Ten pages of cache hold far less than the roughly 2 MB of rows, so the update must spill
    // changed pages to the file before any commit.
    QCOMPARE(sqlite3_exec(db, "pragma cache_size=10; begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
    int result = SQLITE_OK;
    // The findings are kept in variables and checked after the join. A failing QVERIFY returns
    // from the function, and destroying a std::thread that is still joinable ends the process.
    bool heldBack = false;
    bool untouched = false;
    {
        WriteGate::Hold hold(db);
        QVERIFY(hold.holds());
        std::atomic<bool> finished { false };
        // The update needs a thread of its own: a held write blocks its caller, and this thread
        // has to stay free to look at the file and release the hold.
        std::thread writer([&] {
            result = sqlite3_exec(db, "update big set x = randomblob(1000)", nullptr, nullptr, nullptr);
            finished = true;
        });
        QElapsedTimer clock;
        clock.start();
        // Ends when a write waits, when the update finishes without having waited, or after ten
        // seconds, so a gate that never holds fails the test and does not hang it.
        while (!hold.writeWaiting() && !finished && clock.elapsed() < 10000)
            QThread::msleep(5);
        heldBack = hold.writeWaiting();
        untouched = readFile(file) == before;
        // Must come before the join, which would otherwise wait for a writer that is itself
        // waiting for the release.
        hold.release(checkPasses);
        writer.join();
    }
    QVERIFY(heldBack);
    QVERIFY(untouched);
    if (checkPasses) {
        QCOMPARE(result, SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "commit", nullptr, nullptr, nullptr), SQLITE_OK);
    } else {
        // The low byte is the primary result code. An extended one such as SQLITE_IOERR_WRITE,
        // 778, gives 10, which is SQLITE_IOERR.
        QCOMPARE(result & 0xff, SQLITE_IOERR);
        // The result is ignored because SQLite may already have rolled back by itself after an I/O
        // error.
        sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
    }
    QCOMPARE(sqlite3_close(db), SQLITE_OK);
    // Read after closing: the file differs from the first copy when the check passed and equals it
    // to the byte when the check failed.
    QCOMPARE(readFile(file) == before, !checkPasses);
}

QTEST_GUILESS_MAIN(TestIntegrityCheck)

#include "tst_integritycheck.moc"
