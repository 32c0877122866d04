#include "updatebase.h"

#include "backup.h"
#include "integritycheck.h"
#include "platform.h"
#include "restore.h"
#include "privatecopy.h"
#include "progress.h"
#include "sitefiles.h"
#include "sqliteconnection.h"
#include "writegate.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QFileInfo>
#include <QVariant>

#include <sqlite3.h>

namespace {

const char sourceTag[] = ".\\updatebase";

const int renameLine = 40;

// Lines of the statements that frame an upgrade.
const int pragmaLine = 30;
const int synchronousLine = 36;
const int beginLine = 31;
const int commitLine = 32;
const int rollbackLine = 33;
const int versionLine = 34;
const int integrityLine = 35;
const int backupLine = 37;
const int lockLine = 38;
const int changedLine = 39;
const int privateCopyLine = 47;
const int cacheLine = 43;

const char legacyAlterTable[] = "pragma legacy_alter_table=ON";
const char durableCommits[] = "pragma synchronous=EXTRA";
const char beginExclusive[] = "begin exclusive";
const char commitTransaction[] = "commit";
const char rollbackTransaction[] = "rollback";
const char deleteVersion[] = "delete from version";
const char insertVersion[] = "insert into version values(%1)";
const char journalMode[] = "pragma journal_mode";
const char exclusiveLocking[] = "pragma locking_mode=exclusive";
const char normalLocking[] = "pragma locking_mode=normal";
const char dataVersion[] = "pragma data_version";
// The dry run's copy is thrown away: a power cut can cost it nothing.
const char copySynchronous[] = "pragma synchronous=OFF";
// Room for the pages that the first steps change while the file is checked,
// which stay in the cache until the verdict, and for the sort of a rebuilt
// code table's index in memory (a larger cache slows the sorts of larger
// tables down).
const char upgradeCache[] = "pragma cache_size=-4096";

const char renameStatement[] = "alter table %1 rename to %2";

// The wait for another connection's lock is the one every connection of the
// tool has, whatever the driver's own default.
void addUpgradeConnection(const QString &fileName, const QString &name)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs));
    db.setDatabaseName(fileName);
}

void registerDefaultConnection(const QString &fileName)
{
    const QString name = QLatin1String(QSqlDatabase::defaultConnection);
    if (QSqlDatabase::contains(name)) {
        defaultConnection().close();
        QSqlDatabase::removeDatabase(name);
    }
    addUpgradeConnection(fileName, name);
}

// Whatever stands in the way reads as version 0.
int versionOrZero()
{
    StoredVersion stored;
    readStoredVersion(defaultConnection(), &stored);
    return stored.version;
}

// A dry run writes nothing where SQLite could not write either: it could
// neither create the journal nor write the file, and so cannot spill a page.
bool couldBeWritten(const QString &fileName)
{
    const QByteArray file = QFile::encodeName(fileName);
    const QByteArray folder = QFile::encodeName(QFileInfo(fileName).absolutePath());
    return Platform::mayWrite(file) && Platform::mayCreateIn(folder);
}

void addConnectionToOriginal(const QString &fileName)
{
    QSqlDatabase::removeDatabase(QLatin1String(originalConnectionName));
    addUpgradeConnection(fileName, QLatin1String(originalConnectionName));
}

} // namespace

QVariant asStored(const QVariant &value)
{
    if (value.userType() == QMetaType::QByteArray && value.toByteArray().isNull())
        return QByteArray("");
    return value;
}

