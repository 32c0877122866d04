/*
 * Brings the patient database to schema version 2 by handing tables of SQL steps to the base
 * class, which runs them in one transaction. update() compares the stored version with each
 * threshold: a database below 1 gets the patient columns, the rebuilt code tables, detail, version
 * and then the trigger, while one at 1 gets the trigger alone. The first step to return false ends
 * the run.
 */
#include "updatedata.h"

namespace {

const char sourceTag[] = ".\\updatedata";

using Step = UpdateBase::Step;
const auto Fatal = UpdateBase::OnFailure::Fatal;
const auto Logged = UpdateBase::OnFailure::Logged;

// Below version 1.

const Step addPatientColumns[] = {
    { "alter table patient add sampleType text", 15, Fatal, Applied::column("patient", "sampleType", "text") },
    { "alter table patient add hospitalNo text", 16, Fatal, Applied::column("patient", "hospitalNo", "text") },
};

// The six code tables, rebuilt in this order with `abbr` compared case-blind.
struct CodeTable
{
    const char *name;
    // This and the next two are the numbers that the log reports when that statement of the
    // rebuild fails, not positions in this source.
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

// From the opening parenthesis on: "create table NAME" comes first.
const char codeTableDefinition[] = "(\n"
                                   "\tid integer primary key,\n"
                                   "\tabbr text COLLATE NOCASE,\n"
                                   "\tname text)";
// One arg() call fills both markers: department gives "create index if not exists department_index
// on department (abbr)".
const char createCodeTableIndex[] = "create index if not exists %1_index on %1 (abbr)";

// What follows "create table " or, as SQLite stores it, "CREATE TABLE ".
#define DETAIL_TABLE \
    "detail(\n" \
    "\tid integer primary key,\n" \
    "\tpatientId integer references patient,\n" \
    "\titem text,\t\t\t\t\t\t\t\t\t\t-- 测量项目, 如PT\n" \
    "\tinfo text,\t\t\t\t\t\t\t\t\t\t-- 测试详细信息, 如测试通道等\n" \
    "\tunique(patientId, item) on conflict replace)"

// One macro feeds both the statement and the text given to Applied, so an edit to its body, even
// to spacing, reaches both. The unique clause makes a second row for the same patientId and item
// replace the first.
const Step createDetailAndVersion[] = {
    { "create table " DETAIL_TABLE, 85, Fatal, Applied::object("detail", "CREATE TABLE " DETAIL_TABLE) },
    { "create table version(version integer)", 87, Fatal,
      Applied::object("version", "CREATE TABLE version(version integer)") },
};

// Below version 2.

// What follows "create trigger " or, as SQLite stores it, "CREATE TRIGGER ".
#define PATIENT_TRIGGER \
    "on_delete_patient after delete on patient\n" \
    "begin\n" \
    "\tdelete from exam where old.sampleNo = exam.sampleNo and old.date = exam.date;\n" \
    "\tdelete from result where old.id = result.patientId;\n" \
    "\tdelete from patientExtra where old.id = patientExtra.patientId;\n" \
    "\tdelete from curve where old.id = curve.patientId;\n" \
    "\tdelete from detail where old.id = detail.patientId;\n" \
    "end"

// The drop comes first because SQLite refuses a second trigger of the same name; noTrigger covers
// a database that has none to drop.
const Step recreatePatientTrigger[] = {
    { "drop trigger on_delete_patient", 92, Fatal, Applied::noTrigger("on_delete_patient") },
    { "create trigger " PATIENT_TRIGGER, 100, Fatal, Applied::object("on_delete_patient", "CREATE TRIGGER " PATIENT_TRIGGER) },
};

} // namespace

// Every run ends with the stamp.
const UpdateBase::Description UpdateData::description
        = { "data.db", sourceTag, UpdateData::targetVersion, { 103, 104 }, UpdateBase::Access::Writes };

UpdateData::UpdateData(QObject *parent)
    : UpdateBase(description, parent)
{
}

bool UpdateData::update()
{
    if (version() < 1 && !upgradeToVersion1())
        return false;
    // The trigger deletes from detail, which the call above makes for older databases; without
    // that table, deleting a patient would fail.
    return version() >= 2 || run(sourceTag, recreatePatientTrigger);
}

bool UpdateData::upgradeToVersion1()
{
    if (!run(sourceTag, addPatientColumns))
        return false;
    for (const CodeTable &table : codeTables) {
        const QString name = QLatin1String(table.name);
        const Rebuild rebuild { name,
                                QLatin1String(codeTableDefinition), table.createLine,
                                QString::fromLatin1(createCodeTableIndex).arg(name), table.indexLine,
                                table.dropLine };
        if (!rebuildTable(sourceTag, rebuild))
            return false;
    }
    return run(sourceTag, createDetailAndVersion);
}
