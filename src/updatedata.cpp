/*
 * Brings the patient database data.db to schema version 2 with the step runners of UpdateBase.
 * update() runs the blocks that the stored version lacks, oldest first, and then writes the
 * version stamp, so a database at version 0 goes through both blocks and one at version 1 only
 * gets its trigger recreated. A block that returns false makes update() return false at once, and
 * bringUpToDate() then rolls the transaction back.
 */
#include "updatedata.h"

namespace {

const char sourceTag[] = ".\\updatedata";

using Step = UpdateBase::Step;
const auto Fatal = UpdateBase::OnFailure::Fatal;
const auto Logged = UpdateBase::OnFailure::Logged;

// Below version 1.

const Step addPatientColumns[] = {
    { "alter table patient add sampleType text", 15, Fatal },
    { "alter table patient add hospitalNo text", 16, Fatal },
};

// The six code tables, rebuilt in this order with `abbr` compared case-blind.
struct CodeTable
{
    const char *name;
    // These three numbers only label a failure in the log: for sex, 33 stands for the create, 34
    // for the index and 36 for dropping the backup.
    int createLine;
    int indexLine;
    int dropLine;
};

const CodeTable codeTables[] = {
    { "department", 23, 24, 26 },
    { "sex", 33, 34, 36 },
    { "treatmentRoom", 43, 44, 46 },
    { "diagnosis", 53, 54, 56 },
    { "doctor", 63, 64, 66 },
    { "operator", 73, 74, 76 },
};

const char createCodeTable[] = "create table %1(\n"
                               "\tid integer primary key,\n"
                               "\tabbr text COLLATE NOCASE,\n"
                               "\tname text)";
// Both %1 markers take the same table name: sex gives sex_index on sex (abbr). The index follows
// the column's NOCASE collation.
const char createCodeTableIndex[] = "create index if not exists %1_index on %1 (abbr)";

// In detail, a second row for the same patientId and item replaces the first instead of failing.
const Step createDetailAndVersion[] = {
    { "create table detail(\n"
      "\tid integer primary key,\n"
      "\tpatientId integer references patient,\n"
      "\titem text,\t\t\t\t\t\t\t\t\t\t-- 测量项目, 如PT\n"
      "\tinfo text,\t\t\t\t\t\t\t\t\t\t-- 测试详细信息, 如测试通道等\n"
      "\tunique(patientId, item) on conflict replace)",
      85, Fatal },
    { "create table version(version integer)", 87, Fatal },
};

// Below version 2.

const Step recreatePatientTrigger[] = {
    { "drop trigger on_delete_patient", 92, Fatal },
    { "create trigger on_delete_patient after delete on patient\n"
      "begin\n"
      "\tdelete from exam where old.sampleNo = exam.sampleNo and old.date = exam.date;\n"
      "\tdelete from result where old.id = result.patientId;\n"
      "\tdelete from patientExtra where old.id = patientExtra.patientId;\n"
      "\tdelete from curve where old.id = curve.patientId;\n"
      "\tdelete from detail where old.id = detail.patientId;\n"
      "end",
      100, Fatal },
};

// Every run.

const UpdateBase::Stamp stamp = { 103, 104 };

} // namespace

UpdateData::UpdateData(QObject *parent)
    : UpdateBase(QStringLiteral("data.db"), parent)
{
}

bool UpdateData::update()
{
    if (version() < 1 && !upgradeToVersion1())
        return false;
    if (version() < 2 && !run(sourceTag, recreatePatientTrigger))
        return false;
    // The stamp comes after both blocks, and is also written when neither was needed.
    return stampVersion(sourceTag, stamp, targetVersion);
}

bool UpdateData::upgradeToVersion1()
{
    if (!run(sourceTag, addPatientColumns))
        return false;
    for (const CodeTable &table : codeTables) {
        const QString name = QLatin1String(table.name);
        const Rebuild rebuild { name,
                                QString::fromLatin1(createCodeTable).arg(name), table.createLine,
                                QString::fromLatin1(createCodeTableIndex).arg(name), table.indexLine,
                                table.dropLine };
        if (!rebuildTable(sourceTag, rebuild))
            return false;
    }
    return run(sourceTag, createDetailAndVersion);
}
