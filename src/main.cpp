/*
 * Upgrades the site's databases in a fixed order, or only reports their state, and turns the
 * result into text, JSON and an exit status. main() prepares the process, lets Restore take the
 * call if it was asked for, and then has whyRefused() fill one CommandLine from the arguments or
 * return a reason to stop. Those checks come before the log is opened, so a refused call leaves no
 * trace in it. run() then opens the log, creates the QCoreApplication, installs the translations
 * and collects one DatabaseResult per database in a Summary::Run. The summary, the failure line
 * and the exit status are all drawn from that one object.
 */
#include "backupplan.h"
#include "databases.h"
#include "integritycheck.h"
#include "logfile.h"
#include "outputtext.h"
#include "platform.h"
#include "restore.h"
#include "progress.h"
#include "sitefiles.h"
#include "status.h"
#include "summary.h"
#include "translationfile.h"
#include "updatedata.h"
#include "updateprofile.h"
#include "updateqc.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSqlError>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QLibraryInfo>
#include <QStringList>
#include <QTranslator>

#include <cstdio>
#include <iterator>

namespace {

// A run refused before anything was opened, a failed upgrade, and what
// --status found, for a script to act on.
const int refusedStatus = 2;
// The same number as unreadableStatus, so a script tells the two apart by whether it passed
// --status.
const int failedStatus = 1;
const int unreadableStatus = 1;
// Has to differ from 2, because a --status call can itself end with refusedStatus.
const int pendingStatus = 3;
const int newerStatus = 4;
// At most 9 are open at once: the log, Qt's event loop, and for a WAL
// database under --backup, the database with its -wal and -shm, a second
// connection's database and -wal, the copy and its folder. The rest is room
// to spare. Without one for its event loop, Qt ended the process with SIGTRAP.
const int descriptorsNeeded = 16;
// The location that a backup copy's failure is logged at.
const int backupLine = 37;

const char usage[] =
        "Usage: dbupdate [--dry-run] [--verbose] [--json] [--backup DIR] [--] [LOGFILE [TRANSLATION...]]\n"
        "  or:  dbupdate [--dry-run] --restore DIR [LOGFILE]\n"
        "  or:  dbupdate --status [--json]\n"
        "  or:  dbupdate --help | --version\n"
        "Upgrade, in place, profile.db, data.db and qc.db in the current directory\n"
        "to the current schema and default content.\n"
        "\n"
        "Options:\n"
        "  --dry-run          run the whole upgrade and log as usual, on a private\n"
        "                     copy of each database that is then removed, and print\n"
        "                     what the real run would do; no file of the site changes\n"
        "  --verbose          after a real run, print what was done; show each\n"
        "                     database's phases on standard error as they go (also\n"
        "                     shown, in place, whenever standard error is a terminal)\n"
        "  --json             print the summary, or the status, as one JSON document\n"
        "                     (with --dry-run, --verbose or --status)\n"
        "  --backup DIR, --backup=DIR\n"
        "                     before the first step on profile.db or data.db, copy\n"
        "                     the database into DIR (created when missing; its\n"
        "                     parent must exist) as NAME.vVERSION, unless it is at\n"
        "                     its version already; an existing file is never\n"
        "                     overwritten\n"
        "  --restore DIR      put back each copy that --backup DIR took, while its\n"
        "                     database holds what that upgrade left; refuses a\n"
        "                     database written since, held by another program,\n"
        "                     with two copies or a damaged copy (README.md:\n"
        "                     Restoring); with --dry-run, change nothing\n"
        "  --status           print the state of each database and change nothing\n"
        "  -h, --help         display this help and exit\n"
        "  --version          output version information and exit\n"
        "\n"
        "Options come before LOGFILE, in any order, each at most once; \"--\" ends\n"
        "them. A LOGFILE whose name begins with \"-\" follows \"--\", and a DIR that\n"
        "does is given as --backup=DIR. An argument after LOGFILE that begins with\n"
        "\"-\" is refused, and so are --status with any other argument but --json,\n"
        "and --help and --version with any other argument. A dry run always prints\n"
        "its summary, so --verbose adds nothing to it; with --backup it checks that\n"
        "each copy could be written, and writes none.\n"
        "\n"
        "LOGFILE is the file to which every diagnostic is appended, each line as\n"
        "it is written; without it, and for a line that cannot be written to it,\n"
        "diagnostics go to standard error. A LOGFILE that is one of the databases\n"
        "or their journals is refused, and so is every run while two of those\n"
        "names are one file. Every argument, LOGFILE included, is also tried as\n"
        "a translation (.qm) name, looked up in \".\", \"..\" and Qt's translations\n"
        "directory: \"dbupdate_en\" gives English captions.\n"
        "\n"
        "Files:\n"
        "  profile.db   settings, users, assays and curves: upgraded to version %d\n"
        "  data.db      patients and code tables: upgraded to version %d\n"
        "  qc.db        quality control: opened and its version read only\n"
        "\n"
        "Each database is upgraded in one transaction, so a failure leaves it as\n"
        "it was; the databases after a failed one are not opened. A database that\n"
        "is missing fails, and the run leaves no file in its place.\n"
        "\n"
        "Standard output, in UTF-8, has one line per database: the file name in\n"
        "the first 12 columns, then the rest. The summary (--dry-run, --verbose)\n"
        "gives \"would upgrade\" or \"upgraded\" with the stored version, an arrow\n"
        "and the new version (and the time it took, and \", kept\" when a later\n"
        "database failed), \"would restamp\" or \"restamped\" for a database newer\n"
        "than this tool, \"up to date\", \"would fail:\" or \"failed:\" with the\n"
        "location of the log line that made it fail, \"not found in FOLDER\", \"not\n"
        "tried\" after a failure, or \"read only (not upgraded)\"; \", backed up to\n"
        "DIR/NAME.vN\" (\", would back up to\" in a dry run) names the copy. Lines\n"
        "follow for the translations: \"NAME: loaded from FILE\", and for each name\n"
        "after LOGFILE that did not load, \"NAME: not found\" (or \"FILE is not a\n"
        "translation\"), with \"; the captions stay in Chinese\" when none loaded.\n"
        "A status line reads \"NAME  version N  STATE\": N is the stored version, or\n"
        "\"-\" when the file cannot be read, and STATE is one of \"upgrade to N\n"
        "pending\", \"up to date\", \"newer than this tool (N)\", \"read only (not\n"
        "upgraded)\", \"missing\", \"not a database\", \"hot journal: ...\" or\n"
        "\"cannot be read: REASON\".\n"
        "Names from outside the tool, here and on standard error, show a line\n"
        "feed, carriage return, tab and backslash as \\n, \\r, \\t and \\\\, and\n"
        "every other byte that is not part of a printable UTF-8 character as \\xNN.\n"
        "\n"
        "A failed run, with or without a summary, ends with one line on standard\n"
        "error: the database that failed, the location and reason of its failed\n"
        "log line, what became of each database (upgraded and kept, up to date,\n"
        "unchanged, not found, not tried) and where the log is.\n"
        "\n"
        "JSON output (--json):\n"
        "One object with \"command\" (\"run\", \"dry_run\" or\n"
        "\"status\"), \"folder\", \"databases\" and \"translations\". Each database\n"
        "has \"name\", \"stored_version\" (null when it cannot be read),\n"
        "\"target_version\" (null for qc.db), \"state\", \"reason\" (why --status\n"
        "cannot read it), \"seconds\", \"backup\" (the copy) and \"failed_line\"\n"
        "(\"tag\", \"line\" and \"reason\" of the log line that made it fail); a\n"
        "key that does not apply is null. The states of --status: upgrade_pending,\n"
        "up_to_date, newer_than_tool, read_only, missing, not_a_database,\n"
        "hot_journal, unreadable; of a run: upgraded, would_upgrade, restamped,\n"
        "would_restamp, up_to_date, failed, would_fail, not_found, not_tried,\n"
        "read_only. Each translation has \"name\", \"state\" (loaded, not_found,\n"
        "not_a_translation) and \"file\". Names from outside are escaped as above.\n"
        "\n"
        "Exit status:\n"
        "  0  every database is up to date (in a dry run: would be)\n"
        "  1  an upgrade failed; with --restore: a database was refused or could\n"
        "     not be restored\n"
        "  2  refused before anything was opened: the options were wrong, LOGFILE\n"
        "     is one of the databases or their journals, two of the databases'\n"
        "     names are one file, or fewer than %d file descriptors are free\n"
        "     (ulimit -n)\n"
        "\n"
        "Exit status of --status:\n"
        "  0  nothing is to be done\n"
        "  1  a database cannot be read (a missing one included)\n"
        "  3  an upgrade is pending\n"
        "  4  a database is newer than this tool\n"
        "Where several apply, 1 comes before 4, and 4 before 3.\n"
        "\n"
        "The log's format and every location it names are described in README.md,\n"
        "installed as /usr/share/doc/dbupdate/README.md.gz.\n";

// Also finds the texts of the older translation files, keyed by GBK bytes.
class Translator : public QTranslator
{
public:
    using QTranslator::QTranslator;

