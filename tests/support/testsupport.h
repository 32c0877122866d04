#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

#include <QByteArray>
#include <QMetaType>
#include <QHash>
#include <QList>
#include <QPair>
#include <QProcessEnvironment>

class QProcess;
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <QtGlobal>

#include <sqlite3.h>

#include <functional>

// Helpers shared by the suites. They reach SQLite directly, not through Qt's
// driver, so that what the tool wrote is checked by an independent reader.
namespace TestSupport {

// ---- Databases ----------------------------------------------------------

// A connection of the tests' own to a database file, closed with the object.
class Connection
{
public:
    enum class Open { CreateIfMissing, ExistingOnly };

    explicit Connection(const QString &path, Open open = Open::CreateIfMissing);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool isOpen() const { return m_open; }
    sqlite3 *handle() const { return m_db; }
    // SQLite's text for the last failure.
    QString errorText() const;

    // Runs one or more statements; false when one fails.
    bool exec(const QByteArray &sql);
    bool exec(const QString &sql) { return exec(sql.toUtf8()); }
    // Each row's values as SQLite's text, a null QString for NULL; `ok`, when
    // given, tells whether the statement ran to its end.
    QList<QStringList> rows(const QString &sql, bool *ok = nullptr);

private:
    sqlite3 *m_db = nullptr;
    bool m_open = false;
};

// A file of tests/fixtures.
QString fixturePath(const QString &name);
QByteArray readFixture(const QString &name);

// Runs an SQL script (several statements, triggers included) on a database
// file, creating it when missing. Fails the current test on error.
void execScript(const QString &databasePath, const QByteArray &sql);
// A fixture's script, with the fixtures it reads (".read NAME") in place.
QByteArray fixtureScript(const QString &fixtureName);
void createFromFixture(const QString &databasePath, const QString &fixtureName);

// Changes to a legacy profile.db that the suites share. settingRefused makes
// line 77, the first default setting, fail: the upgrade is refused.
// conflictRollback makes a logged step's conflict end the transaction, so
// that the upgrade begins again without it.
extern const QString settingRefused;
extern const QString conflictRollback;

// Databases built once, each from its script, and copied wherever a test
// needs one: a suite builds each fixture once instead of once per row.
// The databases of a site, each from a fixture of tests/fixtures with an
// optional change; no fixture, no file. qc.db is the minimal one.
struct SiteFixtures
{
    QString profile, profileChange, data, dataChange;
};

class FixtureDatabases
{
public:
    // The database of tests/fixtures/NAME.sql, built on first use.
    QString path(const QString &name);
    // Builds the database NAME from a script of its own.
    void build(const QString &name, const QByteArray &script);
    // Writes a copy of database NAME to `destination`, then runs `change`
    // there, if any.
    void copy(const QString &name, const QString &destination, const QByteArray &change = QByteArray());
    QByteArray bytes(const QString &name);
    void createSite(const QString &directory, const SiteFixtures &site);
    // The large sample site of tests/fixtures/large-*-v0.sql at `scale` (see
    // there), built once as "large-profile" and "large-data".
    SiteFixtures largeSite(int scale);

private:
    QTemporaryDir m_directory;
    QHash<QString, QString> m_paths;
};

// Each row of a query as its values' text joined by "|", NULL for a null
// value. Where the storage class or the exact bytes matter, the query says
// so with SQLite's own typeof(), quote() or hex().
QStringList selectRows(const QString &databasePath, const QString &sql);
// The first value of the first row, typed as SQLite stores it (qint64,
// double, QString, QByteArray or a null QVariant), or an invalid QVariant
// when there is no row.
QVariant selectValue(const QString &databasePath, const QString &sql);

// The rows of its version table.
QStringList versionRows(const QString &databasePath);
// The value of a setting in profile.db, as text.
QString setting(const QString &profilePath, const QString &name);

// Logical content: every schema object and every row with its storage class.
// Two databases with the same dump hold the same data.
QString dump(const QString &databasePath);

// PRAGMA integrity_check on an existing database: "ok", what it found, or why
// the file could not be read. Never fails the test itself.
QString integrityCheck(const QString &databasePath);
// Opens an existing database and reads its schema, which rolls back a journal
// left by a crashed writer. Empty on success, else SQLite's error text.
QString rollBackHotJournal(const QString &databasePath);

// ---- Golden files -------------------------------------------------------

// DBUPDATE_UPDATE_EXPECTED=1 in the environment: the golden files of
// tests/expected are written, not compared. Review the change with git diff
// before committing it.
bool updatingExpected();
// Compares `actual` with tests/expected/NAME byte for byte; a difference
// fails the test with the output of diff -u, and returns false.
bool compareWithExpectedFile(const QString &name, const QByteArray &actual);
// Compares `rows` (of selectRows) with the listing tests/expected/NAME, whose
// first line is the query that lists them. When it is written instead, the
// test is skipped.
void compareWithExpected(const QString &name, const QString &query, const QStringList &rows);
// The golden log of the current row, tests/expected/SUITE/FUNCTION/ROW.log,
// the row's data tag in lower case with each run of other characters than
// letters and digits as one "-"; SUITE/FUNCTION.log for a test without rows.
QString expectedLogName();
bool compareWithExpectedLog(const QByteArray &log);

// ---- Messages and in-process upgrades -----------------------------------

// Collects every message raised while it exists, in place of Qt Test's
// output.
class MessageCapture
{
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    const QStringList &messages() const { return m_messages; }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);

