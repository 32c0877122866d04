/* The SQL trace: the tool's preparations, one of which the schedule may
 * fail (DBUPDATE_FAULT_SQL) and each recorded (DBUPDATE_PREPARE_TRACE),
 * and the statements of every committed transaction (DBUPDATE_SQL_TRACE). */
#define _GNU_SOURCE
#include "faultinject.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Qt's driver links libsqlite3 into a plugin's own scope, where RTLD_NEXT
 * may not reach: the library that is already loaded is asked directly. */
static Function sqliteFunction(const char *name)
{
    void *function = dlsym(RTLD_NEXT, name);
    if (!function) {
        /* RTLD_NOLOAD gives a handle only if the library is in the process already. Loading a
           second copy would ask a SQLite that knows nothing of the tool's connections. */
        void *library = dlopen("libsqlite3.so.0", RTLD_LAZY | RTLD_NOLOAD);
        function = library ? dlsym(library, name) : NULL;
    }
    if (!function) {
        fprintf(stderr, "faultinject: no %s\n", name);
        abort();
    }
    return functionAt(function);
}

/* Makes an accessor such as sqlite3_stepFunction, which looks the real function up on first use
   and keeps it. Looking it up at load time could be too early, as a plugin may bring SQLite in
   later. */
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
/* The text returned belongs to the caller, who hands it to sqlite3_free; the const text of
   TextFunction stays SQLite's. */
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
/* Above 0 while SQLite runs a call of the tool's: the statements it prepares
 * itself then, such as its reads of sqlite_master, are not the tool's. */
static __thread int insideSqlite;

/* Records a statement about to be prepared; nonzero when its preparation is
 * the one to fail. */
static int preparing(void *db, const char *sql, size_t length)
{
    configure();
    const int saved = errno;
    /* Held over the whole record, so that its three writes stay together, and over the count of
       matching statements. The order of the trace is thus the order in which DBUPDATE_FAULT_SQL_AT
       counts. */
    pthread_mutex_lock(&prepareLock);
    const char *path = sqlite3_db_filenameFunction()(db, "main");
    if (config.prepareTraceFd >= 0) {
        char head[MAX_PATH_LENGTH + 64];
        /* The length is that of the statement, which follows on the next line: "select 1" gives
           "prepare 8", the path, a newline and the 8 bytes. It lets a reader pass over newlines
           inside the statement. */
        const int headLength = snprintf(head, sizeof head, "prepare %zu %s\n", length, path ? path : "");
        if (headLength < 0 || (size_t)headLength >= sizeof head) {
            fprintf(stderr, "faultinject: prepare record too long\n");
            abort();
        }
        writeRecord(config.prepareTraceFd, head, (size_t)headLength);
        writeRecord(config.prepareTraceFd, sql, length);
        writeRecord(config.prepareTraceFd, "\n", 1);
    }
    const int fails = faultSqlHere(path, sql, length);
    pthread_mutex_unlock(&prepareLock);
    /* Sleeps after the lock is released, so other threads can go on preparing in the meantime. */
    delayIfDue(sql, length);
    errno = saved;
    return fails;
}

/* SQLite reads a statement up to its first NUL or `bytes` bytes. */
static size_t statementLength(const char *sql, int bytes)
{
    /* A negative count means that the text runs to its NUL; otherwise strnlen reads no further
       than the count allows. */
    return bytes < 0 ? strlen(sql) : strnlen(sql, (size_t)bytes);
}

/* UTF-16 in the machine's order, as the *16 functions take it, up to its
 * first NUL unit or `bytes` bytes, as UTF-8; a lone surrogate is U+FFFD. */
static char *utf8Of(const void *sql, int bytes, size_t *length)
{
    const unsigned short *units = (const unsigned short *)sql;
    size_t count = 0;
    /* The limit is in bytes, so it is halved to units, and an odd last byte is ignored. It is
       checked before the unit is read. */
    while ((bytes < 0 || count < (size_t)bytes / 2) && units[count])
        ++count;
    /* One unit needs at most three bytes of UTF-8, and a surrogate pair four for its two units, so
       three per unit and the terminator suffice. */
    unsigned char *text = malloc(count * 3 + 1);
    if (!text)
        abort();
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        unsigned long c = units[i];
        /* The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Taking the second
           unit advances i, so it is not converted again. */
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
            /* U+20AC, for example, becomes E2 82 AC: the top four bits, the middle six and the
               last six. */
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
    /* Inside SQLite the statement is neither recorded, matched nor delayed; testing that first
       keeps SQLite's own statements out of the count. */
    return !insideSqlite && preparing(db, sql, statementLength(sql, bytes));
}

