/* The fault schedule: the environment read once, the calls counted by kind
 * and database, the one that fails, and the counts written at exit. */
#define _GNU_SOURCE
#include "faultinject.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/statvfs.h>

/* Calls on database files pass through faultHere, which numbers them by kind and decides whether
   this one fails; finished SQL steps and matching preparations have counters of their own. The
   settings sit in the shared config, which configure fills from the environment on its first call,
   so an entry point calls it before it relies on them. Counters that several threads may reach are
   raised atomically, and the first call of a kind on a database is noted under a lock. At normal
   exit a destructor writes the totals to the counts file. */
static const char *const kindNames[KindCount] = { "open", "read", "write", "sync", "truncate", "unlink" };

struct Config config;

static long counts[KindCount];
static long steps;
static long injected;
/* Raised without an atomic operation, because preparing holds its lock around faultSqlHere. */
static long faultSqlSeen;

/* The databases seen, by path without the journal's suffix. */
static char databasePaths[MAX_DATABASES][MAX_PATH_LENGTH];
/* A database's number is its index here plus one, so that 0 can mean a file that is no database. */
static int databaseCount;

#define MAX_BOUNDARIES 64
/* For a kind, the call numbers at which a database was touched for the first time, in order. */
static long boundaries[KindCount][MAX_BOUNDARIES];
static int boundaryCount[KindCount];
/* Indexed by database number, not by index, hence the extra element. */
static unsigned char databaseSeen[KindCount][MAX_DATABASES + 1];
static pthread_mutex_t boundaryLock = PTHREAD_MUTEX_INITIALIZER;
/* Advanced only while DBUPDATE_FAULT_FILE is set; then DBUPDATE_FAULT_AT counts within that
   database instead of over all of them. */
static long databaseCounts[KindCount][MAX_DATABASES + 1];

/* An unset variable gives 0, which the users of these numbers take as switched off. */
static long numberFrom(const char *name)
{
    const char *text = getenv(name);
    return text ? strtol(text, NULL, 10) : 0;
}

Function functionAt(void *symbol)
{
    Function function;
    /* ISO C defines no cast from an object pointer to a function pointer, so the bytes are copied;
       both must have the same size. */
    memcpy(&function, &symbol, sizeof function);
    return function;
}

/* RTLD_NEXT finds the definition after this library's own. A plain call by name from a wrapper
   would end in the wrapper again. */
Function next(const char *name)
{
    void *symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) {
        fprintf(stderr, "faultinject: no %s\n", name);
        abort();
    }
    return functionAt(symbol);
}

static int openForRecords(const char *path)
{
    /* The real open is used, so that a trace file does not pass through the library's own open.
       O_APPEND puts every record at the end, and O_CLOEXEC keeps the descriptor out of programs
       started by exec. */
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
    /* Setting bit 0x20 turns 'A' to 'F' into 'a' to 'f', so both cases are accepted. */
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
    /* Undoing an escape only shortens the text, so its own length is room enough. */
    config.faultSql = malloc(strlen(text) + 1);
    if (!config.faultSql)
        abort();
    size_t length = 0;
    for (const char *at = text; *at; ++at) {
        if (at[0] == '\\' && at[1] == '\\') {
            ++at;
        } else if (at[0] == '\\' && at[1] == 'x' && hexDigit(at[2]) >= 0 && hexDigit(at[3]) >= 0) {
            /* For example \x3B gives 3 * 16 + 11 = 59, a semicolon. The step of 3 and the loop's
               own increment pass the four characters. */
            config.faultSql[length++] = (char)(hexDigit(at[2]) * 16 + hexDigit(at[3]));
            at += 3;
            continue;
        }
        config.faultSql[length++] = *at;
    }
    /* The length is kept because the text gets no terminator and may hold a NUL from \x00. */
    config.faultSqlLength = length;
    config.faultSqlAt = getenv("DBUPDATE_FAULT_SQL_AT") ? numberFrom("DBUPDATE_FAULT_SQL_AT") : 1;
}

