// The statement and step runner of UpdateBase: one statement is executed
// and its failure logged; a step's failure is then fatal, logged, or, where
// the step declares it, taken for work that the database already holds.

#include "updatebase.h"

#include "integritycheck.h"
#include "sqliteconnection.h"

#include <QSqlQuery>

#include <sqlite3.h>

namespace {

// SQLite reads a statement only up to its first NUL, and takes a surrogate
// together with whatever unit follows it: such a statement would not run as
// written.
bool readsAsWritten(const QString &sql)
{
    for (int i = 0; i < sql.size(); ++i) {
        const QChar c = sql.at(i);
        if (c.isNull() || c.isLowSurrogate())
            return false;
        if (c.isHighSurrogate()) {
            if (i + 1 == sql.size() || !sql.at(i + 1).isLowSurrogate())
                return false;
            ++i;
        }
    }
    return true;
}

QString stepKey(const char *file, const QString &sql, int line)
{
    return statementLocation(file, line) + QLatin1Char(' ') + sql;
}

} // namespace

bool UpdateBase::exec(const QString &sql, const char *file, int line)
{
    const std::optional<UpgradeFailure> failure = execute(sql, file, line);
    return !failure || report(*failure);
}

std::optional<UpgradeFailure> UpdateBase::execute(const QString &sql, const char *file, int line)
{
    if (!m_open) {
        UpgradeFailure failure = statementFailure(m_openError, sql, file, line);
        failure.kind = UpgradeFailure::Kind::Database;
        return failure;
    }
    // The file failed its check: no statement runs on it, and this failure
    // gives way to the check's.
    if (m_checkPending && m_check->failedAlready())
        return describedFailure(UpgradeFailure::Kind::Database, QStringLiteral("the database failed its check"), sql,
                                file, line);
    if (!readsAsWritten(sql))
        return describedFailure(UpgradeFailure::Kind::Database,
                                QStringLiteral("the statement holds a NUL or an unpaired surrogate,"
                                               " which SQLite would not read as written"),
                                sql, file, line);
    QSqlQuery query(database());
    if (query.exec(sql))
        return std::nullopt;
    // The statement as it was run: the query's own copy is trimmed.
    return failureOf(query.lastError(), sql, file, line);
}

// A content failure with which SQLite ended the transaction leaves the
// upgrade as unusable as a failure of the database itself.
UpgradeFailure UpdateBase::failureOf(const QSqlError &error, const QString &statement, const char *file, int line) const
{
    UpgradeFailure failure = statementFailure(error, statement, file, line);
    if (failure.kind == UpgradeFailure::Kind::Content && !transactionActive()) {
        failure.endedTransaction = true;
        failure.kind = UpgradeFailure::Kind::Database;
    }
    return failure;
}

// A failure before the verdict may be the damage's: a failed check is logged
// in its place.
bool UpdateBase::report(const UpgradeFailure &failure)
{
    if (m_checkPending && !endIntegrityCheck())
        return false;
    m_log.report(failure);
    return false;
}

bool UpdateBase::fail(const QSqlError &error, const QString &statement, const char *file, int line)
{
    return report(failureOf(error, statement, file, line));
}

bool UpdateBase::fail(UpgradeFailure::Kind kind, const QString &text, const QString &statement, const char *file, int line)
{
    return report(describedFailure(kind, text, statement, file, line));
}

bool UpdateBase::run(const char *file, const Step &step)
{
    return run(file, QString::fromUtf8(step.sql), step.line, step.onFailure, step.applied);
}

bool UpdateBase::run(const char *file, const QString &sql, int line, OnFailure onFailure, const Applied &applied)
{
    if (m_skippedSteps.contains(stepKey(file, sql, line)))
        return true;
    std::optional<UpgradeFailure> failure = execute(sql, file, line);
    if (!failure)
        return true;
    failure->beginsAgain = failure->endedTransaction && onFailure == OnFailure::Logged;
    report(*failure);
    if (m_log.databaseFailed())
        return false;
    return onFailure == OnFailure::Logged || alreadyApplied(applied, *failure);
}

