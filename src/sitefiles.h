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

} // namespace SiteFiles

#endif // SITEFILES_H
