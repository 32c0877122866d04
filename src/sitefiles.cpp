#include "sitefiles.h"

#include "databases.h"

#include <QList>

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace {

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
    if (char *real = ::realpath(path.constData(), nullptr)) {
        const QByteArray resolved(real);
        std::free(real);
        return resolved;
    }
    const int slash = int(path.lastIndexOf('/'));
    const QByteArray directory = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
    const QByteArray name = path.mid(slash + 1);
    struct stat status;
    if (::lstat(path.constData(), &status) == 0 && S_ISLNK(status.st_mode)) {
        if (links >= maxLinks)
            return QByteArray();
        QByteArray target(int(status.st_size) + 1, '\0');
        const ssize_t length = ::readlink(path.constData(), target.data(), size_t(target.size()));
        if (length <= 0 || length >= target.size())
            return QByteArray();
        target.truncate(int(length));
        return resolvedLocation(target.startsWith('/') ? target : directory + '/' + target, links + 1);
    }
    if (char *real = ::realpath(directory.constData(), nullptr)) {
        const QByteArray resolved = QByteArray(real) + '/' + name;
        std::free(real);
        return resolved;
    }
    return QByteArray();
}

// A file by its device and inode when it exists, else by where it would be.
struct FileIdentity
{
    explicit FileIdentity(const QByteArray &path)
        : exists(::stat(path.constData(), &status) == 0), location(exists ? QByteArray() : resolvedLocation(path))
    {
    }

    bool sameAs(const FileIdentity &other) const
    {
        if (exists || other.exists)
            return exists && other.exists && status.st_dev == other.status.st_dev && status.st_ino == other.status.st_ino;
        return !location.isEmpty() && location == other.location;
    }

    struct stat status;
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
    return file.exists && !S_ISREG(file.status.st_mode) && !S_ISDIR(file.status.st_mode);
}

QList<SiteName> siteNames()
{
    QList<SiteName> names;
    for (const SiteDatabase &site : Databases::inRunOrder()) {
        const char *database = site.description->fileName;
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
