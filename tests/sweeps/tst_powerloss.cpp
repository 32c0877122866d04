// Power-loss sweep of the dbupdate binary, in the manner of SQLite's own crash
// test. One upgrade of a legacy site runs under the fault injector's trace:
// every write, sync, truncate, creation and unlink of a database or journal, in
// order. From the trace the sweep builds the files that a power cut could leave
// just before and just after each sync, and at random moments between them:
// what a file held at its last sync is on disk; of each write since then, every
// sector may or may not have reached the disk, in any order, and a sector that
// did holds what the page cache held for it; a file that grew may show garbage
// where its new sectors did not land; a file created or unlinked since the last
// sync of its folder may or may not be there. A crash only kills the process,
// after which the kernel still writes its page cache out; a power cut does not.
//
// Each database of each image, reopened (a hot journal is rolled back), must
// pass its integrity check and read exactly as it was or as upgraded; a normal
// run must then exit 0 with nothing logged and leave everything upgraded.
// The trace of a run with --backup shows each copy durable before its
// database first changes.
//
// Without DBUPDATE_SWEEP=full the sweep runs on the small legacy fixtures;
// with it, on the large site and with many more images.

#include "faultsweep.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QVector>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

using namespace TestSupport;
using FaultSweep::sha1;
using FaultSweep::State;
using FaultSweep::ToolRun;

namespace {

const QStringList databaseNames { QStringLiteral("profile.db"), QStringLiteral("data.db"),
                                  QStringLiteral("qc.db") };
const QString journalSuffix = QStringLiteral("-journal");
const QString recoveryLogName = QStringLiteral("recovery.log");
// Images checked together.
const int batchSize = 64;

const quint32 ownSeed = 20240601u;

// Images built at each moment chosen, the first two being the one where
// nothing since the last syncs reached the disk and the one where everything
// did; and the number of random moments between syncs.
int imagesPerSyncPoint()
{
    return fullSweep() ? 60 : 24;
}

int imagesPerMomentBetween()
{
    return fullSweep() ? 8 : 6;
}

int momentsBetween()
{
    return fullSweep() ? 600 : 60;
}

// Zeros up to `size`, as a hole in a file reads.
void growTo(QByteArray &bytes, qint64 size)
{
    if (bytes.size() < size)
        bytes.append(QByteArray(int(size - bytes.size()), '\0'));
}

void resizeTo(QByteArray &bytes, qint64 size)
{
    if (bytes.size() > size)
        bytes.truncate(int(size));
    else
        growTo(bytes, size);
}

// One record of the fault injector's trace. Files are numbered in the order
// they appear; a file created after another was unlinked may get its inode.
struct Event
{
    enum Type { Open, Write, Sync, Truncate, Unlink, FolderSync, Rename, Link };
    Type type = Open;
    int file = -1;
    QString name; // of an open or unlink, or the new name of a rename or link
    QString folder; // canonical: of that name, of the file written or synced, or the folder synced
    bool created = false;
    qint64 offset = 0; // where a write begins, or a truncation's length
    QByteArray bytes;

