#ifndef INTEGRITYCHECK_H
#define INTEGRITYCHECK_H

#include <QSqlError>
#include <QString>

struct sqlite3;

// The whole-file check that an upgrade passes before its first step, so that
// a damaged page that no step reads is never committed as upgraded.
namespace IntegrityCheck {

// The check as it runs, and as its failure is logged.
inline constexpr char statement[] = "pragma integrity_check(1)";

// What the check found: passed, a finding of its own, or the error that
// stopped it.
struct Verdict
{
    bool passed = false;
    QString finding;
    QSqlError error;
    int resultCode = 0;
};

// Checks the database that `connection` holds under the upgrade's write lock.
// The verdict of an early check of `fileName` stands in for it while the file
// is still the one checked then. When it passes, the early check of the next
// database begins.
Verdict check(const QString &fileName, sqlite3 *connection);

// The database whose check runs, on a read-only connection of its own, while
// the current one upgrades once it has passed its own check; empty for none.
void checkNextEarly(const QString &fileName);
// Waits for the early check, which must not hold its read lock when the next
// upgrade asks for its write lock. A failed upgrade drops the verdict.
void endEarlyCheck(bool keepVerdict);

} // namespace IntegrityCheck

#endif // INTEGRITYCHECK_H
