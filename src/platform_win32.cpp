#include "platform.h"

#include <QFile>
#include <QRandomGenerator>
#include <QVarLengthArray>

#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

// The Win32 calls themselves, not the C runtime's POSIX layer (which only
// keepStandardStreams touches, for Qt's messages): a handle knows no text
// mode, so every file is read and written in binary, byte for byte as on
// Linux. Handles are never inherited: none is created with an
// inheritable SECURITY_ATTRIBUTES, and the tool starts no program.
//
// Paths arrive as the 8-bit names of QFile::encodeName (the ANSI code page,
// 936 on the GBK sites) and go to the wide (W) calls through
// QFile::decodeName, so no call depends on the ANSI functions' own
// conversion. A name outside the ANSI code page cannot reach the tool through
// its 8-bit arguments in the first place.
namespace Platform {

namespace {

std::wstring wide(const QByteArray &path)
{
    return QFile::decodeName(path).toStdWString();
}

QByteArray narrow(const wchar_t *path)
{
    return QFile::encodeName(QString::fromWCharArray(path));
}

HANDLE handleOf(qintptr handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

qintptr fromHandle(HANDLE handle)
{
    return reinterpret_cast<qintptr>(handle);
}

// Every sharing that a POSIX file allows, deletion and renaming included:
// the tool renames and removes files that it, or SQLite, holds open.
const DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Keeps the reason of a failure across the clean-up after it.
class KeptError
{
public:
    KeptError() : m_error(GetLastError()) {}
    ~KeptError() { SetLastError(m_error); }

private:
    DWORD m_error;
};

void closeKeepingError(HANDLE handle)
{
    KeptError kept;
    CloseHandle(handle);
}

// FILETIME counts 100 ns since 1601.
qint64 nanosecondsSinceEpoch(const FILETIME &time)
{
    const qint64 ticks = qint64((quint64(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    const qint64 epochTicks = 116444736000000000LL;
    return (ticks - epochTicks) * 100;
}

// ---- Security: who owns a file, and who may write to it ------------------

QByteArray runnerSidString()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return QByteArray();
    QByteArray buffer(512, '\0');
    DWORD length = 0;
    QByteArray sid;
    if (GetTokenInformation(token, TokenUser, buffer.data(), DWORD(buffer.size()), &length)) {
        wchar_t *text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &text)) {
            sid = QString::fromWCharArray(text).toLatin1();
            LocalFree(text);
        }
    }
    closeKeepingError(token);
    return sid;
}

// A protected DACL (nothing inherited from the folder) that lets the runner
// alone in: Windows's counterpart of mode 0600 and 0700.
class OwnerOnly
{
public:
    explicit OwnerOnly(bool folder)
    {
        const QByteArray sid = runnerSidString();
        if (sid.isEmpty())
            return;
        const QString sddl = QStringLiteral("D:P(A;%1;FA;;;%2)")
                                     .arg(folder ? QStringLiteral("OICI") : QString(), QString::fromLatin1(sid));
        ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<const wchar_t *>(sddl.utf16()),
                                                             SDDL_REVISION_1, &m_descriptor, nullptr);
        m_attributes.nLength = sizeof m_attributes;
        m_attributes.lpSecurityDescriptor = m_descriptor;
        m_attributes.bInheritHandle = FALSE;
    }
    ~OwnerOnly()
    {
        if (m_descriptor)
            LocalFree(m_descriptor);
    }
    OwnerOnly(const OwnerOnly &) = delete;
    OwnerOnly &operator=(const OwnerOnly &) = delete;

    // Null when the runner's SID could not be read, with the reason in
    // GetLastError(): the file or folder is then not made at all, rather
    // than made with its parent's access.
    SECURITY_ATTRIBUTES *attributes() { return m_descriptor ? &m_attributes : nullptr; }
    PACL dacl() const
    {
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL acl = nullptr;
        if (!m_descriptor || !GetSecurityDescriptorDacl(m_descriptor, &present, &acl, &defaulted) || !present)
            return nullptr;
        return acl;
    }

private:
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
    SECURITY_ATTRIBUTES m_attributes = {};
};

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    return IsWellKnownSid(sid, type) != FALSE;
}

// The runner itself, and the administrators and the system, who may write
// anywhere, as root may on Linux.
bool isTrustedSid(PSID sid, PSID runner)
{
    return (runner && EqualSid(sid, runner)) || isWellKnown(sid, WinBuiltinAdministratorsSid)
            || isWellKnown(sid, WinLocalSystemSid);
}

const DWORD writeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD | WRITE_DAC
        | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;

struct Ownership
{
    quint64 owner = 0;
    bool ownerTrusted = false;
    bool othersMayWrite = false;
};

// The owner's number is the last part of its SID (its relative identifier),
// as shown by Windows's own tools next to the domain.
Ownership ownershipOf(HANDLE handle)
{
    Ownership ownership;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor)
        != ERROR_SUCCESS)
        return ownership;
    QByteArray tokenUser(512, '\0');
    PSID runner = nullptr;
    HANDLE token = nullptr;
    DWORD length = 0;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        if (GetTokenInformation(token, TokenUser, tokenUser.data(), DWORD(tokenUser.size()), &length))
            runner = reinterpret_cast<TOKEN_USER *>(tokenUser.data())->User.Sid;
        CloseHandle(token);
    }
    if (owner && IsValidSid(owner)) {
        const UCHAR parts = *GetSidSubAuthorityCount(owner);
        ownership.owner = parts ? *GetSidSubAuthority(owner, parts - 1) : 0;
        ownership.ownerTrusted = isTrustedSid(owner, runner);
    }
    // No DACL at all lets everyone in.
    ownership.othersMayWrite = dacl == nullptr;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        ACE_HEADER *header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void **>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE
            || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto *allowed = reinterpret_cast<ACCESS_ALLOWED_ACE *>(header);
        PSID sid = &allowed->SidStart;
        if ((allowed->Mask & writeRights) && !isTrustedSid(sid, runner) && !(owner && EqualSid(sid, owner)))
            ownership.othersMayWrite = true;
    }
    LocalFree(descriptor);
    return ownership;
}

