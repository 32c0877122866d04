#ifndef STATEMENTLOG_H
#define STATEMENTLOG_H

#include "upgradefailure.h"

#include <QSqlError>
#include <QStringList>

#include <optional>

class QSqlQuery;

// True when SQLite blames the statement's content (a table, column or row
// there or missing, a constraint) rather than the database itself.
bool isContentError(const QSqlError &error);
// A constraint refused the statement: a row with that key is there, say.
bool isConstraintError(const QSqlError &error);

// ".\updateprofile ( 77 )"
QString statementLocation(const char *file, int line);
// A failure of the statement with SQLite's error; the kind follows the error,
// the transaction's end is for the caller to tell.
UpgradeFailure statementFailure(const QSqlError &error, const QString &statement, const char *file, int line);
// A failure that no SQLite error describes, such as a check of the tool's own.
UpgradeFailure describedFailure(UpgradeFailure::Kind kind, const QString &text, const QString &statement, const char *file, int line);

// The failed-statement line of a failure outside any upgrade.
void printStatementError(const QSqlError &error, const QString &statement, const char *file, int line);
void printQueryError(const QSqlQuery &query, const char *file, int line);

// The failed-statement lines of one attempt at an upgrade, and the last
// failure, which is what made the attempt fail. When an upgrade begins
// again, the lines that its earlier attempt already logged are not logged
// twice.
class AttemptLog
{
public:
    // A new attempt, after one whose lines were `replay`.
    void begin(QStringList replay = QStringList());
    void report(const UpgradeFailure &failure);

    // The lines of this attempt, less the last: the next attempt's replay.
    QStringList replayForNext() const;
    const std::optional<UpgradeFailure> &lastFailure() const { return m_last; }
    // A failure of the database itself was reported: every later step is
    // fatal.
    bool databaseFailed() const { return m_databaseFailed; }

private:
    QStringList m_lines;
    QStringList m_replay;
    int m_replayed = 0;
    std::optional<UpgradeFailure> m_last;
    bool m_databaseFailed = false;
};

#endif // STATEMENTLOG_H
