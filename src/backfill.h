#ifndef BACKFILL_H
#define BACKFILL_H

// Fills every assay variable of profile.db, once in a database's life (only
// while none has a value), with the value of the same-named variable of a
// curve of its template's calibration: the first row that the lookup of that
// variable returns. Logs a failure and returns false.
bool fillAssayVariables();

#endif // BACKFILL_H
