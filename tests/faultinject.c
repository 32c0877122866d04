/* Preloaded into dbupdate by the crash suite (LD_PRELOAD). It counts the
 * calls that SQLite makes on the databases and their journals, and makes one
 * of them fail or kills the process there:
 *
 *   DBUPDATE_FAULT_KIND     open, read, write, sync, truncate or unlink
 *   DBUPDATE_FAULT_AT       the Nth call of that kind (from 1) is the faulty one
 *   DBUPDATE_FAULT_ERRNO    EIO (default), ENOSPC, or KILL for SIGKILL before it
 *   DBUPDATE_FAULT_PERSIST  1: every later call of the kind fails too
 *   DBUPDATE_KILL_AT_STEP   SIGKILL right after the Nth sqlite3_step returns
 *   DBUPDATE_STOP_ON_LOST_TRANSACTION
 *                           1: SIGSTOP right after a failed sqlite3_step with
 *                           which SQLite ended the transaction itself, until
 *                           SIGCONT
 *   DBUPDATE_FAULT_COUNTS   file that receives the counts at exit, one
 *                           "name number" a line, "injected" among them, and
 *                           "boundary kind N" where the Nth call of a kind is
 *                           the first on a database (another thread may
 *                           check the next database while one upgrades)
 *   DBUPDATE_TRACE          file that receives, in order, every change made to
 *                           a database or journal once it has succeeded:
 *                             open INODE CREATED PATH
 *                             write INODE OFFSET LENGTH, a line end, the
 *                                   bytes, a line end
 *                             sync INODE
 *                             truncate INODE LENGTH
 *                             unlink INODE PATH
 *                             rename INODE PATH  (its new name)
 *                             link INODE PATH
 *                             dirsync PATH       (a directory's fsync)
 *                           and the same of the files made with mkostemp or
 *                           mkstemp (the backup's copy under its temporary
 *                           name), whatever they are opened as later
 *   DBUPDATE_SQL_TRACE      folder that receives, for each database, NAME.sql
 *                           (NAME its file name): the statements of every
 *                           committed transaction as the sqlite3 shell replays
 *                           them, "pragma legacy_alter_table=ON;" when the
 *                           connection had it, the transaction's begin, each
 *                           statement that wrote, "commit;". Statements that
 *                           a rollback undid, reads and the frame (pragma,
 *                           begin, commit, rollback, savepoint, release) are
 *                           left out.
 *   DBUPDATE_FAULT_SQL      the text of a statement whose preparation fails as
 *                           a select from a missing table does: SQLITE_ERROR,
 *                           "no such table: injected_fault"; "\\" stands for
 *                           a backslash and "\xHH" for any byte
 *   DBUPDATE_FAULT_SQL_AT   the Nth preparation of that text is the faulty
 *                           one (default 1), counted over every database
 *   DBUPDATE_PREPARE_TRACE  file that receives every statement that the tool
 *                           prepares (with sqlite3_prepare_v2, _v3, 16_v2 or
 *                           16_v3; SQLite's own are left out), in order:
 *                           "prepare LENGTH PATH", PATH the
 *                           database's file, a line end, the statement's
 *                           LENGTH bytes of UTF-8, a line end
 *   DBUPDATE_FREE_BYTES     the room that statvfs reports free to anyone, in
 *                           bytes, on every file system
 *
 * Calls are counted per kind. Only files whose names end in .db, .db-journal
 * or .db-wal count, so the log and SQLite's temporary files are left alone.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

enum Kind { KindOpen, KindRead, KindWrite, KindSync, KindTruncate, KindUnlink, KindCount };

static const char *const kindNames[KindCount] = { "open", "read", "write", "sync", "truncate", "unlink" };

static struct {
    int configured;
    int kind; /* -1: no fault */
    long at;
    int error; /* 0: kill */
    int persist;
    long killAtStep;
    int stopOnLostTransaction;
    const char *countsFile;
    int traceFd; /* -1: no trace */
    int sqlTrace;
    char *faultSql; /* NULL: no statement fails */
    size_t faultSqlLength;
    long faultSqlAt;
    int prepareTraceFd; /* -1: no trace */
} config;

static long counts[KindCount];
static long steps;
static long injected;

/* The databases seen, by path without the journal's suffix; a descriptor
 * holds the number of its database, from 1, or 0. */
#define MAX_DATABASES 64
#define MAX_PATH_LENGTH 4096
static char databasePaths[MAX_DATABASES][MAX_PATH_LENGTH];
static int databaseCount;

#define MAX_TRACKED_FD 65536
static unsigned char trackedFd[MAX_TRACKED_FD];

/* While tracing: the inode behind a database's descriptor, and the path of an
 * open directory, which SQLite opens only to sync it. The lock keeps each call
 * and its record together, so that the trace has the calls' order. */
