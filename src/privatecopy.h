#ifndef PRIVATECOPY_H
#define PRIVATECOPY_H

#include <QByteArray>
#include <QString>

#include <functional>

struct sqlite3;
struct sqlite3_file;

// Where a dry run upgrades a database: a copy in a folder of mode 0700 of its
// own under TMPDIR (or /tmp), so that the database itself is only read. A
// rolled-back transaction that outgrows SQLite's page cache writes pages into
// its file and a journal beside it; on the copy, that touches nothing of the
// site. The folder, and whatever SQLite kept beside the copy, goes with the
// object.
class PrivateCopy
{
public:
    explicit PrivateCopy(const QString &fileName);
    ~PrivateCopy();
    PrivateCopy(const PrivateCopy &) = delete;
    PrivateCopy &operator=(const PrivateCopy &) = delete;

    // Copies the database of `source`, which holds its write lock, once the
    // file system is seen to have room for the copy, its journal and its
    // growth. `done` learns the fraction copied.
    // Empty on success, else why not.
    QString make(sqlite3 *source, const std::function<void(double)> &done);
    QString path() const;
    // What the log names as the statement that made the copy.
    QString description() const;

private:
    QString cannotCopy(const QString &why) const;
    QString noFolder(int error) const;
    QString checkRoom(qint64 size) const;
    QString copyFile(sqlite3_file *file, qint64 size, const QByteArray &path,
                     const std::function<void(double)> &done) const;
    QString copyThroughReader(sqlite3 *source, const QByteArray &path, const std::function<void(double)> &done) const;

    QString m_fileName;
    QByteArray m_root;
    QByteArray m_folder; // empty until made
};

#endif // PRIVATECOPY_H