    bool isSync() const { return type == Sync || type == FolderSync; }
};

struct Trace
{
    QList<Event> events;
    QStringList fileNames; // by number
    QString folder; // the run's, canonical
    QString error;
};

// The canonical folder of a traced path, which may be relative to the run's.
QString folderOf(const QString &runFolder, const QString &path)
{
    return QFileInfo(QFileInfo(QDir(runFolder).absoluteFilePath(path)).absolutePath()).canonicalFilePath();
}

Trace parseTrace(const QByteArray &text, const QString &folder)
{
    Trace trace;
    trace.folder = QFileInfo(folder).canonicalFilePath();
    QHash<quint64, int> fileOfInode;
    QStringList fileFolders; // by number
    int at = 0;
    while (at < text.size() && trace.error.isEmpty()) {
        const int end = int(text.indexOf('\n', at));
        if (end < 0) {
            trace.error = QStringLiteral("unfinished record at byte %1").arg(at);
            break;
        }
        const QByteArray line = text.mid(at, end - at);
        at = end + 1;
        const QList<QByteArray> fields = line.split(' ');
        const auto pathFrom = [&fields](int first) { return QString::fromLocal8Bit(fields.mid(first).join(' ')); };
        const QByteArray kind = fields.value(0);
        const quint64 inode = fields.value(1).toULongLong();
        Event event;
        if (kind == "open" && fields.size() >= 4) {
            event.type = Event::Open;
            event.created = fields.at(2) == "1";
            event.name = QFileInfo(pathFrom(3)).fileName();
            event.folder = folderOf(folder, pathFrom(3));
            if (event.created || !fileOfInode.contains(inode)) {
                fileOfInode.insert(inode, int(trace.fileNames.size()));
                trace.fileNames.append(event.name);
                fileFolders.append(event.folder);
            }
        } else if (kind == "write" && fields.size() == 4) {
            event.type = Event::Write;
            event.offset = fields.at(2).toLongLong();
            const int length = fields.at(3).toInt();
            if (length <= 0 || at + length + 1 > text.size()) {
                trace.error = QStringLiteral("cut write at byte %1").arg(at);
                break;
            }
            event.bytes = text.mid(at, length);
            at += length + 1;
        } else if (kind == "sync" && fields.size() == 2) {
            event.type = Event::Sync;
        } else if (kind == "truncate" && fields.size() == 3) {
            event.type = Event::Truncate;
            event.offset = fields.at(2).toLongLong();
        } else if ((kind == "unlink" || kind == "rename" || kind == "link") && fields.size() >= 3) {
            event.type = kind == "unlink" ? Event::Unlink : kind == "rename" ? Event::Rename : Event::Link;
            event.name = QFileInfo(pathFrom(2)).fileName();
            event.folder = folderOf(folder, pathFrom(2));
        } else if (kind == "dirsync" && fields.size() >= 2) {
            event.type = Event::FolderSync;
            event.folder = QFileInfo(pathFrom(1)).canonicalFilePath();
        } else {
            trace.error = QStringLiteral("unknown record: ") + QString::fromLatin1(line.left(80));
            break;
        }
        if (event.type != Event::FolderSync) {
            if (!fileOfInode.contains(inode)) {
                trace.error = QStringLiteral("record on an unknown file: ") + QString::fromLatin1(line.left(80));
                break;
            }
            event.file = fileOfInode.value(inode);
            if (event.folder.isEmpty())
                event.folder = fileFolders.at(event.file);
            if (event.type == Event::Unlink)
                fileOfInode.remove(inode);
        }
        trace.events.append(event);
    }
    return trace;
}

// A write or a truncation, applied to a file's bytes.
void applyTo(QByteArray &bytes, const Event &event)
{
    if (event.type == Event::Truncate) {
        resizeTo(bytes, event.offset);
        return;
    }
    growTo(bytes, event.offset + event.bytes.size());
    std::copy(event.bytes.cbegin(), event.bytes.cend(), bytes.begin() + event.offset);
}

// A folder's files by name.
using Image = QMap<QString, QByteArray>;

bool changesDatabase(const Trace &trace, const Event &event, const QString &database)
{
    const QString name = event.file >= 0 ? trace.fileNames.at(event.file) : QString();
    return (event.type == Event::Write || event.type == Event::Truncate) && event.folder == trace.folder
            && (name == database || name == database + journalSuffix || name == database + QStringLiteral("-wal"));
}

// Empty when the copy of `database` that was renamed into `folder` holds
// `copy`, was synced after its last write and before its rename, and the
// folder synced after that, all before the database or its journal first
// changed; else what went otherwise.
QString copyLifecycleProblem(const Trace &trace, const QString &database, const QString &folder, const QByteArray &copy)
{
    int renamed = -1;
    for (int i = 0; i < trace.events.size() && renamed < 0; ++i) {
        const Event &event = trace.events.at(i);
        if (event.type == Event::Rename && event.folder == folder && event.name.startsWith(database + QStringLiteral(".v")))
            renamed = i;
    }
    if (renamed < 0)
        return QStringLiteral("no copy is renamed into the backup folder");
    const int file = trace.events.at(renamed).file;
    QByteArray written;
    int lastWrite = -1, synced = -1, folderSynced = -1, firstChange = -1;
    for (int i = 0; i < trace.events.size(); ++i) {
        const Event &event = trace.events.at(i);
        if (event.file == file && (event.type == Event::Write || event.type == Event::Truncate)) {
            applyTo(written, event);
            lastWrite = i;
        } else if (event.file == file && event.type == Event::Sync) {
            synced = i;
        } else if (event.type == Event::FolderSync && event.folder == folder && i > renamed && folderSynced < 0) {
            folderSynced = i;
        }
        if (firstChange < 0 && changesDatabase(trace, event, database))
            firstChange = i;
    }
    if (written != copy)
        return QStringLiteral("the bytes written under the temporary name are not the copy's");
    if (lastWrite > renamed)
        return QStringLiteral("the copy is written after its rename (event %1)").arg(lastWrite + 1);
    if (synced < lastWrite || synced > renamed)
        return QStringLiteral("the copy is not synced between its last write (event %1) and its rename (event %2)")
                .arg(lastWrite + 1)
                .arg(renamed + 1);
    if (folderSynced < 0)
        return QStringLiteral("the backup folder is not synced after the rename (event %1)").arg(renamed + 1);
    if (firstChange >= 0 && firstChange < folderSynced)
        return QStringLiteral("the database changes (event %1) before its copy is durable (event %2)")
                .arg(firstChange + 1)
                .arg(folderSynced + 1);
    return QString();
}

// The backup folder, which a restore only reads.
void copyFolder(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        qFatal("cannot make %s", qPrintable(to));
    for (const QString &name : QDir(from).entryList(QDir::Files | QDir::Hidden))
        writeFile(QDir(to).filePath(name), readFile(QDir(from).filePath(name)));
}

QByteArray imageHash(const Image &image)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (auto it = image.cbegin(); it != image.cend(); ++it)
        hash.addData(it.key().toUtf8() + '\0' + QByteArray::number(it.value().size()) + '\0' + it.value());
    return hash.result();
}

