/*
 * Turns the record of a run into the bytes of its text summary, its JSON document and the closing
 * line of a failed run. kindOf first sorts an outcome into one Kind; the text, the JSON state and
 * the failure line's list of states each switch on that Kind, so they differ in wording but not in
 * judgement. The functions only read the Run and, for the folder, the process's current directory,
 * and they return their output without writing it anywhere.
 */
#include "summary.h"

#include "outputtext.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

// The arrow as its UTF-8 bytes, which do not depend on the encoding the source is compiled with.
// The space after the last escape also ends it: a hex digit there would be read as part of the
// escape.
const char arrow[] = " \xe2\x86\x92 ";
const char chineseCaptions[] = "; the captions stay in Chinese";

enum class Kind { Upgraded, Restamped, UpToDate, Failed, NotFound, NotTried, ReadOnly };

// The order of the tests matters, since the fields of an outcome keep their defaults until
// something sets them. With target 3, a passed outcome with stored version 1 is Upgraded, with 3
// UpToDate and with 5 Restamped.
Kind kindOf(const Summary::Outcome &outcome)
{
    const int target = outcome.database.targetVersion;
    // An untried outcome still has passed false and existed true, and would count as Failed
    // further down.
    if (!outcome.tried)
        return Kind::NotTried;
    // Target 0 is settled before passed is looked at, and before the version comparison, where any
    // positive stored version would look like a restamp.
    if (target == 0)
        return Kind::ReadOnly;
    if (!outcome.passed)
        return outcome.existed ? Kind::Failed : Kind::NotFound;
    if (outcome.storedVersion == target)
        return Kind::UpToDate;
    return outcome.storedVersion > target ? Kind::Restamped : Kind::Upgraded;
}

const char *jsonState(Kind kind, bool dryRun)
{
    switch (kind) {
    case Kind::Upgraded:
        return dryRun ? "would_upgrade" : "upgraded";
    case Kind::Restamped:
        return dryRun ? "would_restamp" : "restamped";
    case Kind::UpToDate:
        return "up_to_date";
    case Kind::Failed:
        return dryRun ? "would_fail" : "failed";
    case Kind::NotFound:
        return "not_found";
    case Kind::NotTried:
        return "not_tried";
    // There is no default case, so a compiler that checks switches over enums can point out a Kind
    // added later and not handled here.
    case Kind::ReadOnly:
        break;
    }
    return "read_only";
}

// The directory is read at the time of the call, so the output names the right folder only while
// the process has not changed directory since the run.
QByteArray folder()
{
    return OutputText::escaped(QFile::encodeName(QDir::currentPath()));
}

QByteArray shown(const QString &text)
{
    return OutputText::escaped(text.toUtf8());
}

QByteArray versions(const Summary::Outcome &outcome)
{
    return QByteArray::number(outcome.storedVersion) + arrow + QByteArray::number(outcome.database.targetVersion);
}

QByteArray seconds(const Summary::Outcome &outcome)
{
    // Two decimals, rounded: 412 milliseconds become " in 0.41 s".
    return " in " + QByteArray::number(double(outcome.milliseconds) / 1000.0, 'f', 2) + " s";
}

// "would upgrade 1 → 3", or "upgraded 1 → 3 in 0.41 s"; a database that a
// later one's failure leaves committed says so.
QByteArray changed(const Summary::Outcome &outcome, const char *wouldDo, const char *done, const char *note,
                   const Summary::Run &run)
{
    if (run.dryRun)
        return wouldDo + versions(outcome) + note;
    return done + versions(outcome) + note + seconds(outcome) + (Summary::passed(run) ? "" : ", kept");
}