    static MessageCapture *s_current;
    MessageCapture *m_outer = nullptr;
    QtMessageHandler m_previous = nullptr;
    QStringList m_messages;
};

struct Upgrade
{
    bool upgraded = false;
    QStringList messages;
};
// Runs `upgrade` in `directory` as the tool runs an updater, with its
// messages captured, and then lets go of the connection that the updater
// leaves open for the next one.
Upgrade upgradeIn(const QString &directory, const std::function<bool()> &upgrade);
template<typename Updater>
Upgrade upgradeIn(const QString &directory)
{
    return upgradeIn(directory, []() {
        Updater updater;
        return updater.bringUpToDate();
    });
}

// ---- Log lines and versions ---------------------------------------------

// The source tags of the log's locations.
extern const char baseTag[];
extern const char profileTag[];
extern const char dataTag[];
// A location of the log, ".\tag ( N )".
QString statementLocation(const char *tag, int line);
// The failed-statement line as the log handler writes it, the one builder of
// it in the tests; and the same as a line of the log file.
QString failedStatement(const QString &location, const QString &error, const QString &statement);
QString failedStatement(const char *tag, int line, const QString &error, const QString &statement);
QByteArray failedLogLine(const char *tag, int line, const QString &error, const QString &statement);

// The version the tool brings a database to, from the updaters' constants;
// 0 for qc.db, which it only reads.
int targetVersion(const QString &databaseName);
QByteArray targetText(const QString &databaseName);
// The version rows of a database that the tool upgraded: the target version
// alone.
QStringList upgradedVersionRows(const QString &databaseName);
// The statement that stamps that version.
QString stampStatement(const QString &databaseName);
// The summary's "FROM → TARGET", and --status's "upgrade to TARGET pending".
extern const QByteArray arrow;
QByteArray upgradeWords(int from, const QString &databaseName);
QByteArray pendingWords(const QString &databaseName);

// ---- The tool -----------------------------------------------------------

// The tool's exit statuses: an upgrade failed, or the run was refused before
// anything was opened.
const int failedExit = 1;
const int refusedExit = 2;

// Runs the built dbupdate in `directory`.
struct Run
{
    int exitCode = -1;
    bool crashed = false;
    QByteArray standardOutput;
    QByteArray standardError;
};
// How long a run may take before it is killed; a test of a run that could
// block gives it less.
const int runBoundMs = 120000;
Run runTool(const QString &directory, const QStringList &arguments,
            const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
            int timeoutMs = runBoundMs);
// Runs `command`, the program and its arguments, in `directory`.
Run runCommand(const QString &directory, const QStringList &command);
QString toolPath();

