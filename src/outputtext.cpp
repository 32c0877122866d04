#include "outputtext.h"

namespace {

struct Range
{
    char32_t first, last;
};

// Characters that end a line or reorder the text around them on display.
const Range unprintable[] = {
    { 0x80, 0x9f }, // C1 controls
    { 0x061c, 0x061c }, // Arabic letter mark
    { 0x200e, 0x200f }, // left-to-right and right-to-left marks
    { 0x2028, 0x202e }, // line and paragraph separators, embeddings and overrides
    { 0x2066, 0x2069 }, // isolates
};

const char hexDigits[] = "0123456789abcdef";

const char *namedEscape(unsigned char byte)
{
    switch (byte) {
    case '\\':
        return "\\\\";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        return nullptr;
    }
}

// The length of the sequence that `lead` begins; 0 for a byte that begins none.
int sequenceLength(unsigned char lead)
{
    if (lead >= 0xc2 && lead <= 0xdf)
        return 2;
    if (lead >= 0xe0 && lead <= 0xef)
        return 3;
    return lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
}

// The length of the valid UTF-8 sequence at `at` and its character; 0 when
// none starts there (overlong forms and surrogates are not valid).
int sequenceAt(const QByteArray &bytes, int at, char32_t *character)
{
    const auto byte = [&](int i) { return static_cast<unsigned char>(bytes.at(at + i)); };
    const unsigned char lead = byte(0);
    const int length = sequenceLength(lead);
    if (length == 0 || at + length > bytes.size())
        return 0;
    char32_t value = lead & (0x7f >> length);
    for (int i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
        value = value << 6 | (byte(i) & 0x3f);
    }
    const char32_t smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
    if (value < smallest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    *character = value;
    return length;
}

bool isPrintable(char32_t character)
{
    for (const Range &range : unprintable) {
        if (character >= range.first && character <= range.last)
            return false;
    }
    return true;
}

} // namespace

QByteArray OutputText::escaped(const QByteArray &bytes)
{
    QByteArray shown;
    for (int at = 0; at < bytes.size();) {
        const unsigned char byte = static_cast<unsigned char>(bytes.at(at));
        if (const char *escape = namedEscape(byte)) {
            shown += escape;
            ++at;
            continue;
        }
        if (byte >= 0x20 && byte < 0x7f) {
            shown += char(byte);
            ++at;
            continue;
        }
        char32_t character = 0;
        const int length = sequenceAt(bytes, at, &character);
        if (length > 0 && isPrintable(character)) {
            shown += bytes.mid(at, length);
            at += length;
            continue;
        }
        // Every byte of a character that may not stand, or the one byte that
        // begins no valid sequence.
        for (const int end = at + (length > 0 ? length : 1); at < end; ++at) {
            const unsigned char shownByte = static_cast<unsigned char>(bytes.at(at));
            shown += "\\x";
            shown += hexDigits[shownByte >> 4];
            shown += hexDigits[shownByte & 0xf];
        }
    }
    return shown;
}
