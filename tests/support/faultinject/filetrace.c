/* The file trace: the file calls that SQLite and the backup make, each
 * counted and perhaps failed by the schedule, and their changes recorded
 * in order once they succeeded (DBUPDATE_TRACE). */
#define _GNU_SOURCE
#include "faultinject.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The number of the database that a descriptor is open on, from 1, or 0. */
static unsigned char trackedFd[MAX_TRACKED_FD];

/* While tracing: the inode behind a database's descriptor, and the path of an
 * open directory, which SQLite opens only to sync it. The lock keeps each call
 * and its record together, so that the trace has the calls' order. */
static ino_t fdInode[MAX_TRACKED_FD];
/* Owned here: traceOpen allocates the path and close frees it. */
static char *directoryPath[MAX_TRACKED_FD];
/* The files made with mkostemp or mkstemp, by inode, and the descriptors
 * open on them: traced like a database, never faulted. */
#define MAX_COPIES 64
/* Entries are added by madeCopy and stay for the life of the process, so a copy is recognised
   again when it is reopened, under whatever name. */
static ino_t copyInodes[MAX_COPIES];
static int copyCount;
static unsigned char copyFd[MAX_TRACKED_FD];
/* The mutex is not recursive, so code that runs under it must not begin another trace. Records go
   out through writeRecord, which calls the real write directly. */
static pthread_mutex_t traceLock = PTHREAD_MUTEX_INITIALIZER;

/* Descriptors outside the table count as untracked: their calls go through, neither faulted nor
   traced. */
static int databaseOfFd(int fd)
{
    return fd >= 0 && fd < MAX_TRACKED_FD ? trackedFd[fd] : 0;
}

static const char *directoryOfFd(int fd)
{
    return fd >= 0 && fd < MAX_TRACKED_FD ? directoryPath[fd] : NULL;
}

static int isCopy(ino_t inode)
{
    for (int i = 0; i < copyCount; ++i) {
        if (copyInodes[i] == inode)
            return 1;
    }
    return 0;
}

/* A database's file or journal, or a copy: its changes are traced. */
static int tracedFile(int fd)
{
    return databaseOfFd(fd) || (fd >= 0 && fd < MAX_TRACKED_FD && copyFd[fd]);
}

/* --- The trace ----------------------------------------------------------- */

static int tracing(void)
{
    /* The first intercepted call may arrive here before anything else has read the environment. */
    configure();
    return config.traceFd >= 0;
}

/* Nonzero when the call goes into the trace, which is then locked until
 * endTrace. */
static int beginTrace(int wanted)
{
    /* A true return obliges the caller to reach endTrace on every path, or the next traced call
       waits for ever. */
    if (!wanted || !tracing())
        return 0;
    pthread_mutex_lock(&traceLock);
    return 1;
}

/* Takes beginTrace's answer, so callers can end unconditionally and an untraced call unlocks
   nothing. */
static void endTrace(int traced)
{
    if (traced)
        pthread_mutex_unlock(&traceLock);
}

static int beginTraceOnFd(int fd)
{
    /* Directories are let in for the sake of their syncs; traceWrite and traceTruncate pass over
       them. */
    return beginTrace(tracedFile(fd) || directoryOfFd(fd));
}

static void traceBytes(const void *bytes, size_t length)
{
    writeRecord(config.traceFd, bytes, length);
}

__attribute__((format(printf, 1, 2))) static void traceLine(const char *format, ...)
{
    char line[MAX_PATH_LENGTH + 128];
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    /* vsnprintf returns the length that the whole text needs, so a value from the buffer's size
       upwards means it was cut. A cut record would mislead the reader of the trace, hence the
       abort. */
    if (length < 0 || (size_t)length >= sizeof line) {
        fprintf(stderr, "faultinject: trace record too long\n");
        abort();
    }
    traceBytes(line, (size_t)length);
}

static void traceOpen(int fd, const char *path, int created)
{
    /* fstat, realpath and the writing of the record may change errno, which the program should
       find as its own call left it. */
    const int saved = errno;
    struct stat status;
    if (fstat(fd, &status) == 0) {
        /* Done before tracedFile is asked, which reads this mark. Looking the inode up also clears
           a mark that an earlier use of the number left. */
        if (fd >= 0 && fd < MAX_TRACKED_FD && !databaseOfFd(fd))
            copyFd[fd] = (unsigned char)isCopy(status.st_ino);
        if (tracedFile(fd)) {
            /* Kept so that later records can name the file by inode without asking the system
               again; it stays the same when the file is renamed. */
            fdInode[fd] = status.st_ino;
            traceLine("open %llu %d %s\n", (unsigned long long)status.st_ino, created, path);
        } else if (S_ISDIR(status.st_mode)) {
            char resolved[PATH_MAX];
            /* The resolved path holds even if the working directory changes later; if it cannot be
               resolved, the path is kept as given. */
            directoryPath[fd] = strdup(realpath(path, resolved) ? resolved : path);
        }
    }
    errno = saved;
}

