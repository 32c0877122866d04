#ifndef INTEGRITYCHECK_H
#define INTEGRITYCHECK_H

#include <QSqlError>
#include <QString>

#include <memory>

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

// The check of the database that `connection` holds under the upgrade's
// write lock. The verdict of an early check stands in for it while the file
// is still the one checked then. Otherwise, where the write gate holds back
// every write to the file, the check reads the file on a read-only connection
// of its own while the upgrade's first steps run; else it runs at once, here.
class OfUpgrade
{
public:
    OfUpgrade(const QString &fileName, sqlite3 *connection);
    // Stops a check still running.
    ~OfUpgrade();
    OfUpgrade(const OfUpgrade &) = delete;
    OfUpgrade &operator=(const OfUpgrade &) = delete;

    // The check runs alongside the upgrade.
    bool alongside() const;
    // The file has failed its check; does not wait.
    bool failedAlready() const;
    // Waits for the verdict. From a failed check on, the upgrade's writes to
    // the file are refused.
    const Verdict &verdict();

private:
    struct Alongside;
    std::unique_ptr<Alongside> m_alongside;
    Verdict m_verdict;
};

// The database whose check runs, on a read-only connection of its own, while
// the current one upgrades once it has passed its own check; empty for none.
void checkNextEarly(const QString &fileName);
// The current upgrade has taken its copy and runs its steps.
void stepsBegin();
// Waits for the early check, which must not hold its read lock when the next
// upgrade asks for its write lock. A failed upgrade drops the verdict.
void endEarlyCheck(bool keepVerdict);

} // namespace IntegrityCheck

#endif // INTEGRITYCHECK_H
