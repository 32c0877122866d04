// Qt's own compiled translations through the tool's checked loading. Every
// file that the Qt of this build ships loads, and gives every message exactly
// as QTranslator loading the file itself does; so does what lrelease writes.
// Damaged copies of the shipped files are refused, or translate every
// message without a crash or a sanitizer finding.
//
// Without DBUPDATE_SWEEP=full the fuzz runs a bounded share of its cases;
// DBUPDATE_SWEEP_SEED draws other ones, DBUPDATE_FUZZ_CASE runs only the
// case of that number again.

#include "hostilefiles.h"
#include "qmreader.h"
#include "qmwriter.h"
#include "testsupport.h"
#include "translationfile.h"

#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLibraryInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTranslator>
#include <QtEndian>

#include <csignal>
#include <cstring>
#include <functional>
#include <random>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __SANITIZE_ADDRESS__
extern "C" void __sanitizer_purge_allocator();
#endif

using namespace TestSupport;
using QmReader::Message;

namespace {

const quint32 defaultSeed = 20240318;
// No count, then counts that pick each form of every numerus rule Qt ships
// (Arabic has six).
const int counts[] = { -1, 0, 1, 2, 3, 5, 11, 21, 101 };
// A fuzz case that has not ended by then hangs.
const int caseTimeoutMs = 60000;
const int refusedStatus = 3;
const int problemsShown = 20;

QString corpusDirectory()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
#else
    return QLibraryInfo::location(QLibraryInfo::TranslationsPath);
#endif
}

QStringList corpusFiles()
{
    return QDir(corpusDirectory()).entryList({ QStringLiteral("*.qm") }, QDir::Files, QDir::Name);
}

// The calls of the tool's Translator::loadChecked. `content` must live as
// long as `translator`.
bool loadChecked(QTranslator &translator, QByteArray &content, const QString &name, const QString &directory)
{
    const QString path = TranslationFile::find(name, directory);
    if (path.isEmpty())
        return false;
    content = TranslationFile::readChecked(path, directory);
    return !content.isNull()
            && translator.load(reinterpret_cast<const uchar *>(content.constData()), int(content.size()), directory);
}

QString translate(const QTranslator &translator, const Message &message, int n)
{
    return translator.translate(message.context.constData(), message.sourceText.constData(),
                                message.comment.constData(), n);
}

QString shown(const QString &text)
{
    return text.isNull() ? QStringLiteral("null") : QLatin1Char('"') + text + QLatin1Char('"');
}

QString described(const Message &message)
{
    return QStringLiteral("%1/%2/%3").arg(QString::fromUtf8(message.context), QString::fromUtf8(message.sourceText),
                                          QString::fromUtf8(message.comment));
}

// Every lookup of every message in which `checked` answers otherwise than
// `plain`; null and empty differ.
QStringList differences(const QTranslator &plain, const QTranslator &checked, const QList<Message> &messages,
                        int &lookups)
{
    QStringList found;
    for (const Message &message : messages) {
        for (const int n : counts) {
            ++lookups;
            const QString expected = translate(plain, message, n);
            const QString actual = translate(checked, message, n);
            if (actual != expected || actual.isNull() != expected.isNull())
                found.append(QStringLiteral("%1 n=%2: %3, where Qt gives %4")
                                     .arg(described(message)).arg(n).arg(shown(actual), shown(expected)));
        }
    }
    return found;
}

// Messages whose translation QTranslator gives otherwise than the reader
// read it, so that a wrong reader cannot make the comparison pass idly. A
// message with an empty form is left out: Qt finds none of its forms.
QStringList misread(const QTranslator &plain, const QList<Message> &messages, int &confirmed)
{
    QStringList found;
    for (const Message &message : messages) {
        if (!message.hasContext || !message.hasSourceText || message.translations.isEmpty()
            || message.translations.contains(QString()))
            continue;
        ++confirmed;
        const QString given = translate(plain, message, -1);
        if (given != message.translations.first())
            found.append(QStringLiteral("%1: Qt gives %2, the reader read %3")
                                 .arg(described(message), shown(given), shown(message.translations.first())));
    }
    return found;
}