static void traceWrite(int fd, off64_t offset, const void *buffer, ssize_t written)
{
    /* The result of the call counts, not the size asked for: a write of 4096 bytes that took 512
       is recorded with 512, and a failed one not at all. */
    if (written <= 0 || !tracedFile(fd))
        return;
    const int saved = errno;
    /* The bytes follow raw after the header line, for example "write 42 4096 512". A reader must
       go by the length, since the data can itself contain newlines. */
    traceLine("write %llu %lld %lld\n", (unsigned long long)fdInode[fd], (long long)offset, (long long)written);
    traceBytes(buffer, (size_t)written);
    traceBytes("\n", 1);
    errno = saved;
}

static void traceSync(int fd, int result)
{
    /* A failed sync promises nothing about the data, so it leaves no record. */
    if (result != 0)
        return;
    const int saved = errno;
    if (tracedFile(fd))
        traceLine("sync %llu\n", (unsigned long long)fdInode[fd]);
    else if (directoryOfFd(fd))
        traceLine("dirsync %s\n", directoryOfFd(fd));
    errno = saved;
}

static void traceTruncate(int fd, off64_t length, int result)
{
    if (result != 0 || !tracedFile(fd))
        return;
    const int saved = errno;
    traceLine("truncate %llu %lld\n", (unsigned long long)fdInode[fd], (long long)length);
    errno = saved;
}

/* --- The calls ----------------------------------------------------------- */

static int openWith(const char *realName, const char *path, int flags, va_list arguments)
{
    mode_t mode = 0;
    /* The mode may be read only if the caller passed one. O_TMPFILE contains the bit of
       O_DIRECTORY, so the whole mask is compared; a plain open of a directory must not match. */
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        mode = (mode_t)va_arg(arguments, int);
    const int database = databaseOf(path);
    /* Decided before the real call, so a failed open neither creates nor truncates the file. The
       trace lock is not yet held, and the early return is free to leave. */
    if (database && faultHere(KindOpen, database))
        return -1;
    int (*realOpen)(const char *, int, ...) = (int (*)(const char *, int, ...))next(realName);
    const int traced = beginTrace(path != NULL);
    struct stat status;
    /* Must be asked before the open, after which the file exists either way. Another error than
       ENOENT does not show that the file was missing. */
    const int created = traced && database && (flags & O_CREAT) && stat(path, &status) != 0 && errno == ENOENT;
    const int fd = realOpen(path, flags, mode);
    if (fd >= 0 && fd < MAX_TRACKED_FD) {
        /* Stored even when it is 0, so that a reused descriptor number does not keep an earlier
           file's database. */
        trackedFd[fd] = (unsigned char)database;
        if (traced)
            traceOpen(fd, path, created);
    }
    endTrace(traced);
    return fd;
}

int open(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int fd = openWith("open", path, flags, arguments);
    va_end(arguments);
    return fd;
}

/* A symbol of its own in the C library, so it needs its own wrapper; the real open64 is called in
   turn. */
int open64(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int fd = openWith("open64", path, flags, arguments);
    va_end(arguments);
    return fd;
}

int close(int fd)
{
    if (fd >= 0 && fd < MAX_TRACKED_FD) {
        /* Cleared before the real close: once that returns, another thread may be given the same
           number, and clearing then would wipe its entries. The old inode may stay, as it is read
           only for descriptors marked as traced. */
        trackedFd[fd] = 0;
        copyFd[fd] = 0;
        free(directoryPath[fd]);
        directoryPath[fd] = NULL;
    }
    int (*realClose)(int) = (int (*)(int))next("close");
    return realClose(fd);
}

/* Returns from the function that uses it, with errno set by faultHere. It has to stand before
   beginTrace, or the return would leave the trace locked. Copies and directories have database 0
   and pass. */
#define FAULT_ON_FD(kind, fd)                                                                      \
    do {                                                                                           \
        if (databaseOfFd(fd) && faultHere(kind, databaseOfFd(fd)))                                 \
            return -1;                                                                             \
    } while (0)

