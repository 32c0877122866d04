#ifndef QMREADER_H
#define QMREADER_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Reads a compiled translation (.qm) as Qt's tools write it, independently
// of QTranslator and of the tool's check: every message that the hash table
// leads to, with its key and its translations. A damaged file is read as far
// as it can be, and never outside its bytes.
namespace QmReader {

struct Block
{
    int header = -1; // offset of the tag byte in the file, -1 when there is none
    int data = -1;
    int size = 0;
};

// Where a field of a message lies in the file.
struct Field
{
    int tag = -1; // offset of the tag byte
    int length = -1; // offset of its 32-bit length, -1 for a field without one
};

struct Message
{
    QList<Field> fields;
    bool hasContext = false;
    bool hasSourceText = false;
    QByteArray context;
    QByteArray sourceText;
    QByteArray comment;
    QStringList translations; // one per numerus form; a null string for a form left empty
};

struct Contents
{
    Block contextBlock;
    Block hashBlock;
    Block messageBlock;
    Block numerusBlock;
    QList<Block> dependencyBlocks;
    QStringList dependencies;
    QList<Message> messages;
};

Contents read(const QByteArray &qm);
// Only the names of the files it depends on.
QStringList dependencies(const QByteArray &qm);

} // namespace QmReader

#endif // QMREADER_H
