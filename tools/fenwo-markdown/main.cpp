// fenwo-markdown: converts Markdown on standard input to an HTML fragment on
// standard output, with the status page's settings or CommonMark's alone.
// The input is read in large blocks and the HTML written a part at a time as
// it is made, so that a large document costs little more than its conversion
// and its HTML is never held whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "markdown/markdown.h"
#include "posix/posix.h"

namespace {

constexpr std::string_view kUsage =
    "usage: fenwo-markdown [--commonmark] < input.md > output.html\n"
    "Converts Markdown on standard input to an HTML fragment.\n"
    "  --commonmark  CommonMark alone: no extensions, no smart punctuation\n"
    "  -h, --help    show this text\n";

// All of `fd` until its end: 0, or the errno of the read that failed.
int read_all(int fd, std::string& out) {
    // A regular file tells its size, so that all of it comes with one read
    // into a string that is not moved again.
    struct stat st {};
    const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    out.reserve(sized ? static_cast<std::size_t>(st.st_size) + 1 : std::size_t{1} << 16);
    for (;;) {
        if (out.size() == out.capacity()) out.reserve(2 * out.capacity());
        const std::size_t used = out.size();
        ssize_t n = 0;
        // Grows without the zeroing a resize would do on every block.
        out.resize_and_overwrite(out.capacity(), [&](char* p, std::size_t size) {
            n = ::read(fd, p + used, size - used);
            return used + static_cast<std::size_t>(n > 0 ? n : 0);
        });
        if (n == 0) return 0;
        if (n < 0 && errno != EINTR) return errno;
    }
}

}  // namespace

int main(int argc, char** argv) {
    markdown::Options options = markdown::Options::page();
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return posix::write_all(STDOUT_FILENO, kUsage) ? 1 : 0;
        if (arg == "--commonmark") {
            options = markdown::Options::commonmark();
            continue;
        }
        std::string message = "fenwo-markdown: unknown option: ";
        message.append(arg).append("\n").append(kUsage);
        posix::write_all(STDERR_FILENO, message);
        return 2;
    }
    std::string input;
    if (read_all(STDIN_FILENO, input) != 0) {
        posix::write_all(STDERR_FILENO, "fenwo-markdown: unable to read standard input\n");
        return 1;
    }
    // A last line without its line feed gets one, which changes nothing in
    // the HTML but lets the converter leave that line where it stands rather
    // than copy it (the room for it was read with the input).
    if (!input.empty() && input.back() != '\n') input += '\n';
    // Written as it is made, a part at a time: a large document's HTML is
    // never held whole.
    int failed = 0;
    markdown::to_html(input, options, [&](std::string_view part) {
        if (!failed) failed = posix::write_all(STDOUT_FILENO, part);
    });
    if (failed) {
        posix::write_all(STDERR_FILENO, "fenwo-markdown: unable to write standard output\n");
        return 1;
    }
    return 0;
}
