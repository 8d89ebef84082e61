// Replays the fuzzer's corpus (crashes it once found and inputs it found
// interesting) through the whole conversion, with both option sets, under
// the ordinary build and its sanitizers when they are on, checking the same
// invariants the fuzzer checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "invariants.h"
#include "markdown/markdown.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> corpus() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(MARKDOWN_CORPUS_DIR))
        if (entry.is_regular_file()) files.push_back(entry.path());
    return files;
}

TEST(FuzzCorpus, EveryInputConverts) {
    auto files = corpus();
    ASSERT_FALSE(files.empty()) << "no corpus in " << MARKDOWN_CORPUS_DIR;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        for (const auto& options : {markdown::Options::commonmark(), markdown::Options::page()}) {
            std::string html = markdown::to_html(text, options);
            const char* broken = fuzz::violation(text, html);
            EXPECT_EQ(broken, nullptr) << file.filename() << ": " << (broken ? broken : "");
            EXPECT_EQ(markdown::to_html(text, options), html) << file.filename();
        }
    }
}

}  // namespace