static int toolStatement16Fails(void *db, const void *sql, int bytes)
{
    if (insideSqlite)
        return 0;
    size_t length = 0;
    /* Converted first, so that one DBUPDATE_FAULT_SQL matches a statement in either encoding, and
       the recorded length counts UTF-8 bytes. */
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
    /* The real function is called with a table that should not exist, which leaves the error on
       this connection for sqlite3_errmsg to report. Success would mean that the table exists and
       nothing was refused, hence the abort below. */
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
    /* A counter and not a flag, so that a nested call, on its return, does not end the outer one's
       protection. It is per thread, and other threads' statements still count as the tool's. */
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
    /* From here on the path is that of the UTF-8 functions; the refusal needs no text of its own
       encoding, as it only hands the pointer back. */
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
    /* Null marks a free slot. */
    void *db;
    /* The statement that opened the transaction, owned here; null if it was opened by a savepoint
       or by a single statement. */
    char *begin;
    /* Kept from one transaction to the next and merely refilled; it is freed when the connection
       closes. */
    char *text;
    size_t length;
    size_t capacity;
    /* The savepoints form a stack, with the innermost last. */
    int savepointCount;
    char savepointNames[MAX_SAVEPOINTS][MAX_NAME];
    /* The length of the text when the savepoint was opened, which is where a rollback cuts it. */
    size_t savepointAt[MAX_SAVEPOINTS];
} Connection;

static Connection connections[MAX_CONNECTIONS];
/* The script files this process has begun, which decides between starting one afresh and
   appending. */
static char writtenScripts[MAX_DATABASES][MAX_PATH_LENGTH];
static int writtenScriptCount;
static pthread_mutex_t sqlTraceLock = PTHREAD_MUTEX_INITIALIZER;

/* The caller holds sqlTraceLock. The search goes on past a free slot, since the connection may sit
   behind one that closed earlier. */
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
    /* Setting the length to 0 is enough to empty the text; the buffer stays for the next
       transaction. */
    connection->length = 0;
    connection->savepointCount = 0;
}

static void appendText(Connection *connection, const char *text, size_t length)
{
    /* One byte more than the text is needed for the terminator, which the length does not include.
       The buffer doubles from 4096, so a need of 5000 gives 8192 and one of 10000 gives 16384. */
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
    /* Without the newline the semicolon would become part of the comment. A "--" inside a string
       literal on the last line also matches, which costs no more than an extra newline. */
    if (strstr(lastLine ? lastLine : sql, "--"))
        appendText(connection, "\n", 1);
    appendText(connection, ";\n", 2);
}

/* The next word, or quoted name without its quotes, in lower case; empty at
 * the end. Blanks and comments before it are skipped. */
