/*
 * Wraps SQLite's default VFS in one that forwards its calls and stops only writes and truncations
 * of a main database file. registerGate puts the wrapper in place, after which gateOpen builds a
 * GatedFile around a file that SQLite opens through it. A Hold finds that GatedFile through its
 * connection and marks it; mayWrite reads the mark and makes the writing thread sleep until
 * release() or the Hold's end changes it. The mark and the waiting flag pass between threads under
 * one mutex. The gate has to be installed before the connection opens, and a Hold has to end
 * before its connection closes.
 */
#include "writegate.h"

#include <sqlite3.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>

namespace {

// A write goes ahead when Open, sleeps when Held and fails when Refused. Refused lasts until the
// Hold ends, as release() changes only Held.
enum class Passage { Open, Held, Refused };

std::mutex mutex;
// Shared by all gated files, so a wake-up may concern another file and each waiter checks its own
// passage again.
std::condition_variable released;

} // namespace

// The file as SQLite sees it; the file of the VFS beneath follows it in the
// same allocation.
struct GatedFile
{
    // Has to stay the first member: SQLite holds a pointer to it, which gated() casts back to the
    // whole GatedFile.
    sqlite3_file base;
    sqlite3_file *real = nullptr;
    bool mainDatabase = false;
    Passage passage = Passage::Open; // under the mutex
    bool waiting = false; // under the mutex
};

