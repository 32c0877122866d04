/*
 * Fills the result from one query and hands back only the errors that isContentError does not
 * claim.
 */
#include "versionread.h"

#include "statementlog.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

const char selectVersion[] = "select version from version";

QSqlError readStoredVersion(const QSqlDatabase &db, StoredVersion *stored)
{
    *stored = StoredVersion();
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (query.exec(QLatin1String(selectVersion))) {
        stored->hasTable = true;
        stored->hasRow = query.next();
        if (stored->hasRow)
            stored->version = query.value(0).toInt();
        // next() returns false for an empty table and for a failed step alike; lastError() tells
        // them apart.
        if (!query.lastError().isValid())
            return QSqlError();
    }
    const QSqlError error = query.lastError();
    return isContentError(error) ? QSqlError() : error;
}
