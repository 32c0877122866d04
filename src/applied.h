#ifndef APPLIED_H
#define APPLIED_H

struct UpgradeFailure;

// What a fatal step that a half-done site may already hold declares: the old
// tool ran every step on its own, so the database may hold what the step
// makes, and then the step's failure only leaves its line. A step that
// declares nothing is strict.
struct Applied
{
    enum class Kind { Never, Column, Object, NoTrigger, Row };

    Kind kind = Kind::Never;
    const char *name = nullptr; // the table, object or trigger
    const char *member = nullptr; // the column, of a column or a row
    const char *text = nullptr; // the column's type, the object's stored SQL, the row's key

    // The table has a column of that name and declared type.
    static constexpr Applied column(const char *table, const char *columnName, const char *type)
    {
        return { Kind::Column, table, columnName, type };
    }
    // An object of that name whose stored text is `storedSql`, as SQLite
    // keeps it in sqlite_master.
    static constexpr Applied object(const char *objectName, const char *storedSql)
    {
        return { Kind::Object, objectName, nullptr, storedSql };
    }
    // There is no trigger of that name to drop: the step after it creates it.
    static constexpr Applied noTrigger(const char *trigger) { return { Kind::NoTrigger, trigger, nullptr, nullptr }; }
    // A constraint refused the insert, and the table holds a row whose
    // `keyColumn` is `key`: the site's own, which is kept.
    static constexpr Applied row(const char *table, const char *keyColumn, const char *key)
    {
        return { Kind::Row, table, keyColumn, key };
    }
};

// Whether the step's content failure means that the database, on the default
// connection, holds what the step makes.
bool alreadyApplied(const Applied &applied, const UpgradeFailure &failure);
// The table holds a row whose `keyColumn` is `key`.
bool holdsRow(const char *table, const char *keyColumn, const char *key);

#endif // APPLIED_H
