// The binary against damaged and hostile translations: whatever it meets, it
// exits 0 or 1 by itself, a database it failed on is exactly as it was, and
// the log tells what happened.

#include "hostilefiles.h"
#include "hostilesite.h"
#include "qmwriter.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace TestSupport;

namespace {

QString u8(const char *text)
{
    return QString::fromUtf8(text);
}

// The captions as an upgrade without translation stores them.
const char untranslatedSampleType[] = "样本类型";
// Commas part the gradients and semicolons part a name from its steps. The four names are the
// translatable pieces, so the gradient rows below derive their expected value from this text by
// swapping one name and leaving the rest alone.
QString untranslatedDilution()
{
    return u8("梯度1;1/5;1/10;1/20;1/30,梯度2;1/5;1/10;1/20;1/30;1/40,梯度3;1/1;1/2;1/4;1/8,梯度4;1/1;3/4;1/2;1/4");
}

// Puts each message in the one context "UpdateProfile", which is the name the context block of the
// built file then has to answer for. The braces fill QmWriter::Message in its field order:
// context, source text, translation.
QmWriter::Message caption(const char *sourceText, const QString &translation)
{
    return { QByteArrayLiteral("UpdateProfile"), QByteArray(sourceText), translation };
}

// A sound file: the sample type and the hospital number in English.
QByteArray soundTranslation()
{
    return QmWriter::write({ caption(untranslatedSampleType, QStringLiteral("Sample type")),
                             caption("住院号", QStringLiteral("In-patient no.")) });
}

// Takes the file by value, so the caller's sound bytes stay intact for the next row. The offset
// counts from the first data byte of the tagged block, behind its header, and the file keeps its
// length: one field lies and everything around it still agrees.
QByteArray withField16(QByteArray qm, HostileFiles::QmTag tag, int offset, quint16 value)
{
    HostileFiles::put16(qm, HostileFiles::findBlock(qm, tag).data + offset, value);
    return qm;
}

QByteArray withField32(QByteArray qm, HostileFiles::QmTag tag, int offset, quint32 value)
{
    HostileFiles::put32(qm, HostileFiles::findBlock(qm, tag).data + offset, value);
    return qm;
}

// A block header is one tag byte followed by a 32-bit length, hence the 1 added to the header
// position. Only the declared length changes; the data behind it stays as it was.
QByteArray withBlockLength(QByteArray qm, HostileFiles::QmTag tag, quint32 length)
{
    HostileFiles::put32(qm, HostileFiles::findBlock(qm, tag).header + 1, length);
    return qm;
}

} // namespace

// QTest fills the table from each _data function first, then runs the function of the same name
// once per row, with init() before each run.
class TestHostileTranslations : public QObject, public HostileSite
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void damagedTranslation_data();
    void damagedTranslation();
    void hostileTranslationText_data();
    void hostileTranslationText();
};

void TestHostileTranslations::initTestCase()
{
    distinguishSanitizerFindings();
}

// Gives each row a folder of its own. Resetting the pointer deletes the previous QTemporaryDir,
// which removes its folder, so no database, log or .qm file of one row can sway the next.
void TestHostileTranslations::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

