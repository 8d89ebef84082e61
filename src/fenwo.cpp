// The program's entry: options, the usage text, the user's identity, the
// initial prompt state, and the run of the event loop.
#include "fenwo.h"

#include "flag/flag.h"
#include "posix/posix.h"
#include "prompt.h"
#include "tui/textinput.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

bool helpFlag = false;
std::string publishFlag;

const std::array<std::string_view, 6> motivatingExamples = {
    "Drinking a tea...",   "Reading a nice book...",      "Hacking on Tarnwick...",
    "Eating good food...", "Hanging out with friends...", "Dancing to the revolution...",
};

const std::string_view usageText =
    "fenwo [options]\n"
    "\n"
    "fenwo is an implementation of Tiksa: it keeps what you are up to as notes in a git journal "
    "and can publish them as a web page.\n"
    "\n"
    "Options:\n"
    "  -h    output help\n"
    "  -p    publish to web\n"
    "\n"
    "Example:\n"
    "  fenwo -p myhost:public_html/fenwo\n";

std::expected<void, flag::ParseError> handleCliFlags(int argc, char** argv) {
    flag::FlagSet set(argc > 0 && argv[0] ? argv[0] : "fenwo");
    set.bool_var(&helpFlag, "h", false, "output help");
    set.string_var(&publishFlag, "p", "", "publish to web");
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    // Whatever follows the options is of no use to the program.
    if (auto rest = set.parse(args); !rest) return std::unexpected(std::move(rest.error()));
    return {};
}

std::expected<User, Error> currentUser() {
    int rc = 0;
    auto entry = posix::current_user(&rc);
    if (entry) return User{entry->name, entry->home};
    const std::string what = "unable to look up the current user (uid " + std::to_string(getuid()) +
                             ") in the user database: ";
    // "No such file or directory" would mislead for a missing entry.
    if (rc == 0) return std::unexpected(Error{what + "no such entry"});
    return std::unexpected(Error{what + std::generic_category().message(rc)});
}

std::expected<std::string, Error> hostName() {
    // HOST_NAME_MAX is not everywhere (macOS has none); the limit is asked for.
    const long limit = sysconf(_SC_HOST_NAME_MAX);
    std::vector<char> buf(std::size_t(limit > 0 ? limit : 255) + 1, '\0');
    if (gethostname(buf.data(), buf.size()) != 0)
        return std::unexpected(
            Error{"unable to read the host name: " + std::generic_category().message(errno)});
    buf.back() = '\0';
    return std::string(buf.data());
}

namespace {

std::string_view random_example() {
    // One draw per run straight from the system's source: an engine seeded
    // from it would cost more to set up than the draw it serves.
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, motivatingExamples.size() - 1);
    return motivatingExamples[pick(source)];
}

// The journal's path: a lexical join, so "/" gives "/.fenwo" and a trailing or
// doubled separator in the home directory leaves no trace.
std::string journal_path(const std::string& home) {
    return (std::filesystem::path(home) / ".fenwo").lexically_normal().string();
}

int fatal(const TextSink& err, const std::string& text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = "0000/00/00 00:00:00";
    if (localtime_r(&now, &local) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    err(std::string(stamp) + ' ' + text + '\n');
    return 1;
}

}  // namespace

model initialModel(const User& user, const std::string& hostname, const std::string& publish) {
    model m;
    m.input = Boxed<tui::TextInput>::make();
    m.input->set_placeholder(std::string(random_example()));
    m.input->focus();
    m.username = user.username;
    m.hostname = hostname;
    m.homeDir = user.homeDir;
    m.gitDir = journal_path(user.homeDir);
    m.publish = publish;
    return m;
}

int fenwoMain(int argc, char** argv, const TextSink& out, const TextSink& err,
              const StepsLoading& steps) {
    if (auto parsed = handleCliFlags(argc, argv); !parsed) {
        err(parsed.error().text());
        return parsed.error().status;
    }
    if (helpFlag) {
        out(usageText);
        return 0;
    }
    auto user = currentUser();
    if (!user) return fatal(err, user.error().text);
    auto host = hostName();
    if (!host) return fatal(err, host.error().text);
    if (steps.find)
        if (auto missing = steps.find()) return fatal(err, missing->text);
    model initial = initialModel(*user, *host, publishFlag);
    std::function<void()> started;
    if (steps.load)
        started = [&steps, gitDir = initial.gitDir, publishing = !initial.publish.empty()] {
            steps.load(gitDir, publishing);
        };
    auto failed = runLoop(std::move(initial), started);
    if (steps.join) steps.join();
    if (failed) return fatal(err, failed->text);
    return kQuitStatus;
}
