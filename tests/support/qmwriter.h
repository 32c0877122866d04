#ifndef QMWRITER_H
#define QMWRITER_H

#include <QByteArray>
#include <QList>
#include <QString>

// Compiled translation files (.qm) with any lookup key, byte for byte: the
// files that sites already have key their texts by GBK bytes, which lrelease
// cannot write.
namespace QmWriter {

struct Message
{
    QByteArray context;
    QByteArray sourceText; // the key, without disambiguation comment
    QString translation;
};

QByteArray write(const QList<Message> &messages);

// The hash that QTranslator files its keys and context names under; never 0,
// which it does not look up.
quint32 elfHash(const QByteArray &key);

} // namespace QmWriter

#endif // QMWRITER_H
