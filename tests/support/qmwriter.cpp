#include "qmwriter.h"

#include "qmformat.h"

#include <QDataStream>
#include <QIODevice>
#include <QSet>

#include <algorithm>
#include <utility>

namespace QmWriter {

namespace {

using namespace QmFormat;


void appendBlock(QDataStream &out, quint8 tag, const QByteArray &data)
{
    out << tag << quint32(data.size());
    out.writeRawData(data.constData(), int(data.size()));
}

// A hash table of one bucket: every context in a chain of length-prefixed
// names, ended by an empty one, at an even offset as the reader expects.
QByteArray contextTable(const QList<Message> &messages)
{
    QList<QByteArray> contexts;
    for (const Message &message : messages) {
        if (!contexts.contains(message.context))
            contexts.append(message.context);
    }
    QByteArray pool(2, '\0'); // offset 0 means "no context"
    for (const QByteArray &context : contexts) {
        pool.append(char(quint8(context.size())));
        pool.append(context);
    }
    pool.append('\0');
    if (pool.size() % 2)
        pool.append('\0');

    QByteArray table;
    QDataStream out(&table, QIODevice::WriteOnly);
    out << quint16(1) << quint16(1); // table size, offset of the chain in 16-bit units
    out.writeRawData(pool.constData(), int(pool.size()));
    return table;
}

} // namespace

QByteArray write(const QList<Message> &messages)
{
    QByteArray messageData;
    QList<std::pair<quint32, quint32>> hashes;
    {
        QDataStream out(&messageData, QIODevice::WriteOnly);
        for (const Message &message : messages) {
            hashes.append({ elfHash(message.sourceText), quint32(messageData.size()) });
            out << quint8(Translation) << message.translation; // UTF-16 with its byte length
            out << quint8(SourceText) << message.sourceText;
            out << quint8(Context) << message.context;
            out << quint8(End);
        }
    }
    std::sort(hashes.begin(), hashes.end());
    QByteArray hashData;
    {
        QDataStream out(&hashData, QIODevice::WriteOnly);
        for (const auto &entry : hashes)
            out << entry.first << entry.second;
    }

    QByteArray file(magic, sizeof magic - 1);
    QDataStream out(&file, QIODevice::WriteOnly | QIODevice::Append);
    appendBlock(out, Contexts, contextTable(messages));
    appendBlock(out, Hashes, hashData);
    appendBlock(out, Messages, messageData);
    return file;
}

quint32 elfHash(const QByteArray &key)
{
    quint32 h = 0;
    for (const char c : key) {
        h = (h << 4) + quint8(c);
        const quint32 g = h & 0xf0000000;
        if (g)
            h ^= g >> 24;
        h &= ~g;
    }
    return h ? h : 1;
}

} // namespace QmWriter
