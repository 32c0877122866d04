/*
 * Fills each row of variable through three prepared statements on one connection, and lists the
 * outcome as text rows. A scan over variable drives the work: its columns are bound into the
 * lookup, and the lookup's first row, if there is one, is bound into an update by id. Values pass
 * between the statements as SQLite values, so their storage class survives.
 */
#include "backfilloracle.h"

#include "testsupport.h"

#include <sqlite3.h>

using namespace TestSupport;

namespace {

// The order text is appended straight after the last parameter name, so it must begin with a
// space.
const char lookupStatement[] = "select curveVariable.value from curveVariable, curve, assayCalibration "
                               "where curveVariable.name=:name and curveId=curve.id       "
                               "and curve.name=assayCalibration.name       "
                               "and assayCalibration.assayTemplateId=:assayTemplateId";

} // namespace

bool fillByLookup(const QString &path, const QByteArray &order)
{
    Connection connection(path);
    sqlite3 *db = connection.handle();
    sqlite3_stmt *scan = nullptr;
    sqlite3_stmt *lookup = nullptr;
    sqlite3_stmt *update = nullptr;
    bool ok = connection.isOpen()
            && sqlite3_prepare_v2(db, "select id, assayTemplateId, name, value from variable", -1, &scan, nullptr) == SQLITE_OK
            && sqlite3_prepare_v2(db, QByteArray(lookupStatement + order).constData(), -1, &lookup, nullptr) == SQLITE_OK
            && sqlite3_prepare_v2(db, "update variable set value=?1 where id=?2", -1, &update, nullptr) == SQLITE_OK;
    int scanned = SQLITE_DONE;
    while (ok && (scanned = sqlite3_step(scan)) == SQLITE_ROW) {
        sqlite3_bind_value(lookup, sqlite3_bind_parameter_index(lookup, ":name"), sqlite3_column_value(scan, 2));
        sqlite3_bind_value(lookup, sqlite3_bind_parameter_index(lookup, ":assayTemplateId"), sqlite3_column_value(scan, 1));
        const int found = sqlite3_step(lookup);
        // Finding no row is not a failure: the variable keeps the value it had.
        ok = found == SQLITE_DONE || found == SQLITE_ROW;
        if (found == SQLITE_ROW) {
            sqlite3_bind_value(update, 1, sqlite3_column_value(lookup, 0));
            sqlite3_bind_value(update, 2, sqlite3_column_value(scan, 0));
            ok = sqlite3_step(update) == SQLITE_DONE;
            sqlite3_reset(update);
        }
        // SQLite refuses new bindings on a stepped statement until it is reset.
        sqlite3_reset(lookup);
    }
    // A scan that stopped on an error also leaves the loop; only SQLITE_DONE means it reached the
    // end.
    ok = ok && scanned == SQLITE_DONE;
    // Finalizing a null statement does nothing, so a failed prepare can fall through to here.
    sqlite3_finalize(scan);
    sqlite3_finalize(lookup);
    sqlite3_finalize(update);
    return ok;
}

QStringList backfilled(const QString &path)
{
    // quote() keeps the text '1' apart from the number 1.
    return selectRows(path, QStringLiteral("select rowid, typeof(value), quote(value) from variable order by rowid"))
            + selectRows(path, QStringLiteral("select rowid, curveId, name, typeof(value), quote(value) from curveVariable "
                                              "order by rowid"));
}
