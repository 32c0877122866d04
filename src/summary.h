#ifndef SUMMARY_H
#define SUMMARY_H

#include "status.h"

#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QString>

// What a run did, or a dry run would do, to each database, and which
// translations it loaded: the summary of --dry-run and --verbose, as text or
// as JSON, and the line on standard error that ends a failed run.
namespace Summary {

struct Outcome
{
    Status::Database database;
    bool tried = false;
    bool passed = false;
    bool existed = true;
    bool versionRead = false;
    int storedVersion = 0;
    QString failedAt {}; // the failed line's location, such as ".\updatebase ( 31 )"
    QString failureReason {};
    QByteArray backupPath {};
    bool backupWasThere = false; // a copy already there held the same bytes
    qint64 milliseconds = 0;
};

// A name tried as a translation.
struct Translation
{
    QByteArray name;
    bool afterLog = true; // false for LOGFILE, which is tried too
    QString loadedFrom; // empty when it loaded nowhere
    QString refused; // the first file found for it that is not a translation
};

struct Run
{
    bool dryRun = false;
    QList<Outcome> outcomes;
    QList<Translation> translations;
};

bool passed(const Run &run);
QByteArray text(const Run &run);
QByteArray json(const Run &run);
// The database that failed, where and why, what became of each database,
// and where the log is.
QByteArray failureLine(const Run &run, const QByteArray &logShown);

// The one JSON document of standard output, for a run and for --status.
QByteArray jsonDocument(const char *command, const QJsonArray &databases, const QJsonArray &translations);

} // namespace Summary

#endif // SUMMARY_H
