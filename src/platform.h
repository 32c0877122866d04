#ifndef PLATFORM_H
#define PLATFORM_H

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>

// What the tool needs of the operating system, in the words of the tool. One
// implementation per system: platform_posix.cpp here. Paths are the local
// 8-bit names that QFile::encodeName gives; an implementation that needs wide
// names converts them with QFile::decodeName. Every call that fails leaves
// its reason in lastError().
namespace Platform {

// ---- Reasons -----------------------------------------------------------

// The system's code of a failure (errno here); 0 for none.
using Error = int;

Error lastError();
// The system's own words for `error`, in the local encoding.
QString reasonOf(Error error);
// Those of lastError().
QString lastReason();
// No file or folder is at that path.
bool isNotFound(Error error);
// A file is at the name that was to be new.
bool isAlreadyThere(Error error);

// ---- Paths and what is at them -------------------------------------------

// The folder that `path` names a file in: "." for a bare name, "/" for a
// name in the root.
QByteArray folderOf(const QByteArray &path);

enum class Kind { Regular, Folder, Link, Other };

// One file whatever names lead to it: its device and inode here.
struct Identity
{
    quint64 volume = 0;
    quint64 index = 0;
    bool operator==(const Identity &other) const { return volume == other.volume && index == other.index; }
};

struct FileStatus
{
    bool found = false; // false with lastError() set; the rest is then empty
    Kind kind = Kind::Other;
    Identity identity;
    qint64 size = 0;
    qint64 modified = 0; // nanoseconds since the epoch
    qint64 changed = 0; // nanoseconds since the epoch: the file's last change of content or status
    quint64 owner = 0; // the owner's user number, as shown to the reader
    bool ownerTrusted = false; // owned by the runner or the administrator
    bool othersMayWrite = false; // another user than the owner may write into it
};

// What is at `path`, a link followed.
FileStatus statusOf(const QByteArray &path);
// What is at `path` itself: a link is a Link.
FileStatus linkStatusOf(const QByteArray &path);
// Both are there and are one file: a hard link or a symbolic link to the
// other counts as the same file.
bool sameFile(const FileStatus &a, const FileStatus &b);
// The file that `path` leads to, every link followed and every "." and ".."
// gone; empty when it does not exist or cannot be reached.
QByteArray canonicalPath(const QByteArray &path);
// What the symbolic link at `path` holds; null when it cannot be read.
QByteArray linkTarget(const QByteArray &path);

// The runner may write to the file at `path`.
bool mayWrite(const QByteArray &path);
// The runner may create and remove names in `folder`.
bool mayCreateIn(const QByteArray &folder);
// The bytes that the runner may still write on the volume of `path`; -1
// when it cannot be told.
qint64 freeBytes(const QByteArray &path);

// ---- Changing folders ------------------------------------------------------

// Makes the new and removed names in `folder` durable, as a sync makes a
// file's bytes durable: after it, a power cut keeps a name created or renamed
// there before.
bool syncFolder(const QByteArray &folder);
// Makes the folder `path` (only its last part), its owner's alone whatever
// the umask. `created` tells that it was made, even when making it its
// owner's alone then failed; isAlreadyThere(lastError()) when a file or
// folder is there.
bool createOwnerOnlyFolder(const QByteArray &path, bool *created);
// A new folder from `pattern`, whose last six characters "XXXXXX" become
// letters and digits, its owner's alone; `pattern` then names it.
bool createUniqueOwnerOnlyFolder(QByteArray *pattern);
// Removes an empty folder.
bool removeFolder(const QByteArray &path);
// Removes the name `path` (not what a link leads to).
bool removeFile(const QByteArray &path);
// Removes each regular file in `folder`, never one a link leads to, whose
// name `wanted` accepts.
void removeRegularFilesIn(const QByteArray &folder, const std::function<bool(const QByteArray &name)> &wanted);
// Gives the file `from` the name `to` in one step, never over a file that is
// there: it fails with isAlreadyThere() then, and `from` keeps its name.
bool renameWithoutReplacing(const QByteArray &from, const QByteArray &to);
// Gives the file `from` the name `to` in one step, replacing what is there:
// a reader of `to` finds the old file or the new one, never neither.
bool renameReplacing(const QByteArray &from, const QByteArray &to);

// ---- Files -------------------------------------------------------------------

// An open file, closed when the object goes (closing then never changes
// lastError()). Every file is opened in binary mode, and not inherited by
// programs that the tool starts.
class File
{
public:
    enum ReadOption {
        FollowLinks = 0,
        NotThroughLink = 1, // a symbolic link at the path fails to open
        NeverBlock = 2, // a FIFO or device opens without waiting for a writer
    };

