// The option set: syntax, messages, listing and truth values.
#include "flag/flag.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Has to match the options that ParsesCommandLines defines. A boolean with a one-letter name has
// its text on the same line after a tab; a string option has it on the next line after four spaces
// and a tab.
const std::string kListing =
    "Usage of fenwo:\n"
    "  -h\toutput help\n"
    "  -p string\n"
    "    \tpublish to web\n";

// err_text decides which half counts: when it is set, only the text and the status are compared,
// and h, p and rest are ignored.
struct Case {
    std::vector<std::string> args;
    // Success: the values and the arguments left over.
    bool h = false;
    std::string p;
    std::vector<std::string> rest;
    // Failure: the whole text for standard error and the status.
    std::optional<std::string> err_text;
    int status = 0;
};

// Leaves err_text unset, which marks the case as one that must parse.
Case ok(std::vector<std::string> args, bool h, std::string p, std::vector<std::string> rest = {}) {
    return Case{std::move(args), h, std::move(p), std::move(rest), std::nullopt, 0};
}
// Takes the message without its line end; the newline and the listing are added here, and the
// status is 2.
Case error(std::vector<std::string> args, const std::string& line) {
    return Case{std::move(args), false, "", {}, line + "\n" + kListing, 2};
}
// A request for help fails the parse too, but with the listing alone and status 0.
Case help(std::vector<std::string> args) {
    return Case{std::move(args), false, "", {}, kListing, 0};
}

// The brackets keep empty arguments visible: {"-p", ""} shows as [-p][].
std::string show(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += "[" + a + "]";
    return s;
}

TEST(FlagSet, ParsesCommandLines) {
    const std::vector<Case> cases = {
        ok({}, false, ""),
        ok({"-h"}, true, ""),
        ok({"--h"}, true, ""),
        ok({"-h=true"}, true, ""),
        ok({"-h=false"}, false, ""),
        ok({"--h=0"}, false, ""),
        ok({"-h", "-h=F"}, false, ""),
        // A boolean never takes the next argument as its value.
        ok({"-h", "false"}, true, "", {"false"}),
        ok({"-p", "x"}, false, "x"),
        ok({"-p=x"}, false, "x"),
        ok({"--p=x"}, false, "x"),
        ok({"--p", "x"}, false, "x"),
        ok({"-p", "a=b"}, false, "a=b"),
        ok({"-p=host:dir=1"}, false, "host:dir=1"),
        ok({"-p", ""}, false, ""),
        ok({"-p="}, false, ""),
        // The next argument is the value even when it looks like an option.
        ok({"-p", "-h"}, false, "-h"),
        ok({"-p", "a", "-p", "b"}, false, "b"),
        ok({"-p", "x", "-h"}, true, "x"),
        // Parsing stops at the first word, at a lone dash, and after "--".
        ok({"-p", "x", "word", "-h"}, false, "x", {"word", "-h"}),
        ok({"word", "-x"}, false, "", {"word", "-x"}),
        ok({"-", "-h"}, false, "", {"-", "-h"}),
        ok({"-h", "--", "-p", "x"}, true, "", {"-p", "x"}),
        ok({"--"}, false, ""),
        error({"-h=maybe"}, "invalid boolean value \"maybe\" for -h: parse error"),
        error({"-h="}, "invalid boolean value \"\" for -h: parse error"),
        error({"--h=a\tb\"c"}, "invalid boolean value \"a\\tb\\\"c\" for -h: parse error"),
        error({"-p"}, "flag needs an argument: -p"),
        error({"-h", "--p"}, "flag needs an argument: -p"),
        error({"-x"}, "flag provided but not defined: -x"),
        error({"--verbose=1"}, "flag provided but not defined: -verbose"),
        // An error after a valid -h still fails.
        error({"-h", "-x"}, "flag provided but not defined: -x"),
        error({"---h"}, "bad flag syntax: ---h"),
        error({"-=x"}, "bad flag syntax: -=x"),
        error({"--=x"}, "bad flag syntax: --=x"),
        help({"-help"}),
        help({"--help"}),
        help({"-p", "x", "-help", "-x"}),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.args));
        // Both variables start with values that differ from the defaults, so the case without
        // arguments passes only if defining the options writes the defaults.
        bool h = true;
        std::string p = "unset";
        // A new set for each case, so no value or state carries over from the one before.
        flag::FlagSet set("fenwo");
        set.bool_var(&h, "h", false, "output help");
        set.string_var(&p, "p", "", "publish to web");
        auto got = set.parse(c.args);
        if (c.err_text) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().text(), *c.err_text);
            EXPECT_EQ(got.error().status, c.status);
            continue;
        }
        // The streamed text is evaluated only when the assertion fails, which is when there is an
        // error to read.
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(p, c.p);
        EXPECT_EQ(*got, c.rest);
    }
}

