#ifndef OUTPUTTEXT_H
#define OUTPUTTEXT_H

#include <QByteArray>

// Text from outside the tool (a path, a folder name, an argument) as standard
// output and standard error show it: UTF-8 whatever its bytes, and unable to
// add a line or drive a terminal.
namespace OutputText {

// A line feed, carriage return and tab as \n, \r and \t, a backslash as \\,
// and every other byte that is not part of a printable UTF-8 character as
// \xNN: a control character, DEL, a C1 control, a line or paragraph
// separator, a bidirectional control, or a byte of no valid sequence. The
// shown text reads back to exactly the bytes.
QByteArray escaped(const QByteArray &bytes);

} // namespace OutputText

#endif // OUTPUTTEXT_H
