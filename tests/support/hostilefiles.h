#ifndef HOSTILEFILES_H
#define HOSTILEFILES_H

#include "qmformat.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

// What a damaged or hostile site hands the tool: translation files with
// wrong sizes and offsets, damaged database files, and argument bytes that
// QProcess cannot pass.
namespace HostileFiles {

// The blocks of a compiled translation, as QTranslator reads them.
using QmTag = QmFormat::BlockTag;
using QmFormat::Contexts;
using QmFormat::Dependencies;
using QmFormat::Hashes;
using QmFormat::Messages;
struct QmBlock
{
    int header = -1; // offset of the tag byte, -1 when there is no such block
    int data = -1;
    int size = 0;
};
QmBlock findBlock(const QByteArray &qm, QmTag tag);
// The file with the data of its `tag` block replaced, its length too.
QByteArray withBlock(const QByteArray &qm, QmTag tag, const QByteArray &data);
QByteArray withDependencies(const QByteArray &qm, const QStringList &names);

void put16(QByteArray &bytes, int offset, quint16 value);
void put32(QByteArray &bytes, int offset, quint32 value);

// The same bytes for the same seed on every platform.
QByteArray randomBytes(int size, quint32 seed);

// Database files: the page that holds a table's root, and a page whose
// b-tree header is overwritten with junk.
int rootPage(const QString &databasePath, const QString &table);
QByteArray withPageDamaged(const QByteArray &database, int page);

struct RawRun
{
    int exitCode = -1;
    int signal = 0; // the signal that ended the process, 0 when it exited
    bool timedOut = false;
    QByteArray standardError;
};
// Runs the built tool from `directory` with arguments exactly as given.
RawRun runToolRaw(const QString &directory, const QList<QByteArray> &arguments);
// The same in two halves: the start, with standard error on the descriptor
// given, and the wait, which kills a run that hangs; it does not read
// standard error.
pid_t startToolRaw(const QString &directory, const QList<QByteArray> &arguments, int standardError);
RawRun waitForTool(pid_t child);

// What a reader takes from the descriptor up to and including the first
// line end, or until the input ends or `timeoutMs` passed.
QByteArray readLine(int fd, int timeoutMs);

} // namespace HostileFiles

#endif // HOSTILEFILES_H
