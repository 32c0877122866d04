#ifndef SITEFILES_H
#define SITEFILES_H

#include <QByteArray>

// The files of the site: the three databases in the current folder and the
// files SQLite keeps beside each, whatever names lead to them.
namespace SiteFiles {

// The database file or journal that `path` is, whatever name leads there;
// empty when it is none of them.
QByteArray databaseFileAt(const char *path);
// Two of those names that are one file, as "data.db is profile.db"; empty
// when each is a file of its own. SQLite would write one database into
// another, or roll a journal into the wrong file.
QByteArray sharedFile();
// Why SQLite could not be given `database` without blocking or misreading
// it: the database or a file beside it is a FIFO, a device or a socket
// ("not a regular file", "data.db-journal is not a regular file"). Empty
// when each is a regular file, a folder or missing.
QByteArray whyNotRegular(const char *database);

} // namespace SiteFiles

#endif // SITEFILES_H