// The file `name` in `directory`, as QTranslator loads it by name.
QString pathOf(const QString &directory, const QString &name)
{
    return QDir(directory).filePath(name + QStringLiteral(".qm"));
}

// The messages that a translator loaded from `path` can give: its own, then
// those of the files it depends on.
QList<Message> messagesThrough(const QString &path, const QString &directory, QSet<QString> &seen)
{
    if (seen.contains(path))
        return {};
    seen.insert(path);
    const QmReader::Contents contents = QmReader::read(readFile(path));
    QList<Message> messages = contents.messages;
    for (const QString &dependency : contents.dependencies)
        messages += messagesThrough(pathOf(directory, dependency), directory, seen);
    return messages;
}

QList<Message> messagesThrough(const QString &path, const QString &directory)
{
    QSet<QString> seen;
    return messagesThrough(path, directory, seen);
}

QByteArray listed(const QStringList &problems)
{
    QStringList shownProblems = problems.mid(0, problemsShown);
    if (problems.size() > problemsShown)
        shownProblems.append(QStringLiteral("... and %1 more").arg(problems.size() - problemsShown));
    return shownProblems.join(QLatin1Char('\n')).toUtf8();
}

// --- The fuzz's damage -------------------------------------------------------

quint32 extreme(std::mt19937 &random, quint32 fileSize, quint32 rest)
{
    const quint32 values[] = { 0,          1,          2,          3,          4,
                               5,          0x7fffffff, 0x80000000, 0xfffffffb, 0xfffffffe,
                               0xffffffff, fileSize,   rest,       rest + 1,   quint32(random()) };
    return values[random() % (sizeof values / sizeof values[0])];
}

QByteArray dependencyData(const QStringList &names)
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    for (const QString &name : names)
        out << name;
    return data;
}

// The file with its last dependencies block replaced by `data`, or with
// such a block added.
QByteArray withDependencyData(const QByteArray &qm, const QmReader::Contents &contents, const QByteArray &data)
{
    if (contents.dependencyBlocks.isEmpty()) {
        QByteArray header(5, '\0');
        header[0] = char(HostileFiles::Dependencies);
        HostileFiles::put32(header, 1, quint32(data.size()));
        return qm + header + data;
    }
    const QmReader::Block block = contents.dependencyBlocks.last();
    QByteArray replaced = qm;
    replaced.replace(block.data, block.size, data);
    HostileFiles::put32(replaced, block.header + 1, quint32(data.size()));
    return replaced;
}

// Names that lead back to the damaged file, to one that does not exist, or
// to real files many times over, and bytes that are no names at all.
QByteArray damagedDependencies(const QByteArray &qm, const QmReader::Contents &contents, std::mt19937 &random,
                               const QString &ownName, const QString &loadedName, const QStringList &corpusNames,
                               QString &change)
{
    const QString real = corpusNames.at(int(random() % unsigned(corpusNames.size())));
    switch (random() % 6) {
    case 0:
        change = QStringLiteral("depends on itself");
        return withDependencyData(qm, contents, dependencyData({ ownName + QStringLiteral("_XX") }));
    case 1:
        change = QStringLiteral("depends on the file that loads it");
        return withDependencyData(qm, contents, dependencyData({ loadedName }));
    case 2:
        change = QStringLiteral("depends on a missing file");
        return withDependencyData(qm, contents, dependencyData({ QStringLiteral("missing"), real }));
    case 3: {
        const int copies = 1 + int(random() % 40);
        change = QStringLiteral("depends %1 times on %2").arg(copies).arg(real);
        QStringList names;
        for (int i = 0; i < copies; ++i)
            names.append(real);
        return withDependencyData(qm, contents, dependencyData(names));
    }
    case 4:
        change = QStringLiteral("depends on an empty name");
        return withDependencyData(qm, contents, dependencyData({ QString(), QStringLiteral("") }));
    default:
        change = QStringLiteral("dependencies of random bytes");
        return withDependencyData(qm, contents, HostileFiles::randomBytes(1 + int(random() % 24), quint32(random())));
    }
}