    // Loads the file that QTranslator::load(name, directory) would, once it
    // has passed the check; `found` becomes that file, or empty for none.
    bool loadChecked(const QString &name, const QString &directory, QString *found)
    {
        *found = TranslationFile::find(name, directory);
        // An empty `found` tells the caller that no file matched, as opposed to one that matched
        // and was turned down.
        if (found->isEmpty())
            return false;
        // On a null result `found` keeps its path, and loadTranslator() uses that to report the
        // file as refused.
        m_content = TranslationFile::readChecked(*found, directory);
        if (m_content.isNull())
            return false;
        // Loads from the bytes just checked instead of opening the file by name again, so a file
        // replaced in between cannot be the one that takes effect.
        return load(reinterpret_cast<const uchar *>(m_content.constData()), int(m_content.size()), directory);
    }

    // Tries the legacy key first and the text as given second. Null, not empty, is the sign of no
    // entry: an empty translation found under the legacy key is returned as it is. When both
    // lookups give null, Qt goes on to the next installed translator.
    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override
    {
        const QByteArray legacy = Captions::legacyKey(context, sourceText);
        if (!legacy.isNull()) {
            const QString translation = QTranslator::translate(context, legacy.constData(), disambiguation, n);
            if (!translation.isNull())
                return translation;
        }
        return QTranslator::translate(context, sourceText, disambiguation, n);
    }

private:
    QByteArray m_content; // QTranslator reads it for as long as it lives
};

// The order is the priority, because loadTranslator() stops at the first folder that works. The
// first two entries are relative, so they depend on the current directory, which is also where the
// databases are.
QStringList translationSearchList()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 offers path() in place of location(), which it deprecates; the version test keeps both
    // major versions building.
    const QString translations = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
#else
    const QString translations = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
#endif
    return { QStringLiteral("."), QStringLiteral(".."), translations };
}