// The file named on the command line first, then the files it depends on.
// A damaged file is passed over as no translation: the captions stay as
// they are untranslated. QTranslator itself divided by zero, read past its
// buffer or recursed until the stack ran out on several of these.
void TestHostileTranslations::damagedTranslation_data()
{
    using namespace HostileFiles;
    QTest::addColumn<QStringList>("names");
    // Runs parallel to names: contents.at(i) is written to names.at(i), so both lists of a row
    // need the same length.
    QTest::addColumn<QByteArrayList>("contents");
    QTest::addColumn<QString>("sampleType"); // as stored

    const QString untranslated = u8(untranslatedSampleType);
    const QString translated = QStringLiteral("Sample type");
    const QByteArray sound = soundTranslation();
    const QByteArray magic = sound.left(16);
    // Wraps a single file's bytes in a list, to match the one name in site.
    const auto one = [](const QByteArray &content) { return QByteArrayList { content }; };
    const QStringList site { QStringLiteral("site.qm") };

    QTest::newRow("sound") << site << one(sound) << translated;
    QTest::newRow("empty") << site << one(QByteArray("")) << untranslated;
    QTest::newRow("magic only") << site << one(magic) << untranslated;
    // 16 bytes of magic and 3 more: the block header needs 5, so the cut falls inside its length
    // field.
    QTest::newRow("cut in a block header") << site << one(sound.left(19)) << untranslated;
    QTest::newRow("cut inside the messages") << site << one(sound.left(sound.size() - 7)) << untranslated;
    QTest::newRow("random bytes") << site << one(randomBytes(4096, 3)) << untranslated;
    // With the magic intact the random bytes get past a check of the file's start and are read as
    // block headers, which the row before cannot reach.
    QTest::newRow("random bytes after the magic") << site << one(magic + randomBytes(4096, 4)) << untranslated;
    // 0xfffffff0 is minus 16 as a signed 32-bit number, and added to a 32-bit position it wraps
    // round to a smaller one. A bounds check that adds first and compares afterwards would let it
    // through.
    QTest::newRow("block longer than the file") << site << one(withBlockLength(sound, Messages, 0xfffffff0u))
                                                << untranslated;
    // The context block opens with its 16-bit bucket count. A lookup takes the hash of the context
    // name modulo that count, so zero means a division by zero.
    QTest::newRow("no context buckets") << site << one(withField16(sound, Contexts, 0, 0)) << untranslated;
    // 65535 buckets of two bytes each would need 131070 bytes, far more than the block holds.
    QTest::newRow("context buckets past the block") << site << one(withField16(sound, Contexts, 0, 0xffff))
                                                    << untranslated;
    // Offset 2 is the first bucket, right behind the count. Its value is counted in units of two
    // bytes from the end of the bucket table, so 0xffff points 131070 bytes further on.
    QTest::newRow("context chain past the block") << site << one(withField16(sound, Contexts, 2, 0xffff))
                                                  << untranslated;
    // The block is 7 bytes: a count of 1, one bucket holding 1, then 00 00 ff. The table ends at
    // byte 4 and the bucket adds 1 times 2, so the name starts at byte 6, the last one, and its
    // length byte claims 255 characters. The explicit size 3 is needed because the literal begins
    // with NULs.
    QTest::newRow("context name past the block")
            << site << one(withBlock(sound, Contexts, QByteArray::fromHex("00010001") + QByteArray("\0\0\xff", 3)))
            << untranslated;
    // An entry of the hash block is a 32-bit hash followed by a 32-bit offset into the messages,
    // so offset 4 is where the first entry points.
    QTest::newRow("message offset past the block") << site << one(withField32(sound, Hashes, 4, 0x7ffffff0))
                                                   << untranslated;
    // 12 bytes are one and a half entries of 8 bytes. Code that walks the table entry by entry
    // must not read the missing half.
    QTest::newRow("hash table of an odd size")
            << site << one(withBlock(sound, Hashes, sound.mid(findBlock(sound, Hashes).data, 12)))
            << untranslated;
    // A message starts with a tag byte, so its 32-bit length sits at offset 1. The value here is
    // still positive when read as signed; the next row uses one that is not, minus 16, which slips
    // under a check for "too long" alone.
    QTest::newRow("translation longer than the file") << site << one(withField32(sound, Messages, 1, 0x7ffffff0))
                                                      << untranslated;
    QTest::newRow("translation of a negative length") << site << one(withField32(sound, Messages, 1, 0xfffffff0u))
                                                      << untranslated;
    // site.qm itself translates only the hospital number, so the English sample type can come from
    // nowhere but base.qm. This is the row that shows dependencies are really followed, and
    // without it the refusals below would prove little.
    QTest::newRow("depends on a sound file")
            << QStringList { QStringLiteral("site.qm"), QStringLiteral("base.qm") }
            << QByteArrayList { withDependencies(QmWriter::write({ caption("住院号", QStringLiteral("No.")) }),
                                                 { QStringLiteral("base") }),
                                sound }
            << translated;
    // The messages in the file are sound, yet the caption must stay untranslated: a dependency
    // that cannot be resolved disqualifies the file that names it, not just the dependency. The
    // same holds for the rows down to the damaged dependency.
    QTest::newRow("depends on itself") << site << one(withDependencies(sound, { QStringLiteral("site") }))
                                       << untranslated;
    QTest::newRow("two files depending on each other")
            << QStringList { QStringLiteral("site.qm"), QStringLiteral("other.qm") }
            << QByteArrayList { withDependencies(sound, { QStringLiteral("other") }),
                                withDependencies(sound, { QStringLiteral("site") }) }
            << untranslated;
    QTest::newRow("depends on a missing file") << site << one(withDependencies(sound, { QStringLiteral("missing") }))
                                               << untranslated;
    QTest::newRow("depends on a damaged file")
            << QStringList { QStringLiteral("site.qm"), QStringLiteral("damaged.qm") }
            << QByteArrayList { withDependencies(sound, { QStringLiteral("damaged") }),
                                withField16(sound, Contexts, 0, 0) }
            << untranslated;
    // 20 files, each naming the next ten times: 20 to the power of ten loads.
    QStringList names;
    QByteArrayList contents;
    for (int i = 0; i < 20; ++i) {
        names.append(QStringLiteral("level%1.qm").arg(i));
        // Level 19 is the plain sound file and ends the chain, so no file is damaged or missing
        // and none leads back to itself. What has to be refused is only the amount of loading that
        // the repeated names ask for.
        contents.append(i == 19 ? sound : withDependencies(sound, repeated(QStringList { QStringLiteral("level%1").arg(i + 1) }, 10)));
    }
    QTest::newRow("dependencies that multiply") << names << contents << untranslated;
}