// One damage aimed at what QTranslator reads: any bit, the file's end, the
// hash table's offsets and order, a message field's length or tag, a block
// length, the dependencies or the numerus rules.
QByteArray damagedOnce(QByteArray qm, std::mt19937 &random, const QString &ownName, const QString &loadedName,
                       const QStringList &corpusNames, QStringList &changes)
{
    const QmReader::Contents contents = QmReader::read(qm);
    QList<QmReader::Field> fields;
    for (const Message &message : contents.messages)
        fields += message.fields;
    const QmReader::Block &hashes = contents.hashBlock;
    const int entries = hashes.size / 8;
    const quint32 size = quint32(qm.size());
    const int at = int(random() % size);

    switch (random() % 9) {
    case 1:
        qm.truncate(at);
        changes.append(QStringLiteral("cut at %1").arg(at));
        return qm;
    case 2:
        if (entries > 0) {
            const int entry = hashes.data + 8 * int(random() % unsigned(entries));
            const quint32 rest = quint32(contents.messageBlock.size);
            HostileFiles::put32(qm, entry + 4, extreme(random, size, rest));
            changes.append(QStringLiteral("message offset at %1 set").arg(entry + 4));
            return qm;
        }
        break;
    case 3:
        if (entries > 1) {
            const int first = hashes.data + 8 * int(random() % unsigned(entries));
            const int second = hashes.data + 8 * int(random() % unsigned(entries));
            const int width = random() % 2 ? 8 : 4; // whole entries, or only the offsets
            const int offset = width == 8 ? 0 : 4;
            const QByteArray kept = qm.mid(first + offset, width);
            qm.replace(first + offset, width, qm.mid(second + offset, width));
            qm.replace(second + offset, width, kept);
            changes.append(QStringLiteral("hash entries at %1 and %2 swapped (%3 bytes)").arg(first).arg(second).arg(width));
            return qm;
        }
        break;
    case 4:
        if (!fields.isEmpty()) {
            const QmReader::Field field = fields.at(int(random() % unsigned(fields.size())));
            if (field.length >= 0) {
                const quint32 rest = quint32(contents.messageBlock.data + contents.messageBlock.size - field.length - 4);
                HostileFiles::put32(qm, field.length, extreme(random, size, rest));
                changes.append(QStringLiteral("field length at %1 set").arg(field.length));
                return qm;
            }
        }
        break;
    case 5:
        if (!fields.isEmpty()) {
            const int tag = fields.at(int(random() % unsigned(fields.size()))).tag;
            const char tags[] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, char(0xff) };
            qm[tag] = tags[random() % sizeof tags];
            changes.append(QStringLiteral("field tag at %1 set").arg(tag));
            return qm;
        }
        break;
    case 6: {
        QList<QmReader::Block> blocks { contents.hashBlock, contents.messageBlock, contents.numerusBlock };
        blocks += contents.dependencyBlocks;
        const QmReader::Block block = blocks.at(int(random() % unsigned(blocks.size())));
        if (block.header >= 0) {
            HostileFiles::put32(qm, block.header + 1, extreme(random, size, size - quint32(block.data)));
            changes.append(QStringLiteral("block length at %1 set").arg(block.header + 1));
            return qm;
        }
        break;
    }
    case 7: {
        QString change;
        qm = damagedDependencies(qm, contents, random, ownName, loadedName, corpusNames, change);
        changes.append(change);
        return qm;
    }
    case 8: {
        const QmReader::Block &rules = contents.numerusBlock;
        if (rules.size > 0) {
            const int byte = rules.data + int(random() % unsigned(rules.size));
            qm[byte] = char(random() & 0xff);
            changes.append(QStringLiteral("numerus rule byte at %1 set").arg(byte));
            return qm;
        }
        break;
    }
    default:
        break;
    }
    qm[at] = char(qm.at(at) ^ char(1u << (random() % 8)));
    changes.append(QStringLiteral("bit flipped at %1").arg(at));
    return qm;
}

QByteArray damaged(QByteArray qm, std::mt19937 &random, const QString &ownName, const QString &loadedName,
                   const QStringList &corpusNames, QStringList &changes)
{
    const int count = 1 + int(random() % 3);
    for (int i = 0; i < count && qm.size() > 0; ++i)
        qm = damagedOnce(qm, random, ownName, loadedName, corpusNames, changes);
    return qm;
}

