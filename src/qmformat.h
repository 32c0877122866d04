#ifndef QMFORMAT_H
#define QMFORMAT_H

#include <QtGlobal>

// The compiled translation format as QTranslator reads it: the magic, then
// blocks of a tag byte and a 32-bit big-endian length. A message is a list of
// tagged fields up to its end tag, each field but the end and the obsolete one
// with a 32-bit length.
namespace QmFormat {

constexpr char magic[] = "\x3c\xb8\x64\x18\xca\xef\x9c\x95\xcd\x21\x1c\xbf\x60\xa1\xbd\xdd";
constexpr quint32 magicLength = 16;

enum BlockTag : quint8 { Contexts = 0x2f, Hashes = 0x42, Messages = 0x69, NumerusRules = 0x88, Dependencies = 0x96 };
enum MessageTag : quint8 {
    End = 1,
    SourceText16 = 2,
    Translation = 3,
    Context16 = 4,
    Obsolete1 = 5,
    SourceText = 6,
    Context = 7,
    Comment = 8
};

// The length that Qt's tools write for a null translation.
constexpr quint32 nullTranslation = 0xffffffff;

} // namespace QmFormat

#endif // QMFORMAT_H