static const char *nextToken(const char *at, char *token)
{
    /* Repeats because blanks and comments can alternate; it ends at the first character that
       begins neither. */
    for (;;) {
        while (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r' || *at == '\f')
            ++at;
        if (at[0] == '-' && at[1] == '-') {
            at += strcspn(at, "\n");
        } else if (at[0] == '/' && at[1] == '*') {
            const char *end = strstr(at + 2, "*/");
            /* A comment without an end runs to the end of the text, as it does for SQLite. */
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
    /* From "ROLLBACK TO [Sp 1]" three calls give "rollback", "to" and "sp 1": in quotes everything
       up to the closing sign belongs to the name, without them letters, digits, underscores and
       bytes from 0x80. */
    while (*at && (close ? *at != close
                         : (*at == '_' || (*at >= '0' && *at <= '9') || ((*at | 0x20) >= 'a' && (*at | 0x20) <= 'z')
                            || (unsigned char)*at >= 0x80))) {
        /* A longer name is cut to 63 characters but passed over whole. Opening and finding a
           savepoint cut alike, so the name still matches. */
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
    /* Names may repeat, and SQLite means the most recent one, so the search starts at the
       innermost. */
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
    /* The name comes from nextToken, which keeps it within MAX_NAME. */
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
        /* A plain ROLLBACK names no savepoint. Nothing is done here; traceStatement drops the
           transaction when it finds the connection in autocommit. */
        if (strcmp(token, "to") != 0)
            return;
        rest = nextToken(rest, token);
    }
    /* The word SAVEPOINT is optional; if it is absent, the token already holds the name. */
    if (strcmp(token, "savepoint") == 0)
        nextToken(rest, token);
    const int at = findSavepoint(connection, token);
    if (at < 0)
        return;
    if (rollBack) {
        /* With savepoint a at 0, b at 40 and a text of 100, a rollback to a leaves a length of 0
           and a still open, as in SQL. A release of a keeps the 100 and closes both. */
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
    /* A transaction that wrote nothing leaves no trace, nor does a database in memory, which has
       no file name. */
    if (connection->length == 0 || !path || !*path)
        return;
    char script[MAX_PATH_LENGTH];
    /* The script is named after the file, so /data/app.db is written to app.db.sql in the
       directory given. */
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
    /* A value of -1 asks for the setting without changing it. It affects how ALTER TABLE rewrites
       other objects, so the script must switch it on to give the same result when replayed. */
    sqlite3_db_configFunction()(connection->db, SqliteConfigLegacyAlterTable, -1, &legacyAlterTable);
    FILE *file = fopen(script, seen ? "a" : "w");
    if (!file) {
        fprintf(stderr, "faultinject: cannot write %s\n", script);
        abort();
    }
    if (legacyAlterTable)
        fputs("pragma legacy_alter_table=ON;\n", file);
    /* A statement that committed by itself has no begin of its own; one is supplied to pair with
       the commit below. */
    fprintf(file, "%s;\n", connection->begin ? connection->begin : "begin");
    fwrite(connection->text, 1, connection->length, file);
    fputs("commit;\n", file);
    /* The text is buffered, so a full disk may show only when the file is closed. */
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
        /* What is left from before must go first, since the old text of begin would otherwise be
           lost without being freed. */
        forgetTransaction(connection);
        /* Copied whole, so that a form such as "begin immediate" is kept in the script. */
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
        /* Releasing the outermost savepoint commits if no BEGIN preceded it. Within a transaction
           autocommit stays off, and the caller writes nothing. */
        return 1;
    }
    if (strcmp(word, "rollback") == 0) {
        endSavepoint(connection, rest, 1);
        /* With autocommit back on, 0 makes the caller drop the text instead of writing it. */
        return 0;
    }
    /* A statement that returns rows comes by once for each of them; waiting for SqliteDone adds it
       to the text a single time. */
    if (strcmp(word, "pragma") == 0 || sqlite3_stmt_readonlyFunction()(statement)
        || sqlite3_stmt_isexplainFunction()(statement) || result != SqliteDone)
        return 0;
    /* The text with its bound values filled in, so that the script can run without parameters. It
       belongs to SQLite's allocator and goes back through sqlite3_free. */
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
    /* A failed statement is not followed. If its error made SQLite roll back, autocommit is on
       again and the pending text is dropped below. */
    const int committing = (result == SqliteRow || result == SqliteDone)
            && followStatement(connection, statement, sql, result);
    /* Asked after the step, so it shows the state the statement left: off after BEGIN, on after a
       successful COMMIT or a lone INSERT. */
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
        /* Frees the slot, and keeps a later connection at the same address from inheriting this
           one's state. */
        memset(connection, 0, sizeof *connection);
    }
    pthread_mutex_unlock(&sqlTraceLock);
}

int sqlite3_step(void *statement)
{
    configure();
    void *db = config.stopOnLostTransaction ? sqlite3_db_handleFunction()(statement) : NULL;
    /* Taken before the step, to tell a transaction that the step ended with an error from a
       statement that ran outside one. */
    const int inTransaction = db && !sqlite3_get_autocommitFunction()(db);
    ++insideSqlite;
    const int result = sqlite3_stepFunction()(statement);
    --insideSqlite;
    /* SQLITE_ROW and SQLITE_DONE are 100 and 101. */
    if (inTransaction && result != 100 && result != 101 && sqlite3_get_autocommitFunction()(db))
        raise(SIGSTOP);
    /* Traced after the step, when the result and the autocommit state are known. */
    if (config.sqlTrace)
        traceStatement(statement, result);
    /* Comes last, so a kill at a committing step finds the script already written. */
    stepped();
    return result;
}

int sqlite3_close(void *db)
{
    configure();
    const int result = sqlite3_closeFunction()(db);
    /* A close that was refused leaves the connection open and perhaps in a transaction, so its
       text is kept. */
    if (config.sqlTrace && result == 0)
        forgetConnection(db);
    return result;
}

/* Followed like sqlite3_close, since the tool or its driver may use either and the slot has to be
   freed in both cases. */
int sqlite3_close_v2(void *db)
{
    configure();
    const int result = sqlite3_close_v2Function()(db);
    if (config.sqlTrace && result == 0)
        forgetConnection(db);
    return result;
}

