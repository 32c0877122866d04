/*
 * Supplies expected output lines, and builds databases from a fixture plus an optional SQL change.
 * createDatabase writes the result to disk, while script returns the same two parts, in the same
 * order, as text.
 */
#include "optionsite.h"

#include <QDir>
#include <QRegularExpression>

namespace TestSupport {

// Padding to four characters keeps the columns aligned with qcRead: a one-digit version is
// followed by three spaces in both.
const QByteArray dataUpToDate = "data.db     version " + targetText(QStringLiteral("data.db")).leftJustified(4) + "up to date\n";
const QByteArray qcRead = "qc.db       version 1   read only (not upgraded)\n";
const QByteArray qcSummary = "qc.db       read only (not upgraded)\n";
const QByteArray untranslated = "no translation named; the captions stay in Chinese\n";

const SiteFixtures legacySite { QStringLiteral("profile-v1.sql"), {}, QStringLiteral("data-v0.sql"), {} };

void createDatabase(const QString &path, const QString &fixture, const QString &change)
{
    // No fixture name means that the site goes without this database.
    if (fixture.isEmpty())
        return;
    createFromFixture(path, fixture);
    if (!change.isEmpty())
        execScript(path, change.toUtf8());
}

QStringList entries(const QString &directory)
{
    return QDir(directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                     QDir::Name);
}

std::unique_ptr<Connection> walConnection(const QString &path, const QByteArray &sql)
{
    std::unique_ptr<Connection> connection(new Connection(path));
    if (!connection->isOpen())
        qFatal("cannot open %s", qPrintable(path));
    // Automatic checkpoints go off before `sql` runs, or a large commit could move its pages into
    // the database file.
    for (const QByteArray &statements : { QByteArray("pragma journal_mode=wal; pragma wal_autocheckpoint=0"), sql }) {
        // A refused statement gives a null pointer, unlike a failed open, which ends the program.
        if (!connection->exec(statements)) {
            qWarning("%s: %s", statements.constData(), qPrintable(connection->errorText()));
            return nullptr;
        }
    }
    return connection;
}

QByteArray script(const QString &fixture, const QString &change)
{
    return fixtureScript(fixture) + change.toUtf8();
}

QByteArray timesMasked(QByteArray output)
{
    // Turns " in 12.05 s" into " in T s"; a time without exactly two decimals stays as it is.
    static const QRegularExpression time(QStringLiteral(" in [0-9]+\\.[0-9][0-9] s"));
    return QString::fromUtf8(output).replace(time, QStringLiteral(" in T s")).toUtf8();
}

} // namespace TestSupport