enum class Landing { Nothing, Everything, AtRandom };

// What the disk and the page cache hold at a moment of the traced run.
class Disk
{
public:
    Disk(const Trace &trace, const Image &site) : m_trace(trace), m_site(site)
    {
        m_files.resize(trace.fileNames.size());
        // Files that were there before the run have been on disk all along.
        for (const Event &event : trace.events) {
            if (event.type != Event::Open || event.created || m_entries.contains(event.name)
                || event.folder != trace.folder)
                continue;
            File &file = m_files[event.file];
            file.durable = file.cache = site.value(event.name);
            m_entries[event.name].durable = event.file;
        }
    }

    // The image is of the site's folder, where the tool opens, writes, syncs,
    // unlinks and, to restore a database, renames a file of its own over
    // it; its backup copies' names are elsewhere.
    void apply(int index)
    {
        const Event &event = m_trace.events.at(index);
        if (event.folder != m_trace.folder)
            return;
        switch (event.type) {
        case Event::Open:
            if (event.created)
                m_entries[event.name].pending.append(event.file);
            break;
        case Event::Write:
        case Event::Truncate: {
            File &file = m_files[event.file];
            applyTo(file.cache, event);
            file.pending.append(index);
            break;
        }
        case Event::Sync: {
            File &file = m_files[event.file];
            file.durable = file.cache;
            file.pending.clear();
            break;
        }
        case Event::Unlink:
            m_entries[event.name].pending.append(-1);
            break;
        case Event::FolderSync:
            for (Entry &entry : m_entries) {
                if (!entry.pending.isEmpty())
                    entry.durable = entry.pending.last();
                entry.pending.clear();
            }
            break;
        case Event::Rename:
            m_entries[m_trace.fileNames.at(event.file)].pending.append(-1);
            m_entries[event.name].pending.append(event.file);
            break;
        case Event::Link:
            break;
        }
    }

    // The folder as a power cut now could leave it.
    Image image(Landing landing, QRandomGenerator &random) const
    {
        Image image = m_site;
        for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
            const Entry &entry = it.value();
            // Changes to a folder reach the disk in their order.
            const int landed = landing == Landing::Nothing      ? 0
                    : landing == Landing::Everything            ? int(entry.pending.size())
                                                                : int(random.bounded(int(entry.pending.size()) + 1));
            const int file = landed == 0 ? entry.durable : entry.pending.at(landed - 1);
            if (file < 0)
                image.remove(it.key());
            else
                image.insert(it.key(), fileImage(m_files.at(file), landing, random));
        }
        return image;
    }

private:
    struct File
    {
        QByteArray durable;
        QByteArray cache;
        QList<int> pending; // writes and truncations since the last sync
    };
    // What a name in the folder is bound to: a file's number, or -1 for none.
    struct Entry
    {
        int durable = -1;
        QList<int> pending; // since the last sync of the folder
    };

    QByteArray fileImage(const File &file, Landing landing, QRandomGenerator &random) const
    {
        if (file.pending.isEmpty() || landing == Landing::Nothing)
            return file.durable;
        if (landing == Landing::Everything)
            return file.cache;
        switch (random.bounded(4)) {
        case 0:
            return file.durable;
        case 1:
            return file.cache;
        default:
            return inSectors(file, random);
        }
    }

    // Each write since the last sync lands wholly, not at all, or sector by
    // sector at random. A sector that lands holds what the page cache held
    // after the newest write that landed there.
    QByteArray inSectors(const File &file, QRandomGenerator &random) const
    {
        const qint64 sector = random.bounded(2) ? 512 : 4096;
        QList<int> fates;
        QHash<qint64, int> newest; // sector: the pending change that it shows
        for (int j = 0; j < file.pending.size(); ++j) {
            const Event &event = m_trace.events.at(file.pending.at(j));
            const int fate = int(random.bounded(3)); // 0: dropped, 1: landed, 2: sector by sector
            fates.append(fate);
            if (event.type != Event::Write)
                continue;
            const qint64 last = (event.offset + event.bytes.size() - 1) / sector;
            for (qint64 s = event.offset / sector; s <= last; ++s) {
                if (fate == 1 || (fate == 2 && random.bounded(2)))
                    newest.insert(s, j);
            }
        }
        QByteArray cache = file.durable;
        QByteArray image = file.durable;
        for (int j = 0; j < file.pending.size(); ++j) {
            const Event &event = m_trace.events.at(file.pending.at(j));
            applyTo(cache, event);
            if (event.type == Event::Truncate) {
                if (fates.at(j) != 0)
                    resizeTo(image, event.offset);
                continue;
            }
            const qint64 last = (event.offset + event.bytes.size() - 1) / sector;
            for (qint64 s = event.offset / sector; s <= last; ++s) {
                const qint64 from = s * sector;
                const qint64 to = qMin(from + sector, qint64(cache.size()));
                if (newest.value(s, -1) != j || to <= from)
                    continue;
                growTo(image, to);
                std::copy(cache.cbegin() + from, cache.cbegin() + to, image.begin() + from);
            }
        }
        // The file's new length reached the disk before its data.
        if (random.bounded(4) == 0 && cache.size() > image.size()) {
            const int start = int(image.size());
            image.resize(cache.size());
            for (int i = start; i < image.size(); ++i)
                image[i] = char(random.bounded(256));
        }
        return image;
    }

    const Trace &m_trace;
    const Image m_site;
    QVector<File> m_files;
    QMap<QString, Entry> m_entries;
};

