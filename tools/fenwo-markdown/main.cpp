// fenwo-markdown: converts Markdown on standard input to an HTML fragment on
// standard output, with the status page's settings or CommonMark's alone.
// A regular file on standard input is mapped rather than read, anything else
// is read in large blocks, and the HTML is written a part at a time as it is
// made, so that a large document costs little more than its conversion and
// its HTML is never held whole.
#include <sys/mman.h>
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

// The rest of a regular file, from the descriptor's offset on, mapped
// read-only: its pages come from the page cache, with no copy and no memory
// of the program's own.
class Mapping {
  public:
    // Nothing mapped when `fd` is not a regular file with something left in
    // it, or the mapping fails; the caller then reads instead.
    explicit Mapping(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
        const off_t offset = ::lseek(fd, 0, SEEK_CUR);
        if (offset < 0 || offset >= st.st_size) return;
        size_ = static_cast<std::size_t>(st.st_size);
        base_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (base_ == MAP_FAILED) return;
        const auto skip = static_cast<std::size_t>(offset);
        text_ = std::string_view(static_cast<const char*>(base_) + skip, size_ - skip);
        // What is mapped is taken, as a read would take it: whoever reads the
        // descriptor next starts after it.
        ::lseek(fd, 0, SEEK_END);
    }
    ~Mapping() {
        if (base_ != MAP_FAILED) ::munmap(base_, size_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    std::string_view text() const { return text_; }

  private:
    void* base_ = MAP_FAILED;
    std::size_t size_ = 0;
    std::string_view text_;
};

// All of `fd` until its end: 0, or the errno of the read that failed.
int read_all(int fd, std::string& out) {
    out.reserve(std::size_t{1} << 16);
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
    const Mapping mapped(STDIN_FILENO);
    std::string read;
    if (mapped.text().empty() && read_all(STDIN_FILENO, read) != 0) {
        posix::write_all(STDERR_FILENO, "fenwo-markdown: unable to read standard input\n");
        return 1;
    }
    const std::string_view input = mapped.text().empty() ? std::string_view(read) : mapped.text();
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
