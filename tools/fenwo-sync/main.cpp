// fenwo-sync: joins the journal in the home directory with its remote
// origin, for notes recorded on several machines, says per branch what it
// did and lists the notes it took, and with -p publishes the joined page as
// fenwo -p does.
#include <git2.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "gitrepo.h"
#include "journal.h"
#include "page.h"
#include "posix/posix.h"
#include "quote/quote.h"
#include "scp_publish.h"
#include "sync.h"

namespace {

constexpr std::string_view kUsage =
    "usage: fenwo-sync [-p host:dir]\n"
    "Joins the journal ~/.fenwo with its remote origin: fetches origin's branches,\n"
    "puts this machine's notes that origin lacks on top of origin's, and pushes.\n"
    "  -p host:dir  then renders the page from the joined journal and uploads it\n"
    "               as fenwo -p does, before the push\n"
    "  -h, --help   show this text\n";

// Every text fenwo-sync prints may hold what origin sent.
void say(std::ostream& out, std::string_view text) {
    out << quote::terminal(text) << '\n';
}

// ctrl+c leaves at once, with no lock file left behind.
void leave(int sig) {
    posix::remove_files_on_abrupt_exit();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// What fenwo -p does once the note is recorded: every note read back, the
// page rendered and uploaded, over the same connection code.
std::optional<Error> publish(const model& m) {
    auto connection = connectUpload(m);
    auto [notes, err] = getMessages(m);
    if (err) return err;
    model with_notes = m;
    with_notes.gitMessages = std::move(notes);
    auto html = generateHtml(with_notes);
    if (!html) return html.error();
    PageReader page(*html);
    return scpPublish(page, *connection);
}

}  // namespace

int main(int argc, char** argv) {
    std::string target;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "-p" && i + 1 < argc) {
            target = argv[++i];
            continue;
        }
        if (arg.starts_with("-p=")) {
            target = arg.substr(3);
            continue;
        }
        std::cerr << (arg == "-p" ? "fenwo-sync: -p needs host:dir\n"
                                  : "fenwo-sync: unknown argument: " + quote::terminal(arg) + "\n")
                  << kUsage;
        return 2;
    }
    // A signal ignored from the start (a job started with nohup) stays so.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (::signal(sig, leave) == SIG_IGN) ::signal(sig, SIG_IGN);
    // libgit2 maps the packs it reads in windows of up to 1 GiB and keeps up
    // to 8 GiB of them mapped: a fetched pack would stay in memory as a whole
    // while it is indexed.
    gitrepo::init_libgit2();
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, std::size_t(1) << 20);
    git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, std::size_t(8) << 20);

    int rc = 0;
    auto user = posix::current_user(&rc);
    if (!user || user->home.empty()) {
        std::cerr << "fenwo-sync: unable to find the home directory in the user database: "
                  << (rc ? std::generic_category().message(rc) : "no entry for this user") << '\n';
        return 1;
    }
    model m;
    m.username = user->name;
    m.homeDir = user->home;
    m.gitDir = (std::filesystem::path(user->home) / ".fenwo").lexically_normal().string();
    m.publish = target;

    SyncOptions options;
    if (!target.empty()) options.before_push = [&] { return publish(m); };
    if (::isatty(STDERR_FILENO))
        options.waiting = [](const std::string& what) { say(std::cerr, what); };
    SyncResult result = syncJournal(m.gitDir, options);

    if (!result.repaired.empty()) say(std::cout, result.repaired);
    if (!result.unauthenticated.empty())
        say(std::cout, "origin is reached over " + result.unauthenticated +
                           ", which proves nothing of who answers: anyone on the way may have "
                           "changed what it sent");
    bool any = false;
    for (const BranchSync& branch : result.branches)
        if (auto line = describe(branch, result.pushed)) {
            say(std::cout, *line);
            any = true;
        }
    for (const OriginMerge& merge : result.merges)
        say(std::cout, "origin holds a merge, " + merge.id + " \"" + merge.subject +
                           "\", which the page shows as a note");
    if (!result.taken.empty()) {
        std::cout << "taken from origin, and published as they are:\n";
        std::cout << result.taken;
    }
    if (result.published) say(std::cout, "published to " + target);
    if (result.err) {
        std::cout.flush();
        say(std::cerr, result.err->text);
        return 1;
    }
    if (!any && !result.published)
        std::cout << "nothing to do: the journal and origin hold the same notes\n";
    std::cout.flush();
    return std::cout ? 0 : 1;
}
