/*
 * Takes the settings database through schema versions 1 to 3 in two halves, one on each side of
 * the version stamp. update() changes the schema first; updateAfterStamp() then writes default
 * settings, reagents and calibration methods, some into columns that update() has just added, and
 * ends with two jobs that run at any version. Both halves go by the version stored at the start,
 * so an old database passes through the stages in order. Single settings go through
 * insertSetting(), which protects values that the site holds already.
 */
#include "updateprofile.h"

#include "backfill.h"
#include "translationfile.h"

#include <QCoreApplication>
#include <QSqlError>
#include <QSqlQuery>

#include <iterator>

namespace {

const char sourceTag[] = ".\\updateprofile";

using Step = UpdateBase::Step;
const auto Fatal = UpdateBase::OnFailure::Fatal;
// For steps that a database may refuse without harm to the rest: if curve has an instrUuid column
// already, SQLite rejects the alter statement, the log gets its line and the next step runs.
const auto Logged = UpdateBase::OnFailure::Logged;

// Schema, below version 1.

// From the opening parenthesis on: "create table user" comes first.
const char userDefinition[] = "(\n"
                          "\tid integer primary key,\n"
                          "\tname text unique COLLATE NOCASE,\n"
                          "\tpassword text,\n"
                          "\tlevel integer default 0,\n"
                          "\thide integer default 0 )";

// What follows "create table " or "create trigger ", or as SQLite stores
// them, "CREATE TABLE " and "CREATE TRIGGER ".
#define CURVE_INFO_TABLE \
    "curveInfo (\n" \
    "\tcurveId integer references curve,\n" \
    "\tname text not null,\n" \
    "\tvalue,\n" \
    "\tunique (curveId, name) on conflict replace\n" \
    "\t)"
// Removes the rows that belong to a curve along with it. It names curveInfo, so that table has to
// exist by the time a curve is deleted, or the delete fails. The spacing is part of the text that
// SQLite stores.
#define DELETE_CURVE_TRIGGER \
    "deleteCurve after delete on curve \n" \
    "begin \n" \
    "\tdelete from curvePoint    where    curvePoint.curveId = old.id;\n" \
    "\tdelete from curveVariable where curveVariable.curveId = old.id;\n" \
    "\tdelete from curveReagent  where  curveReagent.curveId = old.id;\n" \
    "\tdelete from curveInfo     where     curveInfo.curveId = old.id;\n" \
    "end"

// The leading SQL comment is left out of the Applied text because SQLite stores a table's text
// from its name on, behind its own "CREATE TABLE ". If the logged drop fails, the fatal create
// meets the old trigger, and its Applied decides whether that passes.
const Step createCurveInfoAndVersion[] = {
    { "-- curve debug info, since v1\n"
      "create table " CURVE_INFO_TABLE,
      34, Fatal, Applied::object("curveInfo", "CREATE TABLE " CURVE_INFO_TABLE) },
    { "drop trigger if exists deleteCurve", 36, Logged },
    { "create trigger " DELETE_CURVE_TRIGGER, 43, Fatal,
      Applied::object("deleteCurve", "CREATE TRIGGER " DELETE_CURVE_TRIGGER) },
    { "create table version(version integer)", 46, Fatal,
      Applied::object("version", "CREATE TABLE version(version integer)") },
};

// Schema, below version 2.

const Step version2Schema[] = {
    { "alter table curve add column instrUuid text", 51, Logged },
    { "drop index curve_index", 52, Logged },
    { "create unique index curve_index on curve(name, instrUuid)", 53, Logged },
};

// Schema, below version 3.

const Step version3Schema[] = {
    { "alter table assayCalibration add column method integer", 58, Logged },
    { "alter table assayCalibration add column dispX text", 59, Logged },
    { "alter table assayCalibration add column dispY text", 60, Logged },
    { "alter table curve add column c real", 61, Logged },
    { "alter table curve add column d real", 62, Logged },
    { "alter table curve add column e real", 63, Logged },
    { "alter table curve add column valid integer", 64, Logged },
};

// Defaults, below version 2.

const char firstSettingName[] = "FIB/report/dilution";
const char firstSettingValue[] = "1/10";
const int firstSettingLine = 77;

// Four groups parted by commas, each a caption and its ratios parted by semicolons. With the
// caption A for %1, the first becomes "A;1/5;1/10;1/20;1/30". The semicolon after each marker also
// keeps arg() from reading a following digit as part of the marker's number.
const char dilutionTemplate[] = "%1;1/5;1/10;1/20;1/30,%2;1/5;1/10;1/20;1/30;1/40,%3;1/1;1/2;1/4;1/8,%4;1/1;3/4;1/2;1/4";
const char insertSettingTemplate[] = "insert into profile values('%1', '%2')";

// A first setting that the site holds already is the site's own.
constexpr Applied settingThere(const char *setting)
{
    return Applied::row("profile", "name", setting);
}

// The deletes must precede the replaces, or the new Latex and Saline rows would go too; plain
// Buffer is not written again and gives way to the Buffer(...) rows. A delete that matches nothing
// succeeds. A replace overwrites a row that collides with it on a unique key, a site's changed
// value included.
const Step reagentsAndAssaySettings[] = {
    { "delete from reagent where name = 'Buffer'", 91, Logged },
    { "delete from reagent where name = 'Latex'", 92, Logged },
    { "delete from reagent where name = 'Saline'", 93, Logged },
    { "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(0, 'Latex',\t     2000, 200, 3)", 94, Logged },
    { "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(0, 'FDP',           2000, 200, 3)", 95, Logged },
    { "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(2, 'Saline',\t     6500, 200, 6)", 96, Logged },
    { "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(2, 'Buffer(PT)',    6500, 200, 6)", 97, Logged },
    { "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(2, 'Buffer(APTT)',  6500, 200, 6)", 98, Logged },
    { "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(2, 'Buffer(FIB)',   6500, 200, 6)", 99, Logged },
    { "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(2, 'Buffer(TT)',    6500, 200, 6)", 100, Logged },
    { "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(2, 'Buffer(DD)',    6500, 200, 6)", 101, Logged },
    { "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(2, 'Buffer(EX)',    6500, 200, 6)", 102, Logged },
    { "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(2, 'Buffer(EN)',    6500, 200, 6)", 103, Logged },
    { "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(2, 'Buffer(FDP)',   6500, 200, 6)", 104, Logged },
    { "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(5, 'DD ct',         1000, 200, 1)", 105, Logged },
    { "replace into reagent (type, name, initVolume, alarmLimit, vialType) values(5, 'FDP ct',        1000, 200, 1)", 106, Logged },

    { "replace into profile values('DD/mix/times',\t\t\t3)", 108, Logged },
    { "replace into profile values('DD/max_clot_time',\t\t120)", 109, Logged },
    { "replace into profile values('specialValue/DD/P',\t\t0.1)", 110, Logged },
    { "replace into profile values('DD/priority',\t\t\t10)", 111, Logged },
    { "replace into profile values('FDP/mix/times',\t\t\t3)", 112, Logged },
    { "replace into profile values('FDP/max_clot_time',\t\t120)", 113, Logged },
    { "replace into profile values('specialValue/FDP/P',\t\t0.1)", 114, Logged },

    { "delete from profile where name='DD/disable'", 115, Logged },
    { "delete from profile where name='II/disable'", 116, Logged },
    { "delete from profile where name='V/disable'", 117, Logged },
    { "delete from profile where name='VII/disable'", 118, Logged },
    { "delete from profile where name='X/disable'", 119, Logged },
    { "delete from profile where name='VIII/disable'", 120, Logged },
    { "delete from profile where name='IX/disable'", 121, Logged },
    { "delete from profile where name='XI/disable'", 122, Logged },
    { "delete from profile where name='XII/disable'", 123, Logged },
    { "delete from profile where name='FDP/disable'", 124, Logged },
};

// Only analyst/FIB/odPercent is inserted with abort: if a unique key holds that name already, the
// statement alone is undone, the transaction stays open and the held value survives. The others
// use replace, which puts the default over a colliding row.
const Step scheduleAndAnalysisSettings[] = {
    { "replace into profile values('schedule/sample',\t\t6)", 131, Logged },
    { "replace into profile values('schedule/reagent',\t\t6)", 132, Logged },
    { "replace into profile values('schedule/mix',\t\t\t2)", 133, Logged },
    { "replace into profile values('schedule/dilution',\t\t12)", 134, Logged },
    { "replace into profile values('schedule/dilution/1/10',\t12)", 135, Logged },
    { "replace into profile values('schedule/dilution/1/20',\t17)", 136, Logged },
    { "replace into profile values('schedule/dilution/1/40',\t22)", 137, Logged },
    { "replace into profile values('schedule/clean',\t\t\t15)", 138, Logged },
    { "replace into profile values('schedule/test/PT',\t\t27)", 139, Logged },
    { "replace into profile values('schedule/test/FIB/table', '0.2,25;0.1,35;0.05,45;0.025,65')", 140, Logged },
    { "replace into profile values('schedule/test/APTT',\t\t50)", 141, Logged },
    { "replace into profile values('schedule/test/TT',\t\t35)", 142, Logged },
    { "replace into profile values('schedule/test/II',\t\t30)", 143, Logged },
    { "replace into profile values('schedule/test/V',\t\t30)", 144, Logged },
    { "replace into profile values('schedule/test/VII',\t\t30)", 145, Logged },
    { "replace into profile values('schedule/test/X',\t\t30)", 146, Logged },
    { "replace into profile values('schedule/test/VIII',\t\t30)", 147, Logged },
    { "replace into profile values('schedule/test/IX',\t\t30)", 148, Logged },
    { "replace into profile values('schedule/test/XI',\t\t30)", 149, Logged },
    { "replace into profile values('schedule/test/XII',\t\t30)", 150, Logged },

    { "insert or abort into profile values('analyst/FIB/odPercent', \t\t0.5)", 152, Logged },
    { "replace into profile values('analyst/FIB/odThreshold',\t'4,0.008; 6,0.004; 10,0.0025; 20,0.001; 40,0.0005')", 153, Logged },
    { "replace into profile values('analyst/APTT/odThreshold',\t'4,0.2; 10,0.05; 20,0.02')", 154, Logged },
    { "replace into profile values('analyst/odThreshold',\t    '4,0.2; 8,0.05; 10,0.01')", 155, Logged },
};

// The setting of each translated text and its step, in the order of
// Captions::Index. The dilution list is stored once, at the first gradient.
struct CaptionSetting
{
    const char *setting;
    int line;
    UpdateBase::OnFailure onFailure;
    // Filled for the fatal settings, so that a row already there does not fail the upgrade; a
    // logged one needs none, as its failure only leaves a line.
    Applied applied;
};

// The gradients take four rows so that the enum value can serve as the index, though only the
// first is used for writing: insertCaption() gets Gradient1 with the whole list.
const CaptionSetting captionSettings[] = {
    { "dilution", 86, Fatal, settingThere("dilution") },
    { "dilution", 86, Fatal, settingThere("dilution") },
    { "dilution", 86, Fatal, settingThere("dilution") },
    { "dilution", 86, Fatal, settingThere("dilution") },
    { "patient/sampleType", 89, Fatal, settingThere("patient/sampleType") },
    { "reagent/initVolume", 126, Logged, {} },
    { "reagent/alarmLimit", 127, Logged, {} },
    { "reagent/interruptLimit", 128, Logged, {} },
    { "patient/hospitalNo", 129, Logged, {} },
};
// Nine rows mean that HospitalNo is 8. This catches a missing or extra row but not two swapped
// ones, which would store a text under the wrong setting.
static_assert(std::size(captionSettings) == Captions::HospitalNo + 1, "one setting per caption");

// These go in after the reagent steps, the others before them.
const Captions::Index afterReagents[] = { Captions::InitialVolume, Captions::AlarmLimit, Captions::InterruptLimit,
                                          Captions::HospitalNo };

// Defaults, below version 3.

const Step calibrationMethods[] = {
    { "update assayCalibration set method=0, dispX='Log', dispY='Log' where name='PT'", 161, Logged },
    { "update assayCalibration set method=0, funX='Log', funY='Log', dispX='Log', dispY='Log' where name='PT 演算 FIB' or name='PT calculate FIB'", 162, Logged },
    { "update assayCalibration set method=0, dispX='Log', dispY='Log' where name='FIB'", 163, Logged },
    { "update assayCalibration set method=4, funX='Log', funY='Linear', dispX='Log', dispY='Log' where name='DD'", 164, Logged },
    { "update assayCalibration set method=4, funX='Log', funY='Linear', dispX='Log', dispY='Log' where name='FDP'", 165, Logged },
    { "update assayCalibration set method=4, funX='Log', funY='Linear', dispX='Log', dispY='Log' where name='AT'", 166, Logged },
    { "update assayCalibration set method=0, dispX='Log', dispY='Log' where name='II'", 167, Logged },
    { "update assayCalibration set method=0, dispX='Log', dispY='Log' where name='V'", 168, Logged },
    { "update assayCalibration set method=0, dispX='Log', dispY='Log' where name='VII'", 169, Logged },
    { "update assayCalibration set method=0, dispX='Log', dispY='Log' where name='X'", 170, Logged },
    { "update assayCalibration set method=0, dispX='Log', dispY='Log' where name='VIII'", 171, Logged },
    { "update assayCalibration set method=0, dispX='Log', dispY='Log' where name='IX'", 172, Logged },
    { "update assayCalibration set method=0, dispX='Log', dispY='Log' where name='XI'", 173, Logged },
    { "update assayCalibration set method=0, dispX='Log', dispY='Log' where name='XII'", 174, Logged },
};

// Every run.

const Step odPrecision = { "update assayItem set precision=-1 where name='OD'", 183, Logged };

// Doubles each single quote, which would otherwise end the literal: "d'eau" becomes "d''eau".
// Apply it only once, as a second pass would double the quotes again.
QString sqlString(QString text)
{
    return text.replace(QLatin1Char('\''), QLatin1String("''"));
}

// The value goes in as a string literal, so a translation is stored as it is.
QString insertStatement(const char *setting, const QString &value)
{
    // Both markers are filled in one arg() call, so a value that holds "%1" is left alone. The
    // setting's name is not escaped and so must hold no quote.
    return QString::fromLatin1(insertSettingTemplate).arg(QLatin1String(setting), sqlString(value));
}

} // namespace

