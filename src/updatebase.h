#ifndef UPDATEBASE_H
#define UPDATEBASE_H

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

class PrivateCopy;
class QSqlDatabase;
class QSqlQuery;

void printQueryError(const QSqlQuery &query, const char *file, int line);
void printStatementError(const QSqlError &error, const QString &statement, const char *file, int line);
// True when SQLite blames the statement's content (a table, column or row
// there or missing, a constraint) rather than the database itself.
bool isContentError(const QSqlError &error);
// A constraint refused the statement: a row with that key is there, say.
bool isConstraintError(const QSqlError &error);
// A value read by the driver, ready to be bound again: the driver reads a
// zero-length blob as a null QByteArray, which it would bind as NULL.
QVariant asStored(const QVariant &value);

// One database file for the life of the object. bringUpToDate() opens it and
// runs the version read and the whole of update() in one transaction, so a
// database is either upgraded completely or left as it was.
class UpdateBase : public QObject
{
    Q_OBJECT

public:
    enum class Access { Writes, ReadOnly };
    enum class OnFailure { Fatal, Logged };
    // What becomes of a successful upgrade: kept, or undone as in a dry run.
    enum class Finish { Commit, RollBack };

    struct Step
    {
        const char *sql; // UTF-8
        int line;
        OnFailure onFailure;
    };

    // The lines of the stamp's two statements, which write the version that
    // the upgrade brings the database to.
    struct Stamp
    {
        int deleteLine;
        int insertLine;
    };

    // What the version table holds: version 0 without a table or a row.
    struct StoredVersion
    {
        bool hasTable = false;
        bool hasRow = false;
        int version = 0;
    };

    UpdateBase(const QString &fileName, QObject *parent, Access access = Access::Writes);
    ~UpdateBase() override;

    // The stored version, once bringUpToDate() has read it.
    int version() const { return m_version; }
    // A version table without a row: the old tool stopped inside its stamp,
    // so the version that the database had is not known.
    bool versionRowMissing() const { return m_stored.hasTable && !m_stored.hasRow; }

    // Before its first step, an upgrade copies the database into `directory`
    // as NAME.vVERSION, unless the stored version is `upToDate` already or
    // the file did not exist; a dry run only checks that it could.
    void setBackup(const QByteArray &directory, int upToDate);
    // The copy taken, or in a dry run the one that would be; empty for none.
    QByteArray backupPath() const { return m_backupPath; }
    // The copy at backupPath() was there already, as this run would take it.
    bool backupWasThere() const { return m_backupThere; }
    // Where the failed-statement line that made the upgrade fail points, such
    // as ".\updateprofile ( 77 )", and why it failed (SQLite's own text where
    // there is one); empty unless it failed.
    QString failedAt() const { return m_failedAt; }
    QString failureReason() const { return m_failureReason; }
    // Whether the file was there when the upgrade began; one that this run
    // created and then failed on is removed again.
    bool existed() const { return m_existed; }
    // Whether version() is the stored version: false when the file could not
    // be read that far.
    bool versionRead() const { return m_versionRead; }

    // Opens the database and runs update() in a transaction that is committed,
    // or rolled back when it fails or when the finish asks for it. A database
    // that is only read is opened and its version read: it always passes.
    bool bringUpToDate(Finish finish = Finish::Commit);
    virtual bool update() = 0;

    bool exec(const QString &sql, const char *file, int line);
    bool renameTable(const QString &table, const QString &newName);
    bool copyTable(const QString &table, const QString &sourceTable, const QSqlRecord &values,
                   const QStringList &excluded);

    // The one way a statement fails: its line is logged, and a failure of the
    // database itself makes every later step fatal. Returns false.
    bool fail(const QSqlError &error, const QString &statement, const char *file, int line);
    // SQLite ends the transaction itself after some failures.
    bool transactionActive();

protected:
    // A logged step's failure only leaves its line, unless the database itself
    // failed: then every step is fatal. A fatal step whose work the database
    // already holds (`next` is the step after it) only leaves its line too.
    bool run(const char *file, const QString &sql, int line, OnFailure onFailure,
             const QString &next = QString());
    // The same, where `applied` tells whether a fatal step's content failure
    // means that the database already holds what the step makes.
    using AppliedCheck = std::function<bool(const QSqlError &)>;
    bool run(const char *file, const QString &sql, int line, OnFailure onFailure, const AppliedCheck &applied);
    bool run(const char *file, const Step &step, const Step *next = nullptr);
    template<std::size_t N>
    bool run(const char *file, const Step (&steps)[N])
    {
        for (std::size_t i = 0; i < N; ++i) {
            if (!run(file, steps[i], i + 1 < N ? &steps[i + 1] : nullptr))
                return false;
        }
        return true;
    }

    bool stampVersion(const char *file, const Stamp &stamp, int version);

    // A table's new definition; the index is optional.
    struct Rebuild
    {
        QString table;
        QString create;
        int createLine;
        QString index;
        int indexLine;
        int dropLine;
    };

    // Rename aside, create, copy the rows back, index, drop the backup.
    bool rebuildTable(const char *file, const Rebuild &rebuild);

private:
    enum class Outcome { Upgraded, Failed, Again };

    // The stamp that update() wrote, checked before the commit.
    struct WrittenStamp
    {
        const char *file = nullptr;
        int line = 0;
        int version = 0;
        QString sql;
    };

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
    Outcome updateInTransaction(Finish finish, bool firstAttempt);
    // True when the failure leaves the database unusable for the rest of the
    // upgrade.
    bool noteFailure(const QSqlError &error);
    QSqlError execStatement(const QString &sql, const char *file, int line);
    bool resumeRebuild(const Rebuild &rebuild, const QString &backup);
    struct Column
    {
        QString name;
        QString defaultValue; // SQL text; null for none
    };
    bool holdsOnlyTheCopy(const QString &table, const QString &backup);
    QList<Column> columnsOf(const QString &table);
    qint64 rowCount(const QString &table);
    bool dropIndexes(const QString &table);
    bool selectAllRows(QSqlQuery &select, const QString &sourceTable);
    bool execSavepointStatement(const char *sql);
    QSqlError copyInOneStatement(const QString &copy, const QVariantList &givenValues);
    bool copyRowByRow(const QString &table, const QString &sourceTable, const QSqlRecord &values,
                      const QStringList &excluded);
    bool beginUpgrade(bool firstAttempt);
    bool holdLockBetweenAttempts();
    bool endLockHold();
    bool beginAgain();
    bool readDataVersion(qint64 *version);
    bool stampHolds();
    bool checkIntegrity();
    bool takeBackup(Finish finish);
    Outcome failAttempt();
    void noteFailedLine();
    void removeIfCreated();
    bool committed();
    bool commit();
    bool rollback();

    QString m_fileName;
    Access m_access;
    int m_version = 0;
    bool m_versionRead = false;
    StoredVersion m_stored;
    WrittenStamp m_stamp;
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
    bool m_databaseFailed = false;
    // SQLite ended the transaction itself after a content failure.
    bool m_transactionLost = false;
    // Logged steps that made SQLite end the transaction: the upgrade begins
    // again without them.
    QSet<QString> m_skippedSteps;
    bool m_beginAgain = false;
    bool m_existed = true;
    QByteArray m_backupDirectory; // null: no backup
    int m_upToDateVersion = 0;
    QByteArray m_backupPath;
    bool m_backupThere = false;
    QString m_failedAt;
    QString m_failureReason;
};

#endif // UPDATEBASE_H
