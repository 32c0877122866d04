/*
 * Gives the suites two views of the tool from outside: it runs the binary as a child process, and
 * it builds and reads databases through the SQLite C API. Each database helper opens its own
 * connection by path and closes it before returning, so no handle is shared between calls. Queries
 * go through forEachRow, which hands one row at a time to a callback, while fixtureScript and
 * execScript together turn a fixture into a database. Trouble in a query ends the whole test
 * program with qFatal; rowsOrError instead hands SQLite's message back as text, for checks whose
 * subject may be a damaged file.
 */
#include "testsupport.h"

#include <QFile>
#include <QProcess>
#include <QTest>

#include <sqlite3.h>

namespace TestSupport {

namespace {

// Owns one connection for the length of a scope; copying is deleted because two owners would close
// the same handle twice. sqlite3_close refuses while a statement is open, so statements on the
// handle must be finalized before the scope ends.
struct Database
{
    explicit Database(const QString &path)
    {
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &handle,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            qFatal("cannot open %s: %s", qPrintable(path), sqlite3_errmsg(handle));
    }
    ~Database() { sqlite3_close(handle); }
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    sqlite3 *handle = nullptr;
};

// The storage class is asked for before the value, because fetching a column as text may convert
// it in place and leave its type undefined. NULL falls to the default and becomes an invalid
// QVariant.
QVariant columnValue(sqlite3_stmt *statement, int column)
{
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return QVariant(qint64(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(statement, column));
    case SQLITE_TEXT:
        return QVariant(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, column)),
                                          sqlite3_column_bytes(statement, column)));
    case SQLITE_BLOB:
        return QVariant(QByteArray(static_cast<const char *>(sqlite3_column_blob(statement, column)),
                                   sqlite3_column_bytes(statement, column)));
    default:
        return QVariant();
    }
}

// Exact and typed: "i:1", "r:0.10000000000000001", "t:'it''s'", "b:x'00ff'", "null".
QString exactValue(sqlite3_stmt *statement, int column)
{
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return QStringLiteral("i:") + QString::number(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
        // Seventeen significant digits tell any two doubles apart. A whole number such as 1.0
        // prints as r:1, and the prefix alone keeps it from matching the integer i:1.
        return QStringLiteral("r:") + QString::number(sqlite3_column_double(statement, column), 'g', 17);
    case SQLITE_TEXT: {
        const QByteArray text(reinterpret_cast<const char *>(sqlite3_column_text(statement, column)),
                              sqlite3_column_bytes(statement, column));
        const QString decoded = QString::fromUtf8(text);
        // Text that decoding would alter is shown as hex, so that different bytes cannot look
        // alike. The single byte ff decodes to U+FFFD, which encodes back as ef bf bd; that
        // differs, and the result is tx:'ff'.
        if (decoded.toUtf8() != text || text.contains('\0'))
            return QStringLiteral("tx:'") + QString::fromLatin1(text.toHex()) + QStringLiteral("'");
        return QStringLiteral("t:'") + QString(decoded).replace(QLatin1Char('\''), QLatin1String("''"))
                + QStringLiteral("'");
    }
    case SQLITE_BLOB: {
        const QByteArray blob(static_cast<const char *>(sqlite3_column_blob(statement, column)),
                              sqlite3_column_bytes(statement, column));
        return QStringLiteral("b:x'") + QString::fromLatin1(blob.toHex()) + QStringLiteral("'");
    }
    default:
        return QStringLiteral("null");
    }
}

// Runs the first statement in `sql`; text after it is ignored. `onRow` must copy what it needs,
// since SQLite's column pointers are valid no longer than until the next step.
template<typename RowFunction>
void forEachRow(sqlite3 *handle, const QString &sql, RowFunction onRow)
{
    sqlite3_stmt *statement = nullptr;
    const QByteArray text = sql.toUtf8();
    if (sqlite3_prepare_v2(handle, text.constData(), -1, &statement, nullptr) != SQLITE_OK)
        qFatal("cannot prepare %s: %s", text.constData(), sqlite3_errmsg(handle));
    int result;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW)
        onRow(statement);
    // The loop ends on anything but a row, so an error halfway through would pass for the end of
    // the data without this comparison.
    if (result != SQLITE_DONE)
        qFatal("cannot run %s: %s", text.constData(), sqlite3_errmsg(handle));
    sqlite3_finalize(statement);
}

} // namespace

QString fixturePath(const QString &name)
{
    return QStringLiteral(DBUPDATE_FIXTURE_DIR "/") + name;
}

QByteArray readFixture(const QString &name)
{
    return readFile(fixturePath(name));
}

void execScript(const QString &databasePath, const QByteArray &sql)
{
    Database db(databasePath);
    char *error = nullptr;
    if (sqlite3_exec(db.handle, sql.constData(), nullptr, nullptr, &error) != SQLITE_OK) {
        const QByteArray message = QByteArray("script failed on ") + databasePath.toUtf8() + QByteArray(": ") + QByteArray(error);
        // SQLite allocated the text, so it is freed here, after the copy into `message` and before
        // QFAIL, which returns at once. That return leaves execScript, not its caller, which goes
        // on although the test has failed.
        sqlite3_free(error);
        QFAIL(message.constData());
    }
}

// A fixture builds on another with the sqlite3 shell's ".read NAME", which
// is expanded here the way the shell reads it from the fixtures' folder.
QByteArray fixtureScript(const QString &fixtureName)
{
    // Calls itself for each .read line, which must start in the first column; a fixture must
    // therefore not read itself, even through another. Other lines get their newline back, so the
    // result ends with one.
    QByteArray script;
    for (const QByteArray &line : readFixture(fixtureName).split('\n')) {
        if (line.startsWith(".read "))
            script += fixtureScript(QString::fromUtf8(line.mid(6).trimmed()));
        else
            script += line + '\n';
    }
    return script;
}