// A copy of `bytes` and the zero byte that QByteArray keeps after them,
// ending where an unreadable page begins: a read past them is a crash rather
// than a silent read of other memory.
const uchar *guardedCopy(const QByteArray &bytes)
{
    const size_t size = size_t(bytes.size()) + 1;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t dataPages = (size + page - 1) / page;
    auto *base = static_cast<uchar *>(
            mmap(nullptr, (dataPages + 1) * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED || mprotect(base + dataPages * page, page, PROT_NONE) != 0)
        qFatal("cannot map a guarded copy");
    uchar *data = base + dataPages * page - size;
    std::memcpy(data, bytes.constData(), size);
    return data;
}

enum class Outcome { Exited, Refused, Crashed };

// `work` in a child process, which it ends with _exit(): 0 for Exited,
// refusedStatus for Refused. A signal, a sanitizer's exit status or no end
// within the bound is a crash.
Outcome inChild(const std::function<void()> &work)
{
#ifdef __SANITIZE_ADDRESS__
    // A child's first frees would otherwise recycle memory that the parent
    // left in quarantine, copying its pages one by one.
    __sanitizer_purge_allocator();
#endif
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0)
        qFatal("fork failed");
    if (child == 0) {
        // Qt Test's crash handler would print a stack trace of the expected crashes.
        for (const int signal : { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT })
            std::signal(signal, SIG_DFL);
        work();
        _exit(0);
    }
    QElapsedTimer timer;
    timer.start();
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (timer.elapsed() > caseTimeoutMs) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return Outcome::Crashed;
        }
        QThread::usleep(200);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return Outcome::Exited;
    if (WIFEXITED(status) && WEXITSTATUS(status) == refusedStatus)
        return Outcome::Refused;
    return Outcome::Crashed;
}

// The tool's checked load of `name` from `directory`, where `damaged` is
// damaged, then every message looked up: those of the undamaged file in
// `corpus` (or of the files it depends on, when it has none) and what can be
// read of the damaged one. Ends the process, without the frees that would
// only slow a sanitized build down: with refusedStatus when the file was
// refused, with 0 once every lookup returned.
[[noreturn]] void loadAndTranslate(const QString &name, const QString &damaged, const QString &directory, const QString &corpus)
{
    const QString path = TranslationFile::find(name, directory);
    const QByteArray content = path.isEmpty() ? QByteArray() : TranslationFile::readChecked(path, directory);
    if (content.isNull())
        _exit(refusedStatus);
    QTranslator translator;
    // A file that Qt refuses to load still gets every lookup.
    (void)translator.load(guardedCopy(content), int(content.size()), directory);
    const QList<Message> messages = messagesThrough(pathOf(corpus, damaged), corpus)
            + messagesThrough(pathOf(directory, damaged), directory);
    for (const Message &message : messages) {
        for (const int n : counts)
            translate(translator, message, n);
    }
    _exit(0);
}

// Compiles a Linguist source with lrelease.
void compile(const QString &ts, const QString &qm, const QStringList &options)
{
    QProcess lrelease;
    lrelease.start(QStringLiteral(DBUPDATE_LRELEASE), options + QStringList { QStringLiteral("-silent"), ts,
                                                                              QStringLiteral("-qm"), qm });
    QVERIFY2(lrelease.waitForFinished(60000), "lrelease did not finish");
    QCOMPARE(lrelease.exitCode(), 0);
}

QByteArray tsFile(const QByteArray &language, const QByteArray &messages)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n<TS version=\"2.1\" language=\"" + language
            + "\">\n<context>\n    <name>Ctx</name>\n" + messages + "</context>\n</TS>\n";
}

const char greetings[] = "    <message>\n        <source>Hello</source>\n"
                         "        <translation>Привет</translation>\n    </message>\n"
                         "    <message>\n        <source>Hello</source>\n        <comment>greeting</comment>\n"
                         "        <translation>Здравствуйте</translation>\n    </message>\n";

} // namespace

class TestTranslations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void corpus();
    void qtTextsInTheLog();
    void lreleaseOutput_data();
    void lreleaseOutput();
    void strippedChainIntoNumerusRules();
    void damagedCorpus();