// ---- What is at a path -----------------------------------------------------

// FILE_FLAG_BACKUP_SEMANTICS opens folders too; READ_CONTROL reads their
// owner and DACL.
HANDLE openForStatus(const QByteArray &path, bool followLinks)
{
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE handle = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, shareAll, nullptr,
                                OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        handle = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING, flags,
                             nullptr);
    return handle;
}

// "One file" is its volume's serial number and its index on that volume,
// the pair that NTFS keeps for every name a hard link gives it.
FileStatus statusOfHandle(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
        // A console, pipe or device has no such information.
        if (GetFileType(handle) == FILE_TYPE_DISK)
            return FileStatus();
        FileStatus other;
        other.found = true;
        other.kind = Kind::Other;
        return other;
    }
    FileStatus file;
    file.found = true;
    file.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? Kind::Link
            : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)       ? Kind::Folder
            : GetFileType(handle) == FILE_TYPE_DISK                    ? Kind::Regular
                                                                       : Kind::Other;
    file.identity = { quint64(info.dwVolumeSerialNumber),
                      (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow };
    file.size = qint64((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    file.modified = nanosecondsSinceEpoch(info.ftLastWriteTime);
    const Ownership ownership = ownershipOf(handle);
    file.owner = ownership.owner;
    file.ownerTrusted = ownership.ownerTrusted;
    file.othersMayWrite = ownership.othersMayWrite;
    return file;
}

FileStatus statusAt(const QByteArray &path, bool followLinks)
{
    HANDLE handle = openForStatus(path, followLinks);
    if (handle == INVALID_HANDLE_VALUE)
        return FileStatus();
    FileStatus status = statusOfHandle(handle);
    // Only a symbolic link or junction is a link: other reparse points
    // (deduplicated or cloud files) are the files they hold.
    if (status.kind == Kind::Link && !followLinks) {
        FILE_ATTRIBUTE_TAG_INFO tag = {};
        if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)
            && tag.ReparseTag != IO_REPARSE_TAG_SYMLINK && tag.ReparseTag != IO_REPARSE_TAG_MOUNT_POINT)
            status.kind = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Folder : Kind::Regular;
    } else if (status.kind == Kind::Link) {
        status.kind = Kind::Regular;
    }
    closeKeepingError(handle);
    return status;
}