/* Reads change nothing, so they are counted and can fail but are not traced. */
ssize_t read(int fd, void *buffer, size_t count)
{
    FAULT_ON_FD(KindRead, fd);
    ssize_t (*real)(int, void *, size_t) = (ssize_t (*)(int, void *, size_t))next("read");
    return real(fd, buffer, count);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset)
{
    FAULT_ON_FD(KindRead, fd);
    ssize_t (*real)(int, void *, size_t, off_t) = (ssize_t (*)(int, void *, size_t, off_t))next("pread");
    return real(fd, buffer, count, offset);
}

/* Shares the read counter with read and pread, so the number of a call does not depend on which of
   the three was used. */
ssize_t pread64(int fd, void *buffer, size_t count, off64_t offset)
{
    FAULT_ON_FD(KindRead, fd);
    ssize_t (*real)(int, void *, size_t, off64_t) = (ssize_t (*)(int, void *, size_t, off64_t))next("pread64");
    return real(fd, buffer, count, offset);
}

ssize_t write(int fd, const void *buffer, size_t count)
{
    /* An injected failure returns before the real write: no byte reaches the file and no record is
       made. */
    FAULT_ON_FD(KindWrite, fd);
    ssize_t (*real)(int, const void *, size_t) = (ssize_t (*)(int, const void *, size_t))next("write");
    const int traced = beginTraceOnFd(fd);
    /* Asked under the lock and before the write, which moves the position on. Writing 100 bytes at
       4096 is thus recorded at 4096, not at 4196. */
    const off64_t offset = traced ? lseek64(fd, 0, SEEK_CUR) : 0;
    const ssize_t written = real(fd, buffer, count);
    if (traced)
        traceWrite(fd, offset, buffer, written);
    endTrace(traced);
    return written;
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset)
{
    FAULT_ON_FD(KindWrite, fd);
    ssize_t (*real)(int, const void *, size_t, off_t) =
            (ssize_t (*)(int, const void *, size_t, off_t))next("pwrite");
    const int traced = beginTraceOnFd(fd);
    const ssize_t written = real(fd, buffer, count, offset);
    /* The offset is the caller's own, since pwrite leaves the file position alone. */
    if (traced)
        traceWrite(fd, offset, buffer, written);
    endTrace(traced);
    return written;
}

ssize_t pwrite64(int fd, const void *buffer, size_t count, off64_t offset)
{
    FAULT_ON_FD(KindWrite, fd);
    ssize_t (*real)(int, const void *, size_t, off64_t) =
            (ssize_t (*)(int, const void *, size_t, off64_t))next("pwrite64");
    const int traced = beginTraceOnFd(fd);
    const ssize_t written = real(fd, buffer, count, offset);
    if (traced)
        traceWrite(fd, offset, buffer, written);
    endTrace(traced);
    return written;
}

/* Both kinds of sync share one counter and one record. A directory's sync is traced but cannot be
   made to fail, because a directory has no database number. */
static int syncWith(const char *realName, int fd)
{
    FAULT_ON_FD(KindSync, fd);
    int (*real)(int) = (int (*)(int))next(realName);
    const int traced = beginTraceOnFd(fd);
    const int result = real(fd);
    if (traced)
        traceSync(fd, result);
    endTrace(traced);
    return result;
}

int fsync(int fd)
{
    return syncWith("fsync", fd);
}

int fdatasync(int fd)
{
    return syncWith("fdatasync", fd);
}

int ftruncate(int fd, off_t length)
{
    FAULT_ON_FD(KindTruncate, fd);
    int (*real)(int, off_t) = (int (*)(int, off_t))next("ftruncate");
    const int traced = beginTraceOnFd(fd);
    const int result = real(fd, length);
    /* The new length goes into the record whether the file shrinks or grows. */
    if (traced)
        traceTruncate(fd, length, result);
    endTrace(traced);
    return result;
}

int ftruncate64(int fd, off64_t length)
{
    FAULT_ON_FD(KindTruncate, fd);
    int (*real)(int, off64_t) = (int (*)(int, off64_t))next("ftruncate64");
    const int traced = beginTraceOnFd(fd);
    const int result = real(fd, length);
    if (traced)
        traceTruncate(fd, length, result);
    endTrace(traced);
    return result;
}

