#ifndef UPGRADEFAILURE_H
#define UPGRADEFAILURE_H

#include <QString>

// What made a statement, and with it an attempt at an upgrade, fail: the one
// value that a failed-statement line leaves, which the frame returns.
struct UpgradeFailure
{
    // Content: the statement's own content explains it (a table, column or
    // row there or missing, a constraint). Database: the database itself
    // failed, so no later step can be trusted.
    enum class Kind { Content, Database };

    QString location; // such as ".\updateprofile ( 77 )"
    Kind kind = Kind::Database;
    QString statement; // as it was run
    QString errorText; // as the failed-statement line shows it
    QString reason; // SQLite's own text where there is one
    bool constraint = false; // a constraint refused the statement
    // SQLite ended the transaction itself when the statement failed.
    bool endedTransaction = false;
    // A logged step that failed only because SQLite ended the transaction:
    // one statement at a time it would just have failed, so the upgrade
    // begins again without it.
    bool beginsAgain = false;

    // The step as the frame skips it: its location and its statement.
    QString step() const { return location + QLatin1Char(' ') + statement; }
};

#endif // UPGRADEFAILURE_H