static ino_t fdInode[MAX_TRACKED_FD];
static char *directoryPath[MAX_TRACKED_FD];
/* The files made with mkostemp or mkstemp, by inode, and the descriptors
 * open on them: traced like a database, never faulted. */
#define MAX_COPIES 64
static ino_t copyInodes[MAX_COPIES];
static int copyCount;
static unsigned char copyFd[MAX_TRACKED_FD];
static pthread_mutex_t traceLock = PTHREAD_MUTEX_INITIALIZER;

#define MAX_BOUNDARIES 64
static long boundaries[KindCount][MAX_BOUNDARIES];
static int boundaryCount[KindCount];
static unsigned char databaseSeen[KindCount][MAX_DATABASES + 1];
static pthread_mutex_t boundaryLock = PTHREAD_MUTEX_INITIALIZER;

static long numberFrom(const char *name)
{
    const char *text = getenv(name);
    return text ? strtol(text, NULL, 10) : 0;
}

static void *next(const char *name)
{
    void *symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) {
        fprintf(stderr, "faultinject: no %s\n", name);
        abort();
    }
    return symbol;
}

static int openForRecords(const char *path)
{
    int (*realOpen)(const char *, int, ...) = (int (*)(const char *, int, ...))next("open");
    const int fd = realOpen(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "faultinject: cannot write %s\n", path);
        abort();
    }
    return fd;
}

static int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* DBUPDATE_FAULT_SQL with its escapes undone, so that any statement fits in
 * an environment of any encoding. */
static void configureFaultSql(void)
{
    const char *text = getenv("DBUPDATE_FAULT_SQL");
    if (!text)
        return;
    config.faultSql = malloc(strlen(text) + 1);
    if (!config.faultSql)
        abort();
    size_t length = 0;
    for (const char *at = text; *at; ++at) {
        if (at[0] == '\\' && at[1] == '\\') {
            ++at;
        } else if (at[0] == '\\' && at[1] == 'x' && hexDigit(at[2]) >= 0 && hexDigit(at[3]) >= 0) {
            config.faultSql[length++] = (char)(hexDigit(at[2]) * 16 + hexDigit(at[3]));
            at += 3;
            continue;
        }
        config.faultSql[length++] = *at;
    }
    config.faultSqlLength = length;
    config.faultSqlAt = getenv("DBUPDATE_FAULT_SQL_AT") ? numberFrom("DBUPDATE_FAULT_SQL_AT") : 1;
}

static void configure(void)
{
    if (config.configured)
        return;
    config.configured = 1;
    config.kind = -1;
    const char *kind = getenv("DBUPDATE_FAULT_KIND");
    for (int i = 0; kind && i < KindCount; ++i) {
        if (strcmp(kind, kindNames[i]) == 0)
            config.kind = i;
    }
    config.at = numberFrom("DBUPDATE_FAULT_AT");
    const char *error = getenv("DBUPDATE_FAULT_ERRNO");
    if (error && strcmp(error, "KILL") == 0)
        config.error = 0;
    else if (error && strcmp(error, "ENOSPC") == 0)
        config.error = ENOSPC;
    else
        config.error = EIO;
    config.persist = numberFrom("DBUPDATE_FAULT_PERSIST") != 0;
    config.killAtStep = numberFrom("DBUPDATE_KILL_AT_STEP");
    config.stopOnLostTransaction = numberFrom("DBUPDATE_STOP_ON_LOST_TRANSACTION") != 0;
    config.countsFile = getenv("DBUPDATE_FAULT_COUNTS");
    config.sqlTrace = getenv("DBUPDATE_SQL_TRACE") != NULL;
    const char *trace = getenv("DBUPDATE_TRACE");
    config.traceFd = trace ? openForRecords(trace) : -1;
    const char *prepareTrace = getenv("DBUPDATE_PREPARE_TRACE");
    config.prepareTraceFd = prepareTrace ? openForRecords(prepareTrace) : -1;
    configureFaultSql();
}

static int endsWith(const char *text, const char *end)
{
    const size_t textLength = strlen(text);
    const size_t endLength = strlen(end);
    return textLength >= endLength && strcmp(text + textLength - endLength, end) == 0;
}

/* The number of the database that the file belongs to, or 0 for another file. */
static int databaseOf(const char *path)
{
    if (!path)
        return 0;
    size_t length = strlen(path);
    if (endsWith(path, ".db-journal"))
        length -= strlen("-journal");
    else if (endsWith(path, ".db-wal"))
        length -= strlen("-wal");
    else if (!endsWith(path, ".db"))
        return 0;
    if (length >= MAX_PATH_LENGTH)
        return MAX_DATABASES;
    for (int i = 0; i < databaseCount; ++i) {
        if (strncmp(databasePaths[i], path, length) == 0 && databasePaths[i][length] == '\0')
            return i + 1;
    }
    if (databaseCount == MAX_DATABASES)
        return MAX_DATABASES;
    memcpy(databasePaths[databaseCount], path, length);
    databasePaths[databaseCount][length] = '\0';
    return ++databaseCount;
}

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

