// The module side of the steps: the table of the operations it holds, and
// its build identity, both exported and as an ELF note the program reads from
// the file before loading it. A note is recorded here by hand; every other
// step is the second half's (steps_net.h), loaded beside this file when a
// step first needs it.
#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "build_id.h"
#include "journal_record.h"
#include "posix/posix.h"
#include "steps.h"
#include "steps_guard.h"
#include "steps_net.h"

static_assert(sizeof(FENWO_BUILD_ID) - 1 == 16, "the note below holds 16 bytes");

#if defined(__ELF__)
// Name size, descriptor size, type; the name "fenwo" and the identity, each
// padded to four bytes. An allocated note: the linker keeps it in a PT_NOTE
// segment near the start of the file.
asm(".pushsection .note.fenwo, \"a\", %note\n"
    ".balign 4\n"
    ".long 6\n"
    ".long 16\n"
    ".long 1\n"
    ".asciz \"fenwo\"\n"
    ".balign 4\n"
    ".ascii \"" FENWO_BUILD_ID
    "\"\n"
    ".balign 4\n"
    ".popsection\n");
#endif

extern "C" __attribute__((visibility("default"))) const char fenwo_steps_build[] = FENWO_BUILD_ID;

namespace {

namespace fs = std::filesystem;

StepsHost g_host;

// The second half, loaded once, by whichever step or preparing asks first;
// the others wait for it.
struct Net {
    std::once_flag once;
    const NetSteps* steps = nullptr;
    std::string failure;
};
Net g_net;

void load_net() {
    Dl_info self{};
    if (!::dladdr(reinterpret_cast<void*>(&load_net), &self) || !self.dli_fname) {
        g_net.failure = "unable to find the steps module's own file";
        return;
    }
    const std::string module = (fs::path(self.dli_fname).parent_path() / FENWO_NET_MODULE).string();
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        g_net.failure = ::dlerror();
        return;
    }
    auto build = static_cast<const char*>(::dlsym(handle, "fenwo_net_build"));
    if (!build || std::string_view(build) != FENWO_BUILD_ID) {
        g_net.failure = module +
                        " is of another build of fenwo: build both again, or install "
                        "them together with cmake --install";
        return;
    }
    auto entry =
        reinterpret_cast<const NetSteps* (*)(const StepsHost*)>(::dlsym(handle, "fenwo_net"));
    if (!entry) {
        g_net.failure = module + " has no table of steps";
        return;
    }
    g_net.steps = entry(&g_host);
}

const Steps* net() {
    std::call_once(g_net.once, load_net);
    return g_net.steps ? &g_net.steps->steps : nullptr;
}

Error unable_to_load(const char* operation) {
    return Error{std::string(operation) + ": unable to load the program's steps: " + g_net.failure};
}

// Every step as the second half does it, loading that half first.
namespace to_net {
#define FENWO_TO_NET(name, params, args, ...)                    \
    __VA_ARGS__ name params {                                    \
        if (const Steps* steps = net()) return steps->name args; \
        return failed_step<__VA_ARGS__>(unable_to_load(#name));  \
    }
FENWO_STEPS(FENWO_TO_NET)
#undef FENWO_TO_NET
}  // namespace to_net

// The steps of this half: its own recording and push, and the second half's
// others. (A name declared here is found before those the using-directive
// brings in.)
namespace first_half {

using namespace to_net;

std::optional<Error> saveMessage(const model& m) {
    const journal_record::Recording by_hand = journal_record::record(m);
    switch (by_hand.outcome) {
        case journal_record::Recording::Outcome::recorded: {
            // Packing is upkeep: a failure of it, the second half's load
            // included, loses nothing and is left for the next recording.
            if (journal_record::packing_due_after(m.gitDir, by_hand.commit) && net())
                (void)g_net.steps->pack(fs::path(m.gitDir) / ".git");
            return std::nullopt;
        }
        case journal_record::Recording::Outcome::failed:
            return Error{by_hand.failure};
        case journal_record::Recording::Outcome::left_to_libgit2:
            break;
    }
    return to_net::saveMessage(m);
}

std::optional<Error> remotePush(const model& m, PushPlan* plan, const PushSettings& settings) {
    // A journal without a remote counts as pushed: with no plan made, nothing
    // is loaded for it.
    if (!plan && journal_record::has_no_remote(m.gitDir)) return std::nullopt;
    return to_net::remotePush(m, plan, settings);
}

}  // namespace first_half

void prepare(const std::string& gitDir, bool publishing) {
    journal_record::prepare(gitDir);
    if (publishing || !journal_record::has_no_remote(gitDir)) net();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const Steps* fenwo_steps(const StepsHost* host) {
    // Files registered here are removed by the program's signal handler.
    posix::use_abrupt_exit_registry(host->abrupt_exit);
    g_host = *host;
    // Nothing a step throws crosses into the program: each entry turns it
    // into the step's failure.
    using steps_guard::guarded;
    static const Steps steps{
#define FENWO_FILL_STEP(name, params, args, ...) \
    .name = [] params { return guarded(#name, [&] { return first_half::name args; }); },
        FENWO_STEPS(FENWO_FILL_STEP)
#undef FENWO_FILL_STEP
            .prepare =
            [](const std::string& gitDir, bool publishing) noexcept {
                // Loading ahead is only ahead: a step that needs what failed
                // to load reports it.
                try {
                    prepare(gitDir, publishing);
                } catch (...) {
                }
            },
    };
    return &steps;
}