// Only the upgraded, restamped and up-to-date cases leave the switch by break and can have a
// backup named after them; the others return their whole text at once.
QByteArray summaryText(const Summary::Outcome &outcome, const Summary::Run &run)
{
    QByteArray text;
    switch (kindOf(outcome)) {
    case Kind::Upgraded:
        text = changed(outcome, "would upgrade ", "upgraded ", "", run);
        break;
    case Kind::Restamped:
        text = changed(outcome, "would restamp ", "restamped ", " (newer than this tool)", run);
        break;
    case Kind::UpToDate:
        text = "up to date";
        break;
    case Kind::Failed: {
        const QByteArray failed = run.dryRun ? "would fail" : "failed";
        return outcome.failedAt.isEmpty() ? failed : failed + ": " + outcome.failedAt.toUtf8();
    }
    case Kind::NotFound:
        return "not found in " + folder();
    case Kind::NotTried:
        return "not tried";
    case Kind::ReadOnly:
        return "read only (not upgraded)";
    }
    // A copy that was already there is reported the same way in a dry run, so backupWasThere is
    // tested before dryRun.
    if (!outcome.backupPath.isEmpty())
        text += (outcome.backupWasThere ? ", already backed up to " : run.dryRun ? ", would back up to " : ", backed up to ")
                + OutputText::escaped(outcome.backupPath);
    return text;
}

bool anyLoaded(const Summary::Run &run)
{
    for (const Summary::Translation &translation : run.translations) {
        if (!translation.loadedFrom.isEmpty())
            return true;
    }
    return false;
}

// The translations loaded, and those named after LOGFILE that did not load:
// a mistyped name would otherwise leave the captions in Chinese unseen.
QByteArray translationLines(const Summary::Run &run)
{
    // One loaded translation is enough to drop the remark about Chinese captions from the lines of
    // the names that failed.
    const QByteArray unchanged = anyLoaded(run) ? "" : chineseCaptions;
    QByteArray lines;
    bool named = false;
    for (const Summary::Translation &translation : run.translations) {
        // LOGFILE, whose afterLog is false, gets a line only if it loaded, and it does not count
        // as a named translation.
        named = named || translation.afterLog;
        const QByteArray name = OutputText::escaped(translation.name) + ": ";
        if (!translation.loadedFrom.isEmpty())
            lines += name + "loaded from " + shown(translation.loadedFrom) + '\n';
        else if (translation.afterLog && translation.refused.isEmpty())
            lines += name + "not found" + unchanged + '\n';
        else if (translation.afterLog)
            lines += name + shown(translation.refused) + " is not a translation" + unchanged + '\n';
    }
    // Reached, for instance, when LOGFILE was the only name tried and it loaded nowhere: without
    // this line the text would not mention translations at all.
    if (!named && !anyLoaded(run))
        lines += QByteArray("no translation named") + chineseCaptions + '\n';
    return lines;
}

QJsonValue textOrNull(const QByteArray &text)
{
    // A default QJsonValue is null, which keeps "does not apply" distinct from an empty string.
    return text.isEmpty() ? QJsonValue() : QJsonValue(QString::fromUtf8(text));
}

// The location as the updater logs it: ".\updateprofile ( 77 )".
QJsonValue failedLine(const Summary::Outcome &outcome)
{
    static const QRegularExpression location(QStringLiteral("^(.*) \\( ([0-9]+) \\)$"));
    const QRegularExpressionMatch match = location.match(outcome.failedAt);
    // An empty failedAt does not match either, so a failure without a location gives null and its
    // reason is left out with it.
    if (outcome.passed || !match.hasMatch())
        return QJsonValue();
    return QJsonObject { { QStringLiteral("tag"), match.captured(1) },
                         { QStringLiteral("line"), match.captured(2).toInt() },
                         { QStringLiteral("reason"), QString::fromUtf8(shown(outcome.failureReason)) } };
}

QJsonObject outcomeJson(const Summary::Outcome &outcome, bool dryRun)
{
    // The stored version is null unless it was really read from an existing file; otherwise its
    // default 0 would pass for a version.
    QJsonObject object = Status::jsonObject(outcome.database,
                                            outcome.versionRead && outcome.existed ? QJsonValue(outcome.storedVersion)
                                                                                   : QJsonValue(),
                                            jsonState(kindOf(outcome), dryRun));
    if (outcome.tried)
        object.insert(QStringLiteral("seconds"), double(outcome.milliseconds) / 1000.0);
    object.insert(QStringLiteral("backup"), textOrNull(OutputText::escaped(outcome.backupPath)));
    object.insert(QStringLiteral("failed_line"), failedLine(outcome));
    return object;
}

