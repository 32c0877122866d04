#ifndef SQLITECONNECTION_H
#define SQLITECONNECTION_H

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>

#include <functional>

struct sqlite3;

// The upgrade's connections, and what the frame and the rebuild ask of
// SQLite itself beneath the driver.

// In a dry run on a private copy, the connection that holds the database
// itself while the default one upgrades the copy.
extern const char originalConnectionName[];

QSqlDatabase defaultConnection();
QSqlDatabase connectionToOriginal();
sqlite3 *connectionHandle(const QSqlDatabase &db = defaultConnection());

// The first value of a read of the connection's own, run without the driver
// and never logged; -1 when it fails.
qint64 silentValue(sqlite3 *db, const QByteArray &sql);

// While it lives, and only while progress is shown, SQLite's progress handler
// reports `fraction` every few thousand instructions of the connection.
class MeasuredWork
{
public:
    MeasuredWork(sqlite3 *db, std::function<double()> fraction, const QString &part = QString());
    ~MeasuredWork();
    MeasuredWork(const MeasuredWork &) = delete;
    MeasuredWork &operator=(const MeasuredWork &) = delete;

private:
    static int report(void *work);

    sqlite3 *m_db;
    std::function<double()> m_fraction;
    QString m_part;
};

#endif // SQLITECONNECTION_H
