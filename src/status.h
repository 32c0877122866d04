#ifndef STATUS_H
#define STATUS_H

#include "databasedescription.h"

#include <QByteArray>
#include <QJsonObject>

// What --status reports of each database, read without changing anything.
namespace Status {

using Database = DatabaseDescription;

enum class State { UpgradePending, UpToDate, Newer, ReadOnly, Missing, NotADatabase, HotJournal, Unreadable };

// What was read of a database. The file is opened read-only and never
// created, no journal is rolled back and no companion file is made.
struct Report
{
    State state = State::Unreadable;
    int version = 0; // the stored version, when it could be read
    QByteArray reason; // why it cannot be read, escaped; empty otherwise
};

Report probe(const Database &database);
bool readable(const Report &report);

// A line of the tool's standard output: the file name in a column of its
// own, then the text, in UTF-8.
QByteArray row(const char *name, const QByteArray &text);

// The database's status line, and the same as JSON.
QByteArray line(const Database &database, const Report &report);
QJsonObject json(const Database &database, const Report &report);

// The keys that each database's JSON object has, in --status and in a
// run's summary alike; the ones that do not apply stay null.
QJsonObject jsonObject(const Database &database, const QJsonValue &storedVersion, const char *state);

} // namespace Status

#endif // STATUS_H
