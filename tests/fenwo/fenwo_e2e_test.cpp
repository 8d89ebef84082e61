// The built program started as a user would start it, with a fake user
// database: help, option errors, and the fatal start-up lines, among them a
// steps module that is missing or of another build.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fenwo.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Result;

// "YYYY/MM/DD HH:MM:SS text\n": one line with a non-empty text.
bool is_fatal_line(const std::string& s) {
    const std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    if (s.size() < shape.size() + 2 || s.back() != '\n') return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i])
            return false;
    return s.find('\n') == s.size() - 1;
}

// Runs the program and checks that it died with one dated line saying `text`,
// stamped with the local time of a zone five hours east of UTC.
void expect_fatal(const std::function<Result()>& start, const std::string& text) {
    const std::time_t before = std::time(nullptr);
    const Result r = start();
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(is_fatal_line(r.err)) << r.err;
    std::tm stamp{};
    ASSERT_NE(strptime(r.err.c_str(), "%Y/%m/%d %H:%M:%S", &stamp), nullptr) << r.err;
    const std::time_t when = timegm(&stamp) - 5 * 3600;
    EXPECT_GE(when, before) << r.err;
    EXPECT_LE(when, after) << r.err;
    EXPECT_EQ(r.err.substr(20), text + "\n");
}

class Fenwo : public ::testing::Test {
  protected:
    Fenwo() {
        fs::create_directory(home());
        env = testsupport::fake_user_env(db.path(), "ann", home().string(), "box.example");
        env["TZ"] = "XYZ-5";
        // A sanitized build would refuse to run with nss_wrapper preloaded first.
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    }

    fs::path home() const { return dir.path() / "home"; }
    bool journal_exists() const { return fs::exists(home() / ".fenwo"); }

    Result fenwo(std::vector<std::string> args) {
        args.insert(args.begin(), testsupport::fenwo_binary());
        return testsupport::run(args, env);
    }

    std::string listing() const {
        return "Usage of " + testsupport::fenwo_binary() +
               ":\n"
               "  -h\toutput help\n"
               "  -p string\n"
               "    \tpublish to web\n";
    }

    testsupport::TempDir dir;
    testsupport::TempDir db;
    std::map<std::string, std::string> env;
};

TEST_F(Fenwo, HelpPrintsTheUsageTextAndTouchesNothing) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-h"}, {"-h", "-p", "x"}, {"-p", "x", "--h"}}) {
        SCOPED_TRACE(args.back());
        const Result r = fenwo(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(usageText));
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(journal_exists());
    }
}

TEST_F(Fenwo, HelpOptionOfTheParserPrintsOnlyTheListing) {
    for (const char* arg : {"-help", "--help"}) {
        const Result r = fenwo({arg});
        EXPECT_EQ(r.status, 0) << arg;
        EXPECT_EQ(r.out, "") << arg;
        EXPECT_EQ(r.err, listing()) << arg;
    }
}

TEST_F(Fenwo, OptionErrorsNameTheProblemThenListTheOptions) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-p"}, "flag needs an argument: -p"},
        {{"-x"}, "flag provided but not defined: -x"},
        {{"-h", "--publish=web:dir"}, "flag provided but not defined: -publish"},
        {{"-h=maybe"}, "invalid boolean value \"maybe\" for -h: parse error"},
        {{"-=p"}, "bad flag syntax: -=p"},
    };
    for (const auto& [args, line] : cases) {
        SCOPED_TRACE(line);
        const Result r = fenwo(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, line + "\n" + listing());
        EXPECT_FALSE(journal_exists());
    }
}

TEST_F(Fenwo, UnknownUserIsFatalWhateverTheEnvironmentSays) {
    // The database knows someone else only; HOME and USER still name ann.
    testsupport::write_file(db.path() / "passwd", "other:x:" + std::to_string(getuid() + 4242) +
                                                      ":" + std::to_string(getgid()) +
                                                      ":Other:/nonexistent:/bin/sh\n");
    ASSERT_EQ(env["HOME"], home().string());
    ASSERT_EQ(env["USER"], "ann");
    expect_fatal(
        [&] {
            return fenwo({"-p", "web:public_html"});
        },
        "unable to look up the current user (uid " + std::to_string(getuid()) +
            ") in the user database: no such entry");
    EXPECT_FALSE(journal_exists());
}

TEST_F(Fenwo, UnreadableHostNameIsFatal) {
    // Longer than any host name the kernel can hold, so gethostname fails.
    env["NSS_WRAPPER_HOSTNAME"] = std::string(300, 'a');
    expect_fatal([&] { return fenwo({}); }, "unable to read the host name: File name too long");
    EXPECT_FALSE(journal_exists());
}

TEST_F(Fenwo, KnownUserGetsPastTheIdentityLookups) {
    // Without a terminal the event loop may refuse to start, but the identity
    // must not be what stops the program; extra words are ignored.
    const Result r = fenwo({"-p", "nocolon", "extra", "-x"});
    EXPECT_EQ(r.err.find("user database"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("host name"), std::string::npos) << r.err;
    if (r.status != 0) {
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(is_fatal_line(r.err)) << r.err;
    }
}

// The module beside the program, as built.
fs::path built_module() {
    return fs::path(testsupport::fenwo_binary()).parent_path() / "fenwo-steps.so";
}

// The build identity in the module's note: the 16 characters after the
// note's name.
std::string identity_of(const std::string& module) {
    const std::string name("fenwo\0\0\0", 8);
    const std::size_t at = module.find(name);
    if (at == std::string::npos) return "";
    return module.substr(at + name.size(), 16);
}

TEST_F(Fenwo, MissingOrForeignModuleIsFatalBeforeTheFirstFrame) {
    const std::string module = testsupport::read_file(built_module());
    const std::string ours = identity_of(module);
    ASSERT_EQ(ours.size(), 16u);
    std::string foreign = module;
    foreign.replace(foreign.find(ours), ours.size(), "0123456789abcdef");
    ASSERT_EQ(identity_of(foreign), "0123456789abcdef");

    const fs::path lone = dir.path() / "bin" / "fenwo";
    const std::string beside = (lone.parent_path() / "fenwo-steps.so").string();
    const std::string installed = (dir.path() / "lib" / "fenwo" / "fenwo-steps.so").string();
    const std::string advice = "): build both again, or install them together with cmake --install";
    struct Case {
        const char* what;
        std::optional<std::string> module;  // the file beside the program
        std::string line;
    };
    const std::vector<Case> cases = {
        {"alone", std::nullopt,
         "unable to find the program's steps: neither " + beside + " nor " + installed +
             " exists; install fenwo with cmake --install, or keep fenwo-steps.so beside the "
             "program"},
        {"another build", foreign,
         beside + " is of another build of fenwo (build 0123456789abcdef, the program's is build " +
             ours + advice},
        {"no identity", testsupport::read_file(env["LD_PRELOAD"]),
         beside + " is of another build of fenwo (no build identity, the program's is build " +
             ours + advice},
        {"cut short", module.substr(0, 100),
         "unable to read the build identity of " + beside + ": its program headers are cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(lone.parent_path());
        fs::create_directories(lone.parent_path());
        fs::copy_file(testsupport::fenwo_binary(), lone);
        if (c.module) testsupport::write_file(beside, *c.module);
        expect_fatal(
            [&] {
                return testsupport::run({lone.string(), "-p", "web:dir"}, env);
            },
            c.line);
        EXPECT_FALSE(journal_exists());
    }
}

}  // namespace
