#include "translationfile.h"
#include "updatedata.h"
#include "updateprofile.h"
#include "updateqc.h"

#include <QCoreApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QStringList>
#include <QTranslator>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const databaseNames[] = { "profile.db", "data.db", "qc.db" };
// The files SQLite may open or create beside a database.
const char *const companionSuffixes[] = { "", "-journal", "-wal", "-shm" };
// As many symbolic links as the kernel follows in one path.
const int maxLinks = 40;

const char *logPath = nullptr;
int logFd = -1;
bool logClosed = false;
bool logFailed = false;

const char usage[] =
        "Usage: dbupdate [--dry-run] [LOGFILE [TRANSLATION...]]\n"
        "Upgrade, in place, profile.db, data.db and qc.db in the current directory\n"
        "to the current schema and default content.\n"
        "\n"
        "  --dry-run    run the whole upgrade and log as usual, but roll every\n"
        "               database back instead of committing it; only as the\n"
        "               first argument\n"
        "  --help       display this help and exit\n"
        "  --version    output version information and exit\n"
        "\n"
        "LOGFILE is the file to which every diagnostic is appended, each line as\n"
        "it is written; without it, and for a line that cannot be written to it,\n"
        "diagnostics go to standard error. A LOGFILE that is one of the databases\n"
        "or their journals is refused. Every argument, LOGFILE included, is\n"
        "also tried as a translation (.qm) name, looked up in \".\", \"..\" and\n"
        "Qt's translations directory: \"dbupdate_en\" gives English captions.\n"
        "\n"
        "Files:\n"
        "  profile.db   settings, users, assays and curves: upgraded to version %d\n"
        "  data.db      patients and code tables: upgraded to version %d\n"
        "  qc.db        quality control: opened and its version read only\n"
        "\n"
        "Each database is upgraded in one transaction, so a failure leaves it as\n"
        "it was; the databases after a failed one are not opened.\n"
        "\n"
        "Exit status:\n"
        "  0  all three databases are up to date (in a dry run: would be)\n"
        "  1  an upgrade failed; the log names the failed statement and why\n"
        "\n"
        "The log format is described in README.md, installed with the tool in\n"
        "/usr/share/doc/dbupdate.\n";

const char *prefixFor(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "Debug: ";
    case QtWarningMsg:
        return "Warning: ";
    case QtCriticalMsg:
        return "Critical: ";
    case QtFatalMsg:
        return "Fatal: ";
    default:
        return nullptr;
    }
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        left -= written;
    }
    return true;
}

// Each line goes out in one write as it is raised, so that a run stopped
// half way leaves its lines behind. From the first line the log refuses, the
// lines go to standard error, after a line that says why.
void writeLine(const QByteArray &line)
{
    if (!logFailed && writeAll(logFd, line))
        return;
    if (!logFailed) {
        const int error = errno;
        logFailed = true;
        writeAll(STDERR_FILENO, QByteArray("Warning: Can't write to ") + logPath + ": "
                         + QByteArray(std::strerror(error))
                         + "; this and the later diagnostics follow on standard error\n");
    }
    writeAll(STDERR_FILENO, line);
}

void messageOutput(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    const char *prefix = prefixFor(type);
    if (prefix && !logClosed)
        writeLine(prefix + message.toLocal8Bit() + '\n');
    if (type == QtFatalMsg)
        std::abort();
}

void openLog(const char *path)
{
    logFd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (logFd < 0)
        return;
    logPath = path;
    qInstallMessageHandler(messageOutput);
}

void closeLog()
{
    if (logFd < 0)
        return;
    ::close(logFd);
    logClosed = true;
}