// The first folder where the name loads wins.
bool loadTranslator(Translator *translator, const QStringList &searchList, Summary::Translation *tried)
{
    // The lookup needs a real file name, so the raw bytes are decoded here, while tried->name
    // keeps them unchanged for the output.
    const QString name = QFile::decodeName(tried->name);
    for (const QString &directory : searchList) {
        QString found;
        if (translator->loadChecked(name, directory, &found)) {
            tried->loadedFrom = found;
            return true;
        }
        // Keeps the first file that was found but did not load; a folder without a match assigns
        // an empty string and changes nothing. If the file in "." is refused and the one in ".."
        // loads, both `refused` and `loadedFrom` end up set, so `loadedFrom` has to be looked at
        // first.
        if (tried->refused.isEmpty())
            tried->refused = found;
    }
    return false;
}

// Every argument, LOGFILE included, is tried as a translation.
QList<Summary::Translation> installTranslators(QCoreApplication &app, const QByteArrayList &names)
{
    const QStringList searchList = translationSearchList();
    QList<Summary::Translation> translations;
    for (int i = 0; i < names.size(); ++i) {
        // The second value is false only for index 0, the log file, whose name is not expected to
        // be a translation, so failing to load matters only for the names after it.
        Summary::Translation tried { names.at(i), i > 0, {}, {} };
        // The application object owns each translator that is installed; one that did not load is
        // deleted at once. Qt asks the most recently installed translator first, so when two names
        // both load, the later argument wins for a text that both contain.
        auto *translator = new Translator(&app);
        if (loadTranslator(translator, searchList, &tried))
            QCoreApplication::installTranslator(translator);
        else
            delete translator;
        translations.append(tried);
    }
    return translations;
}