void configure(void)
{
    if (config.configured)
        return;
    /* Set before the rest, so that a call that comes back here during the set-up returns at once. */
    config.configured = 1;
    /* No kind has the number -1, so a missing or unknown name lets no call fail. */
    config.kind = -1;
    const char *kind = getenv("DBUPDATE_FAULT_KIND");
    for (int i = 0; kind && i < KindCount; ++i) {
        if (strcmp(kind, kindNames[i]) == 0)
            config.kind = i;
    }
    config.at = numberFrom("DBUPDATE_FAULT_AT");
    const char *error = getenv("DBUPDATE_FAULT_ERRNO");
    /* An error of 0 stands for KILL: faultHere then raises SIGKILL instead of setting errno. Unset
       or unknown names become EIO. */
    if (error && strcmp(error, "KILL") == 0)
        config.error = 0;
    else if (error && strcmp(error, "ENOSPC") == 0)
        config.error = ENOSPC;
    else
        config.error = EIO;
    config.persist = numberFrom("DBUPDATE_FAULT_PERSIST") != 0;
    /* The pointer leads into the environment itself, so the variable must stay unchanged while the
       process runs. */
    config.faultFile = getenv("DBUPDATE_FAULT_FILE");
    config.killAtStep = numberFrom("DBUPDATE_KILL_AT_STEP");
    config.stopOnLostTransaction = numberFrom("DBUPDATE_STOP_ON_LOST_TRANSACTION") != 0;
    config.countsFile = getenv("DBUPDATE_FAULT_COUNTS");
    config.sqlTrace = getenv("DBUPDATE_SQL_TRACE") != NULL;
    const char *trace = getenv("DBUPDATE_TRACE");
    config.traceFd = trace ? openForRecords(trace) : -1;
    const char *prepareTrace = getenv("DBUPDATE_PREPARE_TRACE");
    config.prepareTraceFd = prepareTrace ? openForRecords(prepareTrace) : -1;
    configureFaultSql();
    config.delaySql = getenv("DBUPDATE_DELAY_SQL");
    config.delayMs = numberFrom("DBUPDATE_DELAY_MS");
}

static int endsWith(const char *text, const char *end)
{
    const size_t textLength = strlen(text);
    const size_t endLength = strlen(end);
    return textLength >= endLength && strcmp(text + textLength - endLength, end) == 0;
}

/* The number of the database that the file belongs to, or 0 for another file. */
int databaseOf(const char *path)
{
    if (!path)
        return 0;
    size_t length = strlen(path);
    /* The journal and the WAL share the number of their database: "a.db-journal" is cut from 12
       characters to the 4 of "a.db". */
    if (endsWith(path, ".db-journal"))
        length -= strlen("-journal");
    else if (endsWith(path, ".db-wal"))
        length -= strlen("-wal");
    else if (!endsWith(path, ".db"))
        return 0;
    /* Such a file still counts as a database; the number is the highest that the tables indexed by
       database can hold. */
    if (length >= MAX_PATH_LENGTH)
        return MAX_DATABASES;
    for (int i = 0; i < databaseCount; ++i) {
        /* The check for the end stops "x.db" from matching a stored "x.db.db", whose first four
           characters are the same. */
        if (strncmp(databasePaths[i], path, length) == 0 && databasePaths[i][length] == '\0')
            return i + 1;
    }
    if (databaseCount == MAX_DATABASES)
        return MAX_DATABASES;
    memcpy(databasePaths[databaseCount], path, length);
    databasePaths[databaseCount][length] = '\0';
    return ++databaseCount;
}

static int isFaultFile(int database)
{
    /* Compared by ending, so a bare file name is enough to choose a database. A journal is matched
       through its database's path. */
    return database > 0 && database <= databaseCount && endsWith(databasePaths[database - 1], config.faultFile);
}

