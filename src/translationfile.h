#ifndef TRANSLATIONFILE_H
#define TRANSLATIONFILE_H

#include <QByteArray>
#include <QString>

// QTranslator trusts the sizes and offsets inside a compiled translation: a
// damaged file makes it divide by zero, read past its buffer, or load itself
// as its own dependency until the stack runs out. Every file is therefore
// found the way QTranslator finds it, read and checked here, and only then
// handed to Qt, from memory.
namespace TranslationFile {

// The file that QTranslator::load(name, directory) reads: name.qm, then name,
// then both again with the name cut at its last '_' or '.', and so on; empty
// when there is none.
QString find(const QString &name, const QString &directory);

// The content of the compiled translation at `path`, once it and the files it
// depends on (found in `directory`) have passed the check; null otherwise.
// Hand Qt this QByteArray's own data: QTranslator may read the zero byte
// that QByteArray keeps after it.
QByteArray readChecked(const QString &path, const QString &directory);

} // namespace TranslationFile

#endif // TRANSLATIONFILE_H