// The stamp comes after the schema and before the settings.
const UpdateBase::Description UpdateProfile::description
        = { "profile.db", sourceTag, UpdateProfile::targetVersion, { 72, 73 }, UpdateBase::Access::Writes };

UpdateProfile::UpdateProfile(QObject *parent)
    : UpdateBase(description, parent)
{
}

bool UpdateProfile::update()
{
    if (version() < 1 && !upgradeToVersion1())
        return false;
    // These are logged steps, so false here means that the database itself failed. The new unique
    // index still admits old curves that share a name: instrUuid is NULL in them when the column
    // is added, and SQLite counts NULLs as distinct.
    if (version() < 2 && !run(sourceTag, version2Schema))
        return false;
    return version() >= 3 || run(sourceTag, version3Schema);
}

// Relies on version() still giving the version read before the stamp. If it gave the stamped one,
// both sets of defaults would be skipped.
bool UpdateProfile::updateAfterStamp()
{
    if (version() < 2 && !writeVersion2Defaults())
        return false;
    // Sets method, dispX and dispY, which version3Schema adds, so it cannot run before update().
    // An update for an assay that the site lacks matches no row and passes.
    if (version() < 3 && !run(sourceTag, calibrationMethods))
        return false;
    if (!run(sourceTag, odPrecision))
        return false;
    // Reached at any version, like the step above. A false here undoes the whole run, the stamp
    // included.
    return fillAssayVariables(*this);
}