// The tool run as another user, which only root can do: through setpriv with
// `credentials` (such as --reuid=65534 --regid=65534 --clear-groups), from a
// copy of the tool that any user can reach.
class ToolAsUser
{
public:
    explicit ToolAsUser(const QStringList &credentials);
    // Empty when the tool can be run so here, else why not.
    QString whyNot() const { return m_whyNot; }
    QStringList command(const QStringList &arguments) const { return m_command + arguments; }

private:
    QTemporaryDir m_copy;
    QStringList m_command;
    QString m_whyNot;
};
// The tool's --json output read by Python's own parser and checked against
// the schema by tests/support/json_summary.py: a line for the document, then one per
// database and per translation. A document that fails the check gives one
// line that says why.
QStringList jsonSummary(const QByteArray &json);
// Standard error less the line that ends a failed run, which tells a dry run
// from a real one.
QByteArray withoutRunFailedLine(const QByteArray &standardError);
// The tool run by a shell `command` as "$@", such as "ulimit -f 64 && exec \"$@\"".
Run runInShell(const QString &directory, const QString &command, const QStringList &arguments,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
// The run of a started process, once it has ended; one that has not ended
// within the bound is killed and counts as crashed.
Run finishedRun(QProcess &process, int timeoutMs = runBoundMs);

// Standard error without the lines of progress that --verbose adds.
QByteArray withoutProgress(const QByteArray &standardError);

// A sanitized tool ends with status 1 on a finding, which would pass for a
// clean failure: from here on such a tool ends with 86 instead.
void distinguishSanitizerFindings();

// The environment that preloads tests/support/faultinject/ into the tool, with its
// settings.
QProcessEnvironment injectorEnvironment(const QList<QPair<QString, QString>> &settings);

// profile.db, data.db and qc.db, in the order the tool upgrades them.
const QStringList &siteDatabases();

// A FIFO, a device or a socket, or a link to one.
bool isSpecialFile(const QString &path);

// What a site's folder holds of each database before a run.
class SiteState
{
public:
    explicit SiteState(const QString &directory);
    QString directory() const { return m_directory; }

    struct File
    {
        bool exists = false;
        bool isDirectory = false;
        bool isSpecial = false; // a FIFO, a device or a socket: never read
        QByteArray bytes;
    };
    File file(const QString &name) const { return m_files.value(name); }

private:
    QString m_directory;
    QHash<QString, File> m_files;
};

// A run that the tool must refuse at the database `failing`: exit status 1,
// the log (at `logPath`) exactly `log`, each database before `failing`
// upgraded and sound, `failing` and every later one as it was, byte for byte
// (a missing one is not there after the run either: the later ones are
// neither opened nor created, and a `failing` that the run created is
// removed again), and no journal left.
void expectRefused(const SiteState &before, const Run &run, const QString &failing, const QByteArray &log,
                   const QString &logPath);
// expectRefused's conditions but the log: empty when they hold, else the first
// that does not.
QString whyNotRefused(const SiteState &before, const Run &run, const QString &failing);
// The same for a run of the tool in `directory`; the log is the first argument.
void expectRefused(const QString &directory, const QString &failing, const QByteArray &log,
                   const QStringList &arguments = QStringList { QStringLiteral("run.log") },
                   const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

// The same, with the log compared with the row's golden log
// (expectedLogName()).
void expectRefusedWithExpectedLog(const SiteState &before, const Run &run, const QString &failing,
                                  const QString &logPath);
void expectRefusedWithExpectedLog(const QString &directory, const QString &failing,
                                  const QStringList &arguments = QStringList { QStringLiteral("run.log") },
                                  const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

// ---- Sweeps -------------------------------------------------------------

// A sweep's failures, counted by figure; the first `shown` are described.
struct FailureNotes
{
    QStringList problems;
    int shown = 10;

    void note(int &figure, const QString &problem)
    {
        ++figure;
        if (problems.size() < shown)
            problems.append(problem);
    }
};

// DBUPDATE_SWEEP=full asks a sweep for all its cases, not the bounded subset.
bool fullSweep();
// The seed of a sweep's random cases: DBUPDATE_SWEEP_SEED, or the sweep's own.
quint32 sweepSeed(quint32 ownSeed);
// The numbers of the cases to run: DBUPDATE_FUZZ_CASE alone when it is set.
QList<int> caseNumbers(int bounded, int full);

// Runs body(0) to body(count - 1), one thread a core.
void inParallel(int count, const std::function<void(int)> &body);

// ---- Files --------------------------------------------------------------

// Every file and folder under a folder, with a checksum of each file's
// bytes: whatever a run adds, removes or changes shows. The files are read by
// another process: closing a descriptor of a database here would drop the
// locks that the test's own connections hold on it. `except` names files to
// leave out, by their path under the folder.
QStringList snapshot(const QString &directory, const QStringList &except = QStringList());
// The folder itself and everything under it with its size, modification and
// change times in nanoseconds, read by another process likewise: a file
// written back as it was, or one made and removed again, shows.
QStringList fileTimes(const QString &directory, const QStringList &except = QStringList());

QByteArray readFile(const QString &path);
// What the tool's log holds for `utf8`: the text in the locale's code page,
// which is UTF-8 on Linux and the ANSI code page (936 on the GBK sites) on
// Windows.
QByteArray asLogged(const QByteArray &utf8);
// The tool's log at `path` in UTF-8, as the golden logs hold it.
QByteArray readLog(const QString &path);
void writeFile(const QString &path, const QByteArray &content);

// A statement that the tool prepared, as DBUPDATE_PREPARE_TRACE records it.
struct Prepared
{
    QString database; // its file name
    QByteArray sql;   // UTF-8
};
// The records of DBUPDATE_PREPARE_TRACE: "prepare LENGTH PATH", the text.
QList<Prepared> readPrepareTrace(const QByteArray &trace, QString *error);

} // namespace TestSupport

Q_DECLARE_METATYPE(TestSupport::SiteFixtures)

#endif // TESTSUPPORT_H
