#ifndef BACKFILLORACLE_H
#define BACKFILLORACLE_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// The back-fill by its definition, through SQLite's C API, on a database whose
// variables have no value yet: each variable in turn takes the first row of
// its lookup (with `order` appended), bound to its template and name exactly
// as stored. False when a statement fails.
bool fillByLookup(const QString &path, const QByteArray &order = QByteArray());

// What a back-fill leaves: each variable's value and the curve variables.
QStringList backfilled(const QString &path);

#endif // BACKFILLORACLE_H