bool UpdateProfile::upgradeToVersion1()
{
    // The empty text and the 0 stand for no index: the unique name column makes SQLite keep one of
    // its own.
    const Rebuild user { QStringLiteral("user"), QLatin1String(userDefinition), 23, QString(), 0, 25 };
    return rebuildTable(sourceTag, user) && run(sourceTag, createCurveInfoAndVersion);
}

bool UpdateProfile::writeVersion2Defaults()
{
    // One pass, so that a translation holding "%2" is stored as it is.
    const QString dilution = QString::fromLatin1(dilutionTemplate)
                                     .arg(caption(Captions::Gradient1), caption(Captions::Gradient2),
                                          caption(Captions::Gradient3), caption(Captions::Gradient4));
    // The chain fixes the order and stops at the first failure. It follows the step numbers: 77,
    // 86, 89, 91 to 124, then 126 to 129 and 131 to 155.
    if (!insertSetting(firstSettingName, QLatin1String(firstSettingValue), firstSettingLine, Fatal,
                       settingThere(firstSettingName))
        || !insertCaption(Captions::Gradient1, dilution)
        || !insertCaption(Captions::SampleType, caption(Captions::SampleType))
        || !run(sourceTag, reagentsAndAssaySettings))
        return false;
    for (const Captions::Index index : afterReagents) {
        if (!insertCaption(index, caption(index)))
            return false;
    }
    return run(sourceTag, scheduleAndAnalysisSettings);
}