// The images of a sweep, built at these moments (numbers of events done).
struct Moment
{
    int eventsDone = 0;
    QString label;
};

// One image and what its check found.
struct Check
{
    QString directory;
    QString label;
    QStringList committed; // databases whose commit had returned before the cut
    QStringList files;

    QStringList neither;
    int rolledBack = 0;
    int undone = 0;
    QByteArray fingerprint;
};

// A sweep's figures: the first two count, the last three must stay 0.
struct Tally : FaultSweep::Tally
{
    int rolledBack = 0;
    int undone = 0;
};

} // namespace

class TestPowerLoss : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void traceReplaysTheRun();
    void powerCutsAtSyncPoints();
    void powerCutsBetweenSyncPoints();
    void backupBeforeFirstChange_data();
    void backupBeforeFirstChange();
    // Last: its sweep's trace and site are the restore's.
    void powerCutsDuringRestore_data();
    void powerCutsDuringRestore();

private:
    QString path(const QString &name) const { return m_root.filePath(name); }
    void buildLegacySite(const QString &directory);
    Image siteImage(const QString &directory) const;
    void reportSyncPoints() const;
    QString describe(int eventsDone) const;
    QStringList committedBy(int eventsDone) const;

    void sweep(const QList<Moment> &moments, int imagesPerMoment, Tally &tally);
    void checkBatch(QVector<Check> &batch, Tally &tally);
    void reopen(Check &check);
    State judge(const QString &name, const QByteArray &bytes, const QString &file, QString *detail);
    ToolRun recovery(const QString &directory) const;
    QString recoveryVerdict(const ToolRun &run);
    QList<Moment> syncPointMoments() const;
    QList<Moment> momentsBetweenSyncPoints() const;
    void report(const QString &triedName, const Tally &tally);

    QTemporaryDir m_root;
    QString m_legacy;
    QString m_recorded;
    Image m_site;
    Image m_legacySite; // m_site, which a restore's sweep replaces
    Trace m_trace;
    QHash<QString, QString> m_before;
    QHash<QString, QString> m_after;
    QSet<QByteArray> m_seenImages;
    int m_imageNumber = 0;
    std::unique_ptr<FaultSweep::Judge> m_judge;
    FaultSweep::Recoveries m_recoveries;
    // The sweep is of a restore from this backup folder, not of an upgrade.
    bool m_restoring = false;
    QString m_saved;
};

void TestPowerLoss::initTestCase()
{
    QVERIFY(m_root.isValid());
    qInfo("%s site, DBUPDATE_SWEEP_SEED=%u", fullSweep() ? "large" : "small", sweepSeed(ownSeed));
    m_legacy = path(QStringLiteral("legacy"));
    m_recorded = path(QStringLiteral("recorded"));
    buildLegacySite(m_legacy);
    if (QTest::currentTestFailed())
        return;
    m_site = m_legacySite = siteImage(m_legacy);
    for (const QString &name : databaseNames) {
        const QString file = QDir(m_legacy).filePath(name);
        QCOMPARE(integrityCheck(file), QStringLiteral("ok"));
        m_before.insert(name, dump(file));
    }

    QVERIFY(QDir().mkpath(m_recorded));
    for (auto it = m_site.cbegin(); it != m_site.cend(); ++it)
        writeFile(QDir(m_recorded).filePath(it.key()), it.value());
    const QString tracePath = path(QStringLiteral("trace"));
    const Run run = runTool(m_recorded, { QStringLiteral("run.log") },
                            injectorEnvironment({ { QStringLiteral("DBUPDATE_TRACE"), tracePath } }));
    QVERIFY2(!run.crashed && run.exitCode == 0, run.standardError.constData());
    QCOMPARE(readFile(QDir(m_recorded).filePath(QStringLiteral("run.log"))), QByteArray());
    QVERIFY(QFile::remove(QDir(m_recorded).filePath(QStringLiteral("run.log"))));

    for (const QString &name : databaseNames)
        m_after.insert(name, dump(QDir(m_recorded).filePath(name)));
    for (const QString &name : { QStringLiteral("profile.db"), QStringLiteral("data.db") })
        QVERIFY2(m_before.value(name) != m_after.value(name), qPrintable(name));
    m_judge.reset(new FaultSweep::Judge(m_before, m_after));

    m_trace = parseTrace(readFile(tracePath), m_recorded);
    QVERIFY2(m_trace.error.isEmpty(), qPrintable(m_trace.error));
    reportSyncPoints();
}