// Undefined, "h" and "help" both ask for the listing, even with a value attached as in "-help=1".
// Once an option is defined under such a name, it is parsed like any other.
TEST(FlagSet, HelpNamesAskForTheListingUnlessDefined) {
    std::string p;
    flag::FlagSet plain("prog");
    plain.string_var(&p, "p", "", "publish");
    for (const char* arg : {"-h", "--help", "-help=1"}) {
        // The same set is parsed three times, so a failed parse must leave it usable.
        auto got = plain.parse({arg});
        ASSERT_FALSE(got.has_value()) << arg;
        EXPECT_EQ(got.error().status, 0) << arg;
        EXPECT_EQ(got.error().text(), "Usage of prog:\n  -p string\n    \tpublish\n") << arg;
    }

    bool help = false;
    flag::FlagSet own("prog");
    own.bool_var(&help, "help", false, "show help");
    auto got = own.parse({"--help"});
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(help);
}

// The options are defined as verbose, q, name, e and must be listed as e, name, q, verbose.
TEST(FlagSet, ListsOptionsInNameOrderWithNonEmptyDefaults) {
    // Starting values are the opposite of the defaults given below, or at least not equal to them,
    // so the checks show that each definition wrote its variable.
    bool quiet = false, verbose = true;
    std::string name, empty = "x";
    flag::FlagSet set("prog");
    set.bool_var(&verbose, "verbose", false, "talk more\nand more");
    set.bool_var(&quiet, "q", true, "quiet");
    set.string_var(&name, "name", "x y", "your name");
    set.string_var(&empty, "e", "", "empty default");
    // Definition sets every variable to its default.
    EXPECT_TRUE(quiet);
    EXPECT_FALSE(verbose);
    EXPECT_EQ(name, "x y");
    EXPECT_EQ(empty, "");
    // Defaults of false and "" are left out, a string default is quoted, and a text of several
    // lines has each line indented. The longer name "verbose" moves its text to a line of its own,
    // while "q" keeps it beside the name.
    EXPECT_EQ(set.usage(),
              "Usage of prog:\n"
              "  -e string\n"
              "    \tempty default\n"
              "  -name string\n"
              "    \tyour name (default \"x y\")\n"
              "  -q\tquiet (default true)\n"
              "  -verbose\n"
              "    \ttalk more\n"
              "    \tand more\n");
}

// Spellings are matched whole: mixed case as in "tRUE", surrounding spaces and other numbers such
// as "00" are refused. Empty text is refused as well, which is what turns "-h=" into an error.
TEST(ParseBool, AcceptsExactlyTheTruthValues) {
    for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
        EXPECT_EQ(flag::parse_bool(t), true) << t;
    for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
        EXPECT_EQ(flag::parse_bool(f), false) << f;
    for (const char* bad : {"", "yes", "no", "tRUE", "truE", "2", " true", "true ", "00"})
        EXPECT_EQ(flag::parse_bool(bad), std::nullopt) << bad;
}

}  // namespace