int unlink(const char *path)
{
    /* Removing a journal counts for its database, so a fault can hit the deletion that ends a
       transaction in SQLite's delete mode. */
    const int database = databaseOf(path);
    if (database && faultHere(KindUnlink, database))
        return -1;
    int (*real)(const char *) = (int (*)(const char *))next("unlink");
    /* The C library declares `path` never null. */
    const int traced = beginTrace(1);
    struct stat status;
    /* The inode has to be read before the call, as the name is gone afterwards. Files that are
       neither a database's nor a copy are removed without a record. */
    const int known = traced && stat(path, &status) == 0 && (database || isCopy(status.st_ino));
    const int result = real(path);
    if (known && result == 0) {
        const int saved = errno;
        traceLine("unlink %llu %s\n", (unsigned long long)status.st_ino, path);
        errno = saved;
    }
    endTrace(traced);
    return result;
}

/* A new copy: its inode is followed from now on. */
static int madeCopy(int fd, const char *path)
{
    /* A failed call and an untraced run pass straight through, with errno as the real call left
       it. */
    if (fd < 0 || !tracing())
        return fd;
    const int saved = errno;
    pthread_mutex_lock(&traceLock);
    struct stat status;
    /* The inode is stored first, because traceOpen recognises the copy by it. Beyond MAX_COPIES a
       new file is not followed. */
    if (fstat(fd, &status) == 0 && copyCount < MAX_COPIES) {
        copyInodes[copyCount++] = status.st_ino;
        /* mkstemp and mkostemp open a file that did not exist before, so it is recorded as
           created. */
        traceOpen(fd, path, 1);
    }
    pthread_mutex_unlock(&traceLock);
    errno = saved;
    return fd;
}

int mkostemp(char *pattern, int flags)
{
    int (*real)(char *, int) = (int (*)(char *, int))next("mkostemp");
    /* The real call fills in the pattern in place, so the same pointer gives the finished name by
       the time madeCopy reads it. */
    return madeCopy(real(pattern, flags), pattern);
}

int mkstemp(char *pattern)
{
    int (*real)(char *) = (int (*)(char *))next("mkstemp");
    return madeCopy(real(pattern), pattern);
}

/* A new name of a traced file, "rename" or "link": a record once it is made. */
static int traceNewName(const char *record, const char *to, int result, const struct stat *status, int known)
{
    /* The status is filled only for a known file and must not be read otherwise. */
    if (known && result == 0) {
        const int saved = errno;
        traceLine("%s %llu %s\n", record, (unsigned long long)status->st_ino, to);
        errno = saved;
    }
    return result;
}

static int knownFile(int folder, const char *path, struct stat *status)
{
    /* A rename moves a symbolic link itself and not its target, so the link is not followed. The
       caller needs this before the real call, while the old name still exists. */
    return fstatat(folder, path, status, AT_SYMLINK_NOFOLLOW) == 0 && (databaseOf(path) || isCopy(status->st_ino));
}

int renameat2(int fromFolder, const char *from, int toFolder, const char *to, unsigned int flags)
{
    int (*real)(int, const char *, int, const char *, unsigned int) =
            (int (*)(int, const char *, int, const char *, unsigned int))next("renameat2");
    const int traced = beginTrace(from != NULL);
    struct stat status;
    const int known = traced && knownFile(fromFolder, from, &status);
    /* The real call runs as an argument, so it is finished before traceNewName looks at its
       result. Renames and links belong to no fault kind: they are recorded but not counted. */
    const int result = traceNewName("rename", to, real(fromFolder, from, toFolder, to, flags), &status, known);
    endTrace(traced);
    return result;
}

int rename(const char *from, const char *to)
{
    int (*real)(const char *, const char *) = (int (*)(const char *, const char *))next("rename");
    const int traced = beginTrace(from != NULL);
    struct stat status;
    /* AT_FDCWD resolves a relative name against the working directory, as rename itself does. */
    const int known = traced && knownFile(AT_FDCWD, from, &status);
    const int result = traceNewName("rename", to, real(from, to), &status, known);
    endTrace(traced);
    return result;
}

int link(const char *from, const char *to)
{
    int (*real)(const char *, const char *) = (int (*)(const char *, const char *))next("link");
    /* The C library declares `from` never null. */
    const int traced = beginTrace(1);
    struct stat status;
    const int known = traced && knownFile(AT_FDCWD, from, &status);
    /* Both names now lead to one inode, so later records hold for the file whichever name it is
       opened by. */
    const int result = traceNewName("link", to, real(from, to), &status, known);
    endTrace(traced);
    return result;
}