QJsonObject translationJson(const Summary::Translation &translation)
{
    // A load outweighs a refusal: if one file was refused and another loaded, the state is
    // "loaded" and the file is the loaded one. With neither, the file is null.
    const bool loaded = !translation.loadedFrom.isEmpty();
    const char *state = loaded ? "loaded" : translation.refused.isEmpty() ? "not_found" : "not_a_translation";
    const QString file = loaded ? translation.loadedFrom : translation.refused;
    return QJsonObject { { QStringLiteral("name"), QString::fromUtf8(OutputText::escaped(translation.name)) },
                         { QStringLiteral("state"), QLatin1String(state) },
                         { QStringLiteral("file"), textOrNull(shown(file)) } };
}

// What the failure line says of each database.
QByteArray stateAfterFailure(const Summary::Outcome &outcome, bool dryRun)
{
    switch (kindOf(outcome)) {
    case Kind::Upgraded:
        return dryRun ? "unchanged" : "upgraded and kept";
    case Kind::Restamped:
        return dryRun ? "unchanged" : "restamped and kept";
    case Kind::UpToDate:
        return "up to date";
    case Kind::Failed:
        return "unchanged";
    case Kind::NotFound:
        return "not found";
    case Kind::NotTried:
        return "not tried";
    case Kind::ReadOnly:
        break;
    }
    return "read only";
}

// Gives as much as is known: a missing file is named with the folder, a failure without a location
// stands alone, and otherwise location and reason follow.
QByteArray whyFailed(const Summary::Outcome &outcome, bool dryRun)
{
    const QByteArray failed = outcome.database.name + QByteArray(dryRun ? " would fail" : " failed");
    if (!outcome.existed)
        return failed + ": not found in " + folder();
    if (outcome.failedAt.isEmpty())
        return failed;
    return failed + " at " + outcome.failedAt.toUtf8() + ": " + shown(outcome.failureReason);
}

} // namespace

namespace Summary {

// An untried database counts against the run as long as its passed is false; a run without
// outcomes passes.
bool passed(const Run &run)
{
    for (const Outcome &outcome : run.outcomes) {
        if (!outcome.passed)
            return false;
    }
    return true;
}

QByteArray text(const Run &run)
{
    QByteArray lines;
    for (const Outcome &outcome : run.outcomes)
        lines += Status::row(outcome.database.name, summaryText(outcome, run));
    return lines + translationLines(run);
}

QByteArray json(const Run &run)
{
    QJsonArray databases;
    for (const Outcome &outcome : run.outcomes)
        databases.append(outcomeJson(outcome, run.dryRun));
    QJsonArray translations;
    for (const Translation &translation : run.translations) {
        // The same rule as in the text summary: LOGFILE is listed only when it loaded, the names
        // after it in either case.
        if (translation.afterLog || !translation.loadedFrom.isEmpty())
            translations.append(translationJson(translation));
    }
    return jsonDocument(run.dryRun ? "dry_run" : "run", databases, translations);
}

// Meant for a run in which a tried database did not pass; without one, the reason stays empty. If
// there are several, the last is explained, while the list of states covers them all. logShown is
// inserted as given, so the caller escapes it.
QByteArray failureLine(const Run &run, const QByteArray &logShown)
{
    QByteArray why;
    QByteArrayList states;
    for (const Outcome &outcome : run.outcomes) {
        // Untried databases have not passed either, and without the first test one of them would
        // replace the real reason.
        if (outcome.tried && !outcome.passed)
            why = whyFailed(outcome, run.dryRun);
        states.append(outcome.database.name + QByteArray(" ") + stateAfterFailure(outcome, run.dryRun));
    }
    return "dbupdate: " + why + "; " + states.join(", ") + "; see " + logShown + '\n';
}

QByteArray jsonDocument(const char *command, const QJsonArray &databases, const QJsonArray &translations)
{
    // QJsonObject keeps its keys sorted, so the output has command, databases, folder,
    // translations, whatever the order here.
    const QJsonObject document { { QStringLiteral("command"), QLatin1String(command) },
                                 { QStringLiteral("folder"), QString::fromUtf8(folder()) },
                                 { QStringLiteral("databases"), databases },
                                 { QStringLiteral("translations"), translations } };
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

} // namespace Summary
