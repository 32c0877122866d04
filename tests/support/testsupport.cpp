/*
 * Gives the update tool's test suites what they share: databases built from SQL fixtures, runs of
 * the tool in its own process, and checks of what a run left behind. Fixture scripts are expanded,
 * run once into a database file and then copied by bytes into a site's folder. A run's outcome
 * comes back as a Run, which the refusal checks hold against a SiteState taken before the tool
 * started. Texts and query results are compared with files under the expected folder, which the
 * same functions rewrite when DBUPDATE_UPDATE_EXPECTED is 1. The working directory, environment,
 * message handler and default SQL connection belong to the whole process, so the helpers that
 * touch them are not for parallel bodies.
 */
#include "testsupport.h"

#include "updatedata.h"
#include "updateprofile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <sys/stat.h>
#include <unistd.h>

namespace TestSupport {

// The trigger fires for this one name, so other inserts into profile still work. With raise(abort)
// the failing insert is undone and the transaction around it stays open.
const QString settingRefused = QStringLiteral("create trigger refuse before insert on profile"
                                              " when new.name = 'FIB/report/dilution'"
                                              " begin select raise(abort, 'refused by the site'); end");
// Rebuilds profile with a unique name whose conflict clause is rollback, then adds one row. A
// later plain insert of 'reagent/alarmLimit' therefore not only fails but ends the whole
// transaction, unlike the abort of settingRefused.
const QString conflictRollback = QStringLiteral(
        "create temporary table saved as select * from profile; drop table profile;"
        "create table profile(name text unique on conflict rollback, value);"
        "insert into profile select * from saved; drop table saved;"
        "insert into profile values('reagent/alarmLimit', 'Alarm [ul]')");

Connection::Connection(const QString &path, Open open)
{
    // Without the create flag a missing file is an error, and no empty database is left in its
    // place.
    const int flags = SQLITE_OPEN_READWRITE | (open == Open::CreateIfMissing ? SQLITE_OPEN_CREATE : 0);
    m_open = sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, flags, nullptr) == SQLITE_OK;
}

Connection::~Connection()
{
    // SQLite wants its handle closed even after a failed open, and refuses to close while
    // statements are unfinalized. Whoever prepares a statement on this handle must finalize it
    // first.
    sqlite3_close(m_db);
}

QString Connection::errorText() const
{
    return QString::fromUtf8(sqlite3_errmsg(m_db));
}

// Runs several statements in one call and stops at the first that fails. Those before it keep
// their effect unless the text opens a transaction itself.
bool Connection::exec(const QByteArray &sql)
{
    return m_open && sqlite3_exec(m_db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Runs the first statement of the text and returns its rows as strings. An SQL NULL becomes a null
// QString and an empty text a non-null empty one. After an error the rows read so far are still
// returned, so only ok tells a complete result from a partial one.
QList<QStringList> Connection::rows(const QString &sql, bool *ok)
{
    QList<QStringList> rows;
    const QByteArray text = sql.toUtf8();
    sqlite3_stmt *statement = nullptr;
    int result = m_open ? sqlite3_prepare_v2(m_db, text.constData(), -1, &statement, nullptr) : SQLITE_CANTOPEN;
    if (result == SQLITE_OK) {
        while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
            QStringList row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                // The type has to be asked for before the text, since reading a column as text may
                // convert it and the type is then undefined.
                if (sqlite3_column_type(statement, i) == SQLITE_NULL) {
                    row.append(QString());
                    continue;
                }
                const QString value = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, i)),
                                                        sqlite3_column_bytes(statement, i));
                row.append(value.isNull() ? QStringLiteral("") : value);
            }
            rows.append(row);
        }
    }
    // Finalizing a null statement does nothing, so a failed open or prepare may come through here.
    // The connection keeps the error of the failed step, and errorText() can still be asked
    // afterwards.
    sqlite3_finalize(statement);
    if (ok)
        *ok = result == SQLITE_DONE;
    return rows;
}

