// Start-up inside the process: the usage text, the option handling that ends
// the program early, and the initial prompt state.
#include "fenwo.h"

#include "flag/flag.h"
#include "tui/textinput.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Splits at each '\n' and drops it. A final newline adds no empty entry, so "a\n\nb\n" gives "a",
// "" and "b"; a last line without a newline is kept as well, and empty text gives no lines.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        // Without another newline the end of the text stands in for one, so start becomes size + 1
        // and the loop ends.
        if (nl == std::string_view::npos) nl = text.size();
        lines.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

TEST(UsageText, IsTheDocumentedTenLines) {
    // Must be fatal: back() on an empty view is undefined.
    ASSERT_FALSE(usageText.empty());
    EXPECT_EQ(usageText.back(), '\n');
    const auto lines = lines_of(usageText);
    // Fatal too, since the checks below index up to lines[9].
    ASSERT_EQ(lines.size(), 10u) << usageText;
    EXPECT_EQ(lines[0], "fenwo [options]");
    EXPECT_EQ(lines[1], "");
    // One sentence of our own that names what the program is.
    EXPECT_NE(lines[2].find("Tiksa"), std::string::npos);
    // A full stop at the end and no ". " before it hold the line to one sentence.
    EXPECT_EQ(lines[2].back(), '.');
    EXPECT_EQ(lines[2].find(". "), std::string::npos);
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "Options:");
    EXPECT_EQ(lines[5], "  -h    output help");
    EXPECT_EQ(lines[6], "  -p    publish to web");
    EXPECT_EQ(lines[7], "");
    EXPECT_EQ(lines[8], "Example:");
    const std::string_view head = "  fenwo -p ", tail = ":public_html/fenwo";
    const std::string_view example = lines[9];
    // The head holds no colon and the tail begins with one, so the two cannot overlap. Once both
    // match, the line has at least 11 + 18 characters and the subtraction below cannot wrap
    // around.
    ASSERT_TRUE(example.starts_with(head) && example.ends_with(tail)) << example;
    const std::string_view alias =
        example.substr(head.size(), example.size() - head.size() - tail.size());
    EXPECT_FALSE(alias.empty());
    // With no space, colon or slash in it, the alias is a single word and the colon that opens the
    // tail is the first one in the target.
    EXPECT_EQ(alias.find_first_of(" :/"), std::string_view::npos) << alias;
}