// Restoring has no value here, because main() hands it to Restore before these options are parsed.
enum class Command { Run, Status, Help, Version };

// The defaults describe a call with no arguments: a real upgrade that commits, without summary,
// backup or log file. readCommandLine() writes to it only after every check on the options has
// passed, so a call with wrong options leaves it at these values.
struct CommandLine
{
    Command command = Command::Run;
    // --dry-run changes this to DryRun, and run() derives the summary's dryRun flag from it, so
    // there is no second flag to keep in step.
    UpdateBase::Finish finish = UpdateBase::Finish::Commit;
    bool verbose = false;
    bool json = false;
    QByteArray backupDirectory; // null: no backup
    QByteArrayList names; // LOGFILE, then the translations
};

// Upgrades one database and gathers what the summary needs to know. The updater lives only as long
// as this call, so whatever is wanted from it must be put into `outcome` before the return.
Summary::DatabaseResult runUpdater(const CommandLine &commandLine, const SiteDatabase &site)
{
    const std::unique_ptr<UpdateBase> made = site.makeUpdater();
    UpdateBase &updater = *made;
    // Has to come before bringUpToDate(), which does the work that the copy must precede.
    if (!commandLine.backupDirectory.isNull())
        updater.setBackup(commandLine.backupDirectory);
    // Started after makeUpdater(), so the reported time covers the upgrade but not the
    // construction of the updater.
    QElapsedTimer timer;
    timer.start();
    Summary::DatabaseResult outcome { *site.description };
    outcome.tried = true;
    outcome.passed = updater.bringUpToDate(commandLine.finish);
    outcome.milliseconds = timer.elapsed();
    outcome.existed = updater.existed();
    outcome.versionRead = updater.versionRead();
    outcome.storedVersion = updater.version();
    outcome.failedAt = updater.failedAt();
    outcome.failureReason = updater.failureReason();
    outcome.backupPath = updater.backupPath();
    outcome.backupWasThere = updater.backupWasThere();
    return outcome;
}

// A copy that cannot be taken fails its database before any database
// changes; the others are not tried.
QList<Summary::DatabaseResult> refusedCopy(const BackupPlan::Problem &problem)
{
    // Logs the refusal in the form of a failed statement, with a tag and line number, so that it
    // can be found in the log like other failures.
    printStatementError(QSqlError(problem.reason), problem.statement, ".\\updatebase", backupLine);
    QList<Summary::DatabaseResult> outcomes;
    for (const SiteDatabase &site : Databases::inRunOrder())
        outcomes.append(Summary::DatabaseResult { *site.description });
    // problem.database is an index into the list that checkCopies() built. Both that list and
    // `outcomes` follow Databases::inRunOrder(), and the index is only right while they do.
    Summary::DatabaseResult &failed = outcomes[problem.database];
    failed.tried = true;
    failed.versionRead = true;
    failed.storedVersion = problem.version;
    failed.failedAt = QStringLiteral(".\\updatebase ( %1 )").arg(backupLine);
    failed.failureReason = problem.reason;
    return outcomes;
}

// Looks at the copies for all databases together, before the first upgrade starts. The caller
// takes a database index below zero to mean that nothing is wrong.
BackupPlan::Problem checkCopies(const CommandLine &commandLine)
{
    if (commandLine.backupDirectory.isNull())
        return {};
    QList<Status::Database> databases;
    for (const SiteDatabase &site : Databases::inRunOrder())
        databases.append(*site.description);
    return BackupPlan::check(commandLine.backupDirectory, databases);
}

// The next database that is upgraded rather than only read; empty for none.
QString nextUpgraded(int index)
{
    // Starts after `index` and skips entries that are only read. If three entries were writable,
    // writable and read-only, index 0 would give the second name and index 1 an empty string. For
    // the last index the loop does not run at all.
    const QList<SiteDatabase> &databases = Databases::inRunOrder();
    for (int i = index + 1; i < databases.size(); ++i) {
        if (databases.at(i).description->access == DatabaseDescription::Access::Writes)
            return QString::fromLatin1(databases.at(i).description->fileName);
    }
    return QString();
}

