/* Preloaded into dbupdate by tst_backup (LD_PRELOAD): the first fsync of a
 * file whose path holds DBUPDATE_SIGNAL_PATH raises the signal numbered
 * DBUPDATE_SIGNAL in the tool, before the sync, so that the tool is stopped
 * at a known moment: a backup copy is synced once it is written whole, before
 * it gets its name.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int raised;

static int namedFile(int fd, const char *part)
{
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length < 0)
        return 0;
    target[length] = '\0';
    return strstr(target, part) != NULL;
}

int fsync(int fd)
{
    static int (*realFsync)(int);
    if (!realFsync) {
        /* What dlsym found is the function, as POSIX has it. */
        void *symbol = dlsym(RTLD_NEXT, "fsync");
        memcpy(&realFsync, &symbol, sizeof realFsync);
    }
    const char *part = getenv("DBUPDATE_SIGNAL_PATH");
    const char *signalNumber = getenv("DBUPDATE_SIGNAL");
    if (!raised && part && signalNumber && namedFile(fd, part)) {
        raised = 1;
        raise(atoi(signalNumber));
    }
    return realFsync(fd);
}