// One attempt's transaction: whatever ends the attempt without committing it
// or finishing the dry run rolls it back, on the database itself too.
class UpdateBase::Transaction
{
public:
    explicit Transaction(UpdateBase &updater) : m_updater(updater) { }
    // The check of the file ends with the transaction: until then, a file
    // that failed it takes no write.
    ~Transaction()
    {
        if (!m_ended)
            m_updater.onOriginal([this] {
                m_updater.endLockHold();
                m_updater.rollback();
                return true;
            });
        m_updater.m_checkPending = false;
        m_updater.m_check.reset();
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    // A commit that fails is rolled back.
    bool commit()
    {
        m_ended = m_updater.committed();
        return m_ended;
    }
    // A dry run ends as it began: nothing that it did is kept.
    bool endDryRun()
    {
        m_ended = true;
        return m_updater.onOriginal([this] { return m_updater.endLockHold() && m_updater.rollback(); });
    }
    // The next attempt begins under the lock that this one held.
    void endForAnotherAttempt()
    {
        m_ended = true;
        m_updater.rollback();
    }

private:
    UpdateBase &m_updater;
    bool m_ended = false;
};

UpdateBase::UpdateBase(const Description &description, QObject *parent)
    : QObject(parent), m_description(description), m_fileName(QString::fromUtf8(description.fileName))
{
    WriteGate::install();
    registerDefaultConnection(m_fileName);
}

UpdateBase::~UpdateBase() = default;

// A dry run creates nothing: a database that is missing reads as an empty one.
// Nor does it write to one: its upgrade runs on a private copy, and the
// database itself is opened on a connection of its own that only takes the
// lock. SQLite would block on a FIFO, or read a device, so neither is opened.
bool UpdateBase::open(Finish finish)
{
    QSqlDatabase db = defaultConnection();
    m_existed = QFileInfo::exists(m_fileName);
    const QByteArray notRegular = SiteFiles::whyNotRegular(QFile::encodeName(m_fileName).constData());
    if (notRegular.isEmpty()) {
        if (finish == Finish::DryRun && !m_existed) {
            db.setDatabaseName(QStringLiteral(":memory:"));
        } else if (finish == Finish::DryRun && m_description.access == Access::Writes && couldBeWritten(m_fileName)) {
            addConnectionToOriginal(m_fileName);
            m_privateCopy.reset(new PrivateCopy(m_fileName));
            db = connectionToOriginal();
        }
        m_open = db.open();
        m_openError = db.lastError();
    } else {
        m_openError = QSqlError(QString::fromUtf8(notRegular), QString(), QSqlError::ConnectionError);
    }
    if (!m_open)
        qWarning("Can't open %s: %s", qUtf8Printable(m_fileName), qUtf8Printable(m_openError.text()));
    return m_open;
}

void UpdateBase::setBackup(const QByteArray &directory)
{
    m_backupDirectory = directory;
}

QSqlDatabase UpdateBase::database() const
{
    return m_onOriginal && m_privateCopy ? connectionToOriginal() : defaultConnection();
}

bool UpdateBase::onOriginal(const std::function<bool()> &work)
{
    m_onOriginal = true;
    const bool done = work();
    m_onOriginal = false;
    return done;
}

// The copy goes first, while the database itself is still locked.
void UpdateBase::closeOriginal()
{
    if (!m_privateCopy)
        return;
    defaultConnection().close();
    connectionToOriginal().close();
    QSqlDatabase::removeDatabase(QLatin1String(originalConnectionName));
    m_privateCopy.reset();
}

bool UpdateBase::bringUpToDate(Finish finish)
{
    m_log.begin();
    if (!open(finish)) {
        closeOriginal();
        // Every statement then fails with the reason the open gave.
        if (runSteps() && m_description.access == Access::ReadOnly)
            return true;
        m_failure = lastFailure();
        return false;
    }
    if (m_description.access == Access::ReadOnly) {
        m_version = versionOrZero();
        m_versionRead = true;
        return runSteps();
    }
    const bool upgraded = updateInAttempts(finish);
    closeOriginal();
    // Lets go of the lock that the upgrade held since its first attempt.
    defaultConnection().close();
    if (!upgraded)
        removeIfCreated();
    return upgraded;
}

// A run in the wrong folder must leave it as it was. A file that this run
// created holds nothing once its upgrade is rolled back; one that holds
// anything is never removed.
void UpdateBase::removeIfCreated()
{
    const QFileInfo file(m_fileName);
    if (m_existed || !file.isFile() || file.isSymLink() || file.size() != 0)
        return;
    QFile::remove(m_fileName);
    QFile::remove(m_fileName + QLatin1String("-journal"));
}

// Each new attempt skips one more logged step, so there are at most as many
// attempts as there are distinct logged steps.
bool UpdateBase::updateInAttempts(Finish finish)
{
    for (bool first = true;; first = false) {
        m_failure = attempt(finish, first);
        if (!m_failure)
            return true;
        if (!m_failure->beginsAgain || m_skippedSteps.contains(m_failure->step()))
            return false;
        m_skippedSteps.insert(m_failure->step());
        // The last line is the skipped step's: it is not logged again.
        m_log.begin(m_log.replayForNext());
    }
}

// What made the attempt fail: the last failure logged before the rollback,
// one without a location where none was.
UpgradeFailure UpdateBase::lastFailure() const
{
    return m_log.lastFailure().value_or(UpgradeFailure());
}

std::optional<UpgradeFailure> UpdateBase::attempt(Finish finish, bool firstAttempt)
{
    m_stampWritten.clear();
    Transaction transaction(*this);
    if (!beginUpgrade(firstAttempt) || !beginIntegrityCheck() || !readVersion(&m_stored))
        return lastFailure();
    m_version = m_stored.version;
    m_versionRead = true;
    if (!takeBackup(finish))
        return lastFailure();
    Progress::beginPhase(m_fileName, "upgrading");
    IntegrityCheck::stepsBegin();
    const bool updated = runSteps() && endIntegrityCheck();
    if (lastFailure().beginsAgain) {
        Progress::endPhase(Progress::Result::BeginsAgain);
        transaction.endForAnotherAttempt();
        return lastFailure();
    }
    const bool upgraded = updated && !m_log.databaseFailed() && stampHolds();
    Progress::endPhase(upgraded ? Progress::Result::Done : Progress::Result::Failed);
    if (!upgraded)
        return lastFailure();
    if (finish == Finish::DryRun)
        return transaction.endDryRun() ? std::nullopt : std::optional<UpgradeFailure>(lastFailure());
    if (!transaction.commit())
        return lastFailure();
    Restore::recordUpgrade(connectionHandle(), m_backupPath, m_dataVersion);
    return std::nullopt;
}

bool UpdateBase::runSteps()
{
    return update() && stampVersion() && updateAfterStamp();
}

// Every run writes the target version, so that the next reads it.
bool UpdateBase::stampVersion()
{
    if (m_description.targetVersion == 0)
        return true;
    const QString insert = QString::fromLatin1(insertVersion).arg(m_description.targetVersion);
    const char *file = m_description.sourceTag;
    if (!run(file, QLatin1String(deleteVersion), m_description.stamp.deleteLine, OnFailure::Fatal)
        || !run(file, insert, m_description.stamp.insertLine, OnFailure::Fatal))
        return false;
    m_stampWritten = insert;
    return true;
}

// A trigger on the version table can swallow or change the stamp without an
// error; the next run must read the version that was written.
bool UpdateBase::stampHolds()
{
    if (m_stampWritten.isEmpty())
        return true;
    StoredVersion stored;
    if (!readVersion(&stored))
        return false;
    if (stored.hasRow && stored.version == m_description.targetVersion)
        return true;
    const QString reads = stored.hasRow ? QLatin1String("the version reads ") + QString::number(stored.version)
                                        : QStringLiteral("the version table holds no row");
    return fail(UpgradeFailure::Kind::Content, reads + QLatin1String(" after the stamp"), m_stampWritten,
                m_description.sourceTag, m_description.stamp.insertLine);
}

// A damaged page that no step reads would otherwise be committed as upgraded,
// and still be damaged: the whole file is checked before the commit, and
// before the first step unless the check can run alongside the steps.
bool UpdateBase::beginIntegrityCheck()
{
    Progress::beginPhase(m_fileName, "checking");
    m_check.reset(new IntegrityCheck::OfUpgrade(m_fileName, connectionHandle()));
    m_checkPending = true;
    if (!m_check->alongside())
        return endIntegrityCheck();
    Progress::continueAlongside();
    return true;
}

// The verdict, taken once. A failed check is the attempt's first failure, as
// it would have been before the first step: no step's failure is logged
// before it.
bool UpdateBase::endIntegrityCheck()
{
    if (!m_checkPending)
        return true;
    m_checkPending = false;
    const IntegrityCheck::Verdict &verdict = m_check->verdict();
    const Progress::Result result = verdict.passed ? Progress::Result::Done : Progress::Result::Failed;
    if (m_check->alongside())
        Progress::endAlongside(result);
    else
        Progress::endPhase(result);
    if (verdict.passed)
        return true;
    if (verdict.finding.isEmpty()) {
        // Whatever stopped the check, no later step can be trusted.
        UpgradeFailure failure =
                statementFailure(verdict.error, QLatin1String(IntegrityCheck::statement), sourceTag, integrityLine);
        failure.kind = UpgradeFailure::Kind::Database;
        return report(failure);
    }
    return fail(UpgradeFailure::Kind::Database, QLatin1String("database disk image is malformed: ") + verdict.finding,
                QLatin1String(IntegrityCheck::statement), sourceTag, integrityLine);
}

// A database without a version table or row is at version 0, but one that
// cannot be read is not: that failure is logged and false returned.
bool UpdateBase::readVersion(StoredVersion *stored)
{
    const QSqlError error = readStoredVersion(defaultConnection(), stored);
    return !error.isValid() || report(statementFailure(error, QLatin1String(selectVersion), sourceTag, versionLine));
}

bool UpdateBase::committed()
{
    Progress::beginPhase(m_fileName, "committing");
    const bool done = commit();
    Progress::endPhase(done ? Progress::Result::Done : Progress::Result::Failed);
    return done;
}

// The copy is taken once the write lock is held and the version read, before
// the first step, and once only: an upgrade that begins again starts from the
// same database. A file that this run created has nothing to keep.
bool UpdateBase::takeBackup(Finish finish)
{
    if (m_backupDirectory.isNull() || !m_backupPath.isEmpty() || !m_existed
        || m_version == m_description.targetVersion)
        return true;
    const QByteArray path = Backup::path(m_backupDirectory, QFile::encodeName(m_fileName), m_version);
    QString error;
    if (finish == Finish::DryRun) {
        // The copy already there is compared with the database itself, not
        // with the dry run's private copy of it.
        error = Backup::check(connectionHandle(m_privateCopy ? connectionToOriginal() : defaultConnection()), path,
                              &m_backupThere);
    } else {
        // The copy is of a file that passed its check.
        if (!endIntegrityCheck())
            return false;
        Progress::beginPhase(m_fileName, "backing up");
        error = Backup::write(connectionHandle(), path, &m_backupThere);
        Progress::endPhase(error.isEmpty() ? Progress::Result::Done : Progress::Result::Failed);
    }
    if (!error.isEmpty())
        return fail(UpgradeFailure::Kind::Database, error,
                    QLatin1String("copy ") + m_fileName + QLatin1String(" to ") + QFile::decodeName(path), sourceTag,
                    backupLine);
    m_backupPath = path;
    return true;
}

// A rename must move only the table itself: references to it from other
// tables, views and triggers keep naming the rebuilt table. A commit is
// durable once it returns: the folder is synced after the journal is deleted,
// or a power cut could bring the journal back and undo an upgrade reported
// done. The lock is exclusive from the start, so that other connections are
// waited for once, before the first step, and not again at every cache spill
// and at commit.
bool UpdateBase::beginUpgrade(bool firstAttempt)
{
    if (!firstAttempt)
        return m_privateCopy ? beginOnCopy() : beginAgain();
    return onOriginal([this] {
               return exec(QLatin1String(legacyAlterTable), sourceTag, pragmaLine)
                       && exec(QLatin1String(durableCommits), sourceTag, synchronousLine)
                       && (m_privateCopy || exec(QLatin1String(upgradeCache), sourceTag, cacheLine))
                       && holdLockBetweenAttempts()
                       && exec(QLatin1String(beginExclusive), sourceTag, beginLine) && readDataVersion(&m_dataVersion);
           })
            && (!m_privateCopy || openPrivateCopy());
}

// Taken under the database's lock, which is held until the dry run ends: the
// copy is the database that the real run would upgrade. Its own statements
// can only fail with the copy, and their line says so.
bool UpdateBase::openPrivateCopy()
{
    Progress::beginPhase(m_fileName, "copying");
    const QString error = m_privateCopy->make(connectionHandle(connectionToOriginal()),
                                              [](double fraction) { Progress::done(fraction); });
    Progress::endPhase(error.isEmpty() ? Progress::Result::Done : Progress::Result::Failed);
    if (!error.isEmpty())
        return fail(UpgradeFailure::Kind::Database, error, m_privateCopy->description(), sourceTag, privateCopyLine);
    QSqlDatabase copy = defaultConnection();
    copy.setDatabaseName(m_privateCopy->path());
    if (!copy.open())
        return report(statementFailure(copy.lastError(), m_privateCopy->description(), sourceTag, privateCopyLine));
    return exec(QLatin1String(legacyAlterTable), sourceTag, privateCopyLine)
            && exec(QLatin1String(copySynchronous), sourceTag, privateCopyLine)
            && exec(QLatin1String(upgradeCache), sourceTag, privateCopyLine) && beginOnCopy();
}

// The database's own transaction, and with it its lock, lasts from the first
// attempt to the last: only the copy's begins again.
bool UpdateBase::beginOnCopy()
{
    return exec(QLatin1String(beginExclusive), sourceTag, privateCopyLine);
}

// When SQLite ends a transaction itself, it lets go of its locks. With a
// rollback journal, exclusive locking keeps them until the last attempt ends,
// so that no other writer can commit between two attempts. In WAL mode it
// would also shut out every reader for as long as the connection is open, so
// there another writer's commit in between is found instead.
bool UpdateBase::holdLockBetweenAttempts()
{
    QSqlQuery mode(database());
    mode.setForwardOnly(true);
    if (!mode.exec(QLatin1String(journalMode)) || !mode.next())
        return fail(mode.lastError(), QLatin1String(journalMode), sourceTag, lockLine);
    const bool wal = mode.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
    mode.finish();
    m_holdingLock = !wal;
    return wal || exec(QLatin1String(exclusiveLocking), sourceTag, lockLine);
}

// The busy wait was paid before the first attempt: a writer in the way now
// fails the upgrade at once, and so does a commit of another since then.
bool UpdateBase::beginAgain()
{
    sqlite3_busy_timeout(connectionHandle(), 0);
    qint64 now = 0;
    if (!exec(QLatin1String(beginExclusive), sourceTag, beginLine) || !readDataVersion(&now))
        return false;
    if (now == m_dataVersion)
        return true;
    return fail(UpgradeFailure::Kind::Database,
                m_fileName + QLatin1String(" was changed by another connection between two attempts at its upgrade"),
                QLatin1String(dataVersion), sourceTag, changedLine);
}

bool UpdateBase::readDataVersion(qint64 *version)
{
    QSqlQuery query(database());
    query.setForwardOnly(true);
    if (!query.exec(QLatin1String(dataVersion)) || !query.next())
        return fail(query.lastError(), QLatin1String(dataVersion), sourceTag, changedLine);
    *version = query.value(0).toLongLong();
    return true;
}

bool UpdateBase::commit()
{
    return endLockHold() && exec(QLatin1String(commitTransaction), sourceTag, commitLine);
}

// The last commit or rollback ends the transaction as usual: the journal is
// deleted and the lock let go.
bool UpdateBase::endLockHold()
{
    if (!m_holdingLock)
        return true;
    m_holdingLock = false;
    return exec(QLatin1String(normalLocking), sourceTag, lockLine);
}

bool UpdateBase::rollback()
{
    return !transactionActive() || exec(QLatin1String(rollbackTransaction), sourceTag, rollbackLine);
}

// SQLite ends the transaction itself after some failures. A connection that
// cannot say is taken to be in one.
bool UpdateBase::transactionActive() const
{
    sqlite3 *db = connectionHandle(database());
    return !db || sqlite3_get_autocommit(db) == 0;
}

bool UpdateBase::renameTable(const QString &table, const QString &newName)
{
    return exec(QString::fromLatin1(renameStatement).arg(table, newName), sourceTag, renameLine);
}