// Runs the upgrades in order, up to the first that fails. The next database
// is checked while one upgrades, once that one holds its lock and has taken
// its copy: the locks are taken in the run's order.
QList<Summary::DatabaseResult> runUpgrades(const CommandLine &commandLine)
{
    const BackupPlan::Problem problem = checkCopies(commandLine);
    if (problem.database >= 0)
        return refusedCopy(problem);
    QList<Summary::DatabaseResult> outcomes;
    // Starts as true so that the first database is tried; from then on it holds the result of the
    // one before.
    bool passed = true;
    const QList<SiteDatabase> &databases = Databases::inRunOrder();
    for (int i = 0; i < databases.size(); ++i) {
        const SiteDatabase &site = databases.at(i);
        // Called in every round, also after a failure, when the empty name leaves nothing to check
        // ahead. Each call is matched by endEarlyCheck() at the end of the same round.
        IntegrityCheck::checkNextEarly(passed ? nextUpgraded(i) : QString());
        outcomes.append(passed ? runUpdater(commandLine, site) : Summary::DatabaseResult { *site.description });
        // For a database that was skipped this reads the flag of a result holding only a
        // description. That flag must default to false, or the databases after the skipped one
        // would be tried again.
        passed = outcomes.last().passed;
        IntegrityCheck::endEarlyCheck(passed);
    }
    return outcomes;
}

// The order of the steps matters. The log comes before the QCoreApplication, so that messages
// raised while Qt starts already reach it. The application comes before the translators, which it
// owns, and the translators before the upgrades, which may ask for translated captions.
int run(int argc, char **argv, const CommandLine &commandLine)
{
    if (!commandLine.names.isEmpty())
        LogFile::open(commandLine.names.first().constData());
    QCoreApplication app(argc, argv);
    Summary::Run run;
    run.dryRun = commandLine.finish == UpdateBase::Finish::DryRun;
    run.translations = installTranslators(app, commandLine.names);
    // A terminal takes precedence over --verbose: there the progress is drawn in place with or
    // without the option. With standard error sent to a file, --verbose gives plain lines, and
    // without it nothing is shown.
    Progress::install(Platform::isTerminal(Platform::Stream::StandardError) ? Progress::Output::InPlace
                      : commandLine.verbose                            ? Progress::Output::Lines
                                                                       : Progress::Output::Off);
    run.outcomes = runUpgrades(commandLine);
    // Printed for failed runs as well, and before the failure line. A plain successful run prints
    // no summary.
    if (run.dryRun || commandLine.verbose)
        Platform::writeAll(Platform::Stream::StandardOutput, commandLine.json ? Summary::json(run) : Summary::text(run));
    if (!Summary::passed(run)) {
        Platform::writeAll(Platform::Stream::StandardError, Summary::failureLine(run, LogFile::whereShown()));
        return failedStatus;
    }
    // `app` is destroyed after this, so on a successful run a message raised while Qt shuts down
    // is dropped and not logged.
    LogFile::close();
    return 0;
}

// One unreadable database decides the result at once, whatever the earlier reports said. Reports
// of UpgradePending and Newer give 4, the same two followed by an unreadable one give 1, and
// UpgradePending alone gives 3.
int statusExitCode(const QList<Status::Report> &reports)
{
    bool newer = false;
    bool pending = false;
    for (const Status::Report &report : reports) {
        if (!Status::readable(report))
            return unreadableStatus;
        newer = newer || report.state == Status::State::Newer;
        pending = pending || report.state == Status::State::UpgradePending;
    }
    return newer ? newerStatus : pending ? pendingStatus : 0;
}

// Works without the log and the QCoreApplication that run() sets up. Text and JSON are both built
// in one pass, and `json` only selects which is written.
int printStatus(bool json)
{
    QList<Status::Report> reports;
    QByteArray lines;
    QJsonArray databases;
    for (const SiteDatabase &site : Databases::inRunOrder()) {
        const Status::Database &database = *site.description;
        // Each database is probed once and the stored report is used for both forms and for the
        // exit code, so they cannot disagree if a file changes meanwhile.
        reports.append(Status::probe(database));
        lines += Status::line(database, reports.last());
        databases.append(Status::json(database, reports.last()));
    }
    // No translation is looked up for --status; the empty array keeps that key in the document, so
    // a reader finds the same layout as after a run.
    Platform::writeAll(Platform::Stream::StandardOutput, json ? Summary::jsonDocument("status", databases, QJsonArray()) : lines);
    return statusExitCode(reports);
}

