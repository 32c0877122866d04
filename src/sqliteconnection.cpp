#include "sqliteconnection.h"

#include "progress.h"

#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

const char originalConnectionName[] = "dbupdate original";

namespace {

const int progressInstructions = 4096;

} // namespace

QSqlDatabase defaultConnection()
{
    return QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
}

QSqlDatabase connectionToOriginal()
{
    return QSqlDatabase::database(QLatin1String(originalConnectionName), false);
}

sqlite3 *connectionHandle(const QSqlDatabase &db)
{
    if (!db.driver())
        return nullptr;
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(handle.constData());
}

qint64 silentValue(sqlite3 *db, const QByteArray &sql)
{
    sqlite3_stmt *statement = nullptr;
    qint64 value = -1;
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL)
        value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
}

MeasuredWork::MeasuredWork(sqlite3 *db, std::function<double()> fraction, const QString &part)
    : m_db(Progress::isOn() ? db : nullptr), m_fraction(std::move(fraction)), m_part(part)
{
    if (m_db)
        sqlite3_progress_handler(m_db, progressInstructions, report, this);
}

MeasuredWork::~MeasuredWork()
{
    if (!m_db)
        return;
    sqlite3_progress_handler(m_db, 0, nullptr, nullptr);
    if (!m_part.isEmpty())
        Progress::done(-1);
}

int MeasuredWork::report(void *work)
{
    const auto *measured = static_cast<const MeasuredWork *>(work);
    Progress::done(measured->m_fraction(), measured->m_part);
    return 0;
}
