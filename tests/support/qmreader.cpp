/*
 * Walks the blocks of a .qm file and follows its hash table into the message block. blocks finds
 * where each part lies, read takes every offset in the hash table, and message decodes the fields
 * found there. Each step checks a length against the bytes left before using it, so damage ends
 * that step and keeps what was read until then.
 */
#include "qmreader.h"

#include "qmformat.h"

#include <QDataStream>
#include <QSet>
#include <QtEndian>

namespace QmReader {

namespace {

using namespace QmFormat;

// Needs four bytes at `at`, which the callers check first; the address need not be aligned.
quint32 read32(const QByteArray &bytes, int at)
{
    return qFromBigEndian<quint32>(bytes.constData() + at);
}

QStringList dependencyNames(const QByteArray &qm, const Block &block)
{
    // The stream reads the bytes of `qm` in place, without a copy, so it must not outlive them.
    QDataStream stream(QByteArray::fromRawData(qm.constData() + block.data, block.size));
    QStringList names;
    while (!stream.atEnd()) {
        QString name;
        stream >> name;
        if (stream.status() != QDataStream::Ok)
            break;
        names.append(name);
    }
    return names;
}

// The fields from `at` up to the end tag, or up to the first one that
// cannot be read.
Message message(const QByteArray &qm, const Block &block, int at)
{
    Message message;
    const int end = block.data + block.size;
    while (at < end) {
        Field field { at, -1 };
        const quint8 tag = quint8(qm.at(at++));
        if (tag == End)
            break;
        if (tag == Obsolete1) {
            message.fields.append(field);
            // This field has four bytes of data and no length. Skipping past the end is harmless,
            // as the loop then stops.
            at += 4;
            continue;
        }
        if (tag != Translation && tag != SourceText && tag != Context && tag != Comment)
            break;
        if (end - at < 4)
            break;
        field.length = at;
        // Recorded before the length is checked, so a field with a damaged length is still listed,
        // without its value.
        message.fields.append(field);
        const quint32 length = read32(qm, at);
        at += 4;
        // This length is a marker with no bytes after it, so it must be handled before the range
        // check.
        if (tag == Translation && length == nullTranslation) {
            message.translations.append(QString());
            continue;
        }
        if (length > quint32(end - at))
            break;
        const QByteArray data = qm.mid(at, int(length));
        at += int(length);
        switch (tag) {
        case Translation: {
            // Two bytes make one UTF-16 unit: a length of 6 gives 3, and an odd last byte is
            // dropped.
            QString text(int(length / 2), Qt::Uninitialized);
            qFromBigEndian<quint16>(data.constData(), text.size(), text.data());
            message.translations.append(text);
            break;
        }
        case SourceText:
            message.hasSourceText = true;
            message.sourceText = data;
            break;
        case Context:
            message.hasContext = true;
            message.context = data;
            break;
        default:
            message.comment = data;
        }
    }
    return message;
}

// The blocks as QTranslator takes them: the last of each kind counts, and a
// zero tag or length, or a block longer than the rest of the file, ends them.
Contents blocks(const QByteArray &qm)
{
    Contents contents;
    if (qm.size() < int(magicLength) || !qm.startsWith(QByteArray::fromRawData(magic, magicLength)))
        return contents;
    int at = magicLength;
    // A block takes at least six bytes: the tag, four of length and one of data.
    while (qm.size() - at > 5) {
        const quint8 tag = quint8(qm.at(at));
        const quint32 length = read32(qm, at + 1);
        if (!tag || !length || length > quint32(qm.size() - at - 5))
            break;
        // A tag at offset 16 with length 8 has its data at 21, and the next block starts at 29.
        const Block block { at, at + 5, int(length) };
        if (tag == Contexts)
            contents.contextBlock = block;
        else if (tag == Hashes)
            contents.hashBlock = block;
        else if (tag == Messages)
            contents.messageBlock = block;
        else if (tag == NumerusRules)
            contents.numerusBlock = block;
        else if (tag == Dependencies) {
            // Dependency blocks add up, where a later block of another kind replaces the earlier
            // one.
            contents.dependencyBlocks.append(block);
            contents.dependencies += dependencyNames(qm, block);
        }
        at = block.data + block.size;
    }
    return contents;
}

} // namespace

Contents read(const QByteArray &qm)
{
    Contents contents = blocks(qm);
    const Block &hashes = contents.hashBlock;
    QSet<quint32> seen;
    // An entry is a hash and an offset, four bytes each. With 20 bytes, those at 0 and 8 are read
    // and the rest is ignored.
    for (int entry = 0; hashes.data >= 0 && entry + 8 <= hashes.size; entry += 8) {
        const quint32 offset = read32(qm, hashes.data + entry + 4);
        // Several entries can lead to one message, which is listed once. Without a message block
        // the size is 0, so no offset passes.
        if (offset >= quint32(contents.messageBlock.size) || seen.contains(offset))
            continue;
        seen.insert(offset);
        contents.messages.append(message(qm, contents.messageBlock, contents.messageBlock.data + int(offset)));
    }
    return contents;
}

QStringList dependencies(const QByteArray &qm)
{
    return blocks(qm).dependencies;
}

} // namespace QmReader