// Where a path leads: the file it names once every link is followed, or, for
// a file yet to be created, where it would be created. Empty when no file can
// be there.
QByteArray resolvedLocation(const QByteArray &path, int links = 0)
{
    if (path.isEmpty())
        return QByteArray();
    if (char *real = ::realpath(path.constData(), nullptr)) {
        const QByteArray resolved(real);
        std::free(real);
        return resolved;
    }
    const int slash = int(path.lastIndexOf('/'));
    const QByteArray directory = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
    const QByteArray name = path.mid(slash + 1);
    struct stat status;
    if (::lstat(path.constData(), &status) == 0 && S_ISLNK(status.st_mode)) {
        if (links >= maxLinks)
            return QByteArray();
        QByteArray target(int(status.st_size) + 1, '\0');
        const ssize_t length = ::readlink(path.constData(), target.data(), size_t(target.size()));
        if (length <= 0 || length >= target.size())
            return QByteArray();
        target.truncate(int(length));
        return resolvedLocation(target.startsWith('/') ? target : directory + '/' + target, links + 1);
    }
    if (char *real = ::realpath(directory.constData(), nullptr)) {
        const QByteArray resolved = QByteArray(real) + '/' + name;
        std::free(real);
        return resolved;
    }
    return QByteArray();
}

// A file by its device and inode when it exists, else by where it would be.
struct FileIdentity
{
    explicit FileIdentity(const QByteArray &path)
        : exists(::stat(path.constData(), &status) == 0), location(exists ? QByteArray() : resolvedLocation(path))
    {
    }

    bool sameAs(const FileIdentity &other) const
    {
        if (exists || other.exists)
            return exists && other.exists && status.st_dev == other.status.st_dev && status.st_ino == other.status.st_ino;
        return !location.isEmpty() && location == other.location;
    }

    struct stat status;
    bool exists;
    QByteArray location;
};

// The database file or journal that the log would be, or an empty name. A
// journal lies beside the database's name and beside the file it links to.
QByteArray databaseFileAt(const char *logName)
{
    const FileIdentity log { QByteArray(logName) };
    for (const char *database : databaseNames) {
        const QByteArray bases[] = { QByteArray(database), resolvedLocation(database) };
        for (const QByteArray &base : bases) {
            for (const char *suffix : companionSuffixes) {
                if (!base.isEmpty() && log.sameAs(FileIdentity(base + suffix)))
                    return database + QByteArray(suffix);
            }
        }
    }
    return QByteArray();
}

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

template<typename Updater>
bool runUpdater(UpdateBase::Finish finish)
{
    Updater updater(nullptr);
    return updater.bringUpToDate(finish);
}

// Takes a leading --dry-run off the arguments; the rest keep their places.
UpdateBase::Finish takeFinish(int &argc, char **&argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--dry-run") != 0)
        return UpdateBase::Finish::Commit;
    argv[1] = argv[0];
    ++argv;
    --argc;
    return UpdateBase::Finish::RollBack;
}

// Answers --help and --version; true when the argument was one of them.
bool printInformation(int argc, char **argv)
{
    if (argc != 2)
        return false;
    if (std::strcmp(argv[1], "--help") == 0) {
        std::printf(usage, UpdateProfile::targetVersion, UpdateData::targetVersion);
        return true;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("dbupdate %s\n", DBUPDATE_VERSION);
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // A reader of the output that goes away must not end the upgrade.
    std::signal(SIGPIPE, SIG_IGN);
    if (printInformation(argc, argv))
        return 0;
    const UpdateBase::Finish finish = takeFinish(argc, argv);
    if (argc > 1) {
        const QByteArray database = databaseFileAt(argv[1]);
        if (!database.isEmpty()) {
            std::fprintf(stderr, "dbupdate: refused log file \"%s\": it is %s, which belongs to the databases;"
                                 " nothing was opened or changed\n", argv[1], database.constData());
            return 1;
        }
        openLog(argv[1]);
    }

    QCoreApplication app(argc, argv);
    const QStringList searchList = translationSearchList();
    installTranslators(app, argc, argv, searchList);

    if (!runUpdater<UpdateProfile>(finish) || !runUpdater<UpdateData>(finish) || !runUpdater<UpdateQc>(finish))
        return 1;
    closeLog();
    return 0;
}