namespace {

// For the suites' own reads and writes, which must work.
void openOrDie(const Connection &db, const QString &path)
{
    if (!db.isOpen())
        qFatal("cannot open %s: %s", qPrintable(path), qPrintable(db.errorText()));
}

// Keeps SQLite's storage class in the QVariant's type, so that the integer 1 and the text '1' stay
// different. NULL becomes an invalid QVariant.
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
        // Seventeen significant digits are enough to give each double its own text, so two dumps
        // differ whenever the stored numbers do.
        return QStringLiteral("r:") + QString::number(sqlite3_column_double(statement, column), 'g', 17);
    case SQLITE_TEXT: {
        const QByteArray text(reinterpret_cast<const char *>(sqlite3_column_text(statement, column)),
                              sqlite3_column_bytes(statement, column));
        const QString decoded = QString::fromUtf8(text);
        // Invalid UTF-8 is decoded to replacement characters and would hide which bytes were
        // stored. When the text does not survive the way there and back, or holds a NUL, its bytes
        // are shown in hex: a lone byte ff becomes tx:'ff'.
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

// Calls onRow for each row of one statement and ends the test program on an error, so callers need
// no error path. The statement passed to onRow is valid only during that call, and its column
// pointers only until the next step.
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
    // The loop also ends on errors such as a locked or damaged database. Without this check a
    // result cut short would pass for a complete one.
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
    // A version added without its fixture is named, not run on an empty file.
    if (!QFileInfo(fixturePath(name)).isFile())
        qFatal("no fixture tests/fixtures/%s", qPrintable(name));
    return readFile(fixturePath(name));
}

void execScript(const QString &databasePath, const QByteArray &sql)
{
    Connection db(databasePath);
    openOrDie(db, databasePath);
    // A fixture is never needed after a crash of the machine: no syncs.
    char *error = nullptr;
    if (sqlite3_exec(db.handle(), "pragma synchronous=OFF", nullptr, nullptr, nullptr) != SQLITE_OK
        || sqlite3_exec(db.handle(), sql.constData(), nullptr, nullptr, &error) != SQLITE_OK) {
        const QByteArray message = QByteArray("script failed on ") + databasePath.toUtf8() + QByteArray(": ")
                + QByteArray(error ? error : sqlite3_errmsg(db.handle()));
        sqlite3_free(error);
        // QFAIL records the failure and returns from this function only; the caller goes on
        // running and has to look at the test's state itself if that matters.
        QFAIL(message.constData());
    }
}

// A fixture builds on another with the sqlite3 shell's ".read NAME", which
// is expanded here the way the shell reads it from the fixtures' folder.
namespace {

// The fixtures of databases at the tool's current version: they are stamped
// anew from the tool's own constant, so that they stay current when a version
// is added.
struct CurrentFixture
{
    // The fixture's file name with its ".sql", paired with the database name by which
    // targetVersion() finds the version to stamp.
    const char *fixture;
    const char *database;
};
const CurrentFixture currentFixtures[] = {
    { "minimal-profile.sql", "profile.db" },
    { "minimal-data.sql", "data.db" },
};

// Returns SQL that empties the version table and inserts the tool's version, or nothing for a
// fixture not in the table, which keeps the version its own script wrote.
QByteArray currentStamp(const QString &fixtureName)
{
    for (const CurrentFixture &current : currentFixtures) {
        if (fixtureName == QLatin1String(current.fixture))
            return "delete from version;\n" + stampStatement(QLatin1String(current.database)).toUtf8() + ";\n";
    }
    return QByteArray();
}

} // namespace

QByteArray fixtureScript(const QString &fixtureName)
{
    QByteArray script;
    for (const QByteArray &line : readFixture(fixtureName).split('\n')) {
        // Only a line that begins with ".read " counts, without indentation. The six characters
        // are cut off: ".read minimal-qc.sql" leads to "minimal-qc.sql".
        if (line.startsWith(".read "))
            script += fixtureScript(QString::fromUtf8(line.mid(6).trimmed()));
        else
            script += line + '\n';
    }
    return script + currentStamp(fixtureName);
}

void createFromFixture(const QString &databasePath, const QString &fixtureName)
{
    execScript(databasePath, fixtureScript(fixtureName));
}

// A name may come with its ".sql".
QString FixtureDatabases::path(const QString &fixture)
{
    // Both spellings have to end in one key, or "minimal-data" and "minimal-data.sql" would be
    // built twice. The file returned is shared by later calls, so a test that writes should work
    // on a copy.
    const QString name = fixture.endsWith(QLatin1String(".sql")) ? fixture.chopped(4) : fixture;
    if (!m_paths.contains(name))
        build(name, fixtureScript(name + QStringLiteral(".sql")));
    return m_paths.value(name);
}

void FixtureDatabases::createSite(const QString &directory, const SiteFixtures &site)
{
    const QDir dir(directory);
    const struct { const char *name; QString fixture, change; } databases[] = {
        { "profile.db", site.profile, site.profileChange },
        { "data.db", site.data, site.dataChange },
        { "qc.db", QStringLiteral("minimal-qc"), QString() },
    };
    for (const auto &database : databases) {
        // An empty fixture name leaves that database out of the site, which is how a test gets a
        // folder with a missing file.
        if (!database.fixture.isEmpty())
            copy(database.fixture, dir.filePath(QLatin1String(database.name)), database.change.toUtf8());
    }
}

SiteFixtures FixtureDatabases::largeSite(int scale)
{
    // The scale is handed to the fixture's SQL in a temporary table. The whole script runs on one
    // connection, so the table is there for the fixture's statements and is gone, with no trace in
    // the database file, when the connection closes.
    const QByteArray site = "create temp table site as select " + QByteArray::number(scale) + " as scale;\n";
    for (const QString &name : { QStringLiteral("large-profile"), QStringLiteral("large-data") }) {
        // The key is the plain name although the script is the "-v0" one, so path() and copy()
        // find these files without looking for a "large-profile.sql". The scale is not part of the
        // key: one FixtureDatabases object serves one scale, that of its first call.
        if (!m_paths.contains(name))
            build(name, site + fixtureScript(name + QStringLiteral("-v0.sql")));
    }
    return SiteFixtures { QStringLiteral("large-profile"), {}, QStringLiteral("large-data"), {} };
}

void FixtureDatabases::build(const QString &name, const QByteArray &script)
{
    const QString file = m_directory.filePath(name + QStringLiteral(".db"));
    // A file left under this name would make the script's create statements fail, so the build
    // starts from nothing.
    QFile::remove(file);
    execScript(file, script);
    m_paths.insert(name, file);
}

void FixtureDatabases::copy(const QString &name, const QString &destination, const QByteArray &change)
{
    // bytes() builds the fixture on first use. Copying the finished file spares each test the run
    // of the script, and the change below touches the copy alone.
    writeFile(destination, bytes(name));
    if (!change.isEmpty())
        execScript(destination, change);
}

QByteArray FixtureDatabases::bytes(const QString &name)
{
    return readFile(path(name));
}

QStringList selectRows(const QString &databasePath, const QString &sql)
{
    Connection db(databasePath);
    openOrDie(db, databasePath);
    bool ok = false;
    QStringList rows;
    for (QStringList row : db.rows(sql, &ok)) {
        for (QString &value : row) {
            // Rows are joined to one line, so NULL needs a word of its own: the row (1, NULL, '')
            // becomes "1|NULL|". A stored text 'NULL' looks the same here; dump() tells them
            // apart.
            if (value.isNull())
                value = QStringLiteral("NULL");
        }
        rows.append(row.join(QLatin1Char('|')));
    }
    if (!ok)
        qFatal("cannot run %s on %s: %s", qPrintable(sql), qPrintable(databasePath), qPrintable(db.errorText()));
    return rows;
}

QVariant selectValue(const QString &databasePath, const QString &sql)
{
    Connection db(databasePath);
    openOrDie(db, databasePath);
    QVariant value;
    bool first = true;
    // Steps through every row though only the first one's first column is kept, so an error in a
    // later row is fatal too. No row at all gives an invalid QVariant, just as an SQL NULL does.
    forEachRow(db.handle(), sql, [&](sqlite3_stmt *statement) {
        if (first && sqlite3_column_count(statement) > 0)
            value = columnValue(statement, 0);
        first = false;
    });
    return value;
}

QStringList versionRows(const QString &databasePath)
{
    return selectRows(databasePath, QStringLiteral("select version from version"));
}

QString setting(const QString &profilePath, const QString &name)
{
    // Doubles the quotes inside the name, as an SQL literal needs: a'b becomes 'a''b'.
    const QString literal =
            QLatin1Char('\'') + QString(name).replace(QLatin1Char('\''), QLatin1String("''")) + QLatin1Char('\'');
    return selectValue(profilePath, QStringLiteral("select value from profile where name = ") + literal).toString();
}

// Gives the database's whole content as text, so that two databases can be compared by one string
// comparison. The schema comes first, then each table under a "-- name" line, with values in
// exactValue()'s typed form.
QString dump(const QString &databasePath)
{
    Connection db(databasePath);
    openOrDie(db, databasePath);
    QStringList lines;
    QStringList tables;
    // Sorted by type and name, so the order in which things were created makes no difference. The
    // names of tables are gathered on the way for the second pass.
    forEachRow(db.handle(),
               QStringLiteral("select type, name, tbl_name, sql from sqlite_master order by type, name"),
               [&](sqlite3_stmt *statement) {
                   QStringList fields;
                   for (int i = 0; i < 4; ++i)
                       fields.append(exactValue(statement, i));
                   lines.append(fields.join(QLatin1Char('|')));
                   if (columnValue(statement, 0).toString() == QLatin1String("table"))
                       tables.append(columnValue(statement, 1).toString());
               });
    for (const QString &table : tables) {
        lines.append(QStringLiteral("-- ") + table);
        QStringList rows;
        // Table names are quoted as identifiers, with inner double quotes doubled, so a name that
        // is a keyword or holds spaces works as well.
        const QString quoted = QLatin1Char('"') + QString(table).replace(QLatin1Char('"'), QLatin1String("\"\""))
                + QLatin1Char('"');
        forEachRow(db.handle(), QStringLiteral("select * from ") + quoted, [&rows](sqlite3_stmt *statement) {
            QStringList fields;
            for (int i = 0; i < sqlite3_column_count(statement); ++i)
                fields.append(exactValue(statement, i));
            rows.append(fields.join(QLatin1Char('|')));
        });
        // A select without an order promises none. Sorting the lines makes the dump independent of
        // where rows lie in the file, while duplicates still count.
        rows.sort();
        lines += rows;
    }
    return lines.join(QLatin1Char('\n'));
}

namespace {

// The first column of a statement's rows on an existing database, joined by
// line ends, or SQLite's error text when it cannot be opened or run.
QString rowsOrError(const QString &databasePath, const QString &sql, bool *ok)
{
    // Opened without the right to create: a missing file must give an error text, not a new and
    // healthy empty database.
    Connection db(databasePath, Connection::Open::ExistingOnly);
    QStringList lines;
    for (const QStringList &row : db.rows(sql, ok))
        lines.append(row.value(0).isNull() ? QStringLiteral("NULL") : row.value(0));
    return *ok ? lines.join(QLatin1Char('\n')) : db.errorText();
}

} // namespace

// Returns "ok" for a sound database, otherwise the problems found, one per line, or the error that
// kept the check from running.
QString integrityCheck(const QString &databasePath)
{
    bool ok = false;
    return rowsOrError(databasePath, QStringLiteral("pragma integrity_check"), &ok);
}

QString rollBackHotJournal(const QString &databasePath)
{
    bool ok = false;
    // Opening a database reads nothing yet. The first read takes a lock, and that is when SQLite
    // finds a hot journal and plays it back, so a real query is needed here.
    const QString outcome = rowsOrError(databasePath, QStringLiteral("select count(*) from sqlite_master"), &ok);
    return ok ? QString() : outcome;
}

bool updatingExpected()
{
    return qgetenv("DBUPDATE_UPDATE_EXPECTED") == "1";
}

bool compareWithExpectedFile(const QString &name, const QByteArray &actual)
{
    const QString expectedPath = QStringLiteral(DBUPDATE_EXPECTED_DIR "/") + name;
    const QString shownName = QStringLiteral("tests/expected/") + name;
    if (updatingExpected()) {
        // Writes only what differs, so unchanged expected files keep their times.
        if (!QFile::exists(expectedPath) || readFile(expectedPath) != actual) {
            QDir().mkpath(QFileInfo(expectedPath).path());
            writeFile(expectedPath, actual);
            qInfo("wrote %s", qPrintable(shownName));
        }
        return true;
    }
    if (!QFile::exists(expectedPath)) {
        // qFail records the failure but, unlike the QFAIL macro, does not return. Callers get
        // false and have to leave the test themselves.
        QTest::qFail(qPrintable(QStringLiteral("no %1: run with DBUPDATE_UPDATE_EXPECTED=1").arg(shownName)), __FILE__,
                     __LINE__);
        return false;
    }
    const QByteArray expected = readFile(expectedPath);
    if (actual == expected)
        return true;

    // diff needs both sides as files. The directory and the copy in it disappear when this
    // function returns.
    QTemporaryDir scratch;
    const QString actualPath = scratch.filePath(QStringLiteral("actual"));
    writeFile(actualPath, actual);
    QProcess diff;
    diff.start(QStringLiteral("diff"), { QStringLiteral("-u"), QStringLiteral("--label"), shownName,
                                         QStringLiteral("--label"), QStringLiteral("actual"), expectedPath,
                                         actualPath });
    QString shown;
    // diff ends with 1 when it found differences and with 2 on trouble. Anything but 1, a missing
    // diff included, falls back to printing both texts.
    if (diff.waitForFinished(30000) && diff.exitStatus() == QProcess::NormalExit && diff.exitCode() == 1)
        shown = QString::fromUtf8(diff.readAllStandardOutput());
    else // without diff: both in full
        shown = QStringLiteral("expected:\n") + QString::fromUtf8(expected) + QStringLiteral("\nactual:\n")
                + QString::fromUtf8(actual);
    QTest::qFail(qPrintable(shownName + QStringLiteral(" differs (DBUPDATE_UPDATE_EXPECTED=1 rewrites it):\n") + shown),
                 __FILE__, __LINE__);
    return false;
}

void compareWithExpected(const QString &name, const QString &query, const QStringList &rows)
{
    // The query is stored above its rows, so a changed query shows up in the expected file even if
    // the rows stay the same.
    const QByteArray actual = (QStringLiteral("-- ") + query + QLatin1Char('\n') + rows.join(QLatin1Char('\n'))
                               + QLatin1Char('\n'))
                                      .toUtf8();
    // A run that rewrites its own expectations has proved nothing, so it is reported as skipped
    // and not as passed.
    if (compareWithExpectedFile(name, actual) && updatingExpected())
        QSKIP(qPrintable(QStringLiteral("wrote tests/expected/") + name));
}

// Derives the file from the test program, the test function and the data row. The row "Profile: no
// version!" of function refused in tst_backup gives "tst_backup/refused/profile-no-version.log".
// Rows that differ only in case or punctuation would share a file, so tags need different letters
// or digits.
QString expectedLogName()
{
    QString row = QString::fromUtf8(QTest::currentDataTag()).toLower();
    // Each run of other characters becomes a single hyphen, so at most one is left at either end
    // for the steps below to cut.
    row.replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("-"));
    if (row.startsWith(QLatin1Char('-')))
        row.remove(0, 1);
    if (row.endsWith(QLatin1Char('-')))
        row.chop(1);
    const QString test = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName() + QLatin1Char('/')
            + QLatin1String(QTest::currentTestFunction());
    return (row.isEmpty() ? test : test + QLatin1Char('/') + row) + QStringLiteral(".log");
}

