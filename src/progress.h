#ifndef PROGRESS_H
#define PROGRESS_H

#include <QString>

// What a long run is doing, on standard error: the phases of each database
// with the time each took and, where the work is measured, how much of it is
// done. Nothing of it goes into the log or onto standard output.
namespace Progress {

enum class Output {
    Off,
    // For a file or a pipe: whole lines, one as a phase begins, one at each
    // tenth of its measured work, one as it ends.
    Lines,
    // For a terminal: one line per phase, its percentage rewritten in place
    // and replaced by the phase's time as it ends.
    InPlace,
};

enum class Result { Done, Failed, BeginsAgain };

// From here on, and a diagnostic never lands inside a line in place: the
// message handler installed before, the log's or Qt's own, runs after the
// line is cleared.
void install(Output output);
bool isOn();

void beginPhase(const QString &database, const char *phase);
// How much of the phase is done, from 0 to 1. A `part` (a table being
// copied, say) is measured on its own, and shown only in place; a negative
// fraction ends it.
void done(double fraction, const QString &part = QString());
void endPhase(Result result);
// The running phase goes on alongside those that begin after it, unmeasured,
// until endAlongside() gives its line, with its own time, where the next
// phase's line would come.
void continueAlongside();
void endAlongside(Result result);

} // namespace Progress

#endif // PROGRESS_H
