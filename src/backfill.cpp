#include "backfill.h"

#include "updatebase.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

namespace {

// The loop's statements, logged at the old tool's lines.
const char sourceTag[] = ".\\updateprofile";

const char countValued[] = "select count(*) from variable where value notnull";
const char scanVariables[] = "select id, assayTemplateId, name, value from variable";
const char lookupCurveValue[] = "select curveVariable.value from curveVariable, curve, assayCalibration "
                                "where curveVariable.name=:name and curveId=curve.id       "
                                "and curve.name=assayCalibration.name       "
                                "and assayCalibration.assayTemplateId=:assayTemplateId";
const char updateValue[] = "update variable set value=:value where id=:id";

const int countLine = 195;
const int scanLine = 203;
const int prepareLookupLine = 214;
const int prepareUpdateLine = 221;
const int lookupLine = 230;
const int updateLine = 236;

// What the loop stores, in one pass over the curve variables, where each
// lookup's first row is its match of the smallest rowid (oneStatementAgrees).
// A group holds the rows that one lookup matches: its keys compare with the
// affinity and collation of the lookup's columns, and `+` takes the variable
// columns' affinity away, as a bound value has none.
const char fillVariables[] = "with first(assayTemplateId, name, curveVariableId) as (\n"
                             "\tselect assayCalibration.assayTemplateId, curveVariable.name, min(curveVariable.rowid)\n"
                             "\tfrom curveVariable, curve, assayCalibration\n"
                             "\twhere curveId=curve.id and curve.name=assayCalibration.name\n"
                             "\tgroup by 1, 2)\n"
                             "update variable set value = (select value from curveVariable where rowid = first.curveVariableId)\n"
                             "from first\n"
                             "where first.assayTemplateId = +variable.assayTemplateId and first.name = +variable.name";

// Besides the plans (below), where the one statement gives the loop's outcome.
const char *const oneStatementConditions[] = {
    // Without STAT4 a plan does not depend on the bound values: the plan shown
    // with nulls bound is the plan of every lookup.
    "select not exists (select 1 from pragma_compile_options where compile_options like 'ENABLE_STAT_')",
    // Tables, scanned in rowid order, and a rowid that `rowid` names (a
    // view's is null).
    "select count(*) = 3 from sqlite_master "
    "where type = 'table' and lower(name) in ('curvevariable', 'curve', 'assaycalibration')",
    "select not exists (select 1 from pragma_table_info('curveVariable') where lower(name) = 'rowid')",
    // Each variable updated on its own, in any order: the loop's update by id
    // reaches one variable, no trigger reacts, and a refused update (no
    // conflict clause, so abort) undoes the whole statement; the loop then
    // names it.
    "select count(distinct id) = count(*) from variable",
    "select not exists (select 1 from sqlite_master where type = 'trigger' and lower(tbl_name) = 'variable')",
    "select not exists (select 1 from sqlite_master where lower(name) = 'variable' and sql like '%conflict%')",
};

// What a statement's plan runs first, as `explain query plan` names it.
QString outerLoop(const char *statement, const QStringList &placeholders = QStringList())
{
    QSqlQuery plan;
    plan.setForwardOnly(true);
    if (!plan.prepare(QLatin1String("explain query plan ") + QLatin1String(statement)))
        return QString();
    for (const QString &placeholder : placeholders)
        plan.bindValue(placeholder, QVariant());
    return plan.exec() && plan.next() ? plan.value(3).toString() : QString();
}

// A plain scan of curveVariable as the lookup's outer loop meets the curve
// variables in stored order (the tool never reverses unordered selects), so
// its first row is the matching curve variable of the smallest rowid; a plain
// scan of variable visits each variable once, whatever the updates.
bool oneStatementAgrees()
{
    for (const char *condition : oneStatementConditions) {
        QSqlQuery check;
        if (!check.exec(QLatin1String(condition)) || !check.next() || !check.value(0).toBool())
            return false;
    }
    return outerLoop(scanVariables) == QLatin1String("SCAN variable")
            && outerLoop(lookupCurveValue, { QStringLiteral(":name"), QStringLiteral(":assayTemplateId") })
            == QLatin1String("SCAN curveVariable");
}

// The defined fill: each variable in turn takes the first row of its lookup.
class Loop
{
public:
    explicit Loop(UpdateBase &updater) : m_updater(updater) { }

    bool prepare();
    bool run();

private:
    UpdateBase &m_updater;
    QSqlQuery m_scan;
    QSqlQuery m_lookup;
    QSqlQuery m_update;
};

bool Loop::prepare()
{
    m_scan.setForwardOnly(true);
    if (!m_scan.prepare(QLatin1String(scanVariables))) {
        return m_updater.fail(m_scan.lastError(), m_scan.lastQuery(), sourceTag, scanLine);
    }
    m_lookup.setForwardOnly(true);
    if (!m_lookup.prepare(QLatin1String(lookupCurveValue))) {
        return m_updater.fail(m_lookup.lastError(), m_lookup.lastQuery(), sourceTag, prepareLookupLine);
    }
    if (!m_update.prepare(QLatin1String(updateValue))) {
        return m_updater.fail(m_update.lastError(), m_update.lastQuery(), sourceTag, prepareUpdateLine);
    }
    return true;
}

bool Loop::run()
{
    if (!m_scan.exec()) {
        return m_updater.fail(m_scan.lastError(), m_scan.lastQuery(), sourceTag, scanLine);
    }
    while (m_scan.next()) {
        m_lookup.bindValue(QStringLiteral(":name"), asStored(m_scan.value(2)), QSql::In);
        m_lookup.bindValue(QStringLiteral(":assayTemplateId"), asStored(m_scan.value(1)), QSql::In);
        if (!m_lookup.exec()) {
            return m_updater.fail(m_lookup.lastError(), m_lookup.lastQuery(), sourceTag, lookupLine);
        }
        if (!m_lookup.next())
            continue;
        m_update.bindValue(QStringLiteral(":id"), asStored(m_scan.value(0)), QSql::In);
        m_update.bindValue(QStringLiteral(":value"), asStored(m_lookup.value(0)), QSql::In);
        if (!m_update.exec()) {
            return m_updater.fail(m_update.lastError(), m_update.lastQuery(), sourceTag, updateLine);
        }
    }
    return true;
}

} // namespace

// The loop, or where it provably stores the same, the one statement: the
// loop looks every variable up among all curve variables when no index helps.
bool fillAssayVariables(UpdateBase &updater)
{
    QSqlQuery count;
    count.setForwardOnly(true);
    if (!count.exec(QLatin1String(countValued))) {
        return updater.fail(count.lastError(), count.lastQuery(), sourceTag, countLine);
    }
    if (count.next() && count.value(0).toInt() > 0)
        return true;
    count.finish();

    Loop loop(updater);
    if (!loop.prepare())
        return false;
    if (oneStatementAgrees()) {
        QSqlQuery fill;
        if (fill.exec(QLatin1String(fillVariables)))
            return true;
        // Where SQLite ended the transaction, the loop would commit each
        // update on its own.
        if (!isContentError(fill.lastError()) || !updater.transactionActive())
            return updater.fail(fill.lastError(), QLatin1String(fillVariables), sourceTag, updateLine);
    }
    return loop.run();
}
