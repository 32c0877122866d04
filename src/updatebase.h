#ifndef UPDATEBASE_H
#define UPDATEBASE_H

#include "applied.h"
#include "databasedescription.h"
#include "upgradefailure.h"
#include "rebuildplan.h"
#include "statementlog.h"
#include "versionread.h"

#include <QObject>
#include <QSet>
#include <QSqlError>
#include <QSqlRecord>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

class PrivateCopy;
class QSqlDatabase;
namespace IntegrityCheck {
class OfUpgrade;
}
class QSqlQuery;
struct sqlite3;

// A value read by the driver, ready to be bound again: the driver reads a
// zero-length blob as a null QByteArray, which it would bind as NULL.
QVariant asStored(const QVariant &value);

// One database file for the life of the object. bringUpToDate() opens it and
// runs the version read, update(), the stamp of the target version and
// updateAfterStamp() in one transaction, so a database is either upgraded
// completely or left as it was.
class UpdateBase : public QObject
{
    Q_OBJECT

public:
    using Access = DatabaseDescription::Access;
    using Description = DatabaseDescription;
    enum class OnFailure { Fatal, Logged };
    // What becomes of a successful upgrade: committed, or undone as a dry run
    // leaves it.
    enum class Finish { Commit, DryRun };

    // One step of an updater's table. A fatal step fails the upgrade unless
    // it declares that the database may already hold what it makes.
    struct Step
    {
        const char *sql; // UTF-8
        int line;
        OnFailure onFailure;
        Applied applied = {};
    };

    using StoredVersion = ::StoredVersion;

    UpdateBase(const Description &description, QObject *parent);
    ~UpdateBase() override;

    // The stored version, once bringUpToDate() has read it.
    int version() const { return m_version; }
    // A version table without a row: the old tool stopped inside its stamp,
    // so the version that the database had is not known.
    bool versionRowMissing() const { return m_stored.hasTable && !m_stored.hasRow; }

    // Before its first step, an upgrade copies the database into `directory`
    // as NAME.vVERSION, unless the stored version is the target version
    // already or the file did not exist; a dry run only checks that it could.
    void setBackup(const QByteArray &directory);
    // The copy taken, or in a dry run the one that would be; empty for none.
    QByteArray backupPath() const { return m_backupPath; }
    // The copy at backupPath() was there already, as this run would take it.
    bool backupWasThere() const { return m_backupThere; }
    // What made the upgrade fail, if it failed.
    const std::optional<UpgradeFailure> &failure() const { return m_failure; }
    // Where the failed-statement line that made the upgrade fail points, such
    // as ".\updateprofile ( 77 )", and why it failed (SQLite's own text where
    // there is one); empty unless it failed.
    QString failedAt() const { return m_failure ? m_failure->location : QString(); }
    QString failureReason() const { return m_failure ? m_failure->reason : QString(); }
    // Whether the file was there when the upgrade began; one that this run
    // created and then failed on is removed again.
    bool existed() const { return m_existed; }
    // Whether version() is the stored version: false when the file could not
    // be read that far.
    bool versionRead() const { return m_versionRead; }

    // Opens the database and runs the upgrade in a transaction that is
    // committed, or rolled back when it fails or in a dry run. A database
    // that is only read is opened and its version read: it always passes.
    bool bringUpToDate(Finish finish = Finish::Commit);
    // The steps before the stamp.
    virtual bool update() = 0;
    // The steps after it: the old tool wrote some defaults once the version
    // was stamped.
    virtual bool updateAfterStamp() { return true; }

    // One statement, its failure logged; true when it succeeded.
    bool exec(const QString &sql, const char *file, int line);
    bool renameTable(const QString &table, const QString &newName);
    bool copyTable(const QString &table, const QString &sourceTable, const QSqlRecord &values,
                   const QStringList &excluded);

    // The one way a statement fails: its line is logged, and a failure of the
    // database itself makes every later step fatal. Returns false.
    bool fail(const QSqlError &error, const QString &statement, const char *file, int line);
    // A failure that a check of the updater's own finds; returns false.
    bool fail(UpgradeFailure::Kind kind, const QString &text, const QString &statement, const char *file, int line);
    // SQLite ends the transaction itself after some failures.
    bool transactionActive() const;

protected:
    // A logged step's failure only leaves its line, unless the database itself
    // failed: then every step is fatal. So does a fatal step's content failure
    // where the step declares that the database already holds its work.
    bool run(const char *file, const Step &step);
    bool run(const char *file, const QString &sql, int line, OnFailure onFailure, const Applied &applied = {});
    template<std::size_t N>
    bool run(const char *file, const Step (&steps)[N])
    {
        for (const Step &step : steps) {
            if (!run(file, step))
                return false;
        }
        return true;
    }