QString UpdateProfile::caption(int index)
{
    // tr() gives back the source text where it finds no translation. The row keeps the language in
    // force during the upgrade; a later change of language does not touch it.
    return tr(Captions::text(Captions::Index(index)));
}

// Takes the value apart from the index because the dilution row stores a composed list, not its
// own caption. The index is not range-checked, so it must be one of Captions::Index.
bool UpdateProfile::insertCaption(int index, const QString &value)
{
    const CaptionSetting &setting = captionSettings[index];
    return insertSetting(setting.setting, value, setting.line, setting.onFailure, setting.applied);
}

// A first setting that the site holds already is the site's own: it is kept,
// as the old tool kept it once the stamp was written. Without a version row
// it is not known whether the site ever had these defaults, so none is
// written over its settings.
bool UpdateProfile::insertSetting(const char *setting, const QString &value, int line, OnFailure onFailure,
                                  const Applied &applied)
{
    const QString sql = insertStatement(setting, value);
    // versionRowMissing() has to tell the state before the stamp, since the stamp has written a
    // row by now. Take a site that holds "dilution": with the version row missing, the upgrade
    // fails here before the insert is tried; with no version table at all it goes on to run(),
    // where an insert refused as a duplicate counts as done and the site's value stays.
    if (applied.kind == Applied::Kind::Row && versionRowMissing() && holdsRow(applied.name, applied.member, applied.text))
        return fail(UpgradeFailure::Kind::Content,
                    QStringLiteral("profile.db holds this setting, but its version table has no row,"
                                   " so its version is not known: restore its version row"
                                   " (see README.md, \"A version table without a row\")"),
                    sql, sourceTag, line);
    return run(sourceTag, sql, line, onFailure, applied);
}