/* Counts a call on a database file; nonzero when it is to fail, with errno set. */
static int faultHere(int kind, int database)
{
    configure();
    const long call = __atomic_add_fetch(&counts[kind], 1, __ATOMIC_SEQ_CST);
    pthread_mutex_lock(&boundaryLock);
    if (!databaseSeen[kind][database] && boundaryCount[kind] < MAX_BOUNDARIES) {
        databaseSeen[kind][database] = 1;
        boundaries[kind][boundaryCount[kind]++] = call;
    }
    pthread_mutex_unlock(&boundaryLock);
    if (kind != config.kind || config.at <= 0 || (call != config.at && !(config.persist && call > config.at)))
        return 0;
    __atomic_add_fetch(&injected, 1, __ATOMIC_SEQ_CST);
    if (config.error == 0)
        raise(SIGKILL);
    errno = config.error;
    return 1;
}

/* --- The trace ----------------------------------------------------------- */

static int tracing(void)
{
    configure();
    return config.traceFd >= 0;
}

/* Nonzero when the call goes into the trace, which is then locked until
 * endTrace. */
static int beginTrace(int wanted)
{
    if (!wanted || !tracing())
        return 0;
    pthread_mutex_lock(&traceLock);
    return 1;
}

static void endTrace(int traced)
{
    if (traced)
        pthread_mutex_unlock(&traceLock);
}

static int beginTraceOnFd(int fd)
{
    return beginTrace(tracedFile(fd) || directoryOfFd(fd));
}

static void writeRecord(int fd, const void *bytes, size_t length)
{
    ssize_t (*realWrite)(int, const void *, size_t) = (ssize_t (*)(int, const void *, size_t))next("write");
    const char *at = (const char *)bytes;
    while (length > 0) {
        const ssize_t written = realWrite(fd, at, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            fprintf(stderr, "faultinject: cannot write a trace\n");
            abort();
        }
        at += written;
        length -= (size_t)written;
    }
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
    if (length < 0 || (size_t)length >= sizeof line) {
        fprintf(stderr, "faultinject: trace record too long\n");
        abort();
    }
    traceBytes(line, (size_t)length);
}

static void traceOpen(int fd, const char *path, int created)
{
    const int saved = errno;
    struct stat status;
    if (fstat(fd, &status) == 0) {
        if (fd >= 0 && fd < MAX_TRACKED_FD && !databaseOfFd(fd))
            copyFd[fd] = (unsigned char)isCopy(status.st_ino);
        if (tracedFile(fd)) {
            fdInode[fd] = status.st_ino;
            traceLine("open %llu %d %s\n", (unsigned long long)status.st_ino, created, path);
        } else if (S_ISDIR(status.st_mode)) {
            char resolved[PATH_MAX];
            directoryPath[fd] = strdup(realpath(path, resolved) ? resolved : path);
        }
    }
    errno = saved;
}

static void traceWrite(int fd, off64_t offset, const void *buffer, ssize_t written)
{
    if (written <= 0 || !tracedFile(fd))
        return;
    const int saved = errno;
    traceLine("write %llu %lld %lld\n", (unsigned long long)fdInode[fd], (long long)offset, (long long)written);
    traceBytes(buffer, (size_t)written);
    traceBytes("\n", 1);
    errno = saved;
}

static void traceSync(int fd, int result)
{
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
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        mode = (mode_t)va_arg(arguments, int);
    const int database = databaseOf(path);
    if (database && faultHere(KindOpen, database))
        return -1;
    int (*realOpen)(const char *, int, ...) = (int (*)(const char *, int, ...))next(realName);
    const int traced = beginTrace(path != NULL);
    struct stat status;
    const int created = traced && database && (flags & O_CREAT) && stat(path, &status) != 0 && errno == ENOENT;
    const int fd = realOpen(path, flags, mode);
    if (fd >= 0 && fd < MAX_TRACKED_FD) {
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
        trackedFd[fd] = 0;
        copyFd[fd] = 0;
        free(directoryPath[fd]);
        directoryPath[fd] = NULL;
    }
    int (*realClose)(int) = (int (*)(int))next("close");
    return realClose(fd);
}

#define FAULT_ON_FD(kind, fd)                                                                      \
    do {                                                                                           \
        if (databaseOfFd(fd) && faultHere(kind, databaseOfFd(fd)))                                 \
            return -1;                                                                             \
    } while (0)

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

ssize_t pread64(int fd, void *buffer, size_t count, off64_t offset)
{
    FAULT_ON_FD(KindRead, fd);
    ssize_t (*real)(int, void *, size_t, off64_t) = (ssize_t (*)(int, void *, size_t, off64_t))next("pread64");
    return real(fd, buffer, count, offset);
}