    using Rebuild = RebuildPlan::Definition;
    // Rename aside, then the rebuild's statements; a rebuild that the old
    // tool left part way is finished.
    bool rebuildTable(const char *file, const Rebuild &rebuild);

private:
    class Transaction;

    bool open(Finish finish);
    // The connection that the frame's statements run on: the default one,
    // which the upgrade's steps use, or while `onOriginal` runs, in a dry run
    // on a private copy, the one that holds the database itself.
    QSqlDatabase database() const;
    bool onOriginal(const std::function<bool()> &work);
    void closeOriginal();
    bool openPrivateCopy();
    bool beginOnCopy();
    bool updateInAttempts(Finish finish);
    std::optional<UpgradeFailure> attempt(Finish finish, bool firstAttempt);
    UpgradeFailure lastFailure() const;
    bool runSteps();
    bool stampVersion();
    // Runs one statement; its failure, not yet logged, when it failed.
    std::optional<UpgradeFailure> execute(const QString &sql, const char *file, int line);
    UpgradeFailure failureOf(const QSqlError &error, const QString &statement, const char *file, int line) const;
    bool report(const UpgradeFailure &failure);
    bool beginIntegrityCheck();
    bool endIntegrityCheck();
    bool readVersion(StoredVersion *stored);
    bool resumeRebuild(const Rebuild &rebuild, const QString &backup);
    struct Column
    {
        QString name;
        QString defaultValue; // SQL text; null for none
    };
    bool holdsOnlyTheCopy(const QString &table, const QString &backup);
    QList<Column> columnsOf(const QString &table);
    qint64 rowCount(const QString &table);
    bool readIndexes(const QString &table, QStringList *names);
    bool readColumns(const QString &table, QSqlRecord *columns);
    bool runRebuild(const QList<RebuildPlan::Statement> &plan, const QString &table, const QString &backup);
    void sortTheCopiedRows();
    bool execSavepointStatement(const char *sql);
    bool copyWithDiagnosis(const QString &copy, const QVariantList &givenValues, const QString &table,
                           const QString &sourceTable, const QSqlRecord &values, const QStringList &excluded);
    QSqlError copyInOneStatement(const QString &copy, const QVariantList &givenValues);
    bool copyRowByRow(const QString &table, const QString &sourceTable, const QSqlRecord &values,
                      const QStringList &excluded);
    bool beginUpgrade(bool firstAttempt);
    bool holdLockBetweenAttempts();
    bool endLockHold();
    bool beginAgain();
    bool readDataVersion(qint64 *version);
    bool stampHolds();
    bool takeBackup(Finish finish);
    void removeIfCreated();
    bool committed();
    bool commit();
    bool rollback();

    Description m_description;
    QString m_fileName;
    int m_version = 0;
    bool m_versionRead = false;
    StoredVersion m_stored;
    // The stamp written in this attempt, checked before the commit.
    QString m_stampWritten;
    // What the database had seen when the first attempt began.
    qint64 m_dataVersion = 0;
    // Exclusive locking keeps the write lock from one attempt to the next.
    bool m_holdingLock = false;
    bool m_open = false;
    QSqlError m_openError; // why it could not be opened
    // A dry run upgrades a copy, where pages that outgrow SQLite's cache may
    // be written, and holds the database itself only open under its lock.
    std::unique_ptr<PrivateCopy> m_privateCopy;
    bool m_onOriginal = false;
    AttemptLog m_log;
    // The attempt's check of the file; pending until its verdict is taken.
    std::unique_ptr<IntegrityCheck::OfUpgrade> m_check;
    bool m_checkPending = false;
    // Logged steps that made SQLite end the transaction: the upgrade begins
    // again without them.
    QSet<QString> m_skippedSteps;
    bool m_existed = true;
    QByteArray m_backupDirectory; // null: no backup
    QByteArray m_backupPath;
    bool m_backupThere = false;
    std::optional<UpgradeFailure> m_failure;
};

#endif // UPDATEBASE_H
