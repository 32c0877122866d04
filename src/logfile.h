#ifndef LOGFILE_H
#define LOGFILE_H

#include <QByteArray>

// The log file and its message handler: every diagnostic is one line with its
// level's prefix, written as it is raised.
namespace LogFile {

// Opens `path` for appending and installs the handler; when it cannot be
// opened, diagnostics keep Qt's own output.
void open(const char *path);
// Later diagnostics are dropped.
void close();
// Where the diagnostics went, escaped, for a last line on standard error that
// sends the reader there: the log's name, "the lines above", or both once the
// log refused a line.
QByteArray whereShown();

} // namespace LogFile

#endif // LOGFILE_H