void TestHostileTranslations::damagedTranslation()
{
    QFETCH(QStringList, names);
    QFETCH(QByteArrayList, contents);
    QFETCH(QString, sampleType);

    createSite();
    for (int i = 0; i < names.size(); ++i)
        writeFile(path(names.at(i)), contents.at(i));
    // The tool is given the translation's name without its suffix: "site.qm" becomes "site".
    const QString name = QFileInfo(names.first()).completeBaseName();

    const Run run = runTool(m_dir->path(), { QStringLiteral("run.log"), name });
    QVERIFY(!run.crashed);
    // Compared before the exit code on purpose of a useful failure: a mismatch here prints what
    // the tool logged, where the exit code alone would print a number. A damaged translation must
    // leave the log empty and the upgrade successful.
    QCOMPARE(readFile(path(QStringLiteral("run.log"))), QByteArray());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(setting(path(QStringLiteral("profile.db")), QStringLiteral("patient/sampleType")), sampleType);
}

// A translation is stored exactly as written, or, when SQLite could not be
// given it as written, the upgrade fails with profile.db as it was.
void TestHostileTranslations::hostileTranslationText_data()
{
    QTest::addColumn<QByteArray>("sourceText");
    QTest::addColumn<QString>("translation");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("stored"); // null when the upgrade fails
    QTest::addColumn<QByteArray>("line"); // the one line of the log when it fails

    const QString sampleType = QStringLiteral("patient/sampleType");
    const QString initVolume = QStringLiteral("reagent/initVolume");
    // Builds the log line expected of a refused statement. The shown text is the translation as it
    // appears inside that statement, so its quotes are already doubled and the offending character
    // is already replaced.
    const auto failure = [](int line, const char *setting, const QString &shown) {
        return failedLogLine(profileTag, line,
                             QStringLiteral("the statement holds a NUL or an unpaired surrogate, which SQLite would not"
                                            " read as written"),
                             QStringLiteral("insert into profile values('") + QLatin1String(setting) + QStringLiteral("', '")
                                     + shown + QStringLiteral("')"));
    };
    // U+FFFD stands in the log wherever the statement held a NUL or a lone surrogate.
    const QString replacement(QChar::ReplacementCharacter);
    const QString longText = QString(QLatin1Char('x')).repeated(1000000);

    // These are the place markers of QString::arg(). If a translation were put into a statement
    // and another arg() call followed, the markers would be filled in, so the stored text has to
    // equal the input character for character.
    QTest::newRow("markers") << QByteArray(untranslatedSampleType) << QStringLiteral("%1 %2 %L1 %% %10 %99 %")
                             << sampleType << QStringLiteral("%1 %2 %L1 %% %10 %99 %") << QByteArray();
    // mid(3) drops the three characters of the first gradient's name, and the translation takes
    // their place. The other three names have no translation in this file and must come through
    // unchanged, whatever the markers 1 to 4 invite.
    QTest::newRow("markers in a gradient")
            << QByteArray("梯度1") << QStringLiteral("%4%3%2%1 %L1 %%") << QStringLiteral("dilution")
            << QStringLiteral("%4%3%2%1 %L1 %%") + untranslatedDilution().mid(3) << QByteArray();
    QTest::newRow("markers in a caption whose failure is only logged")
            << QByteArray("初始量[ul]") << QStringLiteral("%1 [%2]") << initVolume << QStringLiteral("%1 [%2]")
            << QByteArray();
    // The quotes come back single: doubling them belongs to the statement and must not reach the
    // stored value.
    QTest::newRow("quotes, a line break and a tab")
            << QByteArray(untranslatedSampleType) << QStringLiteral("'a' \"b\"\n\t''") << sampleType
            << QStringLiteral("'a' \"b\"\n\t''") << QByteArray();
    // The clef is U+1D11E, in UTF-16 the pair D834 DD1E. Both halves are surrogates, so a check
    // that rejects surrogates without looking at their neighbour would fail here.
    QTest::newRow("a surrogate pair") << QByteArray(untranslatedSampleType) << u8("𝄞 sample") << sampleType
                                      << u8("𝄞 sample") << QByteArray();
    QTest::newRow("a million characters") << QByteArray(untranslatedSampleType) << longText << sampleType << longText
                                          << QByteArray();
    QTest::newRow("a million characters in a gradient")
            << QByteArray("梯度4") << longText << QStringLiteral("dilution")
            << untranslatedDilution().replace(u8("梯度4"), longText) << QByteArray();
    // SQLite reads a statement up to its first NUL, so this one would end after the A, inside the
    // quoted text. A null stored value marks the row as one where the upgrade must fail.
    QTest::newRow("NUL") << QByteArray(untranslatedSampleType) << QStringLiteral("A%1B").arg(QChar(0)) << sampleType
                         << QString() << failure(89, "patient/sampleType", QStringLiteral("A%1B").arg(replacement));
    QTest::newRow("NUL in a caption whose failure is only logged")
            << QByteArray("初始量[ul]") << QStringLiteral("%1X").arg(QChar(0)) << initVolume << QString()
            << failure(126, "reagent/initVolume", replacement + QStringLiteral("X"));
    // The high surrogate is the last character of the translation, so in the statement the closing
    // quote follows it directly.
    QTest::newRow("unpaired high surrogate") << QByteArray(untranslatedSampleType)
                                             << QStringLiteral("ab") + QChar(0xd800) << sampleType << QString()
                                             << failure(89, "patient/sampleType", QStringLiteral("ab") + replacement);
    QTest::newRow("unpaired low surrogate")
            << QByteArray("初始量[ul]") << QChar(0xdc00) + QStringLiteral("x") << initVolume << QString()
            << failure(126, "reagent/initVolume", replacement + QStringLiteral("x"));
    // SQLite would pair the surrogate with the quote and read "')--" as the
    // end of the statement.
    QTest::newRow("unpaired surrogate before a quote")
            << QByteArray(untranslatedSampleType) << QChar(0xd800) + QStringLiteral("')--") << sampleType << QString()
            << failure(89, "patient/sampleType", replacement + QStringLiteral("'')--"));
}

void TestHostileTranslations::hostileTranslationText()
{
    QFETCH(QByteArray, sourceText);
    QFETCH(QString, translation);
    QFETCH(QString, setting);
    QFETCH(QString, stored);
    QFETCH(QByteArray, line);

    createSite();
    writeFile(path(QStringLiteral("site.qm")), QmWriter::write({ caption(sourceText.constData(), translation) }));

    const QStringList arguments { QStringLiteral("run.log"), QStringLiteral("site") };
    // Must be isNull() and not isEmpty(): null is the marker for "refused", while an empty string
    // would be a value to compare.
    if (stored.isNull()) {
        expectRefused(m_dir->path(), QStringLiteral("profile.db"), line, arguments);
        return;
    }
    const Run run = runTool(m_dir->path(), arguments);
    QVERIFY(!run.crashed);
    QCOMPARE(readFile(path(QStringLiteral("run.log"))), QByteArray());
    QCOMPARE(run.exitCode, 0);
    // The leading colons are needed because QFETCH declared a local variable named setting, which
    // hides the function.
    QCOMPARE(::setting(path(QStringLiteral("profile.db")), setting), stored);
}

QTEST_GUILESS_MAIN(TestHostileTranslations)

#include "tst_hostiletranslations.moc"
