// Runs every CommonMark example through the converter with CommonMark's
// options and compares the HTML exactly. The pass count may not fall below
// the floor, which is raised whenever more examples pass.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "markdown/markdown.h"

namespace {

constexpr int kPassFloor = 655;

TEST(CommonMark, ExamplesPassAtLeastTheFloor) {
    std::ifstream in(COMMONMARK_EXAMPLES);
    ASSERT_TRUE(in) << "cannot open " << COMMONMARK_EXAMPLES;
    nlohmann::json examples = nlohmann::json::parse(in);
    ASSERT_EQ(examples.size(), 655u);

    int passed = 0;
    std::map<std::string, std::vector<int>> failed;  // by section
    for (const auto& ex : examples) {
        std::string html =
            markdown::to_html(ex["markdown"].get<std::string>(), markdown::Options::commonmark());
        if (html == ex["html"].get<std::string>())
            ++passed;
        else
            failed[ex["section"].get<std::string>()].push_back(ex["example"].get<int>());
    }
    std::cout << passed << " of " << examples.size() << " examples pass\n";
    for (const auto& [section, numbers] : failed) {
        std::cout << "  " << section << ":";
        for (int n : numbers) std::cout << ' ' << n;
        std::cout << '\n';
    }
    EXPECT_GE(passed, kPassFloor) << "fewer CommonMark examples pass than before";
}

// Every example in one document, several times over: handed to a sink in
// parts, the HTML is exactly what one string gets, with either option set.
TEST(CommonMark, HtmlInPartsIsTheWholeHtml) {
    std::ifstream in(COMMONMARK_EXAMPLES);
    ASSERT_TRUE(in) << "cannot open " << COMMONMARK_EXAMPLES;
    std::string doc;
    const nlohmann::json examples = nlohmann::json::parse(in);
    for (int i = 0; i < 4; ++i)
        for (const auto& ex : examples) doc += ex["markdown"].get<std::string>() + "\n";
    for (const auto& options : {markdown::Options::commonmark(), markdown::Options::page()}) {
        std::string joined;
        int parts = 0;
        markdown::to_html(doc, options, [&](std::string_view part) {
            joined += part;
            ++parts;
        });
        EXPECT_GE(parts, 2);
        EXPECT_EQ(joined, markdown::to_html(doc, options));
    }
}

// Lines ending in "\r\n" or "\r" are copied where lines ending in "\n" are
// used where they stand in the input: each example comes out the same with
// every line end, with either option set.
TEST(CommonMark, EveryLineEndGivesTheSameHtml) {
    std::ifstream in(COMMONMARK_EXAMPLES);
    ASSERT_TRUE(in) << "cannot open " << COMMONMARK_EXAMPLES;
    const nlohmann::json examples = nlohmann::json::parse(in);
    for (const auto& options : {markdown::Options::commonmark(), markdown::Options::page()}) {
        for (const auto& ex : examples) {
            const std::string lf = ex["markdown"].get<std::string>();
            const std::string html = markdown::to_html(lf, options);
            for (std::string_view end : {"\r\n", "\r"}) {
                std::string other;
                for (char c : lf) c == '\n' ? other.append(end) : other.append(1, c);
                EXPECT_EQ(markdown::to_html(other, options), html)
                    << "example " << ex["example"].get<int>() << " with " << end.size()
                    << "-byte line ends";
            }
        }
    }
}

}  // namespace
