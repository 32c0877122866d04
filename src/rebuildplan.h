#ifndef REBUILDPLAN_H
#define REBUILDPLAN_H

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// The statements that give a table its new definition once the table has
// moved aside as its backup, built from the definition and what the backup
// holds alone, so that a list can be compared as it stands.
namespace RebuildPlan {

// A table's new definition: "create table", the table's name, then
// `definition` (from its opening parenthesis on). The index is optional.
struct Definition
{
    QString table;
    QString definition;
    int createLine;
    QString index;
    int indexLine;
    int dropLine;
};

struct Statement
{
    // The copy is the one statement that a diagnosis follows when it fails.
    enum class Role { DropBackupIndex, Create, Copy, CreateIndex, DropBackup };

    Role role;
    QString sql;
    const char *file;
    int line;
    bool logged; // its failure only leaves its line

    bool operator==(const Statement &other) const;
};

using Quote = std::function<QString(const QString &)>;

// The copy's location, also of the diagnosis that names its failing row.
const int copyLine = 70;

QString backupName(const QString &table);
QString createStatement(const Definition &definition);
// The create statement as SQLite keeps it in sqlite_master.
QString storedCreate(const Definition &definition);
// "insert into TABLE (COLUMNS) select SELECTED from SOURCE"
QString insertSelect(const QString &table, const QString &source, const QStringList &columns,
                     const QStringList &selected);

// Drop the backup's indexes (they moved along with it, and the new table's
// index takes the old name), create, copy every column by name, index, drop
// the backup. The index is built once the rows are in: filling an indexed
// table costs a random index write per row, which grows faster than the rows
// do.
QList<Statement> statements(const char *file, const Definition &definition, const QStringList &backupColumns,
                            const QStringList &backupIndexes, const Quote &quote);

} // namespace RebuildPlan

#endif // REBUILDPLAN_H