bool compareWithExpectedLog(const QByteArray &log)
{
    return compareWithExpectedFile(expectedLogName(), log);
}

// A message handler is a plain function without a context, so it finds the capture to fill through
// this pointer.
MessageCapture *MessageCapture::s_current = nullptr;

// Captures may be nested: each remembers the one it replaces, and they have to be destroyed in the
// reverse order. s_current is set before the handler is installed, so the first message already
// finds its capture.
MessageCapture::MessageCapture() : m_outer(s_current)
{
    s_current = this;
    m_previous = qInstallMessageHandler(handler);
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(m_previous);
    s_current = m_outer;
}

// The innermost capture takes the message, and neither an outer capture nor the previous handler
// sees it. Nothing is locked here, so a capture is meant for messages of one thread.
void MessageCapture::handler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (s_current)
        s_current->m_messages.append(message);
}

Upgrade upgradeIn(const QString &directory, const std::function<bool()> &upgrade)
{
    Upgrade result;
    const QString previous = QDir::currentPath();
    if (!QDir::setCurrent(directory))
        qFatal("cannot enter %s", qPrintable(directory));
    {
        // The capture ends with this block, before the connection is cleaned up, so messages from
        // the cleanup do not count as the upgrade's.
        MessageCapture capture;
        result.upgraded = upgrade();
        result.messages = capture.messages();
    }
    const QString name = QLatin1String(QSqlDatabase::defaultConnection);
    // The false keeps database() from opening the connection anew. The temporary object is gone at
    // the end of this statement, as removeDatabase() requires; it warns when a connection is still
    // in use. Without the removal the next upgrade would meet this one's connection.
    QSqlDatabase::database(name, false).close();
    QSqlDatabase::removeDatabase(name);
    QDir::setCurrent(previous);
    return result;
}

