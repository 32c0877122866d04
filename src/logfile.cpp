#include "logfile.h"

#include <QString>
#include <QtGlobal>

#include <cerrno>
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

// Each line goes out in one write as it is raised, so that a run stopped
// half way leaves its lines behind. From the first line the log refuses, the
// lines go to standard error, after a line that says why.
void writeLine(const QByteArray &line)
{
    if (!logFailed && LogFile::writeAll(logFd, line))
        return;
    if (!logFailed) {
        const int error = errno;
        logFailed = true;
        LogFile::writeAll(STDERR_FILENO, QByteArray("Warning: Can't write to ") + logPath + ": "
                                  + QByteArray(std::strerror(error))
                                  + "; this and the later diagnostics follow on standard error\n");
    }
    LogFile::writeAll(STDERR_FILENO, line);
}

void messageOutput(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    const char *prefix = prefixFor(type);
    if (prefix && !logClosed)
        writeLine(prefix + message.toLocal8Bit() + '\n');
    if (type == QtFatalMsg)
        std::abort();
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

} // namespace

bool LogFile::writeAll(int fd, const QByteArray &bytes)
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

// A failed statement's line can show a user's password: a log that the run
// creates is its owner's alone, and an existing one keeps its mode.
void LogFile::open(const char *path)
{
    logFd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (logFd < 0)
        return;
    logPath = path;
    qInstallMessageHandler(messageOutput);
}

void LogFile::close()
{
    if (logFd < 0)
        return;
    ::close(logFd);
    logClosed = true;
}

// A journal lies beside the database's name and beside the file it links to.
QByteArray LogFile::databaseFileAt(const char *logName)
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