// Each argument byte for byte, so that every name reads back to exactly its
// bytes; a translation's name is decoded with the locale's encoding when it
// is looked up.
QStringList argumentList(int argc, char **argv)
{
    // Latin-1 maps each byte to the character with the same number, and toLatin1() reverses it
    // without loss. The UTF-8 bytes c3 a9 become two characters here and come back as c3 a9,
    // whereas decoding by locale could replace bytes that are invalid in it.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLatin1(argv[i]));
    return arguments;
}

// Expects text from argumentList(), where each character stands for one byte; toLatin1() would
// lose a character above 0xff. An argument that contains a line feed is shown with \n and stays on
// one line.
QByteArray quoted(const QString &argument)
{
    return '"' + OutputText::escaped(argument.toLatin1()) + '"';
}

// The parser and the later checks use the same option objects, so a spelling is written down once.
struct Options
{
    QCommandLineOption dryRun { QStringLiteral("dry-run") };
    QCommandLineOption verbose { QStringLiteral("verbose") };
    QCommandLineOption json { QStringLiteral("json") };
    // The value name is what makes the parser expect a value after this option; the others are
    // plain switches.
    QCommandLineOption backup { QStringLiteral("backup"), QString(), QStringLiteral("DIR") };
    QCommandLineOption status { QStringLiteral("status") };
    // The long name must stay last, because repeatedOption() builds its message from
    // names().last().
    QCommandLineOption help { QStringList { QStringLiteral("h"), QStringLiteral("help") } };
    QCommandLineOption version { QStringLiteral("version") };

    // An option left out of this list would be unknown to the parser and would also escape the
    // check for repeats.
    QList<QCommandLineOption> all() const { return { dryRun, verbose, json, backup, status, help, version }; }
};

// Counts over all spellings of an option, since the parser lists each occurrence under the name
// that was typed. "-h --help" counts one for "h" and one for "help", which makes two, and is
// reported as --help given twice.
QByteArray repeatedOption(const QCommandLineParser &parser, const QList<QCommandLineOption> &options)
{
    const QStringList found = parser.optionNames();
    for (const QCommandLineOption &option : options) {
        int times = 0;
        for (const QString &name : option.names())
            times += int(found.count(name));
        if (times > 1)
            return "--" + option.names().last().toLatin1() + " is given twice";
    }
    return QByteArray();
}

// Why the options are wrong; empty when they are not. `leading` are the
// arguments before LOGFILE, `names` LOGFILE and the rest.
QByteArray wrongOptions(const QCommandLineParser &parser, const Options &options, const QStringList &leading,
                        const QStringList &names)
{
    // Comes first so that the checks below can rely on each option occurring at most once; value()
    // would otherwise return just the last of several folders.
    const QByteArray repeated = repeatedOption(parser, options.all());
    if (!repeated.isEmpty())
        return repeated;
    const QString backup = parser.value(options.backup);
    // isSet() is needed because value() is also empty when the option is absent. Refusing the
    // empty value here means that a backupDirectory that is not null is never empty.
    if (parser.isSet(options.backup) && backup.isEmpty())
        return "--backup needs a folder";
    // A slip such as "--backup --dry-run" must not make a folder of the option.
    if (backup.startsWith(QLatin1Char('-')) && leading.contains(QStringLiteral("--backup")))
        return "--backup is followed by " + quoted(backup)
                + ", not by a folder (a folder whose name begins with \"-\" is given as --backup=DIR)";
    // A lone "-" counts as a name for the parser, so it is caught here unless "--" came right
    // before it. For "dbupdate -" `leading` is empty, and value(-1) then yields an empty string
    // where at() would be out of range.
    if (!names.isEmpty() && names.first().startsWith(QLatin1Char('-')) && leading.value(leading.size() - 1) != QLatin1String("--"))
        return "unknown option " + quoted(names.first()) + " (a log file whose name begins with \"-\" follows \"--\")";
    // Without this, "dbupdate LOG --dry-run" would carry out a real upgrade and merely try
    // "--dry-run" as a translation.
    for (const QString &name : names.mid(1)) {
        if (name.startsWith(QLatin1Char('-')))
            return quoted(name) + " after the log file " + quoted(names.first())
                    + ": options come before it, and no translation's name begins with \"-\"";
    }
    // Counts every argument but one, the option being tested, and includes a "--". For "--status
    // --json" it is 1, which is allowed because --json accounts for it; "--status --" also gives 1
    // but is refused.
    const int others = int(leading.size() + names.size()) - 1;
    if ((parser.isSet(options.help) || parser.isSet(options.version)) && others > 0)
        return (parser.isSet(options.help) ? "--help" : "--version") + QByteArray(" takes no other argument");
    if (parser.isSet(options.status) && others > (parser.isSet(options.json) ? 1 : 0))
        return "--status takes no other argument but --json";
    // In a plain run there is no summary for --json to format, so the option would have no effect.
    if (parser.isSet(options.json) && !parser.isSet(options.status) && !parser.isSet(options.dryRun)
        && !parser.isSet(options.verbose))
        return "--json goes with --status, --dry-run or --verbose";
    return QByteArray();
}