const char baseTag[] = ".\\updatebase";
const char profileTag[] = ".\\updateprofile";
const char dataTag[] = ".\\updatedata";

QString statementLocation(const char *tag, int line)
{
    return QLatin1String(tag) + QLatin1String(" ( ") + QString::number(line) + QLatin1String(" )");
}

QString failedStatement(const QString &location, const QString &error, const QString &statement)
{
    return location + QLatin1String(":  ") + error + QLatin1String(" : [ ") + statement + QLatin1String(" ] ");
}

QString failedStatement(const char *tag, int line, const QString &error, const QString &statement)
{
    return failedStatement(statementLocation(tag, line), error, statement);
}

QByteArray failedLogLine(const char *tag, int line, const QString &error, const QString &statement)
{
    return "Warning: " + failedStatement(tag, line, error, statement).toUtf8() + '\n';
}

// Returns 0 for every other name, qc.db among them.
int targetVersion(const QString &databaseName)
{
    if (databaseName == QLatin1String("profile.db"))
        return UpdateProfile::targetVersion;
    return databaseName == QLatin1String("data.db") ? UpdateData::targetVersion : 0;
}

QByteArray targetText(const QString &databaseName)
{
    return QByteArray::number(targetVersion(databaseName));
}

QStringList upgradedVersionRows(const QString &databaseName)
{
    return QStringList { QString::number(targetVersion(databaseName)) };
}

