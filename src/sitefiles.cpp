#include "sitefiles.h"

#include "platform.h"

#include <QList>

namespace {

const char *const databaseNames[] = { "profile.db", "data.db", "qc.db" };
// The files SQLite may open or create beside a database.
const char *const companionSuffixes[] = { "", "-journal", "-wal", "-shm" };
// As many symbolic links as the kernel follows in one path.
const int maxLinks = 40;
const char notRegular[] = "not a regular file";

// Where a path leads: the file it names once every link is followed, or, for
// a file yet to be created, where it would be created. Empty when no file can
// be there.
QByteArray resolvedLocation(const QByteArray &path, int links = 0)
{
    if (path.isEmpty())
        return QByteArray();
    const QByteArray real = Platform::canonicalPath(path);
    if (!real.isEmpty())
        return real;
    const QByteArray directory = Platform::folderOf(path);
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    if (Platform::linkStatusOf(path).kind == Platform::Kind::Link) {
        if (links >= maxLinks)
            return QByteArray();
        const QByteArray target = Platform::linkTarget(path);
        if (target.isEmpty())
            return QByteArray();
        return resolvedLocation(target.startsWith('/') ? target : directory + '/' + target, links + 1);
    }
    const QByteArray realDirectory = Platform::canonicalPath(directory);
    return realDirectory.isEmpty() ? QByteArray() : realDirectory + '/' + name;
}

// A file by its device and inode when it exists, else by where it would be.
struct FileIdentity
{
    explicit FileIdentity(const QByteArray &path)
        : status(Platform::statusOf(path)), exists(status.found), location(exists ? QByteArray() : resolvedLocation(path))
    {
    }

    bool sameAs(const FileIdentity &other) const
    {
        if (exists || other.exists)
            return Platform::sameFile(status, other.status);
        return !location.isEmpty() && location == other.location;
    }

    Platform::FileStatus status;
    bool exists;
    QByteArray location;
};

// One of the names SQLite may open for a database: the database itself or
// a file beside it. A journal lies beside the database's name and beside the
// file it links to.
struct SiteName
{
    SiteName(const char *database, const char *suffix)
        : name(database + QByteArray(suffix)), byName(name), byTarget(besideTarget(database, suffix))
    {
    }

    bool is(const FileIdentity &file) const { return file.sameAs(byName) || file.sameAs(byTarget); }
    bool sameFileAs(const SiteName &other) const { return other.is(byName) || other.is(byTarget); }

    static QByteArray besideTarget(const char *database, const char *suffix)
    {
        const QByteArray target = resolvedLocation(database);
        return target.isEmpty() ? QByteArray() : target + suffix;
    }

    QByteArray name;
    FileIdentity byName;
    FileIdentity byTarget;
};

bool isSpecial(const FileIdentity &file)
{
    return file.exists && file.status.kind != Platform::Kind::Regular && file.status.kind != Platform::Kind::Folder;
}

QList<SiteName> siteNames()
{
    QList<SiteName> names;
    for (const char *database : databaseNames) {
        for (const char *suffix : companionSuffixes)
            names.append(SiteName(database, suffix));
    }
    return names;
}

} // namespace

QByteArray SiteFiles::databaseFileAt(const char *path)
{
    const FileIdentity file { QByteArray(path) };
    for (const SiteName &name : siteNames()) {
        if (name.is(file))
            return name.name;
    }
    return QByteArray();
}

QByteArray SiteFiles::sharedFile()
{
    const QList<SiteName> names = siteNames();
    for (int later = 0; later < names.size(); ++later) {
        for (int earlier = 0; earlier < later; ++earlier) {
            if (names.at(later).sameFileAs(names.at(earlier)))
                return names.at(later).name + " is " + names.at(earlier).name;
        }
    }
    return QByteArray();
}

QByteArray SiteFiles::whyNotRegular(const char *database)
{
    for (const char *suffix : companionSuffixes) {
        const SiteName name(database, suffix);
        if (isSpecial(name.byName) || isSpecial(name.byTarget))
            return *suffix ? name.name + " is " + notRegular : QByteArray(notRegular);
    }
    return QByteArray();
}
