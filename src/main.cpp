#include "logfile.h"
#include "outputtext.h"
#include "progress.h"
#include "sitefiles.h"
#include "status.h"
#include "translationfile.h"
#include "updatedata.h"
#include "updateprofile.h"
#include "updateqc.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLibraryInfo>
#include <QStringList>
#include <QTranslator>
#include <QVarLengthArray>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The exit status of every run refused before anything was opened.
const int refusedStatus = 1;
// At most 9 are open at once: the log, Qt's event loop, and for a WAL
// database under --backup, the database with its -wal and -shm, a second
// connection's database and -wal, the copy and its folder. The rest is room
// to spare. Without one for its event loop, Qt ended the process with SIGTRAP.
const int descriptorsNeeded = 16;

const char usage[] =
        "Usage: dbupdate [--dry-run] [--verbose] [--backup DIR] [LOGFILE [TRANSLATION...]]\n"
        "  or:  dbupdate --status\n"
        "Upgrade, in place, profile.db, data.db and qc.db in the current directory\n"
        "to the current schema and default content.\n"
        "\n"
        "  --dry-run       run the whole upgrade and log as usual, but roll every\n"
        "                  database back instead of committing it, and print what\n"
        "                  the real run would do\n"
        "  --verbose       after a real run, print what was done\n"
        "  --backup DIR    before the first step on profile.db or data.db, copy the\n"
        "                  database into DIR (created when missing; its parent\n"
        "                  must exist) as NAME.vVERSION, unless it is at its\n"
        "                  version already; an existing file is never overwritten\n"
        "  --status        print the state of each database and change nothing;\n"
        "                  only as the only argument\n"
        "  --help          display this help and exit\n"
        "  --version       output version information and exit\n"
        "\n"
        "--dry-run, --verbose and --backup DIR come in any order before LOGFILE,\n"
        "each at most once; \"--\" ends them. A dry run always prints its summary,\n"
        "so --verbose adds nothing to it; with --backup it checks that each copy\n"
        "could be written, and writes none.\n"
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
        "it was; the databases after a failed one are not opened.\n"
        "\n"
        "Standard output, in UTF-8, has one line per database: the file name in\n"
        "the first 12 columns, then the rest. The summary (--dry-run, --verbose)\n"
        "gives \"would upgrade\" or \"upgraded\" with the stored version, an arrow\n"
        "and the new version (and the time it took), \"up to date\", \"would fail:\"\n"
        "or \"failed:\" with the location of the log line that made it fail, \"not\n"
        "tried\" after a failure, or \"read only (not upgraded)\"; \", backed up to\n"
        "DIR/NAME.vN\" (\", would back up to\" in a dry run) names the copy.\n"
        "A status line reads \"NAME  version N  STATE\": N is the stored version, or\n"
        "\"-\" when the file cannot be read, and STATE is one of \"upgrade to N\n"
        "pending\", \"up to date\", \"newer than this tool (N)\", \"read only (not\n"
        "upgraded)\", \"missing\", \"not a database\", \"hot journal: ...\" or\n"
        "\"cannot be read: REASON\".\n"
        "Names from outside the tool, here and on standard error, show a line\n"
        "feed, carriage return, tab and backslash as \\n, \\r, \\t and \\\\, and\n"
        "every other byte that is not part of a printable UTF-8 character as \\xNN.\n"
        "\n"
        "Exit status:\n"
        "  0  all three databases are up to date (in a dry run: would be);\n"
        "     with --status: every file could be read\n"
        "  1  an upgrade failed, and the log names the failed statement and why;\n"
        "     with --status: a file could not be read; or the options were wrong,\n"
        "     two of the databases' names are one file, or fewer than %d file\n"
        "     descriptors are free (ulimit -n)\n"
        "\n"
        "The log format is described in README.md, installed with the tool in\n"
        "/usr/share/doc/dbupdate.\n";

// Also finds the texts of the older translation files, keyed by GBK bytes.
class Translator : public QTranslator
{
public:
    using QTranslator::QTranslator;

