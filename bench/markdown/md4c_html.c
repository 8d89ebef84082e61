/* md4c's HTML renderer as a program, the peer of fenwo-markdown as a whole
 * process: standard input read whole, HTML written to standard output in
 * 64 KiB blocks as md4c hands it over (md4c's own md2html holds all of it
 * first; this is the leaner way to use the library).
 *
 *   bench_md4c_html [--page]   (--page: tables, strikethrough, permissive
 *                               autolinks and $ math, the nearest md4c has
 *                               to the page's settings; else CommonMark) */
#include <md4c-html.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char out[1 << 16];
static size_t used;

static void flush_out(void) {
    size_t done = 0;
    while (done < used) {
        ssize_t n = write(STDOUT_FILENO, out + done, used - done);
        if (n <= 0) exit(1);
        done += (size_t)n;
    }
    used = 0;
}

static void take(const MD_CHAR* s, MD_SIZE n, void* unused) {
    (void)unused;
    while (n > 0) {
        size_t room = sizeof out - used;
        size_t k = n < room ? n : room;
        memcpy(out + used, s, k);
        used += k;
        s += k;
        n -= (MD_SIZE)k;
        if (used == sizeof out) flush_out();
    }
}

int main(int argc, char** argv) {
    const int page = argc > 1 && strcmp(argv[1], "--page") == 0;
    size_t size = 0, cap = 1 << 16;
    char* in = malloc(cap);
    for (;;) {
        if (!in) return 1;
        if (size == cap) in = realloc(in, cap *= 2);
        if (!in) return 1;
        ssize_t n = read(STDIN_FILENO, in + size, cap - size);
        if (n < 0) return 1;
        if (n == 0) break;
        size += (size_t)n;
    }
    const unsigned flags = page ? MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH |
                                      MD_FLAG_PERMISSIVEAUTOLINKS | MD_FLAG_LATEXMATHSPANS
                                : MD_DIALECT_COMMONMARK;
    if (md_html(in, (MD_SIZE)size, take, NULL, flags, page ? 0 : MD_HTML_FLAG_XHTML) != 0) return 1;
    flush_out();
    free(in);
    return 0;
}
