/* Preloaded into dbupdate by the crash suite (LD_PRELOAD). It counts the
 * calls that SQLite makes on the databases and their journals, and makes one
 * of them fail or kills the process there:
 *
 *   DBUPDATE_FAULT_KIND     open, read, write, sync, truncate or unlink
 *   DBUPDATE_FAULT_AT       the Nth call of that kind (from 1) is the faulty one
 *   DBUPDATE_FAULT_ERRNO    EIO (default), ENOSPC, or KILL for SIGKILL before it
 *   DBUPDATE_FAULT_PERSIST  1: every later call of the kind fails too
 *   DBUPDATE_FAULT_FILE     only the calls on the database whose file name
 *                           ends in this (its journal and -wal included)
 *                           count towards DBUPDATE_FAULT_AT, whichever thread
 *                           makes them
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
#ifndef FAULTINJECT_H
#define FAULTINJECT_H

/* What the three parts of the library share: the fault schedule
 * (faultschedule.c) reads the environment, counts the calls and decides which
 * one fails; the file trace (filetrace.c) wraps the file calls and records
 * their changes; the SQL trace (sqltrace.c) wraps SQLite's prepare, step and
 * close and records the committed statements. */

#include <stddef.h>
#include <sys/types.h>

#pragma GCC visibility push(hidden)

enum Kind { KindOpen, KindRead, KindWrite, KindSync, KindTruncate, KindUnlink, KindCount };

struct Config {
    int configured;
    int kind; /* -1: no fault */
    long at;
    int error; /* 0: kill */
    int persist;
    const char *faultFile; /* NULL: every database counts */
    long killAtStep;
    int stopOnLostTransaction;
    const char *countsFile;
    int traceFd; /* -1: no trace */
    int sqlTrace;
    char *faultSql; /* NULL: no statement fails */
    size_t faultSqlLength;
    long faultSqlAt;
    const char *delaySql; /* NULL: no statement is held back */
    long delayMs;
    int prepareTraceFd; /* -1: no trace */
};
extern struct Config config;

#define MAX_DATABASES 64
#define MAX_PATH_LENGTH 4096
#define MAX_TRACKED_FD 65536

/* Reads the environment once. */
void configure(void);
/* Any function: what dlsym finds is cast from this to its own type. */
typedef void (*Function)(void);
/* A symbol that dlsym found, as the function it is (as POSIX has it). */
Function functionAt(void *symbol);
/* The next definition of a C library function, or an abort. */
Function next(const char *name);
void writeRecord(int fd, const void *bytes, size_t length);

/* The number of the database that the file belongs to, or 0 for another file. */
int databaseOf(const char *path);
/* Counts a call on a database file; nonzero when it is to fail, with errno set. */
int faultHere(int kind, int database);
/* Counts a preparation of the tool's; nonzero when it is the one to fail. */
/* DBUPDATE_FAULT_FILE, where set, names the one database whose preparations
 * count. */
int faultSqlHere(const char *path, const char *sql, size_t length);
/* Holds back the preparation of DBUPDATE_DELAY_SQL for DBUPDATE_DELAY_MS. */
void delayIfDue(const char *sql, size_t length);
/* Counts a sqlite3_step that returned, and kills the process at the one
 * scheduled. */
void stepped(void);

#pragma GCC visibility pop

#endif /* FAULTINJECT_H */
