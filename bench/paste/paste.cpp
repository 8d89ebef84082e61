// Pasting a long note: text of 4 KiB up to 1 MiB written to the prompt
// through a pseudo-terminal, then Enter, as a terminal delivers a paste. The
// figure is the time from the last byte written to the recorded commit (the
// run without origin ends right after recording), and the whole run beside it.
//
//   bench_paste [fenwo binary, to measure another build] [limit in seconds]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "pty_session.h"

namespace {

using namespace benchpty;

std::string run_git(const std::string& args) {
    std::string out;
    FILE* p = popen(("git " + args + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string fenwo = argc > 1 ? argv[1] : FENWO_BINARY;
    const auto limit = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 60);
    std::printf("paste through an 80x24 pseudo-terminal, then Enter; %s\n", fenwo.c_str());
    std::printf("%10s %16s %12s\n", "size", "last byte->commit", "whole run");
    std::fflush(stdout);
    for (std::size_t size : {4u << 10, 16u << 10, 64u << 10, 256u << 10, 1u << 20}) {
        Home home(NSS_WRAPPER_LIBRARY);
        Session s(fenwo, home.env);
        if (!s.read_until(
                0, [](std::string_view out) { return out.find("ctrl+c: quit") != out.npos; })) {
            std::fprintf(stderr, "no first frame\n");
            return 1;
        }
        std::string text;
        for (std::size_t i = 0; i < size; ++i) text += (i % 8 == 7) ? ' ' : char('a' + i % 26);
        // The writer blocks whenever the terminal's input queue is full, as a
        // terminal emulator's paste does; the frames are read meanwhile.
        Clock::time_point start = Clock::now(), last_byte;
        std::thread writer([&] {
            s.write_key(text);
            last_byte = Clock::now();
            s.write_key("\r");
        });
        // Reads until the program's side of the terminal closes, or the limit.
        s.read_until(
            0, [](std::string_view) { return false; }, limit);
        Clock::time_point end = Clock::now();
        const bool ended = end - start < limit;
        if (!ended) {
            kill(s.pid, SIGKILL);
            s.finish();
            writer.join();  // its write fails once nobody reads the terminal
            std::printf("%8zu K %16s %10s\n", size >> 10, "-", "did not finish within the limit");
            std::fflush(stdout);
            continue;
        }
        writer.join();
        s.finish();
        std::string note = run_git("-C '" + home.journal().string() + "' log -1 --format=%B");
        if (note.size() < size || note.compare(0, size, text) != 0) {
            std::fprintf(stderr, "%zu K: the recorded note is not the pasted text\n", size >> 10);
            return 1;
        }
        std::printf("%8zu K %13.1f ms %9.1f ms\n", size >> 10, ms(end - last_byte),
                    ms(end - start));
        std::fflush(stdout);
    }
    return 0;
}
