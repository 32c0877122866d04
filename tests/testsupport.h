#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

#include <QByteArray>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QVariant>

// Helpers shared by the suites. They reach SQLite directly, not through Qt's
// driver, so that what the tool wrote is checked by an independent reader.
namespace TestSupport {

// A file of tests/fixtures.
QString fixturePath(const QString &name);
QByteArray readFixture(const QString &name);

// Runs an SQL script (several statements, triggers included) on a database
// file, creating it when missing. Fails the current test on error.
void execScript(const QString &databasePath, const QByteArray &sql);
// A fixture's script, with the fixtures it reads (".read NAME") in place.
QByteArray fixtureScript(const QString &fixtureName);
void createFromFixture(const QString &databasePath, const QString &fixtureName);

// Rows of a query, each value typed as SQLite stores it: qint64, double,
// QString, QByteArray or a null QVariant.
QList<QVariantList> select(const QString &databasePath, const QString &sql);
// Each row as its values joined by "|", NULL for a null value.
QStringList rowTexts(const QString &databasePath, const QString &sql);
// The first value of the first row, or an invalid QVariant when there is none.
QVariant selectValue(const QString &databasePath, const QString &sql);

// Logical content: every schema object and every row with its storage class.
// Two databases with the same dump hold the same data.
QString dump(const QString &databasePath);

// PRAGMA integrity_check on an existing database: "ok", what it found, or why
// the file could not be read. Never fails the test itself.
QString integrityCheck(const QString &databasePath);
// Opens an existing database and reads its schema, which rolls back a journal
// left by a crashed writer. Empty on success, else SQLite's error text.
QString rollBackHotJournal(const QString &databasePath);

// Runs the built dbupdate in `directory`.
struct Run
{
    int exitCode = -1;
    bool crashed = false;
    QByteArray standardOutput;
    QByteArray standardError;
};
Run runTool(const QString &directory, const QStringList &arguments,
            const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
QString toolPath();

QByteArray readFile(const QString &path);
void writeFile(const QString &path, const QByteArray &content);

} // namespace TestSupport

#endif // TESTSUPPORT_H
