/*
 * Keeps the phase now running, and at most one more going on alongside it, and reports both on
 * standard error, as whole lines or as one terminal line drawn over itself. beginPhase() fills the
 * current phase, done() updates its figures and has show() draw what changed, and endPhase()
 * writes the time taken and empties it. continueAlongside() moves it to the second slot, from
 * which endAlongside() reports it. A null name marks a slot as empty, and calls that need a phase
 * then do nothing. Until install() chooses an output, nothing is written.
 */
#include "progress.h"

#include "outputtext.h"
#include "platform.h"
#include "status.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QtGlobal>

#include <cmath>

namespace Progress {

namespace {

Output output = Output::Off;
// Set before clearThenLog() can need it only in place; the other outputs leave the message handler
// alone.
QtMessageHandler previousHandler = nullptr;

struct Phase
{
    QByteArray database;
    // The pointer is kept, not the text, so the string must outlive the phase.
    const char *name = nullptr;
    QElapsedTimer clock;
    int percent = -1; // -1: not measured yet
    int tenths = 0; // the last tenth shown as a line
    QByteArray part;
    int partPercent = -1;
};
Phase phase;
Phase alongside;

// The characters of the line in place that the terminal shows; 0 when the
// cursor is at the start of an empty line.
int shownInPlace = 0;

void write(const QByteArray &bytes)
{
    // Progress is never worth a failure: a closed or full standard error
    // only loses it.
    Platform::writeAll(Platform::Stream::StandardError, bytes);
}

QByteArray row(const QByteArray &text, const Phase &of = phase)
{
    return Status::row(of.database.constData(), text);
}

QByteArray percentText(int percent)
{
    return ' ' + QByteArray::number(percent) + '%';
}

QByteArray runningText()
{
    QByteArray text = phase.name;
    if (!phase.part.isEmpty())
        return text + ' ' + phase.part + (phase.partPercent >= 0 ? percentText(phase.partPercent) : QByteArray());
    return phase.percent >= 0 ? text + percentText(phase.percent) : text;
}

// Over the line in place: blanks cover what a longer line left.
void showInPlace(const QByteArray &text, bool ended)
{
    // The row's last character, its line end, is dropped here and a newline added only for an
    // ended phase, so that the cursor stays on the line. If 30 characters are shown and the new
    // line has 24, six blanks follow it.
    QByteArray line = row(text);
    line.chop(1);
    const int length = int(line.size());
    if (length < shownInPlace)
        line += QByteArray(shownInPlace - length, ' ');
    write('\r' + line + (ended ? "\n" : ""));
    // The length without the blanks, as they need no covering next time.
    shownInPlace = ended ? 0 : length;
}

bool clearInPlace()
{
    if (shownInPlace == 0)
        return false;
    write('\r' + QByteArray(shownInPlace, ' ') + '\r');
    shownInPlace = 0;
    return true;
}

void clearThenLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const bool redraw = clearInPlace();
    previousHandler(type, context, message);
    if (redraw && phase.name)
        showInPlace(runningText(), false);
}

int percentOf(double fraction)
{
    // Rounded down, so 0.999 gives 99 and only a full 1 gives 100; fractions outside 0 to 1 are
    // clamped first.
    return int(std::floor(qBound(0.0, fraction, 1.0) * 100));
}

void show(bool changed)
{
    if (!changed)
        return;
    if (output == Output::InPlace) {
        // As lines, a jump from 8 to 37 percent writes one line, "30%", and later values up to 39
        // write none. 100 is left to the line that ends the phase.
        showInPlace(runningText(), false);
    } else if (phase.part.isEmpty() && phase.percent / 10 > phase.tenths && phase.percent < 100) {
        phase.tenths = phase.percent / 10;
        write(row(QByteArray(phase.name) + percentText(phase.tenths * 10)));
    }
}

QByteArray seconds(const QElapsedTimer &clock)
{
    return QByteArray::number(double(clock.elapsed()) / 1000.0, 'f', 2) + " s";
}

QByteArray endText(Result result, const Phase &of = phase)
{
    const QByteArray name = of.name;
    switch (result) {
    case Result::Done:
        return name + " done in " + seconds(of.clock);
    case Result::Failed:
        return name + " failed after " + seconds(of.clock);
    case Result::BeginsAgain:
        break;
    }
    return name + " stopped after " + seconds(of.clock) + ", to begin again";
}

} // namespace

void install(Output chosen)
{
    output = chosen;
    if (output == Output::InPlace)
        previousHandler = qInstallMessageHandler(clearThenLog);
}

bool isOn()
{
    return output != Output::Off;
}

void beginPhase(const QString &database, const char *name)
{
    if (!isOn())
        return;
    phase = Phase();
    phase.database = OutputText::escaped(database.toUtf8());
    phase.name = name;
    phase.clock.start();
    if (output == Output::InPlace)
        showInPlace(runningText(), false);
    else
        write(row(name));
}

void done(double fraction, const QString &part)
{
    if (!isOn() || !phase.name)
        return;
    // The phase's own percentage stays untouched while a part is measured, and shows again once a
    // negative fraction has cleared the part.
    if (!part.isEmpty() && fraction >= 0) {
        const QByteArray shownPart = OutputText::escaped(part.toUtf8());
        const int percent = percentOf(fraction);
        const bool changed = shownPart != phase.part || percent != phase.partPercent;
        phase.part = shownPart;
        phase.partPercent = percent;
        show(changed);
        return;
    }
    if (fraction < 0) {
        const bool changed = !phase.part.isEmpty();
        phase.part.clear();
        phase.partPercent = -1;
        show(changed);
        return;
    }
    const int percent = percentOf(fraction);
    const bool changed = percent != phase.percent;
    phase.percent = percent;
    show(changed);
}

void endPhase(Result result)
{
    if (!isOn() || !phase.name)
        return;
    if (output == Output::InPlace)
        showInPlace(endText(result), true);
    else
        write(row(endText(result)));
    phase = Phase();
}

void continueAlongside()
{
    if (!isOn() || !phase.name)
        return;
    // The copied clock keeps its start, so the time given at the end counts from this phase's
    // beginPhase().
    alongside = phase;
    phase = Phase();
}

// Above the line in place, which is drawn again below it.
void endAlongside(Result result)
{
    if (!isOn() || !alongside.name)
        return;
    // Built before the slot is emptied, since the name, database and clock come from it.
    const QByteArray line = row(endText(result, alongside), alongside);
    alongside = Phase();
    if (output == Output::Lines) {
        write(line);
        return;
    }
    // clearInPlace() comes first in the condition: the line must be cleared even when no phase is
    // left to draw again.
    const bool redraw = clearInPlace() && phase.name;
    write(line);
    if (redraw)
        showInPlace(runningText(), false);
}

} // namespace Progress
