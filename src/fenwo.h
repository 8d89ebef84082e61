// Start-up: the command line, the user's identity, the initial prompt state,
// and the run of the event loop.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "model.h"

namespace flag {
struct ParseError;
}

// The option values, set by handleCliFlags.
extern bool helpFlag;
extern std::string publishFlag;

// The placeholders the empty input line shows, one picked per run.
extern const std::array<std::string_view, 6> motivatingExamples;

// What -h prints on standard output.
extern const std::string_view usageText;

// The current user as the user database knows them.
struct User {
    std::string username;
    std::string homeDir;
};

// Defines -h and -p on a fresh option set, bound to helpFlag and publishFlag,
// and parses the arguments after argv[0]. A failure carries the text for
// standard error and the exit status (2, or 0 for -help).
std::expected<void, flag::ParseError> handleCliFlags(int argc, char** argv);

// The user database's entry for the real user id; the environment's USER and
// HOME play no part.
std::expected<User, Error> currentUser();

// The host name as the kernel reports it.
std::expected<std::string, Error> hostName();

// The state the prompt starts from: a focused input with a random placeholder.
model initialModel(const User& user, const std::string& hostname, const std::string& publish);

// How the program reaches the steps that run after the prompt: `find` checks
// for them before the first frame (a failure is fatal at start-up), `load`
// runs once the first frame is drawn, with the journal's path and whether the
// run publishes, `join` after the loop has ended. Empty where the steps are
// linked in, as in the tests.
struct StepsLoading {
    std::function<std::optional<Error>()> find;
    std::function<void(const std::string& gitDir, bool publishing)> load;
    std::function<void()> join;
};

// Where the program's own texts go, each handed over whole: standard output
// and standard error in the program, strings in the tests. The program has
// no iostreams: their set-up at start-up costs more than the prompt's frame.
using TextSink = std::function<void(std::string_view)>;

// The whole program; returns the exit status. Usage text and option errors go
// to `out` and `err`; a fatal start-up error goes to `err` as one dated line.
int fenwoMain(int argc, char** argv, const TextSink& out, const TextSink& err,
              const StepsLoading& steps = {});
