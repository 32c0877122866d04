#ifndef BACKFILL_H
#define BACKFILL_H

class UpdateBase;

// Fills every assay variable of profile.db, once in a database's life (only
// while none has a value), with the value of the same-named variable of a
// curve of its template's calibration: the first row that the lookup of that
// variable returns. A failure is logged through the updater, and gives false.
bool fillAssayVariables(UpdateBase &updater);

#endif // BACKFILL_H
