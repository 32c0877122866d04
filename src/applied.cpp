/*
 * Decides from the database's present state whether a failed upgrade step had in effect been done
 * before. alreadyApplied picks one check by the declared kind, and each check asks a single-value
 * query through firstValue. The checks run after the failure and only read.
 */
#include "applied.h"

#include "upgradefailure.h"

#include <QSqlQuery>
#include <QVariant>
#include <QVariantList>

namespace {

const char storedSql[] = "select sql from sqlite_master where name = ? collate nocase";
const char columnType[] = "select type from pragma_table_info(?) where name = ? collate nocase";
const char selectRow[] = "select 1 from %1 where %2 = ?";

// A failed prepare, a failed exec and an empty result all give an invalid QVariant, so callers
// cannot tell an error from a missing row.
QVariant firstValue(const QString &sql, const QVariantList &values)
{
    QSqlQuery query;
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        return QVariant();
    for (const QVariant &value : values)
        query.addBindValue(value);
    return query.exec() && query.next() ? query.value(0) : QVariant();
}

QVariant firstValue(const char *sql, const QVariantList &values)
{
    return firstValue(QLatin1String(sql), values);
}

bool holdsColumn(const Applied &applied)
{
    const QVariant type = firstValue(columnType, { QLatin1String(applied.name), QLatin1String(applied.member) });
    // Declared types match whole but in any case: "INTEGER" equals "integer", not "int".
    return type.isValid() && type.toString().compare(QLatin1String(applied.text), Qt::CaseInsensitive) == 0;
}

bool holdsObject(const Applied &applied)
{
    // Unlike the name, the stored SQL must match exactly, including case and spacing.
    return firstValue(storedSql, { QLatin1String(applied.name) }).toString() == QString::fromUtf8(applied.text);
}

bool lacksObject(const Applied &applied)
{
    return !firstValue(storedSql, { QLatin1String(applied.name) }).isValid();
}

} // namespace

bool holdsRow(const char *table, const char *keyColumn, const char *key)
{
    // Identifiers cannot be bound, so they are spliced in unquoted; only the key is bound.
    const QString select = QString::fromLatin1(selectRow).arg(QLatin1String(table), QLatin1String(keyColumn));
    return firstValue(select, { QString::fromUtf8(key) }).isValid();
}

bool alreadyApplied(const Applied &applied, const UpgradeFailure &failure)
{
    switch (applied.kind) {
    case Applied::Kind::Never:
        return false;
    case Applied::Kind::Column:
        return holdsColumn(applied);
    case Applied::Kind::Object:
        return holdsObject(applied);
    case Applied::Kind::NoTrigger:
        return lacksObject(applied);
    case Applied::Kind::Row:
        // An existing row does not excuse a failure other than a constraint's.
        return failure.constraint && holdsRow(applied.name, applied.member, applied.text);
    }
    return false;
}