    File() = default;
    ~File();
    File(File &&other) noexcept : m_handle(other.m_handle) { other.m_handle = -1; }
    File &operator=(File &&other) noexcept
    {
        if (this != &other) {
            File closing(m_handle);
            m_handle = other.m_handle;
            other.m_handle = -1;
        }
        return *this;
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // `options` are ReadOptions.
    static File openToRead(const QByteArray &path, int options = FollowLinks);
    // Creates `path` for writing, never over a file that is there, with only
    // its owner allowed to read or write it.
    static File createNew(const QByteArray &path);
    // Creates `pattern`, whose last six characters "XXXXXX" become letters
    // and digits, as createNew() does; `pattern` then names it.
    static File createUnique(QByteArray *pattern);
    // For appending; a new file is its owner's alone, an existing one keeps
    // its access.
    static File openToAppend(const QByteArray &path);

    bool isOpen() const;
    // Every byte, going on after an interrupted or short write; false when
    // the file refuses them (out of space for a write of nothing).
    bool writeAll(const char *data, qint64 size);
    bool writeAll(const QByteArray &bytes) { return writeAll(bytes.constData(), bytes.size()); }
    // From the current position: the bytes read, 0 at the end, -1 on failure.
    qint64 read(char *data, qint64 amount);
    // At `offset`, leaving the position; may read less than asked at the end
    // of the file. -1 on failure.
    qint64 readAt(char *data, qint64 amount, qint64 offset) const;
    // All of `amount` at `offset`; a file that ends first is an I/O error.
    bool readAllAt(char *data, qint64 amount, qint64 offset) const;
    // The file's size now; -1 when it cannot be read.
    qint64 size() const;
    // The file's bytes and size reach the disk before it returns.
    bool sync();
    // Closed even when it fails; false when a write may have been lost.
    bool close();

    // Makes the file its owner's alone.
    bool makeOwnerOnly();
    // Readable by no one who cannot read `original`: the file takes its
    // owner (when the runner is the administrator) and group, or else loses
    // the group's access, and never more than its read and write access.
    void narrowAccessTo(const QByteArray &original);
    // The owner (when the runner is the administrator), group and access of
    // `original`; false when the access could not be given.
    bool copyAccessOf(const QByteArray &original);
    // No other process holds a lock for writing on the byte at `offset`;
    // false when one does or that cannot be told.
    bool nobodyLocksByte(qint64 offset) const;

private:
    friend class TemporaryFile;
    explicit File(qintptr handle) : m_handle(handle) {}

    qintptr m_handle = -1;
};

// ---- The process -------------------------------------------------------------

enum class Stream { StandardOutput, StandardError };

// All of `bytes` on standard output or error; false when they cannot go out.
bool writeAll(Stream stream, const QByteArray &bytes);
bool isTerminal(Stream stream);
// A standard stream that was closed is held by the null device, so that no
// file opened later takes its place and receives what was meant for it.
void keepStandardStreams();
// A reader of the output that goes away, or a file size limit, makes the
// write fail rather than end the process.
void ignoreBrokenPipeAndFileSize();
// How many more files the process can open, up to `wanted`.
int freeDescriptors(int wanted);
// The process's limit of open files; false when it cannot be read.
bool descriptorLimit(quint64 *limit);

// A new file from `pattern`, as File::createUnique makes it, that a signal
// ending the run (hangup, interrupt, terminate) removes before the run ends
// as it would have; a signal that the run ignores stays ignored. The file
// itself stays when the object goes: its owner renames or removes it. At
// most one at a time.
class TemporaryFile
{
public:
    explicit TemporaryFile(const QByteArray &pattern);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    File create();
    QByteArray path() const;
};

} // namespace Platform

#endif // PLATFORM_H