void createFromFixture(const QString &databasePath, const QString &fixtureName)
{
    execScript(databasePath, fixtureScript(fixtureName));
}

QList<QVariantList> select(const QString &databasePath, const QString &sql)
{
    Database db(databasePath);
    QList<QVariantList> rows;
    forEachRow(db.handle, sql, [&rows](sqlite3_stmt *statement) {
        QVariantList row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i)
            row.append(columnValue(statement, i));
        rows.append(row);
    });
    return rows;
}

QStringList rowTexts(const QString &databasePath, const QString &sql)
{
    QStringList rows;
    for (const QVariantList &row : select(databasePath, sql)) {
        QStringList values;
        for (const QVariant &value : row)
            values.append(value.isValid() ? value.toString() : QStringLiteral("NULL"));
        rows.append(values.join(QLatin1Char('|')));
    }
    return rows;
}

QVariant selectValue(const QString &databasePath, const QString &sql)
{
    // A null in the first cell and a query without rows both come out as an invalid QVariant.
    const QList<QVariantList> rows = select(databasePath, sql);
    return rows.isEmpty() || rows.first().isEmpty() ? QVariant() : rows.first().first();
}

QString dump(const QString &databasePath)
{
    Database db(databasePath);
    QStringList lines;
    QStringList tables;
    forEachRow(db.handle,
               QStringLiteral("select type, name, tbl_name, sql from sqlite_master order by type, name"),
               [&](sqlite3_stmt *statement) {
                   QStringList fields;
                   for (int i = 0; i < 4; ++i)
                       fields.append(exactValue(statement, i));
                   lines.append(fields.join(QLatin1Char('|')));
                   // columnValue gives the bare word; exactValue would give t:'table', prefix and
                   // quotes included.
                   if (columnValue(statement, 0).toString() == QLatin1String("table"))
                       tables.append(columnValue(statement, 1).toString());
               });
    for (const QString &table : tables) {
        lines.append(QStringLiteral("-- ") + table);
        QStringList rows;
        // The name is used as an identifier, so inner double quotes are doubled: a"b becomes
        // "a""b".
        const QString quoted = QLatin1Char('"') + QString(table).replace(QLatin1Char('"'), QLatin1String("\"\""))
                + QLatin1Char('"');
        forEachRow(db.handle, QStringLiteral("select * from ") + quoted, [&rows](sqlite3_stmt *statement) {
            QStringList fields;
            for (int i = 0; i < sqlite3_column_count(statement); ++i)
                fields.append(exactValue(statement, i));
            rows.append(fields.join(QLatin1Char('|')));
        });
        // Unordered rows may come back in an order that depends on how the table was filled.
        // Sorting their texts removes that and keeps duplicates.
        rows.sort();
        lines += rows;
    }
    return lines.join(QLatin1Char('\n'));
}

namespace {

// The rows of a statement on an existing database, joined by line ends, or
// SQLite's error text when it cannot be opened or run.
QString rowsOrError(const QString &databasePath, const char *sql, bool *ok)
{
    *ok = false;
    sqlite3 *handle = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error and is not created by the check. A
    // failed open still leaves a handle that carries the message and has to be closed.
    if (sqlite3_open_v2(QFile::encodeName(databasePath).constData(), &handle, SQLITE_OPEN_READWRITE,
                        nullptr) != SQLITE_OK) {
        const QString error = QString::fromUtf8(sqlite3_errmsg(handle));
        sqlite3_close(handle);
        return error;
    }
    QStringList rows;
    sqlite3_stmt *statement = nullptr;
    int result = sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr);
    // `result` holds the code of the last call, prepare or step. Anything but SQLITE_DONE drops
    // the rows gathered so far in favour of the error text, which is read before finalize and
    // close can disturb it.
    if (result == SQLITE_OK) {
        while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
            const char *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
            rows.append(text ? QString::fromUtf8(text) : QStringLiteral("NULL"));
        }
    }
    QString outcome = rows.join(QLatin1Char('\n'));
    if (result == SQLITE_DONE)
        *ok = true;
    else
        outcome = QString::fromUtf8(sqlite3_errmsg(handle));
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return outcome;
}

} // namespace

QString integrityCheck(const QString &databasePath)
{
    bool ok = false;
    return rowsOrError(databasePath, "pragma integrity_check", &ok);
}

QString rollBackHotJournal(const QString &databasePath)
{
    bool ok = false;
    // Opening alone does not touch the journal. The first read takes a lock, and at that point
    // SQLite finds a hot journal and plays it back, which needs the read-write open in
    // rowsOrError.
    const QString outcome = rowsOrError(databasePath, "select count(*) from sqlite_master", &ok);
    return ok ? QString() : outcome;
}

QString toolPath()
{
    return QStringLiteral(DBUPDATE_BINARY);
}

Run runTool(const QString &directory, const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.setProcessEnvironment(environment);
    process.start(toolPath(), arguments);
    Run run;
    if (!process.waitForStarted(30000) || !process.waitForFinished(120000)) {
        // A run that does not start within 30 s, or end within the next 120 s, is killed and
        // reported as crashed, with exitCode still -1 and both outputs empty.
        process.kill();
        process.waitForFinished();
        run.crashed = true;
        return run;
    }
    run.crashed = process.exitStatus() == QProcess::CrashExit;
    run.exitCode = process.exitCode();
    run.standardOutput = process.readAllStandardOutput();
    run.standardError = process.readAllStandardError();
    return run;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file gives the same empty array as an empty file, so a test that
    // must tell them apart has to check for the file itself.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(content);
}

} // namespace TestSupport