void TestPowerLoss::buildLegacySite(const QString &directory)
{
    QVERIFY(QDir().mkpath(directory));
    const QDir site(directory);
    const QString prefix = fullSweep() ? QStringLiteral("large-") : QString();
    createFromFixture(site.filePath(QStringLiteral("profile.db")), prefix + QStringLiteral("profile-v0.sql"));
    createFromFixture(site.filePath(QStringLiteral("data.db")), prefix + QStringLiteral("data-v0.sql"));
    createFromFixture(site.filePath(QStringLiteral("qc.db")), QStringLiteral("minimal-qc.sql"));
}

Image TestPowerLoss::siteImage(const QString &directory) const
{
    Image image;
    const QDir dir(directory);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden))
        image.insert(name, readFile(dir.filePath(name)));
    return image;
}

// The syncs in the order of the run, for each database: its journal's, its
// folder's (which makes a new journal's name durable) and its own.
void TestPowerLoss::reportSyncPoints() const
{
    QMap<QString, QStringList> syncs;
    QString database;
    qint64 written = 0;
    int writes = 0;
    for (const Event &event : m_trace.events) {
        if (event.type == Event::Write) {
            ++writes;
            written += event.bytes.size();
        }
        if (event.file >= 0) {
            database = m_trace.fileNames.at(event.file);
            if (database.endsWith(journalSuffix))
                database.chop(journalSuffix.size());
        }
        if (event.type == Event::Sync)
            syncs[database].append(m_trace.fileNames.at(event.file).endsWith(journalSuffix) ? QStringLiteral("journal")
                                                                                          : QStringLiteral("database"));
        else if (event.type == Event::FolderSync)
            syncs[database].append(QStringLiteral("folder"));
    }
    qInfo("trace: %d events, %d writes of %lld bytes", int(m_trace.events.size()), writes, written);
    for (auto it = syncs.cbegin(); it != syncs.cend(); ++it)
        qInfo("sync points of %s: %d (%s)", qPrintable(it.key()), int(it.value().size()),
              qPrintable(it.value().join(QStringLiteral(", "))));
}

QString TestPowerLoss::describe(int eventsDone) const
{
    if (eventsDone == 0)
        return QStringLiteral("power cut before the run");
    const Event &event = m_trace.events.at(eventsDone - 1);
    static const char *const verbs[] = { "open", "write", "sync", "truncate", "unlink", "folder sync", "rename", "link" };
    const QString file = event.file >= 0 ? m_trace.fileNames.at(event.file) : QStringLiteral("folder");
    return QStringLiteral("power cut after event %1 (%2 of %3)").arg(eventsDone).arg(QLatin1String(verbs[event.type]), file);
}

// A commit has returned once the tool has gone on past its journal's unlink,
// or once the run is over.
QStringList TestPowerLoss::committedBy(int eventsDone) const
{
    QStringList committed;
    // A restore is done once the folder is synced after its rename, and
    // reported done once the run is over.
    QStringList renamed;
    for (int i = 0; m_restoring && i < eventsDone; ++i) {
        const Event &event = m_trace.events.at(i);
        if (event.type == Event::Rename && event.folder == m_trace.folder)
            renamed.append(event.name);
        if (event.type == Event::FolderSync && event.folder == m_trace.folder)
            committed += renamed;
    }
    if (eventsDone == m_trace.events.size())
        committed += renamed;
    for (int i = 0; i < eventsDone; ++i) {
        const Event &event = m_trace.events.at(i);
        const bool wentOn = i + 1 < eventsDone || eventsDone == m_trace.events.size();
        if (!m_restoring && event.type == Event::Unlink && event.name.endsWith(journalSuffix) && wentOn)
            committed.append(event.name.chopped(journalSuffix.size()));
    }
    committed.removeDuplicates();
    return committed;
}

// Replaying every record on the legacy site gives the files that the traced
// run left, byte for byte: the trace misses nothing that the model needs.
void TestPowerLoss::traceReplaysTheRun()
{
    Disk disk(m_trace, m_site);
    for (int i = 0; i < m_trace.events.size(); ++i)
        disk.apply(i);
    QRandomGenerator unused(sweepSeed(ownSeed));
    const Image replayed = disk.image(Landing::Everything, unused);
    const Image recorded = siteImage(m_recorded);
    QCOMPARE(replayed.keys(), recorded.keys());
    for (const QString &name : recorded.keys())
        QVERIFY2(replayed.value(name) == recorded.value(name), qPrintable(name));
}