private:
    QString m_corpus;
    QStringList m_files;
};

void TestTranslations::initTestCase()
{
    m_corpus = corpusDirectory();
    m_files = corpusFiles();
    qInfo("corpus %s: %d files", qPrintable(m_corpus), int(m_files.size()));
}

// Each file Qt ships, by the tool's path and by QTranslator's own, asked for
// every message it and the files it depends on hold. A file that Qt itself
// does not load (Debian leaves out some files that others name) must not
// load through the check either.
void TestTranslations::corpus()
{
    if (m_files.isEmpty())
        QSKIP("no .qm file in Qt's translations directory: Qt's translations are not installed");
    int refused = 0;
    int notLoaded = 0;
    int messages = 0;
    int lookups = 0;
    int confirmed = 0;
    QStringList problems;
    for (const QString &file : std::as_const(m_files)) {
        const QString name = QFileInfo(file).completeBaseName();
        QTranslator plain;
        QByteArray content;
        QTranslator checked;
        const bool loads = loadChecked(checked, content, name, m_corpus);
        if (!plain.load(name, m_corpus)) {
            ++notLoaded;
            if (loads)
                problems.append(file + QStringLiteral(": loads through the check, but QTranslator does not load it"));
            continue;
        }
        if (!loads) {
            ++refused;
            problems.append(file + QStringLiteral(": refused"));
            continue;
        }
        const QString path = pathOf(m_corpus, name);
        const QList<Message> through = messagesThrough(path, m_corpus);
        messages += int(through.size());
        for (const QString &difference : differences(plain, checked, through, lookups))
            problems.append(file + QStringLiteral(": ") + difference);
        for (const QString &wrong : misread(plain, QmReader::read(readFile(path)).messages, confirmed))
            problems.append(file + QStringLiteral(": ") + wrong);
    }
    qInfo("FIGURE qm corpus files: %d", int(m_files.size()));
    qInfo("FIGURE qm corpus files refused: %d", refused);
    qInfo("FIGURE qm corpus files that Qt does not load: %d", notLoaded);
    qInfo("FIGURE qm corpus messages compared: %d", messages);
    qInfo("FIGURE qm corpus lookups compared: %d", lookups);
    qInfo("FIGURE qm corpus messages Qt gives as the reader read them: %d", confirmed);
    QVERIFY2(problems.isEmpty(), listed(problems).constData());
}

// The tool run with one of Qt's own translations logs the SQLite driver's
// text in that language, as QTranslator gives it from the same file.
void TestTranslations::qtTextsInTheLog()
{
    const QStringList files = QDir(m_corpus).entryList({ QStringLiteral("qtbase_*.qm") }, QDir::Files, QDir::Name);
    if (files.isEmpty())
        QSKIP("no qtbase_*.qm in Qt's translations directory");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    int translated = 0;
    for (const QString &file : files) {
        const QString name = QFileInfo(file).completeBaseName();
        QTranslator plain;
        QVERIFY(plain.load(name, m_corpus));
        QString text = plain.translate("QSQLiteResult", "Unable to execute statement");
        if (text.isNull())
            text = QStringLiteral("Unable to execute statement");
        else
            ++translated;

        QTemporaryDir site; // an empty folder: profile.db fails its first step
        QVERIFY(site.isValid());
        QVERIFY(QFile::copy(pathOf(m_corpus, name), site.filePath(file)));
        const Run run = runTool(site.path(), { QStringLiteral("run.log"), name }, environment);
        QVERIFY2(!run.crashed, qPrintable(file));
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(QString::fromUtf8(readFile(site.filePath(QStringLiteral("run.log")))),
                 QStringLiteral("Warning: .\\updatebase ( 40 ):  no such table: user ") + text
                         + QStringLiteral(" : [ alter table user rename to user_bak ] \n"));
    }
    qInfo("%d of %d qtbase translations translate the driver's text", translated, int(files.size()));
    QVERIFY(translated > 0);
}

