/*
 * Builds the SQL that refills a redefined table from its backup as plain text and runs none of it.
 * statements() joins the pieces from the other functions into an ordered list, each with the
 * source location and failure handling that go with it. Index and column names of the backup pass
 * through the caller's `quote`; the definition's text is used as it stands.
 */
#include "rebuildplan.h"

namespace RebuildPlan {

namespace {

const char frameTag[] = ".\\updatebase";
const int dropBackupIndexLine = 44;

const char createTable[] = "create table ";
// SQLite stores this prefix in capitals and keeps the text after it as written, so only the prefix
// differs from createStatement().
const char storedCreateTable[] = "CREATE TABLE ";
const char dropIndex[] = "drop index ";
const char dropTable[] = "drop table ";

QStringList quotedAll(const QStringList &names, const Quote &quote)
{
    QStringList quotedNames;
    for (const QString &name : names)
        quotedNames.append(quote(name));
    return quotedNames;
}

} // namespace

bool Statement::operator==(const Statement &other) const
{
    // The file names are compared by content, as equal names may lie at different addresses.
    return role == other.role && sql == other.sql && qstrcmp(file, other.file) == 0 && line == other.line
            && logged == other.logged;
}

QString backupName(const QString &table)
{
    return table + QLatin1String("_bak");
}

QString createStatement(const Definition &definition)
{
    return QLatin1String(createTable) + definition.table + definition.definition;
}

QString storedCreate(const Definition &definition)
{
    return QLatin1String(storedCreateTable) + definition.table + definition.definition;
}

QString insertSelect(const QString &table, const QString &source, const QStringList &columns,
                     const QStringList &selected)
{
    // `columns` and `selected` pair up by position, so both need the same length and order: a, b
    // from t_bak gives "insert into t (a, b) select a, b from t_bak".
    return QLatin1String("insert into ") + table + QLatin1String(" (") + columns.join(QLatin1String(", "))
            + QLatin1String(") select ") + selected.join(QLatin1String(", ")) + QLatin1String(" from ") + source;
}

QList<Statement> statements(const char *file, const Definition &definition, const QStringList &backupColumns,
                            const QStringList &backupIndexes, const Quote &quote)
{
    using Role = Statement::Role;
    const QString backup = backupName(definition.table);
    QList<Statement> plan;
    for (const QString &index : backupIndexes)
        plan.append({ Role::DropBackupIndex, QLatin1String(dropIndex) + quote(index), frameTag, dropBackupIndexLine, false });
    plan.append({ Role::Create, createStatement(definition), file, definition.createLine, false });
    // One list serves both sides, so the order of columns in the new table doesn't matter, but it
    // must have every column named here.
    const QStringList columns = quotedAll(backupColumns, quote);
    plan.append({ Role::Copy, insertSelect(definition.table, backup, columns, columns), frameTag, copyLine, false });
    if (!definition.index.isEmpty())
        plan.append({ Role::CreateIndex, definition.index, file, definition.indexLine, false });
    // Last, because the copy reads from the backup.
    plan.append({ Role::DropBackup, QLatin1String(dropTable) + backup, file, definition.dropLine, true });
    return plan;
}

} // namespace RebuildPlan