QByteArray randomSuffix()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray suffix(6, '\0');
    for (char &letter : suffix)
        letter = letters[QRandomGenerator::system()->bounded(int(sizeof letters - 1))];
    return suffix;
}

// Fills the last six characters of `pattern` until `create` makes a new name
// there, as mkstemp does.
template<typename Create>
bool createUnder(QByteArray *pattern, Create create)
{
    if (!pattern->endsWith("XXXXXX")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        pattern->replace(pattern->size() - 6, 6, randomSuffix());
        if (create(*pattern))
            return true;
        if (!isAlreadyThere(GetLastError()))
            return false;
    }
    return false;
}

bool writeAllTo(HANDLE handle, const char *data, qint64 size)
{
    while (size > 0) {
        const DWORD chunk = DWORD(qMin<qint64>(size, 1 << 30));
        DWORD written = 0;
        if (!WriteFile(handle, data, chunk, &written, nullptr))
            return false;
        if (written == 0) {
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

HANDLE standardHandle(Stream stream)
{
    return GetStdHandle(stream == Stream::StandardOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

} // namespace

// ---- Reasons -----------------------------------------------------------

Error lastError()
{
    return Error(GetLastError());
}

// Windows's own words in the user's language, without the closing period
// and line end that FormatMessage adds, as strerror gives them.
QString reasonOf(Error error)
{
    wchar_t *text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                                | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, DWORD(error), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    if (length == 0 || !text)
        return QStringLiteral("Windows error %1").arg(quint32(error));
    QString reason = QString::fromWCharArray(text, int(length)).trimmed();
    LocalFree(text);
    if (reason.endsWith(QLatin1Char('.')))
        reason.chop(1);
    return reason;
}

QString lastReason()
{
    return reasonOf(lastError());
}

bool isNotFound(Error error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool isAlreadyThere(Error error)
{
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

// ---- Paths and what is at them -------------------------------------------

// Either slash separates; a drive's root ("C:\") and a drive's current
// folder ("C:") are folders of their own.
QByteArray folderOf(const QByteArray &path)
{
    const bool drive = path.size() >= 2 && path.at(1) == ':';
    const int slash = int(qMax(path.lastIndexOf('/'), path.lastIndexOf('\\')));
    if (slash < 0)
        return drive ? path.left(2) : QByteArray(".");
    if (slash == 0 || (drive && slash == 2))
        return path.left(slash + 1);
    return path.left(slash);
}

FileStatus statusOf(const QByteArray &path)
{
    return statusAt(path, true);
}

FileStatus linkStatusOf(const QByteArray &path)
{
    return statusAt(path, false);
}

bool sameFile(const FileStatus &a, const FileStatus &b)
{
    return a.found && b.found && a.identity == b.identity;
}

// The final path of the open file, with forward slashes as Qt writes paths,
// and without the "\\?\" that the system puts before it.
QByteArray canonicalPath(const QByteArray &path)
{
    HANDLE handle = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return QByteArray();
    QVarLengthArray<wchar_t, MAX_PATH + 1> name(MAX_PATH + 1);
    DWORD length = GetFinalPathNameByHandleW(handle, name.data(), DWORD(name.size()), FILE_NAME_NORMALIZED);
    if (length >= DWORD(name.size())) {
        name.resize(int(length) + 1);
        length = GetFinalPathNameByHandleW(handle, name.data(), DWORD(name.size()), FILE_NAME_NORMALIZED);
    }
    closeKeepingError(handle);
    if (length == 0 || length >= DWORD(name.size()))
        return QByteArray();
    QString resolved = QString::fromWCharArray(name.data(), int(length));
    if (resolved.startsWith(QLatin1String("\\\\?\\UNC\\")))
        resolved = QLatin1String("\\\\") + resolved.mid(8);
    else if (resolved.startsWith(QLatin1String("\\\\?\\")))
        resolved = resolved.mid(4);
    return QFile::encodeName(resolved.replace(QLatin1Char('\\'), QLatin1Char('/')));
}

namespace {

// The layout of a symbolic link's or junction's reparse data, which the
// user-mode headers do not declare.
struct LinkReparseData
{
    ULONG tag;
    USHORT dataLength;
    USHORT reserved;
    USHORT substituteOffset;
    USHORT substituteLength;
    USHORT printOffset;
    USHORT printLength;
};

} // namespace

// What a symbolic link or junction holds, in the words that `mklink` shows.
QByteArray linkTarget(const QByteArray &path)
{
    HANDLE handle = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return QByteArray();
    QByteArray buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE, '\0');
    DWORD got = 0;
    const bool read = DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                                      DWORD(buffer.size()), &got, nullptr);
    closeKeepingError(handle);
    if (!read || got < sizeof(LinkReparseData))
        return QByteArray();
    const auto *data = reinterpret_cast<const LinkReparseData *>(buffer.constData());
    // A symbolic link's path buffer follows one more field, its flags.
    int pathBuffer = int(sizeof(LinkReparseData));
    if (data->tag == IO_REPARSE_TAG_SYMLINK)
        pathBuffer += int(sizeof(ULONG));
    else if (data->tag != IO_REPARSE_TAG_MOUNT_POINT)
        return QByteArray();
    const int start = pathBuffer + data->printOffset;
    if (data->printLength == 0 || start + data->printLength > int(got))
        return QByteArray();
    const auto *text = reinterpret_cast<const wchar_t *>(buffer.constData() + start);
    return QFile::encodeName(QString::fromWCharArray(text, data->printLength / int(sizeof(wchar_t))));
}

// Asked of the file system itself, which applies the DACL and the read-only
// attribute: opening for writing changes nothing in the file.
bool mayWrite(const QByteArray &path)
{
    HANDLE handle = CreateFileW(wide(path).c_str(), FILE_WRITE_DATA, shareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(handle);
    return true;
}

// A folder opened for adding files is one that the runner may create names
// in.
bool mayCreateIn(const QByteArray &folder)
{
    HANDLE handle = CreateFileW(wide(folder).c_str(), FILE_ADD_FILE, shareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(handle);
    return true;
}

// The bytes that the runner's quota leaves, on the volume of the folder.
qint64 freeBytes(const QByteArray &path)
{
    const FileStatus status = statusOf(path);
    const QByteArray folder = status.found && status.kind == Kind::Folder ? path : folderOf(path);
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(wide(folder).c_str(), &available, nullptr, nullptr))
        return -1;
    return qint64(available.QuadPart);
}

// ---- Changing folders ------------------------------------------------------

// Nothing to do, and Windows has no call for it. NTFS writes each change of
// a folder's names (a creation, a rename, a removal) to its journal, the
// $LogFile, before it changes the folder, and replays the journal after a
// power cut: a name is never half changed. What a POSIX folder sync adds,
// that a name change has reached the disk before the tool goes on, the
// calls that make the changes give here: every rename is a MoveFileExW with
// MOVEFILE_WRITE_THROUGH, which returns once the rename is on the disk, and
// FlushFileBuffers on a new file writes the journal, its name in the folder
// included, up to that file's last change.
bool syncFolder(const QByteArray &folder)
{
    const DWORD attributes = GetFileAttributesW(wide(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(ERROR_DIRECTORY);
        return false;
    }
    return true;
}

// The protected DACL is given with the folder, in the same call: there is
// no moment at which the folder has its parent's access.
bool createOwnerOnlyFolder(const QByteArray &path, bool *created)
{
    OwnerOnly access(true);
    *created = access.attributes() && CreateDirectoryW(wide(path).c_str(), access.attributes());
    return *created;
}

bool createUniqueOwnerOnlyFolder(QByteArray *pattern)
{
    return createUnder(pattern, [](const QByteArray &path) {
        bool created = false;
        return createOwnerOnlyFolder(path, &created);
    });
}

bool removeFolder(const QByteArray &path)
{
    return RemoveDirectoryW(wide(path).c_str()) != FALSE;
}

// DeleteFileW removes a symbolic link itself, never its target.
bool removeFile(const QByteArray &path)
{
    return DeleteFileW(wide(path).c_str()) != FALSE;
}

void removeRegularFilesIn(const QByteArray &folder, const std::function<bool(const QByteArray &name)> &wanted)
{
    WIN32_FIND_DATAW entry;
    const std::wstring prefix = wide(folder) + L"\\";
    HANDLE search = FindFirstFileW((prefix + L"*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const DWORD notRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
        if (!(entry.dwFileAttributes & notRegular) && wanted(narrow(entry.cFileName)))
            DeleteFileW((prefix + entry.cFileName).c_str());
    } while (FindNextFileW(search, &entry));
    FindClose(search);
}

// Without MOVEFILE_REPLACE_EXISTING, MoveFileExW fails with
// ERROR_ALREADY_EXISTS on a name that is there, in the one call that
// renames; without MOVEFILE_COPY_ALLOWED it never copies across volumes,
// so the rename is one step or nothing.
bool renameWithoutReplacing(const QByteArray &from, const QByteArray &to)
{
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH) != FALSE;
}

// NTFS replaces the name in one journaled change. Unlike POSIX it refuses
// (ERROR_ACCESS_DENIED or ERROR_SHARING_VIOLATION) while another program
// holds `to` open without FILE_SHARE_DELETE, as SQLite opens databases: the
// old file then stays, whole.
bool renameReplacing(const QByteArray &from, const QByteArray &to)
{
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
            != FALSE;
}

// ---- Files -------------------------------------------------------------------

File::~File()
{
    if (m_handle != -1)
        closeKeepingError(handleOf(m_handle));
}

// NotThroughLink opens the link itself and refuses it, with the error that
// Windows gives for a link it cannot follow, as O_NOFOLLOW gives ELOOP. A
// pipe or device never waits to be opened on Windows: NeverBlock has nothing
// to change.
File File::openToRead(const QByteArray &path, int options)
{
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (options & NotThroughLink ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE || !(options & NotThroughLink))
        return File(fromHandle(handle));
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)
        && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        && (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
        CloseHandle(handle);
        SetLastError(ERROR_CANT_RESOLVE_FILENAME);
        return File();
    }
    return File(fromHandle(handle));
}

// CREATE_NEW is the exclusive creation: it fails with ERROR_FILE_EXISTS on
// any name that is there, a link or a dangling link included, and never
// opens a file that another process made first. The owner-only DACL comes
// with the file in the same call.
File File::createNew(const QByteArray &path)
{
    OwnerOnly access(false);
    if (!access.attributes())
        return File();
    HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                                shareAll, access.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    return File(fromHandle(handle));
}

File File::createUnique(QByteArray *pattern)
{
    File created;
    createUnder(pattern, [&created](const QByteArray &path) {
        created = createNew(path);
        return created.isOpen();
    });
    return created;
}

// With FILE_APPEND_DATA alone, every write goes to the end of the file,
// whatever another writer did, as O_APPEND does.
File File::openToAppend(const QByteArray &path)
{
    OwnerOnly access(false);
    if (!access.attributes())
        return File();
    HANDLE handle = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, shareAll, access.attributes(),
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return File(fromHandle(handle));
}

bool File::isOpen() const
{
    return m_handle != -1;
}

bool File::writeAll(const char *data, qint64 size)
{
    return writeAllTo(handleOf(m_handle), data, size);
}

qint64 File::read(char *data, qint64 amount)
{
    DWORD got = 0;
    if (!ReadFile(handleOf(m_handle), data, DWORD(qMin<qint64>(amount, 1 << 30)), &got, nullptr))
        return GetLastError() == ERROR_HANDLE_EOF || GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return qint64(got);
}

// A read at an offset moves a synchronous handle's position: it is put back.
qint64 File::readAt(char *data, qint64 amount, qint64 offset) const
{
    HANDLE handle = handleOf(m_handle);
    LARGE_INTEGER position;
    const LARGE_INTEGER none = {};
    if (!SetFilePointerEx(handle, none, &position, FILE_CURRENT))
        return -1;
    OVERLAPPED at = {};
    at.Offset = DWORD(quint64(offset) & 0xffffffffu);
    at.OffsetHigh = DWORD(quint64(offset) >> 32);
    DWORD got = 0;
    const bool read = ReadFile(handle, data, DWORD(qMin<qint64>(amount, 1 << 30)), &got, &at);
    KeptError kept;
    SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
    if (!read)
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return qint64(got);
}

bool File::readAllAt(char *data, qint64 amount, qint64 offset) const
{
    while (amount > 0) {
        const qint64 got = readAt(data, amount, offset);
        if (got <= 0) {
            if (got == 0)
                SetLastError(ERROR_HANDLE_EOF);
            return false;
        }
        data += got;
        offset += got;
        amount -= got;
    }
    return true;
}

qint64 File::size() const
{
    LARGE_INTEGER size;
    return GetFileSizeEx(handleOf(m_handle), &size) ? qint64(size.QuadPart) : -1;
}

// FlushFileBuffers writes the file's bytes and its metadata, size included,
// through the volume's cache to the disk, and asks the disk to empty its own
// write cache.
bool File::sync()
{
    return FlushFileBuffers(handleOf(m_handle)) != FALSE;
}

bool File::close()
{
    HANDLE handle = handleOf(m_handle);
    m_handle = -1;
    return CloseHandle(handle) != FALSE;
}

bool File::makeOwnerOnly()
{
    OwnerOnly access(false);
    if (!access.dacl()) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return false;
    }
    return SetSecurityInfo(handleOf(m_handle), SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                           access.dacl(), nullptr)
            == ERROR_SUCCESS;
}

namespace {

// The original's DACL, with what it inherited made its own, on the copy, as
// a protected DACL, so that the copy's folder adds nobody to it. The
// copy's owner stays the runner unless `withOwner` and the runner may give
// files away: Windows lets only a holder of SeRestorePrivilege do that. The
// runner could read the original, or it would have no copy to give access
// to, so an owner's implicit READ_CONTROL and WRITE_DAC widen nothing.
bool takeSecurityOf(HANDLE copy, const QByteArray &original, bool withOwner)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = GetNamedSecurityInfoW(wide(original).c_str(), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                             nullptr, &dacl, nullptr, &descriptor);
    if (read != ERROR_SUCCESS) {
        SetLastError(read);
        return false;
    }
    if (withOwner)
        SetSecurityInfo(copy, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr);
    const DWORD written = SetSecurityInfo(copy, SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, dacl, nullptr);
    LocalFree(descriptor);
    SetLastError(written);
    return written == ERROR_SUCCESS;
}

} // namespace

void File::narrowAccessTo(const QByteArray &original)
{
    KeptError kept;
    takeSecurityOf(handleOf(m_handle), original, false);
}

bool File::copyAccessOf(const QByteArray &original)
{
    return takeSecurityOf(handleOf(m_handle), original, true);
}

// Windows's byte-range locks are mandatory: the byte is free of other
// writers' locks when an exclusive lock on it can be taken at once. The lock
// is given back before returning. Unlike POSIX, a lock that this process
// holds through another handle counts too.
bool File::nobodyLocksByte(qint64 offset) const
{
    HANDLE handle = handleOf(m_handle);
    OVERLAPPED at = {};
    at.Offset = DWORD(quint64(offset) & 0xffffffffu);
    at.OffsetHigh = DWORD(quint64(offset) >> 32);
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return false;
    UnlockFileEx(handle, 0, 1, 0, &at);
    return true;
}

// ---- The process -------------------------------------------------------------

bool writeAll(Stream stream, const QByteArray &bytes)
{
    HANDLE handle = standardHandle(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return writeAllTo(handle, bytes.constData(), bytes.size());
}

bool isTerminal(Stream stream)
{
    DWORD mode = 0;
    HANDLE handle = standardHandle(stream);
    return GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode);
}

// A process started without a standard handle gets the null device there.
// Handles are not numbered as descriptors are, so a file opened later can
// never take a standard stream's place; the null device is only there so
// that writes to it succeed and go nowhere.
//
// The C runtime's standard streams, which Qt's own message handler writes
// to, are put in binary mode: a line ends in "\n" alone, byte for byte as the
// Linux build writes it, on a console as in a file or a pipe. And Qt is told
// to write its messages to standard error even without a console (a
// scheduled task, a pipe), where it would otherwise give them to a debugger.
void keepStandardStreams()
{
    const DWORD streams[] = { STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE };
    for (const DWORD stream : streams) {
        HANDLE handle = GetStdHandle(stream);
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            continue;
        HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, shareAll, nullptr, OPEN_EXISTING, 0, nullptr);
        if (null != INVALID_HANDLE_VALUE)
            SetStdHandle(stream, null);
    }
    for (FILE *stream : { stdin, stdout, stderr }) {
        if (_fileno(stream) >= 0)
            _setmode(_fileno(stream), _O_BINARY);
    }
    qputenv("QT_FORCE_STDERR_LOGGING", "1");
}

// Windows raises no signal for either: a write to a closed pipe fails with
// ERROR_NO_DATA, and a file has no size limit but its volume's.
void ignoreBrokenPipeAndFileSize() {}

// Win32 handles have no per-process limit that a run could reach (the
// system allows 2^24 to a process): every one wanted is there.
int freeDescriptors(int wanted)
{
    return wanted;
}

bool descriptorLimit(quint64 *limit)
{
    *limit = quint64(1) << 24;
    return true;
}

// ---- The temporary file that an ending signal removes ----------------------

namespace {

// For the console handler, which runs on a thread of its own while the run
// goes on: it only reads what is already there.
wchar_t temporaryPath[32768];
volatile LONG temporaryCreated = 0;
bool handlerInstalled = false;

// Ctrl+C, Ctrl+Break, a closed console window, a logoff or a shutdown: the
// file goes, then the next handler, in the end the default one that ends
// the process, sees the event. DeleteFileW marks a file that the run still
// holds (opened with FILE_SHARE_DELETE) to go when its handle closes, which
// the process's end does. A Ctrl+C that the run ignores never reaches a
// handler. TerminateProcess, like SIGKILL, leaves the file behind.
BOOL WINAPI removeTemporaryOnEnd(DWORD)
{
    if (temporaryCreated)
        DeleteFileW(temporaryPath);
    return FALSE;
}

} // namespace

TemporaryFile::TemporaryFile(const QByteArray &pattern)
{
    const std::wstring path = wide(pattern);
    temporaryPath[0] = L'\0';
    if (path.size() < sizeof temporaryPath / sizeof temporaryPath[0])
        wcscpy(temporaryPath, path.c_str());
    handlerInstalled = SetConsoleCtrlHandler(removeTemporaryOnEnd, TRUE) != FALSE;
}

TemporaryFile::~TemporaryFile()
{
    if (handlerInstalled)
        SetConsoleCtrlHandler(removeTemporaryOnEnd, FALSE);
    handlerInstalled = false;
    temporaryCreated = 0;
}

// The name is chosen and set where the handler reads it before the file is
// made, as mkostemp fills it in.
File TemporaryFile::create()
{
    QByteArray pattern = QFile::encodeName(QString::fromWCharArray(temporaryPath));
    if (pattern.isEmpty()) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return File();
    }
    File created;
    createUnder(&pattern, [&created](const QByteArray &path) {
        wcscpy(temporaryPath, wide(path).c_str());
        created = File::createNew(path);
        InterlockedExchange(&temporaryCreated, created.isOpen() ? 1 : 0);
        return created.isOpen();
    });
    return created;
}

QByteArray TemporaryFile::path() const
{
    return narrow(temporaryPath);
}

} // namespace Platform
