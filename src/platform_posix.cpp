/*
 * Carries out the Platform calls on Linux with plain system calls, and reports trouble through
 * errno, which lastError() hands on unchanged. Because errno is the only channel for the reason,
 * the code saves it around clean-up and sets it by hand where the system reports no error of its
 * own. Paths go straight to the kernel as bytes, and an open file is a descriptor kept in File's
 * handle, with -1 for none. The last part keeps one temporary file's name in static memory, shared
 * between TemporaryFile and a signal handler; this is why two such objects cannot live at once.
 */
#include "platform.h"

#include <QVarLengthArray>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

// The calls are the plain libc ones (write, fsync, renameat2, mkostemp...):
// the test suite's fault injector takes their place.
namespace Platform {

namespace {

int descriptorOf(qintptr handle)
{
    return int(handle);
}

FileStatus statusFrom(const struct stat &status)
{
    FileStatus file;
    file.found = true;
    file.kind = S_ISREG(status.st_mode) ? Kind::Regular
            : S_ISDIR(status.st_mode)   ? Kind::Folder
            : S_ISLNK(status.st_mode)   ? Kind::Link
                                        : Kind::Other;
    file.identity = { quint64(status.st_dev), quint64(status.st_ino) };
    file.size = qint64(status.st_size);
    // Seconds and nanoseconds are joined in one 64-bit number: 2 s and 5 ns give 2000000005.
    // Widening to qint64 comes before the multiplication, so that a narrower time_t cannot
    // overflow.
    file.modified = qint64(status.st_mtim.tv_sec) * 1000000000 + qint64(status.st_mtim.tv_nsec);
    file.changed = qint64(status.st_ctim.tv_sec) * 1000000000 + qint64(status.st_ctim.tv_nsec);
    file.owner = quint64(status.st_uid);
    file.ownerTrusted = status.st_uid == ::geteuid() || status.st_uid == 0;
    // Judged by the mode bits alone: 0664 or 0646 sets it, 0644 does not, whoever is in the group.
    file.othersMayWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return file;
}

// Both File::writeAll and the standard streams end here. A short write moves on by what was taken:
// of 10 bytes with 4 written, the next turn offers the remaining 6. A size of 0 succeeds without a
// call. After a failure, part of the data may already be in the file.
bool writeAllTo(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        // A write that returns 0 leaves errno as some earlier call set it, so a reason is put
        // there; otherwise the loop could turn for ever or report a stale error.
        if (written <= 0) {
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// The user and group that a copy of `original` takes: its owner only when
// the runner may give files away.
void takeOwnerAndGroup(int fd, const struct stat &original)
{
    ::fchown(fd, ::geteuid() == 0 ? original.st_uid : uid_t(-1), original.st_gid);
}

} // namespace

// Good only until the next call that may set errno, so read it before any clean-up or output.
Error lastError()
{
    return errno;
}

QString reasonOf(Error error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString lastReason()
{
    return reasonOf(lastError());
}

bool isNotFound(Error error)
{
    return error == ENOENT;
}

bool isAlreadyThere(Error error)
{
    return error == EEXIST;
}

QByteArray folderOf(const QByteArray &path)
{
    const int slash = int(path.lastIndexOf('/'));
    // A bare name has no slash, and "/x" has it at 0, where left(0) would give an empty name;
    // "/var/log/x" has it at 8 and gives "/var/log".
    if (slash < 0)
        return QByteArray(".");
    return slash == 0 ? QByteArray("/") : path.left(slash);
}

FileStatus statusOf(const QByteArray &path)
{
    struct stat status;
    return ::stat(path.constData(), &status) == 0 ? statusFrom(status) : FileStatus();
}

FileStatus linkStatusOf(const QByteArray &path)
{
    struct stat status;
    return ::lstat(path.constData(), &status) == 0 ? statusFrom(status) : FileStatus();
}

bool sameFile(const FileStatus &a, const FileStatus &b)
{
    return a.found && b.found && a.identity == b.identity;
}

QByteArray canonicalPath(const QByteArray &path)
{
    // With a null buffer realpath allocates the result itself, so it is copied and then given back
    // with free().
    char *real = ::realpath(path.constData(), nullptr);
    if (!real)
        return QByteArray();
    const QByteArray resolved(real);
    std::free(real);
    return resolved;
}

QByteArray linkTarget(const QByteArray &path)
{
    struct stat status;
    if (::lstat(path.constData(), &status) != 0)
        return QByteArray();
    // One byte more than lstat reported: readlink cuts a long target without an error, so a
    // completely filled buffer means that the link may have grown in between, and the result is
    // refused rather than returned cut. readlink adds no closing zero, hence the truncate to its
    // length.
    QByteArray target(int(status.st_size) + 1, '\0');
    const ssize_t length = ::readlink(path.constData(), target.data(), size_t(target.size()));
    if (length <= 0 || length >= target.size())
        return QByteArray();
    target.truncate(int(length));
    return target;
}

bool mayWrite(const QByteArray &path)
{
    return ::access(path.constData(), W_OK) == 0;
}

bool mayCreateIn(const QByteArray &folder)
{
    // Adding a name to a folder takes the search permission as well as the write permission.
    return ::access(folder.constData(), W_OK | X_OK) == 0;
}

qint64 freeBytes(const QByteArray &path)
{
    struct statvfs space;
    if (::statvfs(path.constData(), &space) != 0)
        return -1;
    // f_bavail leaves out the blocks reserved for the administrator, and is counted in units of
    // f_frsize: 1000 blocks of 4096 bytes give 4096000.
    return qint64(space.f_bavail) * qint64(space.f_frsize);
}

bool syncFolder(const QByteArray &folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    // close() may overwrite errno, and the caller needs the reason of the fsync.
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

bool createOwnerOnlyFolder(const QByteArray &path, bool *created)
{
    *created = ::mkdir(path.constData(), 0700) == 0;
    // The umask can take bits from the mode given to mkdir: 0277 would leave 0500. The chmod puts
    // them back, and runs only for a folder just made, so one that was already there keeps its
    // access.
    return *created && ::chmod(path.constData(), 0700) == 0;
}

bool createUniqueOwnerOnlyFolder(QByteArray *pattern)
{
    return ::mkdtemp(pattern->data()) != nullptr;
}

bool removeFolder(const QByteArray &path)
{
    return ::rmdir(path.constData()) == 0;
}

bool removeFile(const QByteArray &path)
{
    return ::unlink(path.constData()) == 0;
}

void removeRegularFilesIn(const QByteArray &folder, const std::function<bool(const QByteArray &name)> &wanted)
{
    DIR *entries = ::opendir(folder.constData());
    if (!entries)
        return;
    while (const dirent *entry = ::readdir(entries)) {
        struct stat status;
        // The name is tested first, which spares a status call for unwanted entries; "." and ".."
        // reach `wanted` too and are dropped as folders. Going through the open folder's
        // descriptor keeps the check and the removal in the same folder even if its path is
        // renamed meanwhile.
        if (wanted(QByteArray(entry->d_name))
            && ::fstatat(::dirfd(entries), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(status.st_mode))
            ::unlinkat(::dirfd(entries), entry->d_name, 0);
    }
    ::closedir(entries);
}

// File systems without an exclusive rename take a hard link, which fails
// as well on a name that is there.
bool renameWithoutReplacing(const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // Only these two errors say that the exclusive rename is not supported; any other, EEXIST
    // included, is the real answer and must not lead to the second way. There the file has both
    // names for a moment, between link and unlink.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    if (::link(from.constData(), to.constData()) != 0)
        return false;
    ::unlink(from.constData());
    return true;
}

bool renameReplacing(const QByteArray &from, const QByteArray &to)
{
    return ::rename(from.constData(), to.constData()) == 0;
}

// ---- Files -------------------------------------------------------------------

File::~File()
{
    if (m_handle < 0)
        return;
    const int error = errno;
    ::close(descriptorOf(m_handle));
    errno = error;
}

File File::openToRead(const QByteArray &path, int options)
{
    // O_NOFOLLOW concerns the last part of the path only; links among its folders are still
    // followed. O_NONBLOCK stays on the descriptor after opening, so a later read of a FIFO with a
    // writer but no data fails with EAGAIN.
    const int flags = O_RDONLY | O_CLOEXEC | (options & NotThroughLink ? O_NOFOLLOW : 0)
            | (options & NeverBlock ? O_NONBLOCK : 0);
    return File(::open(path.constData(), flags));
}

File File::createNew(const QByteArray &path)
{
    // O_EXCL also refuses a symbolic link at the name, even a dangling one, so nothing is created
    // at its target.
    return File(::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

File File::createUnique(QByteArray *pattern)
{
    return File(::mkostemp(pattern->data(), O_CLOEXEC));
}

File File::openToAppend(const QByteArray &path)
{
    return File(::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

bool File::isOpen() const
{
    return m_handle >= 0;
}

bool File::writeAll(const char *data, qint64 size)
{
    return writeAllTo(descriptorOf(m_handle), data, size);
}

qint64 File::read(char *data, qint64 amount)
{
    ssize_t got;
    do {
        got = ::read(descriptorOf(m_handle), data, size_t(amount));
    } while (got < 0 && errno == EINTR);
    return qint64(got);
}

qint64 File::readAt(char *data, qint64 amount, qint64 offset) const
{
    ssize_t got;
    do {
        got = ::pread(descriptorOf(m_handle), data, size_t(amount), off_t(offset));
    } while (got < 0 && errno == EINTR);
    return qint64(got);
}

bool File::readAllAt(char *data, qint64 amount, qint64 offset) const
{
    while (amount > 0) {
        const qint64 got = readAt(data, amount, offset);
        if (got <= 0) {
            // The end of the file is no error to pread, so errno is set here for the caller to
            // have a reason.
            if (got == 0)
                errno = EIO;
            return false;
        }
        data += got;
        offset += got;
        amount -= got;
    }
    return true;
}

qint64 File::size() const
{
    struct stat status;
    return ::fstat(descriptorOf(m_handle), &status) == 0 ? qint64(status.st_size) : -1;
}

bool File::sync()
{
    return ::fsync(descriptorOf(m_handle)) == 0;
}

bool File::close()
{
    const int fd = descriptorOf(m_handle);
    // Forgotten before closing, so that the destructor cannot close the same number again, which
    // another open may have received by then. A failed close is not repeated for the same reason.
    m_handle = -1;
    return ::close(fd) == 0;
}

bool File::makeOwnerOnly()
{
    return ::fchmod(descriptorOf(m_handle), 0600) == 0;
}

void File::narrowAccessTo(const QByteArray &original)
{
    const int fd = descriptorOf(m_handle);
    struct stat source;
    if (::stat(original.constData(), &source) != 0)
        return;
    // Ownership goes first and its result is not trusted: the status read back below shows which
    // group the file really has.
    takeOwnerAndGroup(fd, source);
    mode_t mode = source.st_mode & 0666;
    struct stat copy;
    // If the group was not taken, the group bits would open the file to a different group, so they
    // go: 0640 becomes 0600. A failing fstat counts as not taken.
    if (::fstat(fd, &copy) != 0 || copy.st_gid != source.st_gid)
        mode &= ~mode_t(S_IRWXG);
    ::fchmod(fd, mode);
}

bool File::copyAccessOf(const QByteArray &original)
{
    struct stat source;
    if (::stat(original.constData(), &source) != 0)
        return false;
    takeOwnerAndGroup(descriptorOf(m_handle), source);
    // Comes after the change of owner, which can clear the set-user-ID and set-group-ID bits that
    // 07777 includes. Only this step decides the result; a refused owner or group is not reported.
    return ::fchmod(descriptorOf(m_handle), source.st_mode & 07777) == 0;
}

bool File::nobodyLocksByte(qint64 offset) const
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = off_t(offset);
    lock.l_len = 1;
    // F_GETLK takes no lock; it asks whether a write lock could be placed, and sets l_type to
    // F_UNLCK if so. Another process's read lock therefore also gives false, while this process's
    // own locks never count.
    return ::fcntl(descriptorOf(m_handle), F_GETLK, &lock) == 0 && lock.l_type == F_UNLCK;
}

// ---- The process -------------------------------------------------------------

bool writeAll(Stream stream, const QByteArray &bytes)
{
    return writeAllTo(stream == Stream::StandardOutput ? STDOUT_FILENO : STDERR_FILENO, bytes.constData(), bytes.size());
}

bool isTerminal(Stream stream)
{
    return ::isatty(stream == Stream::StandardOutput ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

void keepStandardStreams()
{
    // open() gives the lowest free number, so going upwards puts the null device exactly in the
    // gap: with 0 open and 1 closed, it becomes 1. This has to run before other files are opened,
    // or they may already fill the gap.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && ::open("/dev/null", O_RDWR) < 0)
            return;
    }
}

void ignoreBrokenPipeAndFileSize()
{
    // With the signals ignored, such writes fail with EPIPE and EFBIG, which writeAllTo() passes
    // on as false.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

int freeDescriptors(int wanted)
{
    QVarLengthArray<int, 16> taken;
    while (taken.size() < wanted) {
        // Counts by really taking descriptors, then closes them all, so the answer holds only for
        // the moment. Standard error must be open: if not, the first duplicate fails and the
        // answer is 0.
        const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            break;
        taken.append(fd);
    }
    for (const int fd : taken)
        ::close(fd);
    return int(taken.size());
}

bool descriptorLimit(quint64 *limit)
{
    struct rlimit current;
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0)
        return false;
    *limit = quint64(current.rlim_cur);
    return true;
}

// ---- The temporary file that an ending signal removes ----------------------

namespace {

// For the signal handler, which may only read what is already there.
char temporaryPath[PATH_MAX];
// The handler can run between any two instructions; this type is read and written whole, and
// volatile keeps the compiler from holding back the store.
volatile sig_atomic_t temporaryCreated = 0;
bool temporaryFits = false;
const int endingSignals[] = { SIGHUP, SIGINT, SIGTERM };
const int signalCount = int(sizeof endingSignals / sizeof endingSignals[0]);
struct sigaction previousActions[signalCount];
bool installed[signalCount] = {};

// Restores the default action and raises the signal again, so that the parent sees a run ended by
// that signal and not an ordinary exit. The signal is blocked while its handler runs, so the
// raised one takes effect on return.
void removeTemporaryAndEnd(int signalNumber)
{
    if (temporaryCreated)
        ::unlink(temporaryPath);
    struct sigaction byDefault;
    std::memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(signalNumber, &byDefault, nullptr);
    ::raise(signalNumber);
}

// Only over the default action: a handler of the caller's, or an ignored
// signal, stays as it was.
bool installOverDefault(int i, const struct sigaction &handler)
{
    // The first call only reads the present action. SA_SIGINFO is tested before sa_handler, since
    // with that flag the handler is in the other member. Under nohup, SIGHUP is ignored and so
    // stays ignored.
    return ::sigaction(endingSignals[i], nullptr, &previousActions[i]) == 0
            && !(previousActions[i].sa_flags & SA_SIGINFO) && previousActions[i].sa_handler == SIG_DFL
            && ::sigaction(endingSignals[i], &handler, nullptr) == 0;
}

} // namespace

TemporaryFile::TemporaryFile(const QByteArray &pattern)
{
    // Strictly less, to leave room for the closing zero: a buffer of 4096 takes at most 4095
    // characters. A longer pattern is reported by create(), since a constructor returns nothing.
    temporaryFits = pattern.size() < int(sizeof temporaryPath);
    if (temporaryFits)
        std::memcpy(temporaryPath, pattern.constData(), size_t(pattern.size()) + 1);
    struct sigaction handler;
    std::memset(&handler, 0, sizeof handler);
    handler.sa_handler = removeTemporaryAndEnd;
    sigemptyset(&handler.sa_mask);
    // Each ending signal is held back while the handler deals with another, so the removal is not
    // interrupted by a second one.
    for (const int signalNumber : endingSignals)
        sigaddset(&handler.sa_mask, signalNumber);
    for (int i = 0; i < signalCount; ++i)
        installed[i] = installOverDefault(i, handler);
}

TemporaryFile::~TemporaryFile()
{
    for (int i = 0; i < signalCount; ++i) {
        // Only actions that were replaced are put back; for the others, the caller's handler or
        // ignored signal was never touched.
        if (installed[i])
            ::sigaction(endingSignals[i], &previousActions[i], nullptr);
        installed[i] = false;
    }
    temporaryCreated = 0;
}

// mkostemp fills in the name where the handler reads it.
File TemporaryFile::create()
{
    if (!temporaryFits) {
        errno = ENAMETOOLONG;
        return File();
    }
    // Works once per object: the first success uses up the "XXXXXX", and without it mkostemp fails
    // with EINVAL. A failure gives -1, which makes a File that is not open.
    const int fd = ::mkostemp(temporaryPath, O_CLOEXEC);
    temporaryCreated = fd >= 0;
    return File(fd);
}

// The pattern as given until create() succeeds, then the real name. It reads the shared buffer, so
// copy the result before another TemporaryFile is made.
QByteArray TemporaryFile::path() const
{
    return QByteArray(temporaryPath);
}

} // namespace Platform