// Just before and just after each sync, and once the run has ended.
QList<Moment> TestPowerLoss::syncPointMoments() const
{
    QList<Moment> moments;
    for (int i = 0; i < m_trace.events.size(); ++i) {
        if (m_trace.events.at(i).isSync()) {
            moments.append({ i, describe(i) });
            moments.append({ i + 1, describe(i + 1) });
        }
    }
    moments.append({ int(m_trace.events.size()), QStringLiteral("power cut after the run") });
    return moments;
}

void TestPowerLoss::powerCutsAtSyncPoints()
{
    const QList<Moment> moments = syncPointMoments();
    QVERIFY(moments.size() > 1);
    Tally tally;
    sweep(moments, imagesPerSyncPoint(), tally);
    report(QStringLiteral("power-loss images at sync points"), tally);
}

// At random moments between two syncs, drawn from DBUPDATE_SWEEP_SEED.
QList<Moment> TestPowerLoss::momentsBetweenSyncPoints() const
{
    QList<int> between;
    for (int i = 1; i < m_trace.events.size(); ++i) {
        if (!m_trace.events.at(i).isSync() && !m_trace.events.at(i - 1).isSync())
            between.append(i);
    }
    QRandomGenerator random(sweepSeed(ownSeed));
    std::shuffle(between.begin(), between.end(), random);
    between = between.mid(0, momentsBetween());
    std::sort(between.begin(), between.end());
    QList<Moment> moments;
    for (int eventsDone : between)
        moments.append({ eventsDone, describe(eventsDone) });
    return moments;
}

void TestPowerLoss::powerCutsBetweenSyncPoints()
{
    const QList<Moment> moments = momentsBetweenSyncPoints();
    QVERIFY(!moments.isEmpty());
    Tally tally;
    sweep(moments, imagesPerMomentBetween(), tally);
    report(QStringLiteral("power-loss images between sync points"), tally);
}

// The copy that --backup takes of each database is written whole under its
// temporary name, synced, renamed into its folder and the folder synced, all
// before the first write to the database or its journal: a power cut at any
// moment leaves either no copy of that name or a whole one, and the upgrade
// has not begun before it is durable.
void TestPowerLoss::backupBeforeFirstChange_data()
{
    QTest::addColumn<QByteArray>("change");

    QTest::newRow("rollback journal") << QByteArray();
    QTest::newRow("WAL") << QByteArray("pragma journal_mode=wal");
}

void TestPowerLoss::backupBeforeFirstChange()
{
    QFETCH(QByteArray, change);

    const QDir site(path(QStringLiteral("backup-") + QLatin1String(QTest::currentDataTag())));
    QVERIFY(site.mkpath(QStringLiteral(".")));
    QHash<QString, QString> before;
    for (auto it = m_site.cbegin(); it != m_site.cend(); ++it)
        writeFile(site.filePath(it.key()), it.value());
    for (const QString &name : { QStringLiteral("profile.db"), QStringLiteral("data.db") }) {
        if (!change.isEmpty())
            execScript(site.filePath(name), change);
        before.insert(name, dump(site.filePath(name)));
    }
    const QString tracePath = path(QStringLiteral("restore-trace-") + QLatin1String(QTest::currentDataTag()));
    const Run run = runTool(site.path(), { QStringLiteral("--backup"), QStringLiteral("saved"), QStringLiteral("run.log") },
                            injectorEnvironment({ { QStringLiteral("DBUPDATE_TRACE"), tracePath } }));
    QVERIFY2(!run.crashed && run.exitCode == 0, readFile(site.filePath(QStringLiteral("run.log"))).constData());
    const Trace trace = parseTrace(readFile(tracePath), site.path());
    QVERIFY2(trace.error.isEmpty(), qPrintable(trace.error));

    const QDir saved(site.filePath(QStringLiteral("saved")));
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        const QStringList copies = saved.entryList({ it.key() + QStringLiteral(".v*") }, QDir::Files);
        QCOMPARE(copies.size(), 2);
        QVERIFY(copies.last().endsWith(QStringLiteral(".after")));
        const QString copy = saved.filePath(copies.first());
        const QString problem = copyLifecycleProblem(trace, it.key(), saved.canonicalPath(), readFile(copy));
        QVERIFY2(problem.isEmpty(), qPrintable(it.key() + QStringLiteral(": ") + problem));
        QCOMPARE(dump(copy), it.value());
    }
}

// The restore of the upgraded site from the copies that its upgrade took,
// traced and swept as the upgrade is: each database of each image reads as
// upgraded or as restored (as it was before the upgrade), a restore whose
// rename the folder's sync made durable is never undone, and a second
// restore finishes the job.
void TestPowerLoss::powerCutsDuringRestore_data()
{
    backupBeforeFirstChange_data();
}