ssize_t write(int fd, const void *buffer, size_t count)
{
    FAULT_ON_FD(KindWrite, fd);
    ssize_t (*real)(int, const void *, size_t) = (ssize_t (*)(int, const void *, size_t))next("write");
    const int traced = beginTraceOnFd(fd);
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
    const int database = databaseOf(path);
    if (database && faultHere(KindUnlink, database))
        return -1;
    int (*real)(const char *) = (int (*)(const char *))next("unlink");
    const int traced = beginTrace(path != NULL);
    struct stat status;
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
    if (fd < 0 || !tracing())
        return fd;
    const int saved = errno;
    pthread_mutex_lock(&traceLock);
    struct stat status;
    if (fstat(fd, &status) == 0 && copyCount < MAX_COPIES) {
        copyInodes[copyCount++] = status.st_ino;
        traceOpen(fd, path, 1);
    }
    pthread_mutex_unlock(&traceLock);
    errno = saved;
    return fd;
}

int mkostemp(char *pattern, int flags)
{
    int (*real)(char *, int) = (int (*)(char *, int))next("mkostemp");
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
    if (known && result == 0) {
        const int saved = errno;
        traceLine("%s %llu %s\n", record, (unsigned long long)status->st_ino, to);
        errno = saved;
    }
    return result;
}

static int knownFile(int folder, const char *path, struct stat *status)
{
    return fstatat(folder, path, status, AT_SYMLINK_NOFOLLOW) == 0 && (databaseOf(path) || isCopy(status->st_ino));
}

int renameat2(int fromFolder, const char *from, int toFolder, const char *to, unsigned int flags)
{
    int (*real)(int, const char *, int, const char *, unsigned int) =
            (int (*)(int, const char *, int, const char *, unsigned int))next("renameat2");
    const int traced = beginTrace(from != NULL);
    struct stat status;
    const int known = traced && knownFile(fromFolder, from, &status);
    const int result = traceNewName("rename", to, real(fromFolder, from, toFolder, to, flags), &status, known);
    endTrace(traced);
    return result;
}

int rename(const char *from, const char *to)
{
    int (*real)(const char *, const char *) = (int (*)(const char *, const char *))next("rename");
    const int traced = beginTrace(from != NULL);
    struct stat status;
    const int known = traced && knownFile(AT_FDCWD, from, &status);
    const int result = traceNewName("rename", to, real(from, to), &status, known);
    endTrace(traced);
    return result;
}

int link(const char *from, const char *to)
{
    int (*real)(const char *, const char *) = (int (*)(const char *, const char *))next("link");
    const int traced = beginTrace(from != NULL);
    struct stat status;
    const int known = traced && knownFile(AT_FDCWD, from, &status);
    const int result = traceNewName("link", to, real(from, to), &status, known);
    endTrace(traced);
    return result;
}

/* Qt's driver links libsqlite3 into a plugin's own scope, where RTLD_NEXT
 * may not reach: the library that is already loaded is asked directly. */
static void *sqliteFunction(const char *name)
{
    void *function = dlsym(RTLD_NEXT, name);
    if (!function) {
        void *library = dlopen("libsqlite3.so.0", RTLD_LAZY | RTLD_NOLOAD);
        function = library ? dlsym(library, name) : NULL;
    }
    if (!function) {
        fprintf(stderr, "faultinject: no %s\n", name);
        abort();
    }
    return function;
}