// One run: the arguments after the program name, then the exact text expected on each stream and
// the status returned.
struct EarlyExit {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

// A defined -h puts the usage text on the output with status 0. The undefined -help puts the
// option listing on the error stream, also with status 0. An option error puts one line before
// that listing and returns 2.
TEST(FenwoMain, EndsBeforeStartUpOnHelpAndOptionErrors) {
    const std::string listing =
        "Usage of fenwo:\n"
        "  -h\toutput help\n"
        "  -p string\n"
        "    \tpublish to web\n";
    const std::string usage(usageText);
    // Options are parsed to the end before -h is acted on, which is why {"-h", "-x"} ends as an
    // error and not as help. Words left over after the options do not disturb -h.
    const std::vector<EarlyExit> cases = {
        {{"-h"}, usage, "", 0},
        {{"--h"}, usage, "", 0},
        {{"-h", "-p", "x"}, usage, "", 0},
        {{"-p", "host:dir", "-h=true", "extra", "words"}, usage, "", 0},
        {{"-help"}, "", listing, 0},
        {{"--help", "-h"}, "", listing, 0},
        {{"-p"}, "", "flag needs an argument: -p\n" + listing, 2},
        {{"-x"}, "", "flag provided but not defined: -x\n" + listing, 2},
        {{"-h", "-x"}, "", "flag provided but not defined: -x\n" + listing, 2},
        {{"-h=maybe"}, "", "invalid boolean value \"maybe\" for -h: parse error\n" + listing, 2},
        {{"---h"}, "", "bad flag syntax: ---h\n" + listing, 2},
    };
    for (const auto& c : cases) {
        // Owns the writable characters that argv points to. It must not change once the pointers
        // are taken, or they would dangle.
        std::vector<std::string> storage = {"fenwo"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& s : storage) argv.push_back(s.data());
        // Ends the array as main's argv does; the count passed below leaves it out.
        argv.push_back(nullptr);
        std::string out, err;
        // Makes a sink that appends to the given string, so text may arrive in several pieces. The
        // sink holds a reference, and out and err outlive the call.
        auto into = [](std::string& s) { return [&s](std::string_view text) { s += text; }; };
        SCOPED_TRACE(storage.size() > 1 ? storage[1] : "");
        EXPECT_EQ(fenwoMain(int(storage.size()), argv.data(), into(out), into(err)), c.status);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
    }
}

// The option values are globals, so a value from one call could leak into the next.
TEST(HandleCliFlags, SetsTheOptionValuesAfreshOnEveryCall) {
    std::string name = "fenwo", p = "-p", target = "web:public_html", h = "-h";
    char* with[] = {name.data(), p.data(), target.data(), h.data(), nullptr};
    ASSERT_TRUE(handleCliFlags(4, with).has_value());
    EXPECT_TRUE(helpFlag);
    EXPECT_EQ(publishFlag, "web:public_html");

    // The first call left true and "web:public_html" behind; the checks below hold only if this
    // call puts the defaults back.
    char* without[] = {name.data(), nullptr};
    ASSERT_TRUE(handleCliFlags(1, without).has_value());
    EXPECT_FALSE(helpFlag);
    EXPECT_EQ(publishFlag, "");
}

TEST(InitialModel, FillsTheStateFromTheIdentity) {
    const model m = initialModel(User{"ann", "/Users/ann"}, "box.local", "web:public_html/fenwo");
    EXPECT_EQ(m.username, "ann");
    EXPECT_EQ(m.hostname, "box.local");
    EXPECT_EQ(m.homeDir, "/Users/ann");
    EXPECT_EQ(m.gitDir, "/Users/ann/.fenwo");
    EXPECT_EQ(m.publish, "web:public_html/fenwo");
    EXPECT_EQ(m.message, "");
    EXPECT_TRUE(m.gitMessages.empty());
    EXPECT_FALSE(m.err.has_value());
    EXPECT_FALSE(m.publishing);
    EXPECT_TRUE(m.input->focused());
    EXPECT_EQ(m.input->value(), "");
}

// The path is tidied by its text alone: repeated slashes shrink to one and "." and ".." are
// resolved, so "/home/./x/../y" becomes "/home/y". An empty home gives the relative ".fenwo", not
// "/.fenwo".
TEST(InitialModel, JoinsTheHomeDirectoryWithTheJournalName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/Users/ann", "/Users/ann/.fenwo"},
        {"/", "/.fenwo"},
        {"/home/x/", "/home/x/.fenwo"},
        {"/home//x//", "/home/x/.fenwo"},
        {"/home/./x/../y", "/home/y/.fenwo"},
        {"//srv/u", "/srv/u/.fenwo"},
        {"rel", "rel/.fenwo"},
        {"", ".fenwo"},
    };
    for (const auto& [home, want] : cases)
        EXPECT_EQ(initialModel(User{"u", home}, "h", "").gitDir, want) << home;
}

TEST(InitialModel, PicksEachPlaceholderAndNoOther) {
    const std::set<std::string> examples = {
        "Drinking a tea...",   "Reading a nice book...",      "Hacking on Tarnwick...",
        "Eating good food...", "Hanging out with friends...", "Dancing to the revolution...",
    };
    std::set<std::string> seen;
    // 600 draws miss one of six equally likely texts with odds below 1e-46.
    for (int i = 0; i < 600; ++i) {
        // The placeholder is picked while a model is built, so each draw needs a new model.
        const std::string p = initialModel(User{"u", "/h"}, "h", "").input->placeholder();
        ASSERT_TRUE(examples.count(p)) << p;
        seen.insert(p);
    }
    // The loop has shown that seen holds nothing foreign; equality adds that each example turned
    // up.
    EXPECT_EQ(seen, examples);
}

}  // namespace