QString stampStatement(const QString &databaseName)
{
    return QStringLiteral("insert into version values(%1)").arg(targetVersion(databaseName));
}

// The UTF-8 bytes of the right arrow, U+2192, written out so that the compiler's idea of the
// source encoding does not matter.
const QByteArray arrow = "\xe2\x86\x92";

QByteArray upgradeWords(int from, const QString &databaseName)
{
    return QByteArray::number(from) + ' ' + arrow + ' ' + targetText(databaseName);
}

QByteArray pendingWords(const QString &databaseName)
{
    return "upgrade to " + targetText(databaseName) + " pending";
}

QString toolPath()
{
    return QStringLiteral(DBUPDATE_BINARY);
}

// The first element is the program, so the list must not be empty. No shell is involved, and
// arguments need no quoting.
Run runCommand(const QString &directory, const QStringList &command)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.start(command.first(), command.mid(1));
    return finishedRun(process);
}

// Ends with either m_command set, to which a caller can append the tool's arguments, or m_whyNot
// saying why the tool cannot be run this way. Each obstacle returns early, and m_command is set
// only after a trial run has worked.
ToolAsUser::ToolAsUser(const QStringList &credentials)
{
#ifdef Q_OS_WIN
    m_whyNot = QStringLiteral("Windows has no setpriv to run the tool as another user");
    return;
#else
    if (geteuid() != 0) {
        m_whyNot = QStringLiteral("not running as root, which alone can run the tool as another user");
        return;
    }
#endif
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty()) {
        m_whyNot = QStringLiteral("running as root, and setpriv (util-linux) is not installed");
        return;
    }
    const QString tool = m_copy.filePath(QStringLiteral("dbupdate"));
    // A QTemporaryDir is open to its owner alone, so the folder is widened for the other user to
    // reach the copy. Qt's flags have one hex digit each for owner, user, group and others: 0x7555
    // lets the owner write and the rest read and enter.
    if (!m_copy.isValid() || !QFile::copy(toolPath(), tool)
        || !QFile::setPermissions(m_copy.path(), QFileDevice::Permissions(0x7555))) {
        m_whyNot = QStringLiteral("cannot copy the tool to %1").arg(m_copy.path());
        return;
    }
    const QStringList command = QStringList { setpriv } + credentials + QStringList { tool };
    QTemporaryDir probeDir;
    QFile::setPermissions(probeDir.path(), QFileDevice::Permissions(0x7777));
    // Running the tool is the real test: setpriv may be installed and still lack the right to
    // change credentials, or the other user may not reach the copy. The start of the output shows
    // that it was the tool that answered.
    const Run probe = runCommand(probeDir.path(), command + QStringList { QStringLiteral("--version") });
    if (probe.crashed || probe.exitCode != 0 || !probe.standardOutput.startsWith("dbupdate ")) {
        m_whyNot = QStringLiteral("running as root, and setpriv %1 cannot run %2 from %3")
                           .arg(credentials.join(QLatin1Char(' ')), tool, probeDir.path());
        return;
    }
    m_command = command;
}