#define SQLITE_FUNCTION(type, name)                                                                \
    static type name##Function(void)                                                               \
    {                                                                                              \
        static type function;                                                                      \
        if (!function)                                                                             \
            function = (type)sqliteFunction(#name);                                                \
        return function;                                                                           \
    }

typedef int (*StatementFunction)(void *);
typedef const char *(*TextFunction)(void *);
typedef char *(*ExpandFunction)(void *);
typedef void (*FreeFunction)(void *);
typedef void *(*HandleFunction)(void *);
typedef const char *(*FileNameFunction)(void *, const char *);
typedef int (*ConfigFunction)(void *, int, ...);
SQLITE_FUNCTION(StatementFunction, sqlite3_step)
SQLITE_FUNCTION(StatementFunction, sqlite3_close)
SQLITE_FUNCTION(StatementFunction, sqlite3_close_v2)
SQLITE_FUNCTION(StatementFunction, sqlite3_stmt_readonly)
SQLITE_FUNCTION(StatementFunction, sqlite3_stmt_isexplain)
SQLITE_FUNCTION(StatementFunction, sqlite3_get_autocommit)
SQLITE_FUNCTION(TextFunction, sqlite3_sql)
SQLITE_FUNCTION(ExpandFunction, sqlite3_expanded_sql)
SQLITE_FUNCTION(FreeFunction, sqlite3_free)
SQLITE_FUNCTION(HandleFunction, sqlite3_db_handle)
SQLITE_FUNCTION(FileNameFunction, sqlite3_db_filename)
SQLITE_FUNCTION(ConfigFunction, sqlite3_db_config)

/* --- Prepared statements ------------------------------------------------- */

typedef int (*PrepareFunction)(void *, const char *, int, void **, const char **);
typedef int (*PrepareV3Function)(void *, const char *, int, unsigned int, void **, const char **);
typedef int (*Prepare16Function)(void *, const void *, int, void **, const void **);
typedef int (*Prepare16V3Function)(void *, const void *, int, unsigned int, void **, const void **);
SQLITE_FUNCTION(PrepareFunction, sqlite3_prepare_v2)
SQLITE_FUNCTION(PrepareV3Function, sqlite3_prepare_v3)
SQLITE_FUNCTION(Prepare16Function, sqlite3_prepare16_v2)
SQLITE_FUNCTION(Prepare16V3Function, sqlite3_prepare16_v3)

static pthread_mutex_t prepareLock = PTHREAD_MUTEX_INITIALIZER;
static long faultSqlSeen;
/* Above 0 while SQLite runs a call of the tool's: the statements it prepares
 * itself then, such as its reads of sqlite_master, are not the tool's. */
static __thread int insideSqlite;

/* Records a statement about to be prepared; nonzero when its preparation is
 * the one to fail. */
static int preparing(void *db, const char *sql, size_t length)
{
    configure();
    const int saved = errno;
    pthread_mutex_lock(&prepareLock);
    if (config.prepareTraceFd >= 0) {
        const char *path = sqlite3_db_filenameFunction()(db, "main");
        char head[MAX_PATH_LENGTH + 64];
        const int headLength = snprintf(head, sizeof head, "prepare %zu %s\n", length, path ? path : "");
        if (headLength < 0 || (size_t)headLength >= sizeof head) {
            fprintf(stderr, "faultinject: prepare record too long\n");
            abort();
        }
        writeRecord(config.prepareTraceFd, head, (size_t)headLength);
        writeRecord(config.prepareTraceFd, sql, length);
        writeRecord(config.prepareTraceFd, "\n", 1);
    }
    const int fails = config.faultSql && length == config.faultSqlLength && memcmp(sql, config.faultSql, length) == 0
            && ++faultSqlSeen == config.faultSqlAt;
    if (fails)
        ++injected;
    pthread_mutex_unlock(&prepareLock);
    errno = saved;
    return fails;
}

/* SQLite reads a statement up to its first NUL or `bytes` bytes. */
static size_t statementLength(const char *sql, int bytes)
{
    return bytes < 0 ? strlen(sql) : strnlen(sql, (size_t)bytes);
}

/* UTF-16 in the machine's order, as the *16 functions take it, up to its
 * first NUL unit or `bytes` bytes, as UTF-8; a lone surrogate is U+FFFD. */
static char *utf8Of(const void *sql, int bytes, size_t *length)
{
    const unsigned short *units = (const unsigned short *)sql;
    size_t count = 0;
    while ((bytes < 0 || count < (size_t)bytes / 2) && units[count])
        ++count;
    unsigned char *text = malloc(count * 3 + 1);
    if (!text)
        abort();
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        unsigned long c = units[i];
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < count && units[i + 1] >= 0xdc00 && units[i + 1] < 0xe000)
            c = 0x10000 + ((c - 0xd800) << 10) + (units[++i] - 0xdc00);
        else if (c >= 0xd800 && c < 0xe000)
            c = 0xfffd;
        if (c < 0x80) {
            text[at++] = (unsigned char)c;
        } else if (c < 0x800) {
            text[at++] = (unsigned char)(0xc0 | (c >> 6));
            text[at++] = (unsigned char)(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            text[at++] = (unsigned char)(0xe0 | (c >> 12));
            text[at++] = (unsigned char)(0x80 | ((c >> 6) & 0x3f));
            text[at++] = (unsigned char)(0x80 | (c & 0x3f));
        } else {
            text[at++] = (unsigned char)(0xf0 | (c >> 18));
            text[at++] = (unsigned char)(0x80 | ((c >> 12) & 0x3f));
            text[at++] = (unsigned char)(0x80 | ((c >> 6) & 0x3f));
            text[at++] = (unsigned char)(0x80 | (c & 0x3f));
        }
    }
    text[at] = '\0';
    *length = at;
    return (char *)text;
}

/* Nonzero when the tool's statement is the one whose preparation fails. */
static int toolStatementFails(void *db, const char *sql, int bytes)
{
    return !insideSqlite && preparing(db, sql, statementLength(sql, bytes));
}

static int toolStatement16Fails(void *db, const void *sql, int bytes)
{
    if (insideSqlite)
        return 0;
    size_t length = 0;
    char *text = utf8Of(sql, bytes, &length);
    const int fails = preparing(db, text, length);
    free(text);
    return fails;
}

