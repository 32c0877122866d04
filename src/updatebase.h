#ifndef UPDATEBASE_H
#define UPDATEBASE_H

#include <QObject>
#include <QSqlRecord>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <cstddef>

class QSqlError;
class QSqlQuery;

void printQueryError(const QSqlQuery &query, const char *file, int line);
void printStatementError(const QSqlError &error, const QString &statement, const char *file, int line);
// True when SQLite blames the statement's content (a table, column or row
// there or missing, a constraint) rather than the database itself.
bool isContentError(const QSqlError &error);
// A value read by the driver, ready to be bound again: the driver reads a
// zero-length blob as a null QByteArray, which it would bind as NULL.
QVariant asStored(const QVariant &value);

// One database file for the life of the object. A writing updater's version
// read and its whole update() share one transaction, so a database is either
// upgraded completely or left as it was.
class UpdateBase : public QObject
{
    Q_OBJECT

public:
    enum class Access { Writes, ReadsOnly };
    enum class OnFailure { Fatal, Logged };
    // What becomes of a successful upgrade: kept, or undone as in a dry run.
    enum class Finish { Commit, RollBack };

    struct Step
    {
        const char *sql; // UTF-8
        int line;
        OnFailure onFailure;
    };

    UpdateBase(const QString &fileName, QObject *parent, Access access = Access::Writes);

    int version() const { return m_version; }

    // Runs update() and commits its work, or rolls it all back when it fails
    // or when the finish asks for it.
    bool upgrade(Finish finish = Finish::Commit);
    virtual bool update() = 0;

    bool exec(const QString &sql, const char *file, int line);
    bool renameTable(const QString &table, const QString &newName);
    bool copyTable(const QString &table, const QString &sourceTable, const QSqlRecord &values,
                   const QStringList &excluded);

protected:
    // A logged step's failure only leaves its line, unless the database itself
    // failed: then every step is fatal.
    bool run(const char *file, const QString &sql, int line, OnFailure onFailure);
    bool run(const char *file, const Step &step);
    template<std::size_t N>
    bool run(const char *file, const Step (&steps)[N])
    {
        for (const Step &step : steps) {
            if (!run(file, step))
                return false;
        }
        return true;
    }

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
    // True when the failure leaves the database unusable for the rest of the
    // upgrade.
    bool noteFailure(const QSqlError &error);
    bool transactionActive();
    bool dropIndexes(const QString &table);
    bool selectAllRows(QSqlQuery &select, const QString &sourceTable);
    bool execFrame(const char *sql);
    QSqlError copyInOneStatement(const QString &copy, const QVariantList &givenValues);
    bool copyRowByRow(const QString &table, const QString &sourceTable, const QSqlRecord &values,
                      const QStringList &excluded);
    void beginUpgrade();
    bool commit();
    bool rollback();

    int m_version = 0;
    bool m_open = false;
    bool m_inTransaction = false;
    bool m_databaseFailed = false;
};

#endif // UPDATEBASE_H