    // Loads the file that QTranslator::load(name, directory) would, once it
    // has passed the check.
    bool loadChecked(const QString &name, const QString &directory)
    {
        const QString path = TranslationFile::find(name, directory);
        if (path.isEmpty())
            return false;
        m_content = TranslationFile::readChecked(path, directory);
        if (m_content.isNull())
            return false;
        return load(reinterpret_cast<const uchar *>(m_content.constData()), int(m_content.size()), directory);
    }

    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override
    {
        const QByteArray legacy = UpdateProfile::legacyKey(context, sourceText);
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

QStringList translationSearchList()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const QString translations = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
#else
    const QString translations = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
#endif
    return { QStringLiteral("."), QStringLiteral(".."), translations };
}

bool loadTranslator(Translator *translator, const QStringList &searchList, const QString &name)
{
    for (const QString &directory : searchList) {
        if (translator->loadChecked(name, directory))
            return true;
    }
    return false;
}

void installTranslators(QCoreApplication &app, int argc, char **argv, const QStringList &searchList)
{
    for (int i = 1; i < argc; ++i) {
        auto *translator = new Translator(&app);
        if (loadTranslator(translator, searchList, QFile::decodeName(argv[i])))
            QCoreApplication::installTranslator(translator);
        else
            delete translator;
    }
}

struct Options
{
    UpdateBase::Finish finish = UpdateBase::Finish::Commit;
    bool verbose = false;
    QByteArray backupDirectory; // null: no backup
};

// What became of a database, for the summary.
struct Outcome
{
    bool passed = false;
    int storedVersion = 0;
    QString failedAt;
    QByteArray backupPath;
    qint64 milliseconds = 0;
};

template<typename Updater>
Outcome runUpdater(const Options &options, int targetVersion)
{
    Updater updater(nullptr);
    if (!options.backupDirectory.isNull() && targetVersion != 0)
        updater.setBackup(options.backupDirectory, targetVersion);
    QElapsedTimer timer;
    timer.start();
    Outcome outcome;
    outcome.passed = updater.bringUpToDate(options.finish);
    outcome.milliseconds = timer.elapsed();
    outcome.storedVersion = updater.version();
    outcome.failedAt = updater.failedAt();
    outcome.backupPath = updater.backupPath();
    return outcome;
}

// The run's order; a database that is only read has target version 0.
struct Target
{
    Status::Database database;
    Outcome (*run)(const Options &, int);
};

const Target targets[] = {
    { { "profile.db", UpdateProfile::targetVersion }, runUpdater<UpdateProfile> },
    { { "data.db", UpdateData::targetVersion }, runUpdater<UpdateData> },
    { { "qc.db", 0 }, runUpdater<UpdateQc> },
};

const char arrow[] = " \xe2\x86\x92 ";

QByteArray summary(const Outcome &outcome, int targetVersion, bool dryRun)
{
    if (targetVersion == 0)
        return "read only (not upgraded)";
    if (!outcome.passed) {
        const QByteArray failed = dryRun ? "would fail" : "failed";
        return outcome.failedAt.isEmpty() ? failed : failed + ": " + outcome.failedAt.toUtf8();
    }
    QByteArray text;
    if (outcome.storedVersion == targetVersion) {
        text = "up to date";
    } else {
        const QByteArray versions = QByteArray::number(outcome.storedVersion) + arrow + QByteArray::number(targetVersion);
        text = dryRun ? "would upgrade " + versions
                      : "upgraded " + versions + " in " + QByteArray::number(outcome.milliseconds / 1000.0, 'f', 2) + " s";
    }
    if (!outcome.backupPath.isEmpty())
        text += (dryRun ? ", would back up to " : ", backed up to ") + OutputText::escaped(outcome.backupPath);
    return text;
}

// Runs the upgrades in order, up to the first that fails.
bool runUpgrades(const Options &options)
{
    const bool dryRun = options.finish == UpdateBase::Finish::RollBack;
    const bool printSummary = dryRun || options.verbose;
    bool passed = true;
    for (const Target &target : targets) {
        const char *name = target.database.name;
        if (!passed) {
            if (printSummary)
                LogFile::writeAll(STDOUT_FILENO, Status::row(name, "not tried"));
            continue;
        }
        const Outcome outcome = target.run(options, target.database.targetVersion);
        if (printSummary)
            LogFile::writeAll(STDOUT_FILENO, Status::row(name, summary(outcome, target.database.targetVersion, dryRun)));
        passed = outcome.passed;
    }
    return passed;
}

bool printStatus()
{
    bool everyFileRead = true;
    for (const Target &target : targets) {
        bool readable = false;
        LogFile::writeAll(STDOUT_FILENO, Status::line(target.database, &readable));
        everyFileRead = everyFileRead && readable;
    }
    return everyFileRead;
}

bool takesNoOtherArgument(const char *option)
{
    return std::strcmp(option, "--status") == 0 || std::strcmp(option, "--help") == 0
            || std::strcmp(option, "--version") == 0;
}

// Takes the leading options off the arguments; the rest keep their places.
// Returns why the options are refused, or nothing.
QByteArray takeOptions(int &argc, char **&argv, Options *options)
{
    int next = 1;
    for (; next < argc; ++next) {
        const char *argument = argv[next];
        if (std::strcmp(argument, "--") == 0) {
            ++next;
            break;
        }
        if (std::strcmp(argument, "--dry-run") == 0) {
            options->finish = UpdateBase::Finish::RollBack;
        } else if (std::strcmp(argument, "--verbose") == 0) {
            options->verbose = true;
        } else if (std::strcmp(argument, "--backup") == 0) {
            if (!options->backupDirectory.isNull())
                return "--backup is given twice";
            if (next + 1 == argc || !*argv[next + 1])
                return "--backup needs a folder";
            options->backupDirectory = argv[++next];
        } else if (takesNoOtherArgument(argument)) {
            return QByteArray(argument) + " takes no other argument";
        } else if (std::strncmp(argument, "--", 2) == 0) {
            return "unknown option \"" + OutputText::escaped(argument) + '"';
        } else {
            break;
        }
    }
    argv[next - 1] = argv[0];
    argv += next - 1;
    argc -= next - 1;
    return QByteArray();
}

// Answers --help and --version; true when the argument was one of them.
bool printInformation(int argc, char **argv)
{
    if (argc != 2)
        return false;
    if (std::strcmp(argv[1], "--help") == 0) {
        std::printf(usage, UpdateProfile::targetVersion, UpdateData::targetVersion, descriptorsNeeded);
        return true;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("dbupdate %s\n", DBUPDATE_VERSION);
        return true;
    }
    return false;
}

// A standard descriptor that was closed is held by /dev/null, so that the log
// never takes its number and receives the summary.
void keepStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && ::open("/dev/null", O_RDWR) < 0)
            return;
    }
}

