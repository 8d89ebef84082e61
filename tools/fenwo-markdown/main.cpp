// fenwo-markdown: converts Markdown on standard input to an HTML fragment on
// standard output, with the status page's settings or CommonMark's alone.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "markdown/markdown.h"

namespace {

constexpr std::string_view kUsage =
    "usage: fenwo-markdown [--commonmark] < input.md > output.html\n"
    "Converts Markdown on standard input to an HTML fragment.\n"
    "  --commonmark  CommonMark alone: no extensions, no smart punctuation\n"
    "  -h, --help    show this text\n";

}  // namespace

int main(int argc, char** argv) {
    markdown::Options options = markdown::Options::page();
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--commonmark") {
            options = markdown::Options::commonmark();
            continue;
        }
        std::cerr << "fenwo-markdown: unknown option: " << arg << '\n' << kUsage;
        return 2;
    }
    std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (std::cin.bad()) {
        std::cerr << "fenwo-markdown: unable to read standard input\n";
        return 1;
    }
    std::string html = markdown::to_html(input, options);
    std::fwrite(html.data(), 1, html.size(), stdout);
    if (std::fflush(stdout) != 0) {
        std::cerr << "fenwo-markdown: unable to write standard output\n";
        return 1;
    }
    return 0;
}
