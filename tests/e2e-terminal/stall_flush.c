/* Preloaded into the program by a test: a flush of the file named by
 * STALL_FLUSH_OF never returns, as on a disk that has stopped answering.
 * Before it stalls it creates the file STALL_FLUSH_MARK, so the test knows the
 * program is there. Every other flush goes to the C library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int fsync(int fd) {
    const char* stalled = getenv("STALL_FLUSH_OF");
    const char* mark = getenv("STALL_FLUSH_MARK");
    if (stalled && mark) {
        char link[64];
        char path[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, path, sizeof path - 1);
        if (n > 0) {
            path[n] = '\0';
            if (strcmp(path, stalled) == 0) {
                close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
                for (;;) pause();
            }
        }
    }
    void* symbol = dlsym(RTLD_NEXT, "fsync");
    int (*next)(int);
    memcpy(&next, &symbol, sizeof next);
    return next(fd);
}
