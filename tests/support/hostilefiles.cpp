/*
 * Builds damaged inputs in memory and runs the tool with raw argument bytes. The byte helpers
 * mostly return altered copies: block functions find a block by walking tags and lengths, and the
 * page function overwrites the start of a database page. The run helpers fork and exec directly,
 * then poll for the end; a child from startToolRaw() has to be passed to waitForTool(), which
 * reaps it.
 */
#include "hostilefiles.h"

#include "testsupport.h"

#include <QDataStream>
#include <QElapsedTimer>
#include <QFile>
#include <QIODevice>
#include <QTemporaryFile>
#include <QThread>
#include <QtEndian>

#include <random>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace HostileFiles {

namespace {

const int qmMagicLength = 16;
const int sqliteHeaderLength = 100;
const int runTimeoutMs = 120000;

} // namespace

QmBlock findBlock(const QByteArray &qm, QmTag tag)
{
    // Each block is a tag byte, a big-endian 32-bit length, then the data. With a first block of
    // 10 bytes, its header is at 16, its data at 21 and the next header at 31. The first match
    // wins, and its length is returned as declared, without comparing it to the file's end.
    int at = qmMagicLength;
    while (at + 5 <= qm.size()) {
        const int size = int(qFromBigEndian<quint32>(qm.constData() + at + 1));
        if (quint8(qm.at(at)) == tag)
            return { at, at + 5, size };
        at += 5 + size;
    }
    return {};
}

QByteArray withBlock(const QByteArray &qm, QmTag tag, const QByteArray &data)
{
    const QmBlock block = findBlock(qm, tag);
    if (block.header < 0)
        qFatal("no block 0x%x to replace", unsigned(tag));
    QByteArray replaced = qm;
    replaced.replace(block.data, block.size, data);
    // The length field lies before the data, so its offset still holds after a replacement of
    // another size.
    put32(replaced, block.header + 1, quint32(data.size()));
    return replaced;
}

QByteArray withDependencies(const QByteArray &qm, const QStringList &names)
{
    QByteArray block;
    {
        // QDataStream writes each name as a 32-bit byte count and its UTF-16 text, so "ab" takes 4
        // + 4 = 8 bytes. The block goes at the end of the file, after any Dependencies block
        // already there.
        QDataStream out(&block, QIODevice::WriteOnly);
        for (const QString &name : names)
            out << name;
    }
    QByteArray header(5, '\0');
    header[0] = char(Dependencies);
    put32(header, 1, quint32(block.size()));
    return qm + header + block;
}

void put16(QByteArray &bytes, int offset, quint16 value)
{
    // Nothing checks the range: offset and the byte after it must lie within `bytes`.
    qToBigEndian(value, bytes.data() + offset);
}

void put32(QByteArray &bytes, int offset, quint32 value)
{
    qToBigEndian(value, bytes.data() + offset);
}

QByteArray randomBytes(int size, quint32 seed)
{
    // The standard fixes this generator's sequence but not the output of its distributions, hence
    // the plain low byte of each number.
    std::mt19937 random(seed);
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(random() & 0xff);
    return bytes;
}

int rootPage(const QString &databasePath, const QString &table)
{
    // The name goes into the SQL as it is, so it must not contain a quote. An index name works
    // too, as sqlite_master lists both.
    return TestSupport::selectValue(databasePath,
                                    QStringLiteral("select rootpage from sqlite_master where name = '%1'").arg(table))
            .toInt();
}

// The b-tree header of a page starts it, except on page 1 where it follows
// the file header.
QByteArray withPageDamaged(const QByteArray &database, int page)
{
    int pageSize = qFromBigEndian<quint16>(database.constData() + 16);
    // The header's 16-bit field cannot hold 65536, so SQLite stores 1 for it. With 4096-byte
    // pages, page 3 starts at 8192 and the damage on page 1 starts at 100.
    if (pageSize == 1)
        pageSize = 65536;
    const int start = (page - 1) * pageSize + (page == 1 ? sqliteHeaderLength : 0);
    QByteArray damaged = database;
    for (int i = 0; i < 16 && start + i < damaged.size(); ++i)
        damaged[start + i] = char(0xff);
    return damaged;
}

pid_t startToolRaw(const QString &directory, const QList<QByteArray> &arguments, int standardError)
{
    const QByteArray program = QFile::encodeName(TestSupport::toolPath());
    const QByteArray workingDirectory = QFile::encodeName(directory);
    // Everything that allocates is done before fork(): in the child of a threaded process another
    // thread's heap lock may stay held. The pointers borrow from `program` and `arguments`, which
    // outlive the exec.
    std::vector<char *> argv { const_cast<char *>(program.constData()) };
    for (const QByteArray &argument : arguments)
        argv.push_back(const_cast<char *>(argument.constData()));
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0)
        qFatal("fork failed");
    if (child == 0) {
        const int devNull = open("/dev/null", O_RDWR);
        if (chdir(workingDirectory.constData()) != 0 || devNull < 0)
            _exit(127);
        dup2(devNull, STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        dup2(standardError, STDERR_FILENO);
        execv(program.constData(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output copied
        // from the parent.
        _exit(127);
    }
    return child;
}

RawRun waitForTool(pid_t child)
{
    RawRun run;
    QElapsedTimer timer;
    timer.start();
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (timer.elapsed() > runTimeoutMs) {
            kill(child, SIGKILL);
            // Reaps the killed child, which would otherwise stay a zombie. The result keeps
            // exitCode -1 and signal 0; only timedOut tells what happened.
            waitpid(child, &status, 0);
            run.timedOut = true;
            return run;
        }
        QThread::msleep(5);
    }
    if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    else
        run.exitCode = WEXITSTATUS(status);
    return run;
}

RawRun runToolRaw(const QString &directory, const QList<QByteArray> &arguments)
{
    // A file, unlike a pipe, cannot fill up and block the tool while nobody reads.
    QTemporaryFile standardError;
    if (!standardError.open())
        qFatal("cannot create a file for standard error");
    RawRun run = waitForTool(startToolRaw(directory, arguments, standardError.handle()));
    if (run.timedOut)
        return run;
    // The child wrote through a duplicate of this descriptor, which shares its offset, so reading
    // has to go back to the start.
    standardError.seek(0);
    run.standardError = standardError.readAll();
    return run;
}

QByteArray readLine(int fd, int timeoutMs)
{
    QByteArray line;
    QElapsedTimer timer;
    timer.start();
    char c = 0;
    while (!line.endsWith('\n') && timer.elapsed() < timeoutMs) {
        pollfd input { fd, POLLIN, 0 };
        // Waits in short slices so that the deadline is checked again even when no input comes.
        if (poll(&input, 1, 50) <= 0)
            continue;
        // One byte at a time, so whatever follows the line end stays in the descriptor for the
        // next read. At end of input, the partial line is returned without '\n'.
        if (read(fd, &c, 1) != 1)
            break;
        line.append(c);
    }
    return line;
}

} // namespace HostileFiles