// lrelease writes a null marker for a translation left empty; the file loads
// and answers as QTranslator's own loading of it does.
void TestTranslations::lreleaseOutput_data()
{
    QTest::addColumn<QByteArray>("language");
    QTest::addColumn<QByteArrayList>("forms"); // of the numerus message; none for a plain one
    QTest::addColumn<QStringList>("options");

    const QByteArrayList middle { "%n файл", "", "%n файлов" };
    QTest::newRow("empty numerus form") << QByteArray("ru") << middle << QStringList();
    QTest::newRow("empty last numerus form") << QByteArray("ru") << QByteArrayList { "%n файл", "%n файла", "" }
                                             << QStringList();
    QTest::newRow("every numerus form empty") << QByteArray("ru") << QByteArrayList { "", "", "" } << QStringList();
    QTest::newRow("empty forms among six") << QByteArray("ar") << QByteArrayList { "0", "", "2", "", "", "5" }
                                           << QStringList();
    QTest::newRow("empty numerus form, unfinished left out")
            << QByteArray("ru") << middle << QStringList { QStringLiteral("-nounfinished") };
    // Without numerus rules the context table ends the file.
    QTest::newRow("empty numerus form, stripped") << QByteArray("zh_CN") << QByteArrayList { "" }
                                                  << QStringList { QStringLiteral("-compress") };
    QTest::newRow("empty translation") << QByteArray("ru") << QByteArrayList() << QStringList();
}

void TestTranslations::lreleaseOutput()
{
    QFETCH(QByteArray, language);
    QFETCH(QByteArrayList, forms);
    QFETCH(QStringList, options);

    QByteArray empty = "    <message>\n        <source>Empty</source>\n        <translation></translation>\n"
                       "    </message>\n";
    if (!forms.isEmpty()) {
        empty = "    <message numerus=\"yes\">\n        <source>%n file(s)</source>\n        <translation>\n";
        for (const QByteArray &form : std::as_const(forms))
            empty += "            <numerusform>" + form + "</numerusform>\n";
        empty += "        </translation>\n    </message>\n";
    }
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString ts = directory.filePath(QStringLiteral("site.ts"));
    const QString qm = directory.filePath(QStringLiteral("site.qm"));
    writeFile(ts, tsFile(language, empty + greetings));
    compile(ts, qm, options);
    if (QTest::currentTestFailed())
        return;

    const QmReader::Contents contents = QmReader::read(readFile(qm));
    bool marker = false;
    for (const Message &message : contents.messages)
        marker = marker || message.translations.contains(QString());
    QVERIFY2(marker, "lrelease wrote no null translation");

    QVERIFY(!TranslationFile::readChecked(qm, directory.path()).isNull());
    QTranslator plain;
    QVERIFY(plain.load(QStringLiteral("site"), directory.path()));
    QByteArray content;
    QTranslator checked;
    QVERIFY(loadChecked(checked, content, QStringLiteral("site"), directory.path()));
    int lookups = 0;
    QCOMPARE(differences(plain, checked, contents.messages, lookups), QStringList());
    int confirmed = 0;
    QCOMPARE(misread(plain, contents.messages, confirmed), QStringList());
    QCOMPARE(checked.translate("Ctx", "Hello"), QStringLiteral("Привет"));
    QCOMPARE(checked.translate("Ctx", "Hello", "greeting"), QStringLiteral("Здравствуйте"));
}

// lrelease -compress ends a context chain of even length without its empty
// name. Where numerus rules follow the table, QTranslator reads the last
// chain on through them and past the file when asked for a context of the
// same bucket: the check refuses such a file, whatever wrote it.
void TestTranslations::strippedChainIntoNumerusRules()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString ts = directory.filePath(QStringLiteral("site.ts"));
    const QString qm = directory.filePath(QStringLiteral("site.qm"));
    writeFile(ts, tsFile("ru", greetings));
    compile(ts, qm, { QStringLiteral("-compress") });
    if (QTest::currentTestFailed())
        return;
    const QByteArray bytes = readFile(qm);
    const QmReader::Contents contents = QmReader::read(bytes);
    const QmReader::Block &table = contents.contextBlock;
    QVERIFY(table.size > 0);
    QCOMPARE(contents.numerusBlock.header, table.data + table.size);

    const quint16 buckets = qFromBigEndian<quint16>(bytes.constData() + table.data);
    QByteArray neighbour;
    for (int i = 0; neighbour.isEmpty(); ++i) {
        const QByteArray candidate = "C" + QByteArray::number(i);
        if (QmWriter::elfHash(candidate) % buckets == QmWriter::elfHash("Ctx") % buckets)
            neighbour = candidate;
    }
    QCOMPARE(TranslationFile::readChecked(qm, directory.path()), QByteArray());
    const Outcome outcome = inChild([&]() {
        QTranslator translator;
        if (translator.load(guardedCopy(bytes), int(bytes.size())))
            translator.translate(neighbour.constData(), "Hello");
    });
    QVERIFY2(outcome == Outcome::Crashed, "QTranslator stayed inside the file");
}

