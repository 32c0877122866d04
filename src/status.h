#ifndef STATUS_H
#define STATUS_H

#include <QByteArray>

// What --status reports of each database, read without changing anything.
namespace Status {

// A database in the current folder and the version the tool brings it to;
// 0 for one that is only read.
struct Database
{
    const char *name;
    int targetVersion;
};

// A line of the tool's standard output: the file name in a column of its
// own, then the text, in UTF-8.
QByteArray row(const char *name, const QByteArray &text);

// The database's status line. The file is opened read-only and never
// created, no journal is rolled back and no companion file is made; `readable`
// becomes false when the file could not be read.
QByteArray line(const Database &database, bool *readable);

} // namespace Status

#endif // STATUS_H