/* Counts a call on a database file; nonzero when it is to fail, with errno set. */
int faultHere(int kind, int database)
{
    configure();
    const long call = __atomic_add_fetch(&counts[kind], 1, __ATOMIC_SEQ_CST);
    /* A call on another database than the chosen one gets 0 here and cannot fail, though it still
       counts in the kind's total. */
    const long counted = !config.faultFile ? call
            : isFaultFile(database)        ? __atomic_add_fetch(&databaseCounts[kind][database], 1, __ATOMIC_SEQ_CST)
                                           : 0;
    pthread_mutex_lock(&boundaryLock);
    if (!databaseSeen[kind][database] && boundaryCount[kind] < MAX_BOUNDARIES) {
        databaseSeen[kind][database] = 1;
        boundaries[kind][boundaryCount[kind]++] = call;
    }
    pthread_mutex_unlock(&boundaryLock);
    /* With DBUPDATE_FAULT_AT=3 the third call fails and the fourth succeeds; with
       DBUPDATE_FAULT_PERSIST=1 the fourth and later ones fail too. */
    if (kind != config.kind || config.at <= 0 || counted == 0
        || (counted != config.at && !(config.persist && counted > config.at)))
        return 0;
    __atomic_add_fetch(&injected, 1, __ATOMIC_SEQ_CST);
    if (config.error == 0)
        raise(SIGKILL);
    errno = config.error;
    return 1;
}

int faultSqlHere(const char *path, const char *sql, size_t length)
{
    /* The order matters: the count is raised last, for a full match, and equal lengths are
       required before memcmp reads that many bytes. One occurrence fails, the one numbered
       DBUPDATE_FAULT_SQL_AT. */
    const int fails = config.faultSql && (!config.faultFile || (path && endsWith(path, config.faultFile)))
            && length == config.faultSqlLength && memcmp(sql, config.faultSql, length) == 0
            && ++faultSqlSeen == config.faultSqlAt;
    if (fails)
        ++injected;
    return fails;
}

void delayIfDue(const char *sql, size_t length)
{
    if (!config.delaySql || config.delayMs <= 0 || length != strlen(config.delaySql)
        || memcmp(sql, config.delaySql, length) != 0)
        return;
    /* 1500 ms becomes 1 s and 500000000 ns, as the nanoseconds must stay below one second. */
    const struct timespec delay = { config.delayMs / 1000, (config.delayMs % 1000) * 1000000L };
    nanosleep(&delay, NULL);
}

/* Called after SQLite's step has returned, so a kill falls between two steps. SIGKILL skips the
   destructor, and no counts are written. */
void stepped(void)
{
    const long step = __atomic_add_fetch(&steps, 1, __ATOMIC_SEQ_CST);
    if (config.killAtStep > 0 && step == config.killAtStep)
        raise(SIGKILL);
}

void writeRecord(int fd, const void *bytes, size_t length)
{
    ssize_t (*realWrite)(int, const void *, size_t) = (ssize_t (*)(int, const void *, size_t))next("write");
    const char *at = (const char *)bytes;
    while (length > 0) {
        /* The real write may take fewer bytes than asked, so the loop goes on with the rest.
           Callers that must keep errno save it themselves. */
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

__attribute__((destructor)) static void writeCounts(void)
{
    /* A process that made no intercepted call has not been configured yet; its counts are written
       as zeros. */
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
    /* With 1048576 bytes and blocks of 4096 both fields become 256; a remainder is dropped. A
       failed call is left as it was. */
    if (result == 0 && bytes && blockSize > 0)
        *freeBlocks = *availableBlocks = (fsblkcnt_t)(strtoull(bytes, NULL, 10) / blockSize);
    return result;
}

int statvfs(const char *path, struct statvfs *status)
{
    int (*realStatvfs)(const char *, struct statvfs *) = (int (*)(const char *, struct statvfs *))next("statvfs");
    const int result = realStatvfs(path, status);
    /* The counts are in units of f_frsize, so that is the size to divide by. */
    return withFreeBytes(result, status->f_frsize, &status->f_bfree, &status->f_bavail);
}

