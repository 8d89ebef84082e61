// The fenwo-markdown tool as a user runs it: standard input to standard
// output, the two option sets, usage and option errors.
#include <gtest/gtest.h>

#include "support.h"

namespace {

using testsupport::run;

TEST(MarkdownTool, ConvertsWithThePageSettingsByDefault) {
    auto r = run({FENWO_MARKDOWN}, std::nullopt, "I'm *here* -- 1/2\n\n***\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "<p>I&rsquo;m <em>here</em> &ndash; <sup>1</sup>&frasl;<sub>2</sub></p>\n<hr>\n");
    EXPECT_EQ(r.err, "");
}

TEST(MarkdownTool, CommonMarkOptionTurnsExtensionsOff) {
    auto r = run({FENWO_MARKDOWN, "--commonmark"}, std::nullopt, "I'm -- here\n\n***\n\n3. x\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "<p>I'm -- here</p>\n<hr />\n<ol start=\"3\">\n<li>x</li>\n</ol>\n");
}

// Input far larger than one read, from a pipe and from a file (whose size is
// known up front): every byte converted once, in order.
TEST(MarkdownTool, LargeInputFromAPipeOrAFileConvertsWhole) {
    std::string input, expected;
    for (int i = 0; i < 20000; ++i) {
        input += "note " + std::to_string(i) + " of many\n\n";
        expected += "<p>note " + std::to_string(i) + " of many</p>\n";
    }
    ASSERT_GT(input.size(), 4u << 16);
    auto piped = run({FENWO_MARKDOWN, "--commonmark"}, std::nullopt, input);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, expected);

    testsupport::TempDir dir;
    const auto file = dir.path() / "notes.md";
    testsupport::write_file(file, input);
    auto redirected =
        run({"/bin/sh", "-c", "exec \"$0\" --commonmark < \"$1\"", FENWO_MARKDOWN, file.string()});
    EXPECT_EQ(redirected.status, 0) << redirected.err;
    EXPECT_EQ(redirected.out, expected);
}

// A file whose start the shell has already read: only the rest is converted,
// as a reader of the descriptor would see it.
TEST(MarkdownTool, FileReadInPartBeforeConvertsFromWhereItWasLeft) {
    testsupport::TempDir dir;
    const auto file = dir.path() / "notes.md";
    testsupport::write_file(file, "# skipped\n*kept*\n");
    auto r = run({"/bin/sh", "-c", "{ read -r line; exec \"$0\"; } < \"$1\"", FENWO_MARKDOWN,
                  file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "<p><em>kept</em></p>\n");
}

// The tool takes the rest of a file on its standard input, mapped or read,
// as a reader does: a command after it on the same descriptor finds nothing
// left, rather than the file again.
TEST(MarkdownTool, LeavesTheFileOffsetAtTheEndOfWhatItTook) {
    testsupport::TempDir dir;
    const auto file = dir.path() / "notes.md";
    testsupport::write_file(file, "# skipped\n*kept*\n");
    const struct {
        const char* script;
        const char* html;
    } cases[] = {
        {"{ \"$0\"; cat; } < \"$1\"", "<h1>skipped</h1>\n<p><em>kept</em></p>\n"},
        {"{ read -r line; \"$0\"; cat; } < \"$1\"", "<p><em>kept</em></p>\n"},
    };
    for (const auto& c : cases) {
        auto r = run({"/bin/sh", "-c", c.script, FENWO_MARKDOWN, file.string()});
        EXPECT_EQ(r.status, 0) << c.script << ": " << r.err;
        EXPECT_EQ(r.out, c.html) << c.script;
    }
}

TEST(MarkdownTool, EmptyInputGivesEmptyOutput) {
    auto r = run({FENWO_MARKDOWN}, std::nullopt, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST(MarkdownTool, HelpPrintsUsage) {
    for (const char* flag : {"-h", "--help"}) {
        auto r = run({FENWO_MARKDOWN, flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_TRUE(r.out.starts_with("usage: fenwo-markdown")) << r.out;
        EXPECT_NE(r.out.find("--commonmark"), std::string::npos);
    }
}

TEST(MarkdownTool, UnknownOptionIsAnErrorWithStatusTwo) {
    auto r = run({FENWO_MARKDOWN, "--tables"}, std::nullopt, "x\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("fenwo-markdown: unknown option: --tables\nusage:")) << r.err;
}

}  // namespace