namespace {

const char gateName[] = "dbupdate-gate";
// Rounds the size up so that the real file behind it is aligned: a size of 40 with an alignment of
// 16 would give 55 / 16 * 16 = 48.
constexpr std::size_t realOffset = (sizeof(GatedFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t)
        * alignof(std::max_align_t);

sqlite3_vfs gateVfs;

sqlite3_vfs *beneath()
{
    return static_cast<sqlite3_vfs *>(gateVfs.pAppData);
}

GatedFile *gated(sqlite3_file *file)
{
    return reinterpret_cast<GatedFile *>(file);
}

sqlite3_file *realOf(sqlite3_file *file)
{
    return gated(file)->real;
}

const sqlite3_io_methods *realMethods(sqlite3_file *file)
{
    return realOf(file)->pMethods;
}

// What the gate asks of a write: true to go ahead.
bool mayWrite(GatedFile *file)
{
    // Journals and temporary files pass without the lock. The flag is set at open and does not
    // change afterwards.
    if (!file->mainDatabase)
        return true;
    std::unique_lock<std::mutex> lock(mutex);
    // Set before the wait gives up the mutex, so writeWaiting() can see it from another thread
    // while this one sleeps.
    file->waiting = file->passage == Passage::Held;
    released.wait(lock, [file] { return file->passage != Passage::Held; });
    file->waiting = false;
    return file->passage == Passage::Open;
}

int gateClose(sqlite3_file *file)
{
    // The real file is reached through the GatedFile, which is therefore destroyed afterwards. The
    // memory is SQLite's, so only the destructor runs, to match the placement new in gateOpen.
    const int result = realMethods(file)->xClose(realOf(file));
    gated(file)->~GatedFile();
    return result;
}

int gateRead(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset)
{
    return realMethods(file)->xRead(realOf(file), buffer, amount, offset);
}

int gateWrite(sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset)
{
    // A refused write reaches SQLite as an I/O error, with the real file untouched.
    if (!mayWrite(gated(file)))
        return SQLITE_IOERR_WRITE;
    return realMethods(file)->xWrite(realOf(file), buffer, amount, offset);
}

int gateTruncate(sqlite3_file *file, sqlite3_int64 size)
{
    if (!mayWrite(gated(file)))
        return SQLITE_IOERR_TRUNCATE;
    return realMethods(file)->xTruncate(realOf(file), size);
}

int gateSync(sqlite3_file *file, int flags)
{
    return realMethods(file)->xSync(realOf(file), flags);
}

int gateFileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    return realMethods(file)->xFileSize(realOf(file), size);
}

int gateLock(sqlite3_file *file, int lock)
{
    return realMethods(file)->xLock(realOf(file), lock);
}

int gateUnlock(sqlite3_file *file, int lock)
{
    return realMethods(file)->xUnlock(realOf(file), lock);
}

int gateCheckReservedLock(sqlite3_file *file, int *reserved)
{
    return realMethods(file)->xCheckReservedLock(realOf(file), reserved);
}

int gateFileControl(sqlite3_file *file, int operation, void *argument)
{
    return realMethods(file)->xFileControl(realOf(file), operation, argument);
}

int gateSectorSize(sqlite3_file *file)
{
    return realMethods(file)->xSectorSize(realOf(file));
}

int gateDeviceCharacteristics(sqlite3_file *file)
{
    return realMethods(file)->xDeviceCharacteristics(realOf(file));
}

int gateShmMap(sqlite3_file *file, int region, int size, int extend, void volatile **mapped)
{
    return realMethods(file)->xShmMap(realOf(file), region, size, extend, mapped);
}

int gateShmLock(sqlite3_file *file, int offset, int count, int flags)
{
    return realMethods(file)->xShmLock(realOf(file), offset, count, flags);
}

void gateShmBarrier(sqlite3_file *file)
{
    realMethods(file)->xShmBarrier(realOf(file));
}

int gateShmUnmap(sqlite3_file *file, int deleteFlag)
{
    return realMethods(file)->xShmUnmap(realOf(file), deleteFlag);
}

int gateFetch(sqlite3_file *file, sqlite3_int64 offset, int amount, void **pages)
{
    return realMethods(file)->xFetch(realOf(file), offset, amount, pages);
}

int gateUnfetch(sqlite3_file *file, sqlite3_int64 offset, void *pages)
{
    return realMethods(file)->xUnfetch(realOf(file), offset, pages);
}

// One table for each version of the methods beneath, which tells SQLite what
// the file can do (shared memory for WAL, memory mapping).
constexpr sqlite3_io_methods methodsOfVersion(int version)
{
    // Methods above the version stay null: version 2 offers shared memory but no xFetch, so SQLite
    // does not memory-map the file.
    return { version,
             gateClose,
             gateRead,
             gateWrite,
             gateTruncate,
             gateSync,
             gateFileSize,
             gateLock,
             gateUnlock,
             gateCheckReservedLock,
             gateFileControl,
             gateSectorSize,
             gateDeviceCharacteristics,
             version >= 2 ? gateShmMap : nullptr,
             version >= 2 ? gateShmLock : nullptr,
             version >= 2 ? gateShmBarrier : nullptr,
             version >= 2 ? gateShmUnmap : nullptr,
             version >= 3 ? gateFetch : nullptr,
             version >= 3 ? gateUnfetch : nullptr };
}

const sqlite3_io_methods gateMethods[] = { methodsOfVersion(1), methodsOfVersion(2), methodsOfVersion(3) };

// The address of the method table identifies the gate's files; Hold checks it before it casts a
// file that another VFS may have opened.
bool isGated(const sqlite3_file *file)
{
    for (const sqlite3_io_methods &methods : gateMethods) {
        if (file->pMethods == &methods)
            return true;
    }
    return false;
}

int gateOpen(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *outFlags)
{
    auto *opened = new (file) GatedFile;
    opened->real = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(file) + realOffset);
    // Cleared first because a failed xOpen may leave it alone; a null afterwards means that
    // nothing was opened.
    opened->real->pMethods = nullptr;
    opened->mainDatabase = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const int result = beneath()->xOpen(beneath(), name, opened->real, flags, outFlags);
    const sqlite3_io_methods *methods = opened->real->pMethods;
    // Without methods SQLite makes no xClose call, so the GatedFile ends here. With them, even a
    // failed open is closed through gateClose.
    if (!methods) {
        opened->~GatedFile();
        file->pMethods = nullptr;
        return result;
    }
    // Clamped to the tables at hand: a version of 4 becomes 3 and takes gateMethods[2].
    const int version = methods->iVersion < 1 ? 1 : methods->iVersion > 3 ? 3 : methods->iVersion;
    file->pMethods = &gateMethods[version - 1];
    return result;
}

int gateDelete(sqlite3_vfs *, const char *name, int syncDirectory)
{
    return beneath()->xDelete(beneath(), name, syncDirectory);
}

int gateAccess(sqlite3_vfs *, const char *name, int flags, int *result)
{
    return beneath()->xAccess(beneath(), name, flags, result);
}

int gateFullPathname(sqlite3_vfs *, const char *name, int size, char *out)
{
    return beneath()->xFullPathname(beneath(), name, size, out);
}

void *gateDlOpen(sqlite3_vfs *, const char *name)
{
    return beneath()->xDlOpen(beneath(), name);
}

void gateDlError(sqlite3_vfs *, int size, char *message)
{
    beneath()->xDlError(beneath(), size, message);
}

void (*gateDlSym(sqlite3_vfs *, void *library, const char *symbol))(void)
{
    return beneath()->xDlSym(beneath(), library, symbol);
}

void gateDlClose(sqlite3_vfs *, void *library)
{
    beneath()->xDlClose(beneath(), library);
}

int gateRandomness(sqlite3_vfs *, int size, char *out)
{
    return beneath()->xRandomness(beneath(), size, out);
}

int gateSleep(sqlite3_vfs *, int microseconds)
{
    return beneath()->xSleep(beneath(), microseconds);
}

