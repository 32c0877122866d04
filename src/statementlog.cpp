#include "statementlog.h"

#include <QSqlQuery>

namespace {

// SQLite result codes that a statement's own content explains (a column or row
// already there, a value of the wrong type). Any other code means the database
// itself failed.
const int sqliteError = 1;
const int sqliteConstraint = 19;
const int sqliteMismatch = 20;

// SQLite's primary result code, of the extended one that the driver gives;
// -1 for none.
int resultCode(const QSqlError &error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok) & 0xff;
    return ok ? code : -1;
}

// The statement for the log, each unit that SQLite cannot read shown as U+FFFD.
// A NUL would end the message early, so it is shown like any unit that
// cannot stand in the line.
QString shownWithReplacements(QString sql)
{
    for (int i = 0; i < sql.size(); ++i) {
        const QChar c = sql.at(i);
        if (c.isHighSurrogate() && i + 1 < sql.size() && sql.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isNull() || c.isSurrogate())
            sql[i] = QChar::ReplacementCharacter;
    }
    return sql;
}

QString failedStatementLine(const UpgradeFailure &failure)
{
    return failure.location + QLatin1String(":  ") + failure.errorText + QLatin1String(" : [ ") + failure.statement
            + QLatin1String(" ] ");
}

void printLine(const QString &message)
{
    qWarning("%s", qUtf8Printable(shownWithReplacements(message)));
}

} // namespace

bool isContentError(const QSqlError &error)
{
    const int code = resultCode(error);
    return code == sqliteError || code == sqliteConstraint || code == sqliteMismatch;
}

bool isConstraintError(const QSqlError &error)
{
    return resultCode(error) == sqliteConstraint;
}

QString statementLocation(const char *file, int line)
{
    return QLatin1String(file) + QLatin1String(" ( ") + QString::number(line) + QLatin1String(" )");
}

UpgradeFailure statementFailure(const QSqlError &error, const QString &statement, const char *file, int line)
{
    UpgradeFailure failure;
    failure.location = statementLocation(file, line);
    failure.kind = isContentError(error) ? UpgradeFailure::Kind::Content : UpgradeFailure::Kind::Database;
    failure.statement = statement;
    failure.errorText = error.text();
    failure.constraint = isConstraintError(error);
    failure.reason = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    return failure;
}

UpgradeFailure describedFailure(UpgradeFailure::Kind kind, const QString &text, const QString &statement, const char *file, int line)
{
    UpgradeFailure failure;
    failure.location = statementLocation(file, line);
    failure.kind = kind;
    failure.statement = statement;
    failure.errorText = text;
    failure.reason = text;
    return failure;
}

void printStatementError(const QSqlError &error, const QString &statement, const char *file, int line)
{
    printLine(failedStatementLine(statementFailure(error, statement, file, line)));
}

void printQueryError(const QSqlQuery &query, const char *file, int line)
{
    printStatementError(query.lastError(), query.lastQuery(), file, line);
}

void AttemptLog::begin(QStringList replay)
{
    m_lines.clear();
    m_replay = std::move(replay);
    m_replayed = 0;
    m_last.reset();
    m_databaseFailed = false;
}

void AttemptLog::report(const UpgradeFailure &failure)
{
    m_last = failure;
    if (failure.kind == UpgradeFailure::Kind::Database)
        m_databaseFailed = true;
    const QString message = failedStatementLine(failure);
    m_lines.append(message);
    if (m_replayed < m_replay.size() && m_replay.at(m_replayed) == message) {
        ++m_replayed;
        return;
    }
    m_replayed = int(m_replay.size());
    printLine(message);
}

QStringList AttemptLog::replayForNext() const
{
    QStringList replay = m_lines;
    if (!replay.isEmpty())
        replay.removeLast();
    return replay;
}
