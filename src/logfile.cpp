#include "logfile.h"

#include "outputtext.h"

#include <QString>
#include <QtGlobal>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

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
        LogFile::writeAll(STDERR_FILENO, "Warning: Can't write to " + OutputText::escaped(logPath) + ": "
                                  + OutputText::escaped(std::strerror(error))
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

QByteArray LogFile::whereShown()
{
    if (logFd < 0)
        return "the lines above";
    const QByteArray log = OutputText::escaped(logPath);
    return logFailed ? log + " and the lines above" : log;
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
