#ifndef OPTIONSITE_H
#define OPTIONSITE_H

#include "testsupport.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

// What the suites of --status and --backup share: the legacy site they run
// on, the lines they expect, and the folders and WAL connections they make.
namespace TestSupport {

extern const QByteArray dataUpToDate;
extern const QByteArray qcRead;
extern const QByteArray qcSummary;
extern const QByteArray untranslated;

extern const SiteFixtures legacySite;

void createDatabase(const QString &path, const QString &fixture, const QString &change);

QStringList entries(const QString &directory);

// A connection that turns the database to WAL mode and then runs `sql`,
// whose pages stay in the -wal file for as long as it is open.
std::unique_ptr<Connection> walConnection(const QString &path, const QByteArray &sql);

QByteArray script(const QString &fixture, const QString &change);

QByteArray timesMasked(QByteArray output);

} // namespace TestSupport

#endif // OPTIONSITE_H