void TestPowerLoss::powerCutsDuringRestore()
{
    QFETCH(QByteArray, change);
    const QDir site(path(QStringLiteral("restore-") + QLatin1String(QTest::currentDataTag())));
    QVERIFY(site.mkpath(QStringLiteral(".")));
    for (auto it = m_legacySite.cbegin(); it != m_legacySite.cend(); ++it)
        writeFile(site.filePath(it.key()), it.value());
    for (const QString &name : { QStringLiteral("profile.db"), QStringLiteral("data.db") }) {
        if (!change.isEmpty())
            execScript(site.filePath(name), change);
    }
    const QString log = site.filePath(QStringLiteral("run.log"));
    Run run = runTool(site.path(), { QStringLiteral("--backup"), QStringLiteral("saved"), QStringLiteral("run.log") });
    QCOMPARE(run.exitCode, 0);
    QVERIFY(QFile::remove(log));
    const Image upgraded = siteImage(site.path());
    const QString tracePath = path(QStringLiteral("restore-trace-") + QLatin1String(QTest::currentDataTag()));
    run = runTool(site.path(), { QStringLiteral("--restore"), QStringLiteral("saved"), QStringLiteral("run.log") },
                  injectorEnvironment({ { QStringLiteral("DBUPDATE_TRACE"), tracePath } }));
    QVERIFY2(!run.crashed && run.exitCode == 0, run.standardOutput.constData());
    QCOMPARE(readFile(log), QByteArray());
    QVERIFY(QFile::remove(log));
    for (const QString &name : databaseNames)
        QCOMPARE(dump(site.filePath(name)), m_before.value(name));

    m_trace = parseTrace(readFile(tracePath), site.path());
    QVERIFY2(m_trace.error.isEmpty(), qPrintable(m_trace.error));
    m_site = upgraded;
    m_recorded = site.path();
    m_saved = site.filePath(QStringLiteral("saved"));
    m_restoring = true;
    m_seenImages.clear();
    m_recoveries.clear();
    reportSyncPoints();
    traceReplaysTheRun();
    Tally tally;
    sweep(syncPointMoments(), imagesPerSyncPoint(), tally);
    sweep(momentsBetweenSyncPoints(), imagesPerMomentBetween(), tally);
    report(QStringLiteral("power-loss images of a restore"), tally);
}

// Builds the images at each moment, each image not seen before in its own
// folder, and checks them in batches. Each image draws from its own seed, so
// the images do not depend on the order in which they are built.
void TestPowerLoss::sweep(const QList<Moment> &moments, int imagesPerMoment, Tally &tally)
{
    Disk disk(m_trace, m_site);
    int done = 0;
    QVector<Check> batch;
    for (const Moment &moment : moments) {
        while (done < moment.eventsDone)
            disk.apply(done++);
        std::vector<Image> images(imagesPerMoment);
        std::vector<QByteArray> hashes(imagesPerMoment);
        inParallel(imagesPerMoment, [&](int i) {
            const quint32 seeds[] = { sweepSeed(ownSeed), quint32(moment.eventsDone), quint32(i) };
            QRandomGenerator random(seeds, seeds + 3);
            const Landing landing = i == 0 ? Landing::Nothing : i == 1 ? Landing::Everything : Landing::AtRandom;
            images[i] = disk.image(landing, random);
            hashes[i] = imageHash(images[i]);
        });
        const int first = int(batch.size());
        // An image seen before a commit returned is checked again after it.
        const QStringList committed = committedBy(moment.eventsDone);
        const QByteArray committedKey = committed.join(QLatin1Char('\0')).toUtf8();
        QList<int> fresh;
        for (int i = 0; i < imagesPerMoment; ++i) {
            if (m_seenImages.contains(hashes[i] + committedKey))
                continue;
            m_seenImages.insert(hashes[i] + committedKey);
            fresh.append(i);
            Check check;
            check.directory = path(QStringLiteral("images/%1").arg(++m_imageNumber));
            check.label = moment.label + QStringLiteral(", image %1").arg(i);
            check.committed = committed;
            check.files = images[i].keys();
            batch.append(check);
        }
        const Check *const checks = batch.constData() + first;
        inParallel(int(fresh.size()), [&](int k) {
            const QDir dir(checks[k].directory);
            if (!dir.mkpath(QStringLiteral(".")))
                qFatal("cannot make %s", qPrintable(dir.path()));
            const Image &image = images[fresh.at(k)];
            for (auto it = image.cbegin(); it != image.cend(); ++it)
                writeFile(dir.filePath(it.key()), it.value());
            if (m_restoring)
                copyFolder(m_saved, dir.filePath(QStringLiteral("saved")));
        });
        if (batch.size() >= batchSize) {
            checkBatch(batch, tally);
            batch.clear();
        }
    }
    checkBatch(batch, tally);
}