// Real files damaged at random. The directory the tool looks in holds every
// file of the corpus, the damaged one in place of its original, so that
// dependencies resolve as they would beside Qt's files.
void TestTranslations::damagedCorpus()
{
    if (m_files.isEmpty())
        QSKIP("no .qm file in Qt's translations directory: Qt's translations are not installed");
    QTemporaryDir site;
    QVERIFY(site.isValid());
    QStringList names;
    QHash<QString, QStringList> dependenciesOf;
    QStringList withDependencies;
    for (const QString &file : std::as_const(m_files)) {
        const QString name = QFileInfo(file).completeBaseName();
        names.append(name);
        QVERIFY(QFile::link(pathOf(m_corpus, name), pathOf(site.path(), name)));
        dependenciesOf.insert(name, QmReader::dependencies(readFile(pathOf(m_corpus, name))));
        if (!dependenciesOf.value(name).isEmpty())
            withDependencies.append(name);
    }
    qInfo("sweep seed %u, %s", sweepSeed(defaultSeed), fullSweep() ? "full" : "bounded");

    int cases = 0;
    int refused = 0;
    int accepted = 0;
    QStringList crashes;
    for (int number : caseNumbers(200, 10000)) {
        std::mt19937 random(sweepSeed(defaultSeed) + quint32(number));
        // A file, or one of the files it depends on, damaged.
        QString loaded = names.at(int(random() % unsigned(names.size())));
        QString target = loaded;
        if (!withDependencies.isEmpty() && random() % 4 == 0) {
            loaded = withDependencies.at(int(random() % unsigned(withDependencies.size())));
            const QStringList dependencies = dependenciesOf.value(loaded);
            target = dependencies.at(int(random() % unsigned(dependencies.size())));
            if (!names.contains(target))
                target = loaded;
        }
        const QByteArray undamaged = readFile(pathOf(m_corpus, target));
        if (undamaged.isEmpty())
            continue;
        QStringList changes;
        const QByteArray bytes = damaged(undamaged, random, target, loaded, names, changes);
        const QString damagedPath = pathOf(site.path(), target);
        QVERIFY(QFile::remove(damagedPath));
        writeFile(damagedPath, bytes);

        ++cases;
        switch (inChild([&]() { loadAndTranslate(loaded, target, site.path(), m_corpus); })) {
        case Outcome::Exited:
            ++accepted;
            break;
        case Outcome::Refused:
            ++refused;
            break;
        case Outcome::Crashed:
            crashes.append(QStringLiteral("case %1: %2 loaded, %3 damaged:\n    %4")
                                   .arg(number).arg(loaded, target, changes.join(QLatin1String("\n    "))));
            break;
        }
        QVERIFY(QFile::remove(damagedPath));
        QVERIFY(QFile::link(pathOf(m_corpus, target), damagedPath));
    }
    qInfo("FIGURE qm fuzz cases: %d", cases);
    qInfo("FIGURE qm fuzz refused: %d", refused);
    qInfo("FIGURE qm fuzz accepted: %d", accepted);
    qInfo("FIGURE qm fuzz crashes: %d", int(crashes.size()));
    QVERIFY2(crashes.isEmpty(), listed(crashes).constData());
}

int main(int argc, char **argv)
{
    // The full fuzz runs for longer than Qt Test's watchdog allows by default.
    if (fullSweep() && !qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "86400000");
    QCoreApplication app(argc, argv);
    TestTranslations test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_translations.moc"