/* The statement is refused for its content, by SQLite itself: the tool sees
 * SQLite's own code and text. */
static int refused(void *db, const void *sql, void **statement, const void **tail)
{
    void *substitute = NULL;
    const int result = sqlite3_prepare_v2Function()(db, "select * from injected_fault", -1, &substitute, NULL);
    if (result == 0) {
        fprintf(stderr, "faultinject: the database has a table injected_fault\n");
        abort();
    }
    *statement = NULL;
    if (tail)
        *tail = sql;
    return result;
}

int sqlite3_prepare_v2(void *db, const char *sql, int bytes, void **statement, const char **tail)
{
    if (toolStatementFails(db, sql, bytes))
        return refused(db, sql, statement, (const void **)tail);
    ++insideSqlite;
    const int result = sqlite3_prepare_v2Function()(db, sql, bytes, statement, tail);
    --insideSqlite;
    return result;
}

int sqlite3_prepare_v3(void *db, const char *sql, int bytes, unsigned int flags, void **statement, const char **tail)
{
    if (toolStatementFails(db, sql, bytes))
        return refused(db, sql, statement, (const void **)tail);
    ++insideSqlite;
    const int result = sqlite3_prepare_v3Function()(db, sql, bytes, flags, statement, tail);
    --insideSqlite;
    return result;
}

int sqlite3_prepare16_v2(void *db, const void *sql, int bytes, void **statement, const void **tail)
{
    if (toolStatement16Fails(db, sql, bytes))
        return refused(db, sql, statement, tail);
    ++insideSqlite;
    const int result = sqlite3_prepare16_v2Function()(db, sql, bytes, statement, tail);
    --insideSqlite;
    return result;
}

int sqlite3_prepare16_v3(void *db, const void *sql, int bytes, unsigned int flags, void **statement,
                         const void **tail)
{
    if (toolStatement16Fails(db, sql, bytes))
        return refused(db, sql, statement, tail);
    ++insideSqlite;
    const int result = sqlite3_prepare16_v3Function()(db, sql, bytes, flags, statement, tail);
    --insideSqlite;
    return result;
}

/* --- The statement trace ------------------------------------------------- */

enum { SqliteRow = 100, SqliteDone = 101, SqliteConfigLegacyAlterTable = 1012 };

#define MAX_CONNECTIONS 16
#define MAX_SAVEPOINTS 32
#define MAX_NAME 64

/* What a connection's open transaction wrote so far, with the place in it of
 * each savepoint, so that a rollback to one drops what followed it. */
typedef struct {
    void *db;
    char *begin;
    char *text;
    size_t length;
    size_t capacity;
    int savepointCount;
    char savepointNames[MAX_SAVEPOINTS][MAX_NAME];
    size_t savepointAt[MAX_SAVEPOINTS];
} Connection;

static Connection connections[MAX_CONNECTIONS];
static char writtenScripts[MAX_DATABASES][MAX_PATH_LENGTH];
static int writtenScriptCount;
static pthread_mutex_t sqlTraceLock = PTHREAD_MUTEX_INITIALIZER;

static Connection *connectionOf(void *db, int create)
{
    Connection *unused = NULL;
    for (int i = 0; i < MAX_CONNECTIONS; ++i) {
        if (connections[i].db == db)
            return &connections[i];
        if (!connections[i].db && !unused)
            unused = &connections[i];
    }
    if (!create)
        return NULL;
    if (!unused) {
        fprintf(stderr, "faultinject: too many connections to trace\n");
        abort();
    }
    unused->db = db;
    return unused;
}

static void forgetTransaction(Connection *connection)
{
    free(connection->begin);
    connection->begin = NULL;
    connection->length = 0;
    connection->savepointCount = 0;
}

static void appendText(Connection *connection, const char *text, size_t length)
{
    if (connection->length + length + 1 > connection->capacity) {
        size_t capacity = connection->capacity ? connection->capacity : 4096;
        while (connection->length + length + 1 > capacity)
            capacity *= 2;
        connection->text = realloc(connection->text, capacity);
        if (!connection->text) {
            fprintf(stderr, "faultinject: out of memory for the statement trace\n");
            abort();
        }
        connection->capacity = capacity;
    }
    memcpy(connection->text + connection->length, text, length);
    connection->length += length;
    connection->text[connection->length] = '\0';
}

/* A statement that ends in a comment gets its semicolon on a line of its own. */
static void appendStatement(Connection *connection, const char *sql)
{
    appendText(connection, sql, strlen(sql));
    const char *lastLine = strrchr(sql, '\n');
    if (strstr(lastLine ? lastLine : sql, "--"))
        appendText(connection, "\n", 1);
    appendText(connection, ";\n", 2);
}

