#include "logfile.h"

#include "outputtext.h"
#include "platform.h"

#include <QString>
#include <QtGlobal>

#include <cstdlib>

namespace {

const char *logPath = nullptr;
// Never freed: the handler may still be called as the process ends.
Platform::File *logFile = nullptr;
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
    if (!logFailed && logFile->writeAll(line))
        return;
    if (!logFailed) {
        const QString reason = Platform::lastReason();
        logFailed = true;
        Platform::writeAll(Platform::Stream::StandardError, "Warning: Can't write to " + OutputText::escaped(logPath) + ": "
                                   + OutputText::escaped(reason.toLocal8Bit())
                                   + "; this and the later diagnostics follow on standard error\n");
    }
    Platform::writeAll(Platform::Stream::StandardError, line);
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

QByteArray LogFile::whereShown()
{
    if (!logFile)
        return "the lines above";
    const QByteArray log = OutputText::escaped(logPath);
    return logFailed ? log + " and the lines above" : log;
}

// A failed statement's line can show a user's password: a log that the run
// creates is its owner's alone, and an existing one keeps its mode.
void LogFile::open(const char *path)
{
    Platform::File opened = Platform::File::openToAppend(path);
    if (!opened.isOpen())
        return;
    logFile = new Platform::File(std::move(opened));
    logPath = path;
    qInstallMessageHandler(messageOutput);
}

void LogFile::close()
{
    if (!logFile)
        return;
    logFile->close();
    logClosed = true;
}