// How many more descriptors the process can open, up to `wanted`.
int freeDescriptors(int wanted)
{
    QVarLengthArray<int, descriptorsNeeded> taken;
    while (taken.size() < wanted) {
        const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            break;
        taken.append(fd);
    }
    for (const int fd : taken)
        ::close(fd);
    return int(taken.size());
}

QByteArray tooFewDescriptors()
{
    const int free = freeDescriptors(descriptorsNeeded);
    if (free == descriptorsNeeded)
        return QByteArray();
    struct rlimit limit;
    const QByteArray shownLimit = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? QByteArray::number(quint64(limit.rlim_cur))
                                                                         : QByteArray("?");
    return "the limit of open files (ulimit -n) is " + shownLimit + ", which leaves " + QByteArray::number(free)
            + " free; a run needs " + QByteArray::number(descriptorsNeeded);
}

// What stands in the way of opening any file of the site; empty for nothing.
QByteArray whyNothingMayBeOpened()
{
    const QByteArray shared = SiteFiles::sharedFile();
    if (!shared.isEmpty())
        return "refused: " + shared;
    const QByteArray descriptors = tooFewDescriptors();
    return descriptors.isEmpty() ? QByteArray() : "refused: " + descriptors;
}

int refuse(const QByteArray &why, const char *after = "")
{
    LogFile::writeAll(STDERR_FILENO, "dbupdate: " + why + "; nothing was opened or changed" + after + '\n');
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
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    keepStandardDescriptors();
    if (printInformation(argc, argv))
        return 0;
    if (argc == 2 && std::strcmp(argv[1], "--status") == 0) {
        const QByteArray blocked = whyNothingMayBeOpened();
        if (!blocked.isEmpty())
            return refuse(blocked);
        return printStatus() ? 0 : 1;
    }
    Options options;
    const QByteArray refused = takeOptions(argc, argv, &options);
    if (!refused.isEmpty())
        return refuse(refused, " (see dbupdate --help)");
    if (argc > 1) {
        const QByteArray database = SiteFiles::databaseFileAt(argv[1]);
        if (!database.isEmpty())
            return refuse("refused log file \"" + OutputText::escaped(argv[1]) + "\": it is " + database
                          + ", which belongs to the databases");
    }
    const QByteArray blocked = whyNothingMayBeOpened();
    if (!blocked.isEmpty())
        return refuse(blocked);
    if (argc > 1)
        LogFile::open(argv[1]);

    QCoreApplication app(argc, argv);
    const QStringList searchList = translationSearchList();
    installTranslators(app, argc, argv, searchList);
    Progress::install(::isatty(STDERR_FILENO) ? Progress::Output::InPlace
                      : options.verbose      ? Progress::Output::Lines
                                             : Progress::Output::Off);

    if (!runUpgrades(options))
        return 1;
    LogFile::close();
    return 0;
}