Run runTool(const QString &directory, const QStringList &arguments, const QProcessEnvironment &environment,
            int timeoutMs)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.setProcessEnvironment(environment);
    process.start(toolPath(), arguments);
    return finishedRun(process, timeoutMs);
}

Run runInShell(const QString &directory, const QString &command, const QStringList &arguments,
               const QProcessEnvironment &environment)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.setProcessEnvironment(environment);
    // The second "sh" becomes $0, so the tool's path is $1 and its arguments follow. A command can
    // thus run the tool with "$@" and add redirections or limits around it.
    process.start(QStringLiteral("sh"),
                  QStringList { QStringLiteral("-c"), command, QStringLiteral("sh"), toolPath() } + arguments);
    return finishedRun(process);
}

Run finishedRun(QProcess &process, int timeoutMs)
{
    Run run;
    // A tool that never started or ran out of time is reported as crashed, the same as one that
    // died of a signal, and without its output. The exit code says something only when crashed is
    // false. The second wait reaps the killed process.
    if (!process.waitForStarted(30000) || !process.waitForFinished(timeoutMs)) {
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

void distinguishSanitizerFindings()
{
    // Appended last, since a later option overrides an earlier one of the same name. The setting
    // goes into this process's environment and reaches the tools started from it afterwards.
    for (const char *options : { "ASAN_OPTIONS", "UBSAN_OPTIONS" })
        qputenv(options, qgetenv(options) + ":exitcode=86");
}

QProcessEnvironment injectorEnvironment(const QList<QPair<QString, QString>> &settings)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(DBUPDATE_FAULTINJECT));
    // A sanitized tool then takes a library before its runtime.
    QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    // Options are separated by colons: "exitcode=86" grows to
    // "exitcode=86:verify_asan_link_order=0", while an empty value must not start with one.
    if (!asan.isEmpty())
        asan += QLatin1Char(':');
    environment.insert(QStringLiteral("ASAN_OPTIONS"), asan + QStringLiteral("verify_asan_link_order=0"));
    // Inserted last, so a caller's setting replaces one made above if it has the same name.
    for (const auto &setting : settings)
        environment.insert(setting.first, setting.second);
    return environment;
}

const QStringList &siteDatabases()
{
    // The order matters: whyNotRefused() expects the databases before the failing one to be
    // upgraded and those from it on to be untouched.
    static const QStringList names { QStringLiteral("profile.db"), QStringLiteral("data.db"), QStringLiteral("qc.db") };
    return names;
}

bool isSpecialFile(const QString &path)
{
    struct stat status;
    // stat follows links, so a link to a FIFO counts as special. A path that does not exist does
    // not.
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && !S_ISREG(status.st_mode)
            && !S_ISDIR(status.st_mode);
}

SiteState::SiteState(const QString &directory) : m_directory(directory)
{
    for (const QString &name : siteDatabases()) {
        const QFileInfo info(QDir(directory).filePath(name));
        File file;
        file.exists = info.exists();
        file.isDirectory = info.isDir();
        file.isSpecial = isSpecialFile(info.filePath());
        // Special files are not read, because opening a FIFO without a writer would wait forever.
        if (info.isFile() && !file.isSpecial)
            file.bytes = readFile(info.filePath());
        m_files.insert(name, file);
    }
}

// Returns an empty string if the tool refused the site as it should, otherwise the first thing
// found wrong. It returns text and fails no test itself, so it can be used where the QVERIFY
// macros cannot.
QString whyNotRefused(const SiteState &before, const Run &run, const QString &failing)
{
    if (run.crashed)
        return QStringLiteral("the tool died of a signal or hung");
    if (run.exitCode != failedExit)
        return QStringLiteral("exit status %1, not %2").arg(run.exitCode).arg(failedExit);
    const QDir dir(before.directory());
    const int failingIndex = int(siteDatabases().indexOf(failing));
    if (failingIndex < 0)
        return failing + QStringLiteral(" is not a database of the site");
    for (int i = 0; i < siteDatabases().size(); ++i) {
        const QString &name = siteDatabases().at(i);
        const QString path = dir.filePath(name);
        // Has to come before the integrity check: opening the database would play back a hot
        // journal and delete it, and the leftover would go unseen.
        if (QFile::exists(path + QStringLiteral("-journal")))
            return name + QStringLiteral(" left its journal");
        // Databases ahead of the failing one were already finished. With data.db failing at index
        // 1, profile.db must be sound and at its target version, while data.db and qc.db must be
        // as they were.
        if (i < failingIndex) {
            const QString integrity = integrityCheck(path);
            if (integrity != QLatin1String("ok"))
                return name + QStringLiteral(" fails its integrity check: ") + integrity;
            const QStringList versions = versionRows(path);
            if (versions != QStringList { QString::number(targetVersion(name)) })
                return name + QStringLiteral(" is not upgraded: version ") + versions.join(QLatin1Char(','));
            continue;
        }
        const SiteState::File was = before.file(name);
        const QFileInfo now(path);
        // From here on SQLite is not used: the kind of file and its bytes are compared, so that
        // the check itself cannot alter what it looks at.
        if (!was.exists) {
            if (now.exists())
                return name + QStringLiteral(" was created");
        } else if (was.isDirectory) {
            if (!now.isDir())
                return name + QStringLiteral(" is no longer a directory");
        } else if (was.isSpecial) {
            if (!isSpecialFile(path))
                return name + QStringLiteral(" is no longer a FIFO, device or socket");
        } else if (!now.exists()) {
            return name + QStringLiteral(" was removed");
        } else if (readFile(path) != was.bytes) {
            return name + QStringLiteral(" changed");
        }
    }
    return QString();
}

