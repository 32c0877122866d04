#include "translationfile.h"

#include "qmformat.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QtEndian>

#include <cstring>
#include <utility>
#include <vector>

namespace {

// Far above any real translation; a larger file is not read at all.
const qint64 largestFile = 64 * 1024 * 1024;
const qint64 readPiece = 64 * 1024;
// The longest path Linux opens: a longer candidate cannot exist.
const int longestPath = 4096;
// Files read for one name, its dependencies included: files that name each
// other many times would otherwise be loaded without end.
const int filesPerName = 64;

using namespace QmFormat;

struct Span
{
    const uchar *data = nullptr;
    quint32 size = 0;
};

struct Blocks
{
    Span file;
    Span contexts;
    Span hashes;
    Span messages;
    QStringList dependencies;
};

quint16 read16(const uchar *at)
{
    return qFromBigEndian<quint16>(at);
}

quint32 read32(const uchar *at)
{
    return qFromBigEndian<quint32>(at);
}

} // namespace

QString TranslationFile::find(const QString &name, const QString &directory)
{
    QString prefix;
    if (QFileInfo(name).isRelative() && !directory.isEmpty())
        prefix = directory.endsWith(QLatin1Char('/')) ? directory : directory + QLatin1Char('/');
    QString stem = name;
    for (;;) {
        if (prefix.size() + stem.size() + 3 <= longestPath) {
            for (const QString &candidate : { prefix + stem + QLatin1String(".qm"), prefix + stem }) {
                const QFileInfo info(candidate);
                if (info.isReadable() && info.isFile())
                    return candidate;
            }
        }
        int cut = int(stem.size()) - 1;
        while (cut > 0 && stem.at(cut) != QLatin1Char('_') && stem.at(cut) != QLatin1Char('.'))
            --cut;
        if (cut <= 0)
            return QString();
        stem.truncate(cut);
    }
}

namespace {

bool readDependencies(Span block, QStringList &names)
{
    QDataStream stream(QByteArray::fromRawData(reinterpret_cast<const char *>(block.data), int(block.size)));
    while (!stream.atEnd()) {
        QString name;
        stream >> name;
        if (stream.status() != QDataStream::Ok)
            return false;
        names.append(name);
    }
    return true;
}

// The blocks as QTranslator takes them: the last of each kind counts, and a
// zero tag or length ends the file.
bool split(const QByteArray &file, Blocks &blocks)
{
    if (file.size() < qsizetype(magicLength) || std::memcmp(file.constData(), magic, magicLength) != 0)
        return false;
    const auto *data = reinterpret_cast<const uchar *>(file.constData());
    const quint32 end = quint32(file.size());
    blocks.file = { data, end };
    quint32 at = magicLength;
    while (end - at > 5) {
        const quint8 tag = data[at];
        const quint32 length = read32(data + at + 1);
        at += 5;
        if (!tag || !length)
            break;
        if (length > end - at)
            return false;
        const Span block { data + at, length };
        if (tag == Contexts)
            blocks.contexts = block;
        else if (tag == Hashes)
            blocks.hashes = block;
        else if (tag == Messages)
            blocks.messages = block;
        else if (tag == Dependencies && !readDependencies(block, blocks.dependencies))
            return false;
        at += length;
    }
    return true;
}

// Marks the positions from which a walk through a block was found sound, so
// that chains and messages shared by many entries are checked once: a file
// whose every entry leads into one long chain costs no more than reading it.
class Walked
{
public:
    explicit Walked(quint32 size) : m_sound(size) { }

