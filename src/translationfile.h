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

// The texts that the profile upgrade stores translated, in the translation
// context "UpdateProfile". Translation files compiled by the older toolkit
// key them by their GBK bytes.
namespace Captions {

enum Index { Gradient1, Gradient2, Gradient3, Gradient4, SampleType, InitialVolume, AlarmLimit, InterruptLimit,
             HospitalNo };

extern const char context[];
// The source text, in UTF-8.
const char *text(Index index);
// The GBK key of a caption's source text in its context; null for any other.
QByteArray legacyKey(const char *context, const char *sourceText);

} // namespace Captions

#endif // TRANSLATIONFILE_H