void expectRefused(const SiteState &before, const Run &run, const QString &failing, const QByteArray &log,
                   const QString &logPath)
{
    // Comes first, since the log of a killed tool would only show a confusing difference. The
    // macros return from this helper, not from the test that called it.
    QVERIFY(!run.crashed);
    QCOMPARE(readFile(logPath), asLogged(log));
    const QString why = whyNotRefused(before, run, failing);
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void expectRefusedWithExpectedLog(const SiteState &before, const Run &run, const QString &failing,
                                  const QString &logPath)
{
    QVERIFY(!run.crashed);
    // readLog() gives UTF-8 on each platform, so one expected file serves them all. While
    // expectations are being rewritten this returns true, and the site's state is still checked.
    if (!compareWithExpectedLog(readLog(logPath)))
        return;
    const QString why = whyNotRefused(before, run, failing);
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void expectRefusedWithExpectedLog(const QString &directory, const QString &failing, const QStringList &arguments,
                                  const QProcessEnvironment &environment)
{
    // The state has to be taken before the tool runs. The first argument is the log's name, looked
    // up in the site's folder.
    const SiteState before(directory);
    const Run run = runTool(directory, arguments, environment);
    expectRefusedWithExpectedLog(before, run, failing, QDir(directory).filePath(arguments.value(0)));
}

void expectRefused(const QString &directory, const QString &failing, const QByteArray &log,
                   const QStringList &arguments, const QProcessEnvironment &environment)
{
    const SiteState before(directory);
    const Run run = runTool(directory, arguments, environment);
    expectRefused(before, run, failing, log, QDir(directory).filePath(arguments.value(0)));
}

// Returns when every call has finished, which is why the tasks may hold body by reference; the
// index is copied, since the loop moves on. The calls run on several threads in no fixed order, so
// body must not rely on shared state. A pool of its own means that no other work is waited for.
void inParallel(int count, const std::function<void(int)> &body)
{
    QThreadPool pool;
    pool.setMaxThreadCount(qMax(1, QThread::idealThreadCount()));
    for (int i = 0; i < count; ++i)
        pool.start([&body, i]() { body(i); });
    pool.waitForDone();
}

// Returns the lines the checker script prints for this JSON. Each failure comes back as a single
// line in angle brackets, so a test that compares the list fails and shows the reason.
QStringList jsonSummary(const QByteArray &json)
{
    QProcess checker;
    checker.start(QStringLiteral("python3"), { QStringLiteral(DBUPDATE_JSON_SUMMARY) });
    if (!checker.waitForStarted(30000))
        return { QStringLiteral("<python3 cannot be started>") };
    checker.write(json);
    // Ends the script's input. A reader that waits for the end of the file would otherwise hang
    // until the timeout.
    checker.closeWriteChannel();
    if (!checker.waitForFinished(60000) || checker.exitStatus() != QProcess::NormalExit || checker.exitCode() != 0)
        return { QStringLiteral("<rejected: ") + QString::fromUtf8(checker.readAllStandardError()).trimmed() + QLatin1Char('>') };
    return QString::fromUtf8(checker.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QByteArray withoutRunFailedLine(const QByteArray &standardError)
{
    // Starting at the last but one character skips the newline that ends the text, so this finds
    // the start of the last line. In "a\ndbupdate: x\n" it is 2, which leaves "a\n". With a single
    // line the search gives -1 and the start is 0.
    const int lastLine = int(standardError.lastIndexOf('\n', -2)) + 1;
    return standardError.mid(lastLine).startsWith("dbupdate: ") ? standardError.left(lastLine) : standardError;
}

QByteArray asLogged(const QByteArray &utf8)
{
#ifdef Q_OS_WIN
    return QString::fromUtf8(utf8).toLocal8Bit();
#else
    return utf8;
#endif
}

// Undoes what asLogged() does: on Windows the log is in the local 8-bit encoding, and tests
// compare UTF-8.
QByteArray readLog(const QString &path)
{
#ifdef Q_OS_WIN
    return QString::fromLocal8Bit(readFile(path)).toUtf8();
#else
    return readFile(path);
#endif
}

// A file that cannot be opened gives the same empty result as an empty file. Callers for whom that
// matters check that it exists first.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// The file is closed on return, so whoever reads it next sees the whole content.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(content);
}

namespace {

QStringList linesOf(const QString &directory, const QString &command, const QStringList &except)
{
    QProcess lister;
    lister.setWorkingDirectory(directory);
    lister.start(QStringLiteral("sh"), { QStringLiteral("-c"), command });
    if (!lister.waitForFinished(60000) || lister.exitCode() != 0)
        return { QStringLiteral("<cannot list>") };
    QStringList lines;
    for (const QString &line : QString::fromUtf8(lister.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Takes the path from behind "./" up to the next space, which fits both listings: a hash
        // comes before the path, sizes and times after it. Names in except are whole paths below
        // the directory, and leaving out a folder does not leave out what is in it.
        const int name = int(line.indexOf(QLatin1String("./")));
        if (name < 0 || !except.contains(line.mid(name + 2).section(QLatin1Char(' '), 0, 0)))
            lines.append(line);
    }
    // find lists in the order of the file system, which may differ between two calls.
    lines.sort();
    return lines;
}

} // namespace

// Directories are listed by name and regular files with a hash of their content, so two equal
// snapshots mean the same files with the same bytes, whatever their times.
QStringList snapshot(const QString &directory, const QStringList &except)
{
    return linesOf(directory, QStringLiteral("find . -mindepth 1 -type d; find . -type f -exec sha256sum {} +"), except);
}

// Stricter than snapshot(): path, type, size and the times of modification and status change. The
// last shows a file rewritten with equal bytes even if its modification time was set back. The
// directory itself is listed as "." and cannot be excepted, so a file created or removed in it
// shows as well.
QStringList fileTimes(const QString &directory, const QStringList &except)
{
    return linesOf(directory, QStringLiteral("find . -printf '%p %y %s %T@ %C@\\n'"), except);
}

// Removes whole lines such as "data.db upgrading 40%" or "profile.db copying done in 0.3 s", whose
// number and times vary from run to run. A line with anything more on it stays, so real messages
// are kept.
QByteArray withoutProgress(const QByteArray &standardError)
{
    static const QRegularExpression progress(
            QStringLiteral("^\\S+\\.db +(copying|checking|backing up|upgrading|committing)"
                           "( [0-9]+%| done in [0-9.]+ s| failed after [0-9.]+ s| stopped after [0-9.]+ s, to begin again)?\n"),
            QRegularExpression::MultilineOption);
    return QString::fromUtf8(standardError).remove(progress).toUtf8();
}

bool fullSweep()
{
    return qgetenv("DBUPDATE_SWEEP") == "full";
}

quint32 sweepSeed(quint32 ownSeed)
{
    // Unset or not a number leaves given false, and the test's own seed is used. A seed given as 0
    // is still taken.
    bool given = false;
    const uint seed = qEnvironmentVariableIntValue("DBUPDATE_SWEEP_SEED", &given);
    return given ? quint32(seed) : ownSeed;
}

// DBUPDATE_FUZZ_CASE=17 gives just case 17, even beyond both bounds, to repeat one failure.
// Otherwise the cases run from 0 to one below the bound that fullSweep() chooses.
QList<int> caseNumbers(int bounded, int full)
{
    bool one = false;
    const int only = qEnvironmentVariableIntValue("DBUPDATE_FUZZ_CASE", &one);
    if (one)
        return { only };
    QList<int> numbers;
    for (int i = 0; i < (fullSweep() ? full : bounded); ++i)
        numbers.append(i);
    return numbers;
}

// The records of DBUPDATE_PREPARE_TRACE: "prepare LENGTH PATH", the text.
QList<Prepared> readPrepareTrace(const QByteArray &trace, QString *error)
{
    QList<Prepared> statements;
    int at = 0;
    while (at < trace.size()) {
        // The head line ends at the first newline, and the text after it is taken by its length in
        // bytes, so it may hold newlines itself. For "prepare 8 /tmp/a/data.db\nselect 1\n" end is
        // 24, the text fills bytes 25 to 32, and the next record starts at 34.
        const int end = int(trace.indexOf('\n', at));
        const QList<QByteArray> head = trace.mid(at, end - at).split(' ');
        const int length = head.value(1).toInt();
        // Also catches a record cut off at the end, for instance when the tool was killed while
        // writing. The records before it are returned along with the error; without a fault error
        // is left untouched.
        if (end < 0 || head.size() < 3 || head.at(0) != "prepare" || end + 1 + length + 1 > trace.size()) {
            *error = QStringLiteral("unreadable record at byte %1").arg(at);
            return statements;
        }
        // A path with spaces was split above and is joined again here. Only the file name is kept,
        // so the result does not depend on the test's temporary folder.
        const QString path = QString::fromLocal8Bit(head.mid(2).join(' '));
        statements.append({ path.mid(path.lastIndexOf(QLatin1Char('/')) + 1), trace.mid(end + 1, length) });
        at = end + 1 + length + 1;
    }
    return statements;
}

} // namespace TestSupport
