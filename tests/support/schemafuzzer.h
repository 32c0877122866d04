#ifndef SCHEMAFUZZER_H
#define SCHEMAFUZZER_H

#include <QMap>
#include <QString>
#include <QStringList>

#include <random>

// Legacy databases that no release wrote, made from the fixtures by random
// changes to their schema and rows, and what an upgrade must leave of them.
namespace SchemaFuzzer {

// Applies `count` random changes that the database accepts, drawn from
// `random` alone; returns the SQL of each.
QStringList mutate(const QString &databasePath, std::mt19937 &random, int count);

// The version as the tool reads it: the first row's, 0 without one.
int storedVersion(const QString &databasePath);

// Every table with its columns and its number of rows.
struct Shape
{
    QMap<QString, QStringList> columns;
    QMap<QString, qint64> rows;
};
Shape shape(const QString &databasePath);

enum class Database { Profile, Data };
// What is missing for the database to be fully upgraded from `before`, which
// was at `version`; empty when nothing is.
QStringList shortfall(Database database, const QString &databasePath, const Shape &before, int version);

} // namespace SchemaFuzzer

#endif // SCHEMAFUZZER_H