// The order of the tests decides nothing as long as wrongOptions() has run first, since it refuses
// these three options in combination with one another.
Command commandOf(const QCommandLineParser &parser, const Options &options)
{
    if (parser.isSet(options.help))
        return Command::Help;
    if (parser.isSet(options.version))
        return Command::Version;
    return parser.isSet(options.status) ? Command::Status : Command::Run;
}

// Reads the command line into `commandLine`; returns why it is refused, or
// nothing. Options come only before LOGFILE: every argument from LOGFILE on
// is a name, tried as a translation.
QByteArray readCommandLine(const QStringList &arguments, CommandLine *commandLine)
{
    const Options options;
    QCommandLineParser parser;
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    parser.addOptions(options.all());
    // parse() reports a mistake to the caller, where process() would print its own message and end
    // the program with its own exit status.
    if (!parser.parse(arguments)) {
        QString error = parser.errorText();
        // The full stop is removed because whyRefused() continues the sentence with "; nothing was
        // opened or changed".
        if (error.endsWith(QLatin1Char('.')))
            error.chop(1);
        return OutputText::escaped(error.toLatin1());
    }
    const QStringList names = parser.positionalArguments();
    // Everything between the program's name and the first positional argument. With "dbupdate
    // --json --dry-run LOG NAME" there are five arguments and two names, so this takes two entries
    // from index 1. A "--" is not a positional argument and so remains in `leading`, where
    // wrongOptions() looks for it.
    const QStringList leading = arguments.mid(1, arguments.size() - 1 - names.size());
    const QByteArray wrong = wrongOptions(parser, options, leading, names);
    if (!wrong.isEmpty())
        return wrong;
    commandLine->command = commandOf(parser, options);
    if (parser.isSet(options.dryRun))
        commandLine->finish = UpdateBase::Finish::DryRun;
    commandLine->verbose = parser.isSet(options.verbose);
    commandLine->json = parser.isSet(options.json);
    // Assigned only when the option was given, because a null value is what tells the rest of the
    // program that no copies are wanted.
    if (parser.isSet(options.backup))
        commandLine->backupDirectory = parser.value(options.backup).toLatin1();
    for (const QString &name : names)
        commandLine->names.append(name.toLatin1());
    return QByteArray();
}

// The test for equality relies on freeDescriptors() counting no further than the number it is
// given. If the limit is 12 and 9 are free, the message names 12, 9 and 16; if the limit cannot be
// read, "?" stands in its place.
QByteArray tooFewDescriptors()
{
    const int free = Platform::freeDescriptors(descriptorsNeeded);
    if (free == descriptorsNeeded)
        return QByteArray();
    quint64 limit = 0;
    const QByteArray shownLimit = Platform::descriptorLimit(&limit) ? QByteArray::number(limit) : QByteArray("?");
    return "the limit of open files (ulimit -n) is " + shownLimit + ", which leaves " + QByteArray::number(free)
            + " free; a run needs " + QByteArray::number(descriptorsNeeded);
}

