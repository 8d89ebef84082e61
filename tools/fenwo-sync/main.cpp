// fenwo-sync: joins the journal in the home directory with its remote
// origin, for notes recorded on several machines, and says per branch what
// it did.
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "posix/posix.h"
#include "sync.h"

namespace {

constexpr std::string_view kUsage =
    "usage: fenwo-sync\n"
    "Joins the journal ~/.fenwo with its remote origin: fetches origin's branches,\n"
    "puts this machine's notes that origin lacks on top of origin's, and pushes.\n"
    "  -h, --help  show this text\n";

}  // namespace

// Exits with 0 after a sync or the help text, 1 when the sync or its output fails, and 2 for an
// unknown argument.
int main(int argc, char** argv) {
    // Both branches return, so only the first argument counts: `-h x` prints the help, `x -h` is
    // an error.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        std::cerr << "fenwo-sync: unknown argument: " << arg << '\n' << kUsage;
        return 2;
    }

    int rc = 0;
    auto user = posix::current_user(&rc);
    if (!user || user->home.empty()) {
        std::cerr << "fenwo-sync: unable to find the home directory in the user database: "
                  << (rc ? std::generic_category().message(rc) : "no entry for this user") << '\n';
        return 1;
    }
    const std::string journal =
        (std::filesystem::path(user->home) / ".fenwo").lexically_normal().string();

    SyncResult result = syncJournal(journal);
    bool any = false;
    // Printed before the error check, because a sync that fails midway still lists the branches it
    // had already handled.
    for (const BranchSync& branch : result.branches)
        if (auto line = describe(branch, result.pushed)) {
            std::cout << *line << '\n';
            any = true;
        }
    if (result.err) {
        std::cout.flush();
        std::cerr << result.err->text << '\n';
        return 1;
    }
    // Equal branches yield no line, so `any` stays false when every branch is equal or there are
    // none.
    if (!any) std::cout << "nothing to do: the journal and origin hold the same notes\n";
    // Flushing first makes a failed write, such as to a full disk, show in the stream state tested
    // next.
    std::cout.flush();
    return std::cout ? 0 : 1;
}