    bool isKnown(quint32 at) const { return m_sound[at]; }
    void visit(quint32 at) { m_path.push_back(at); }
    void pathIsSound()
    {
        for (const quint32 at : m_path)
            m_sound[at] = true;
        m_path.clear();
    }

private:
    std::vector<bool> m_sound;
    std::vector<quint32> m_path;
};

// A hash table of context names: its size, one 16-bit offset per bucket, and
// chains of length-prefixed names. QTranslator reads a chain until an empty
// name, without looking at the end of the block, and lrelease -compress
// leaves the empty name out after a chain of even length: its last chain
// runs on into whatever follows the block. So a chain must end inside the
// file, or at its end where `endsInZero`: the zero byte that QByteArray keeps
// after its data ends it for the file handed to Qt from memory.
bool contextsAreSound(Span contexts, Span file, bool endsInZero)
{
    if (!contexts.size)
        return true;
    if (contexts.size < 2)
        return false;
    const quint32 buckets = read16(contexts.data);
    const quint32 chains = 2 + 2 * buckets;
    if (!buckets || chains > contexts.size)
        return false;
    const quint32 pool = quint32(contexts.data - file.data) + chains;
    Walked walked(file.size);
    for (quint32 bucket = 0; bucket < buckets; ++bucket) {
        const quint32 offset = read16(contexts.data + 2 + 2 * bucket);
        if (!offset)
            continue;
        quint32 at = pool + 2 * offset;
        for (;;) {
            if (at >= file.size) {
                if (at == file.size && endsInZero)
                    break;
                return false;
            }
            if (walked.isKnown(at))
                break;
            walked.visit(at);
            const quint32 length = file.data[at++];
            if (!length)
                break;
            if (length > file.size - at)
                return false;
            at += length;
        }
        walked.pathIsSound();
    }
    return true;
}

// A message is a list of tagged fields up to its end tag. QTranslator (5.15
// and 6.4) stops at the end of the block and at a tag it does not read, but
// reads each field without looking at the block's end: every field must lie
// inside the block, even where Qt would only stop. One length is no size: the
// null marker that Qt's tools write for a translation left empty (an empty
// numerus form). Qt reads nothing of the message after it: Qt 6 stops at
// once, Qt 5 steps back onto the marker's last byte and stops at that tag.
bool messageIsSound(Span messages, quint32 at, Walked &walked)
{
    for (;;) {
        if (at >= messages.size || walked.isKnown(at))
            break;
        walked.visit(at);
        const quint8 tag = messages.data[at++];
        if (tag == End)
            break;
        if (tag == Obsolete1) {
            if (messages.size - at < 4)
                return false;
            at += 4;
            continue;
        }
        if (tag != Translation && tag != SourceText && tag != Context && tag != Comment)
            break;
        if (messages.size - at < 4)
            return false;
        const quint32 length = read32(messages.data + at);
        at += 4;
        if (tag == Translation && length == nullTranslation)
            break;
        // Qt takes a translation's length as signed and steps back by a
        // negative one; the block being far smaller than 2 GiB, such a length
        // is out of range here. Qt reads the first byte of a comment even when
        // the comment is empty.
        if (length > messages.size - at || (tag == Comment && at == messages.size))
            return false;
        at += length;
    }
    walked.pathIsSound();
    return true;
}

// Pairs of a hash and the offset of its message.
bool hashesAreSound(Span hashes, Span messages)
{
    if (hashes.size % 8)
        return false;
    Walked walked(messages.size);
    for (quint32 at = 0; at < hashes.size; at += 8) {
        const quint32 offset = read32(hashes.data + at + 4);
        if (offset >= messages.size || !messageIsSound(messages, offset, walked))
            return false;
    }
    return true;
}

// In pieces: QIODevice::read(n) allocates n bytes at once, and a device
// such as /dev/zero has no end.
bool readWhole(const QString &path, QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    for (;;) {
        const QByteArray piece = file.read(readPiece);
        if (piece.isEmpty())
            break;
        content += piece;
        if (content.size() > largestFile)
            return false;
    }
    return file.error() == QFileDevice::NoError;
}

// One name's file and the files it depends on, which QTranslator loads by
// name from the same directory.
class Check
{
public:
    explicit Check(const QString &directory) : m_directory(directory) { }

    bool isSound(const QString &path, QByteArray *content)
    {
        return isSound(path, QStringList(), content);
    }

private:
    // `dependents` are the files that led here, outermost first. Only the
    // first file, whose `content` is asked for, reaches Qt from memory; Qt
    // reads its dependencies itself.
    bool isSound(const QString &path, QStringList dependents, QByteArray *content)
    {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (--m_filesLeft < 0 || dependents.contains(canonical))
            return false;
        dependents.append(canonical);
        QByteArray file;
        Blocks blocks;
        if (!readWhole(path, file) || !split(file, blocks)
            || !contextsAreSound(blocks.contexts, blocks.file, content != nullptr)
            || !hashesAreSound(blocks.hashes, blocks.messages))
            return false;
        for (const QString &dependency : std::as_const(blocks.dependencies)) {
            const QString found = TranslationFile::find(dependency, m_directory);
            if (found.isEmpty() || !isSound(found, dependents, nullptr))
                return false;
        }
        if (content)
            *content = file;
        return true;
    }

    QString m_directory;
    int m_filesLeft = filesPerName;
};

} // namespace

QByteArray TranslationFile::readChecked(const QString &path, const QString &directory)
{
    QByteArray content;
    if (!Check(directory).isSound(path, &content))
        return QByteArray();
    return content;
}