// A folder made at a database's or a journal's name would keep every SQLite
// client from opening that database.
QByteArray backupFolderDatabase(QByteArray folder)
{
    if (folder.isNull())
        return QByteArray();
    // Reduces "data.db/" to "data.db", so that a trailing slash cannot hide a match, and leaves
    // "/" itself alone. The parameter is taken by value, so the caller can still show the folder
    // as it was typed.
    while (folder.size() > 1 && folder.endsWith('/'))
        folder.chop(1);
    return SiteFiles::databaseFileAt(folder.constData());
}

// What stands in the way of opening any file of the site; empty for nothing.
QByteArray whyNothingMayBeOpened(const CommandLine &commandLine)
{
    // Must run before run() opens the log, because opening it for appending would already touch a
    // database given by mistake. The two checks at the end of this function apply to --status as
    // well.
    if (commandLine.command == Command::Run && !commandLine.names.isEmpty()) {
        const QByteArray log = commandLine.names.first();
        const QByteArray database = SiteFiles::databaseFileAt(log.constData());
        if (!database.isEmpty())
            return "refused log file \"" + OutputText::escaped(log) + "\": it is " + database
                    + ", which belongs to the databases";
    }
    const QByteArray backupDatabase = backupFolderDatabase(commandLine.backupDirectory);
    if (!backupDatabase.isEmpty())
        return "refused backup folder \"" + OutputText::escaped(commandLine.backupDirectory) + "\": it is "
                + backupDatabase + ", which belongs to the databases";
    const QByteArray shared = SiteFiles::sharedFile();
    if (!shared.isEmpty())
        return "refused: " + shared;
    const QByteArray descriptors = tooFewDescriptors();
    return descriptors.isEmpty() ? QByteArray() : "refused: " + descriptors;
}

// Why the tool must stop before it opens anything; empty when it may go on.
QByteArray whyRefused(const QStringList &arguments, CommandLine *commandLine)
{
    const QByteArray wrong = readCommandLine(arguments, commandLine);
    if (!wrong.isEmpty())
        return wrong + "; nothing was opened or changed (see dbupdate --help)";
    // Help and version open none of the site's files, so they work even in a folder where a run
    // would be refused.
    if (commandLine->command == Command::Help || commandLine->command == Command::Version)
        return QByteArray();
    const QByteArray blocked = whyNothingMayBeOpened(*commandLine);
    return blocked.isEmpty() ? QByteArray() : blocked + "; nothing was opened or changed";
}

// Writes `why` as it stands, so whoever builds the message must already have escaped text that
// comes from outside.
int refuse(const QByteArray &why)
{
    Platform::writeAll(Platform::Stream::StandardError, "dbupdate: " + why + '\n');
    return refusedStatus;
}

} // namespace

int main(int argc, char **argv)
{
    // Under either, Qt would end the run at its first logged failure, in the
    // middle of an upgrade. It reads them at the first message of each level.
    qunsetenv("QT_FATAL_WARNINGS");
    qunsetenv("QT_FATAL_CRITICALS");
    // A reader of the output that goes away, or a file size limit, must not
    // end the upgrade: the write fails instead, and the upgrade with it.
    Platform::ignoreBrokenPipeAndFileSize();
    // The log must never take a closed standard stream's place and receive
    // the summary.
    Platform::keepStandardStreams();
    // Comes before the option parser, which does not know --restore and would refuse it. A
    // negative result means that restoring was not asked for; any other is the exit status.
    const int restoreStatus = Restore::runIfAsked(argc, argv);
    if (restoreStatus >= 0)
        return restoreStatus;

    CommandLine commandLine;
    const QByteArray refused = whyRefused(argumentList(argc, argv), &commandLine);
    if (!refused.isEmpty())
        return refuse(refused);
    // There is no default label, so a compiler can warn when a new Command is not handled. Only
    // Run leaves the switch and reaches run() below.
    switch (commandLine.command) {
    case Command::Help:
        std::printf(usage, UpdateProfile::targetVersion, UpdateData::targetVersion, descriptorsNeeded);
        return 0;
    case Command::Version:
        std::printf("dbupdate %s\n", DBUPDATE_VERSION);
        return 0;
    case Command::Status:
        return printStatus(commandLine.json);
    case Command::Run:
        break;
    }
    return run(argc, argv, commandLine);
}
