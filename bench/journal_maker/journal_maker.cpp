// Journals for the benchmarks, through saveMessage and git fast-import.
#include "journal_maker.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "journal.h"
#include "journal_pack.h"

namespace fs = std::filesystem;

namespace benchjournal {

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// The script goes through the shell, which the callers need for redirection and wildcards. Any
// status but zero ends the process.
void sh(const std::string& script) {
    if (std::system(script.c_str()) != 0) die("failed: " + script);
}

}  // namespace

std::string note(int i) {
    static const char* const kinds[] = {
        "Reading a nice book, chapter %d of *many*",
        "Hacking on [fenwo](https://example.com/fenwo/%d) with `make -j`",
        "Drinking a tea... **green**, cup %d",
        "Dancing to the revolution -- track %d, \"loud\"",
        "Eating good food: soup, bread & cheese (day %d)",
    };
    char text[160];
    // The text depends on `i` alone, so journals of one size hold the same notes: 7 % 5 is 2,
    // giving "cup 7". A negative `i` would index before the array.
    std::snprintf(text, sizeof text, kinds[i % 5], i);
    return text;
}

model make_journal(const fs::path& home, int notes, Objects objects) {
    fs::create_directories(home);
    model m;
    m.username = "ann";
    m.hostname = "box";
    m.homeDir = home.string();
    m.gitDir = (home / ".fenwo").string();
    m.message = note(0);
    if (auto e = saveMessage(m)) die(e->text);
    if (notes <= 1) return m;

    // Ten minutes apart and all in the past, as a journal kept with a right
    // clock is: the note a benchmark records next is the newest.
    const long long first = static_cast<long long>(std::time(nullptr)) - 600LL * notes;
    const fs::path stream = home / "notes.fi";
    {
        // The inner block closes the file, which writes out its buffer before fast-import reads
        // it.
        std::ofstream out(stream, std::ios::binary);
        for (int i = 1; i < notes; ++i) {
            const std::string msg = note(i);
            const std::string when = std::to_string(first + 600LL * i) + " +0100\n";
            out << "commit refs/heads/master\n"
                << "author ann <ann@box> " << when << "committer ann <ann@box> " << when << "data "
                << msg.size() << "\n"
                << msg << "\n";
            // Only the first commit names its parent, which joins the import to the note
            // saveMessage recorded; later ones follow the branch tip within the stream. The ^0
            // makes it a commit, as a branch cannot start from its own name.
            if (i == 1) out << "from refs/heads/master^0\n";
        }
    }
    const std::string git = "git -C '" + m.gitDir + "' ";
    sh(git + "fast-import --quiet < '" + stream.string() + "'");
    fs::remove(stream);
    if (objects == Objects::loose) {
        const fs::path pack = home / "notes.pack";
        const std::string packs = m.gitDir + "/.git/objects/pack/";
        // The pack has to leave the repository first: unpack-objects skips objects the repository
        // already has, so it would write nothing loose.
        sh("mv " + packs + "*.pack '" + pack.string() + "' && rm -f " + packs + "*");
        sh(git + "unpack-objects -q < '" + pack.string() + "'");
        fs::remove(pack);
    } else if (objects == Objects::journal) {
        if (auto e = journal_pack::pack(fs::path(m.gitDir) / ".git", {.everything = true})) die(*e);
    }
    return m;
}

}  // namespace benchjournal
