/* Preloaded into the program by a test: a flush of the file named by
 * STALL_FLUSH_OF never returns, as on a disk that has stopped answering.
 * Before it stalls it creates the file STALL_FLUSH_MARK, so the test knows the
 * program is there. Every other flush goes to the C library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int fsync(int fd) {
    const char* stalled = getenv("STALL_FLUSH_OF");
    const char* mark = getenv("STALL_FLUSH_MARK");
    struct stat named, flushed;
    /* The same file, whatever name the descriptor was opened under. */
    if (stalled && mark && stat(stalled, &named) == 0 && fstat(fd, &flushed) == 0 &&
        named.st_dev == flushed.st_dev && named.st_ino == flushed.st_ino) {
        close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        for (;;) pause();
    }
    void* symbol = dlsym(RTLD_NEXT, "fsync");
    int (*next)(int);
    memcpy(&next, &symbol, sizeof next);
    return next(fd);
}