/* The next word, or quoted name without its quotes, in lower case; empty at
 * the end. Blanks and comments before it are skipped. */
static const char *nextToken(const char *at, char *token)
{
    for (;;) {
        while (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r' || *at == '\f')
            ++at;
        if (at[0] == '-' && at[1] == '-') {
            at += strcspn(at, "\n");
        } else if (at[0] == '/' && at[1] == '*') {
            const char *end = strstr(at + 2, "*/");
            at = end ? end + 2 : at + strlen(at);
        } else {
            break;
        }
    }
    size_t length = 0;
    char close = 0;
    if (*at == '"' || *at == '`' || *at == '\'' || *at == '[') {
        close = *at == '[' ? ']' : *at;
        ++at;
    }
    while (*at && (close ? *at != close
                         : (*at == '_' || (*at >= '0' && *at <= '9') || ((*at | 0x20) >= 'a' && (*at | 0x20) <= 'z')
                            || (unsigned char)*at >= 0x80))) {
        if (length + 1 < MAX_NAME)
            token[length++] = (char)((*at >= 'A' && *at <= 'Z') ? *at | 0x20 : *at);
        ++at;
    }
    if (close && *at == close)
        ++at;
    token[length] = '\0';
    return at;
}

static int findSavepoint(const Connection *connection, const char *name)
{
    for (int i = connection->savepointCount - 1; i >= 0; --i) {
        if (strcmp(connection->savepointNames[i], name) == 0)
            return i;
    }
    return -1;
}

static void openSavepoint(Connection *connection, const char *name)
{
    if (connection->savepointCount == MAX_SAVEPOINTS) {
        fprintf(stderr, "faultinject: too many savepoints to trace\n");
        abort();
    }
    strcpy(connection->savepointNames[connection->savepointCount], name);
    connection->savepointAt[connection->savepointCount++] = connection->length;
}

/* RELEASE [SAVEPOINT] name, ROLLBACK [TRANSACTION] TO [SAVEPOINT] name. */
static void endSavepoint(Connection *connection, const char *rest, int rollBack)
{
    char token[MAX_NAME];
    rest = nextToken(rest, token);
    if (rollBack && strcmp(token, "transaction") == 0)
        rest = nextToken(rest, token);
    if (rollBack) {
        if (strcmp(token, "to") != 0)
            return;
        rest = nextToken(rest, token);
    }
    if (strcmp(token, "savepoint") == 0)
        nextToken(rest, token);
    const int at = findSavepoint(connection, token);
    if (at < 0)
        return;
    if (rollBack) {
        connection->length = connection->savepointAt[at];
        connection->savepointCount = at + 1;
    } else {
        connection->savepointCount = at;
    }
}

static const char *fileNameOf(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* The script of a database is begun afresh by the first transaction that
 * this process commits on it, and appended to after that. */
static void writeTransaction(Connection *connection)
{
    const char *path = sqlite3_db_filenameFunction()(connection->db, "main");
    if (connection->length == 0 || !path || !*path)
        return;
    char script[MAX_PATH_LENGTH];
    if (snprintf(script, sizeof script, "%s/%s.sql", getenv("DBUPDATE_SQL_TRACE"), fileNameOf(path))
        >= (int)sizeof script) {
        fprintf(stderr, "faultinject: statement trace path too long\n");
        abort();
    }
    int seen = 0;
    for (int i = 0; i < writtenScriptCount && !seen; ++i)
        seen = strcmp(writtenScripts[i], script) == 0;
    if (!seen && writtenScriptCount < MAX_DATABASES)
        strcpy(writtenScripts[writtenScriptCount++], script);
    int legacyAlterTable = 0;
    sqlite3_db_configFunction()(connection->db, SqliteConfigLegacyAlterTable, -1, &legacyAlterTable);
    FILE *file = fopen(script, seen ? "a" : "w");
    if (!file) {
        fprintf(stderr, "faultinject: cannot write %s\n", script);
        abort();
    }
    if (legacyAlterTable)
        fputs("pragma legacy_alter_table=ON;\n", file);
    fprintf(file, "%s;\n", connection->begin ? connection->begin : "begin");
    fwrite(connection->text, 1, connection->length, file);
    fputs("commit;\n", file);
    if (fclose(file) != 0) {
        fprintf(stderr, "faultinject: cannot write %s\n", script);
        abort();
    }
}

/* Follows a statement that succeeded: one that wrote joins its transaction,
 * the frame moves the savepoints. Nonzero when the statement commits
 * whatever is pending if the connection is back in autocommit afterwards. */
static int followStatement(Connection *connection, void *statement, const char *sql, int result)
{
    char word[MAX_NAME];
    const char *rest = nextToken(sql, word);
    if (strcmp(word, "begin") == 0) {
        forgetTransaction(connection);
        connection->begin = strdup(sql);
        return 0;
    }
    if (strcmp(word, "commit") == 0 || strcmp(word, "end") == 0)
        return 1;
    if (strcmp(word, "savepoint") == 0) {
        nextToken(rest, word);
        openSavepoint(connection, word);
        return 0;
    }
    if (strcmp(word, "release") == 0) {
        endSavepoint(connection, rest, 0);
        return 1;
    }
    if (strcmp(word, "rollback") == 0) {
        endSavepoint(connection, rest, 1);
        return 0;
    }
    if (strcmp(word, "pragma") == 0 || sqlite3_stmt_readonlyFunction()(statement)
        || sqlite3_stmt_isexplainFunction()(statement) || result != SqliteDone)
        return 0;
    char *expanded = sqlite3_expanded_sqlFunction()(statement);
    if (!expanded) {
        fprintf(stderr, "faultinject: cannot expand a statement\n");
        abort();
    }
    appendStatement(connection, expanded);
    sqlite3_freeFunction()(expanded);
    return 1;
}

/* Once the connection is back in autocommit, its transaction is written if
 * it committed, and dropped if it was rolled back, by the tool or by SQLite. */
static void traceStatement(void *statement, int result)
{
    const char *sql = sqlite3_sqlFunction()(statement);
    void *db = sqlite3_db_handleFunction()(statement);
    if (!sql || !db)
        return;
    pthread_mutex_lock(&sqlTraceLock);
    Connection *connection = connectionOf(db, 1);
    const int committing = (result == SqliteRow || result == SqliteDone)
            && followStatement(connection, statement, sql, result);
    if (sqlite3_get_autocommitFunction()(db)) {
        if (committing)
            writeTransaction(connection);
        forgetTransaction(connection);
    }
    pthread_mutex_unlock(&sqlTraceLock);
}

static void forgetConnection(void *db)
{
    pthread_mutex_lock(&sqlTraceLock);
    Connection *connection = connectionOf(db, 0);
    if (connection) {
        forgetTransaction(connection);
        free(connection->text);
        memset(connection, 0, sizeof *connection);
    }
    pthread_mutex_unlock(&sqlTraceLock);
}

int sqlite3_step(void *statement)
{
    configure();
    void *db = config.stopOnLostTransaction ? sqlite3_db_handleFunction()(statement) : NULL;
    const int inTransaction = db && !sqlite3_get_autocommitFunction()(db);
    ++insideSqlite;
    const int result = sqlite3_stepFunction()(statement);
    --insideSqlite;
    /* SQLITE_ROW and SQLITE_DONE are 100 and 101. */
    if (inTransaction && result != 100 && result != 101 && sqlite3_get_autocommitFunction()(db))
        raise(SIGSTOP);
    if (config.sqlTrace)
        traceStatement(statement, result);
    const long step = __atomic_add_fetch(&steps, 1, __ATOMIC_SEQ_CST);
    if (config.killAtStep > 0 && step == config.killAtStep)
        raise(SIGKILL);
    return result;
}

int sqlite3_close(void *db)
{
    configure();
    const int result = sqlite3_closeFunction()(db);
    if (config.sqlTrace && result == 0)
        forgetConnection(db);
    return result;
}

int sqlite3_close_v2(void *db)
{
    configure();
    const int result = sqlite3_close_v2Function()(db);
    if (config.sqlTrace && result == 0)
        forgetConnection(db);
    return result;
}

__attribute__((destructor)) static void writeCounts(void)
{
    configure();
    if (!config.countsFile)
        return;
    FILE *file = fopen(config.countsFile, "w");
    if (!file)
        return;
    for (int i = 0; i < KindCount; ++i) {
        fprintf(file, "%s %ld\n", kindNames[i], counts[i]);
        for (int b = 0; b < boundaryCount[i]; ++b)
            fprintf(file, "boundary %s %ld\n", kindNames[i], boundaries[i][b]);
    }
    fprintf(file, "step %ld\ninjected %ld\n", steps, injected);
    fclose(file);
}

/* DBUPDATE_FREE_BYTES in place of the free blocks that the file system has. */
static int withFreeBytes(int result, unsigned long blockSize, fsblkcnt_t *freeBlocks, fsblkcnt_t *availableBlocks)
{
    const char *bytes = getenv("DBUPDATE_FREE_BYTES");
    if (result == 0 && bytes && blockSize > 0)
        *freeBlocks = *availableBlocks = (fsblkcnt_t)(strtoull(bytes, NULL, 10) / blockSize);
    return result;
}

int statvfs(const char *path, struct statvfs *status)
{
    int (*realStatvfs)(const char *, struct statvfs *) = (int (*)(const char *, struct statvfs *))next("statvfs");
    const int result = realStatvfs(path, status);
    return withFreeBytes(result, status->f_frsize, &status->f_bfree, &status->f_bavail);
}