// Reopens every image, then runs the tool once from each state that a
// reopened image showed for the first time: from a state seen before it would
// do the same.
void TestPowerLoss::checkBatch(QVector<Check> &batch, Tally &tally)
{
    Check *const checks = batch.data();
    inParallel(int(batch.size()), [&](int i) { reopen(checks[i]); });

    QList<QPair<QByteArray, QString>> states;
    for (const Check &check : batch)
        states.append({ check.fingerprint, check.directory });
    m_recoveries.recoverFresh(
            states, [this](const QString &directory) { return recovery(directory); },
            [this](const ToolRun &run) { return recoveryVerdict(run); });

    QStringList finished;
    for (const Check &check : batch) {
        ++tally.tried;
        if (check.undone)
            tally.note(tally.undone, check.label + QStringLiteral(": a commit that had returned is undone"));
        tally.rolledBack += check.rolledBack;
        const QString label = check.label + QStringLiteral(" (") + check.directory + QStringLiteral(")");
        if (!check.neither.isEmpty())
            tally.note(tally.neither, label + QStringLiteral(": ") + check.neither.join(QStringLiteral("; ")));
        const QString verdict = m_recoveries.verdict(check.fingerprint);
        if (!verdict.isEmpty())
            tally.note(tally.failedRecoveries, label + QStringLiteral(", then a normal run: ") + verdict);
        if (check.neither.isEmpty() && verdict.isEmpty())
            finished.append(check.directory);
    }
    inParallel(int(finished.size()), [&](int i) { QDir(finished.at(i)).removeRecursively(); });
}

void TestPowerLoss::reopen(Check &check)
{
    const QDir dir(check.directory);
    for (const QString &name : databaseNames) {
        const QString file = dir.filePath(name);
        const QByteArray before = readFile(file);
        const QString error = rollBackHotJournal(file);
        if (!error.isEmpty()) {
            check.neither.append(name + QStringLiteral(" does not open: ") + error);
            continue;
        }
        const QByteArray bytes = readFile(file);
        if (check.files.contains(name + journalSuffix) && bytes != before)
            ++check.rolledBack;
        QString detail;
        const State state = judge(name, bytes, file, &detail);
        if (state == State::Neither)
            check.neither.append(name + QStringLiteral(" is neither as it was nor upgraded: ") + detail);
        const State undone = m_restoring ? State::Upgraded : State::AsItWas;
        if (state == undone && check.committed.contains(name) && m_before.value(name) != m_after.value(name))
            ++check.undone;
    }
    check.fingerprint = FaultSweep::fingerprint(check.directory);
}

// A database's content is judged once, by its bytes.
State TestPowerLoss::judge(const QString &name, const QByteArray &bytes, const QString &file, QString *detail)
{
    return m_judge->judge(name, sha1(bytes), file, detail);
}

// Empty when a normal run upgraded everything cleanly, or after a restore, a
// second restore restored everything, else what went wrong.
ToolRun TestPowerLoss::recovery(const QString &directory) const
{
    ToolRun run;
    run.directory = directory;
    run.arguments = m_restoring ? QStringList { QStringLiteral("--restore"), QStringLiteral("saved"), recoveryLogName }
                                : QStringList { recoveryLogName };
    return run;
}

QString TestPowerLoss::recoveryVerdict(const ToolRun &run)
{
    const QDir dir(run.directory);
    const QByteArray log = readFile(dir.filePath(recoveryLogName));
    if (!run.exited() || run.exitCode != 0)
        return QStringLiteral("exit %1%2, log: %3")
                .arg(run.exitCode)
                .arg(!run.exited() ? QStringLiteral(" by a signal or hung") : QString(), QString::fromLocal8Bit(log));
    if (!log.isEmpty())
        return QStringLiteral("exit 0, log: ") + QString::fromLocal8Bit(log);
    for (const QString &name : databaseNames) {
        const QString file = dir.filePath(name);
        QString detail;
        const State state = judge(name, readFile(file), file, &detail);
        const State notDone = m_restoring ? State::Upgraded : State::AsItWas;
        if (state == State::Neither || (state == notDone && m_before.value(name) != m_after.value(name)))
            return name + (m_restoring ? QStringLiteral(" is not restored: ") : QStringLiteral(" is not upgraded: "))
                    + (detail.isEmpty() ? QStringLiteral("as it was") : detail);
    }
    return QString();
}

void TestPowerLoss::report(const QString &triedName, const Tally &tally)
{
    FaultSweep::report({ { triedName, tally.tried, false },
                         { QStringLiteral("power-loss hot journals rolled back"), tally.rolledBack, false },
                         { QStringLiteral("power-loss commits undone after they returned"), tally.undone, true },
                         { QStringLiteral("power-loss images neither before nor after"), tally.neither, true },
                         { QStringLiteral("power-loss failed recoveries"), tally.failedRecoveries, true } },
                       tally, m_root);
}

FAULTSWEEP_MAIN(TestPowerLoss)

#include "tst_powerloss.moc"