int gateCurrentTime(sqlite3_vfs *, double *now)
{
    return beneath()->xCurrentTime(beneath(), now);
}

int gateGetLastError(sqlite3_vfs *, int size, char *message)
{
    return beneath()->xGetLastError ? beneath()->xGetLastError(beneath(), size, message) : 0;
}

int gateCurrentTimeInt64(sqlite3_vfs *, sqlite3_int64 *now)
{
    return beneath()->xCurrentTimeInt64(beneath(), now);
}

int gateSetSystemCall(sqlite3_vfs *, const char *name, sqlite3_syscall_ptr call)
{
    return beneath()->xSetSystemCall(beneath(), name, call);
}

sqlite3_syscall_ptr gateGetSystemCall(sqlite3_vfs *, const char *name)
{
    return beneath()->xGetSystemCall(beneath(), name);
}

const char *gateNextSystemCall(sqlite3_vfs *, const char *name)
{
    return beneath()->xNextSystemCall(beneath(), name);
}

// Every call reaches the VFS beneath with its own object, whose application
// data and path length it may read.
void registerGate()
{
    sqlite3_vfs *real = sqlite3_vfs_find(nullptr);
    if (!real)
        return;
    const int version = real->iVersion < 3 ? real->iVersion : 3;
    gateVfs = sqlite3_vfs {};
    gateVfs.iVersion = version;
    // SQLite allocates this much for each file: the GatedFile, its padding and the real file. A
    // realOffset of 48 and a real size of 120 would give 168.
    gateVfs.szOsFile = int(realOffset) + real->szOsFile;
    gateVfs.mxPathname = real->mxPathname;
    gateVfs.zName = gateName;
    gateVfs.pAppData = real;
    gateVfs.xOpen = gateOpen;
    gateVfs.xDelete = gateDelete;
    gateVfs.xAccess = gateAccess;
    gateVfs.xFullPathname = gateFullPathname;
    gateVfs.xDlOpen = gateDlOpen;
    gateVfs.xDlError = gateDlError;
    gateVfs.xDlSym = gateDlSym;
    gateVfs.xDlClose = gateDlClose;
    gateVfs.xRandomness = gateRandomness;
    gateVfs.xSleep = gateSleep;
    gateVfs.xCurrentTime = gateCurrentTime;
    gateVfs.xGetLastError = gateGetLastError;
    // Where this stays null, SQLite falls back to xCurrentTime.
    if (version >= 2 && real->xCurrentTimeInt64)
        gateVfs.xCurrentTimeInt64 = gateCurrentTimeInt64;
    if (version >= 3 && real->xSetSystemCall) {
        gateVfs.xSetSystemCall = gateSetSystemCall;
        gateVfs.xGetSystemCall = gateGetSystemCall;
        gateVfs.xNextSystemCall = gateNextSystemCall;
    }
    // The 1 makes the gate the default, so connections that name no VFS go through it.
    sqlite3_vfs_register(&gateVfs, 1);
}

} // namespace

namespace WriteGate {

void install()
{
    static std::once_flag installed;
    // A second run would find the gate as the default VFS and set it beneath itself, and a
    // forwarded call would then call itself without end.
    std::call_once(installed, registerGate);
}

Hold::Hold(sqlite3 *connection)
{
    sqlite3_file *file = nullptr;
    // SQLite answers this request itself with the file it opened, which is the GatedFile and not
    // the real one. Databases attached to the connection are not held.
    if (!connection || sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK
        || !file || !isGated(file))
        return;
    m_file = gated(file);
    const std::lock_guard<std::mutex> lock(mutex);
    m_file->passage = Passage::Held;
}

// The owner lets go once the transaction has ended: a rollback only puts
// back the bytes that the file held.
Hold::~Hold()
{
    if (!m_file)
        return;
    const std::lock_guard<std::mutex> lock(mutex);
    // Opens a Refused file too, and lets a write that still waits wake up instead of sleeping for
    // good.
    m_file->passage = Passage::Open;
    released.notify_all();
}

void Hold::release(bool writesMayGoAhead)
{
    if (!m_file)
        return;
    const std::lock_guard<std::mutex> lock(mutex);
    // The first call decides: after release(false), release(true) leaves the file Refused.
    if (m_file->passage == Passage::Held)
        m_file->passage = writesMayGoAhead ? Passage::Open : Passage::Refused;
    released.notify_all();
}

bool Hold::writeWaiting() const
{
    if (!m_file)
        return false;
    const std::lock_guard<std::mutex> lock(mutex);
    // The answer holds only under the lock: a write may start to wait right after a false.
    return m_file->waiting;
}

} // namespace WriteGate
