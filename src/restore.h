#ifndef RESTORE_H
#define RESTORE_H

#include <QByteArray>

struct sqlite3;

// dbupdate --restore DIR: puts back the copies that --backup DIR took, each
// only while its database holds exactly what the upgrade that took the copy
// left, which the upgrade records beside the copy as NAME.vN.after.
namespace Restore {

// Records beside `copyPath` what the upgrade of `connection` committed, once
// its commit has returned. `dataVersion` is the connection's data version
// when the upgrade began: a commit of another connection since then leaves
// no record, as the record would hold that commit too.
void recordUpgrade(sqlite3 *connection, const QByteArray &copyPath, qint64 dataVersion);

// When the leading options hold --restore, runs it and returns the exit
// status: 0 all restored, 1 a database refused or failed, 2 a call refused
// before anything was opened. Otherwise -1.
int runIfAsked(int argc, char **argv);

} // namespace Restore

#endif // RESTORE_H
