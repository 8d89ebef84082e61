// The module's second half: the steps over libgit2 and the network, and its
// build identity.
#include "build_id.h"
#include "gitrepo.h"
#include "journal_pack.h"
#include "posix/posix.h"
#include "steps_guard.h"
#include "steps_net.h"

extern "C" __attribute__((visibility("default"))) const char fenwo_net_build[] = FENWO_BUILD_ID;

namespace {

std::optional<std::string> pack(const std::filesystem::path& git_dir) noexcept {
    try {
        return journal_pack::pack(git_dir);
    } catch (...) {
        return steps_guard::thrown("packing").text;
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const NetSteps* fenwo_net(const StepsHost* host) {
    // Files registered here are removed by the program's signal handler.
    posix::use_abrupt_exit_registry(host->abrupt_exit);
    gitrepo::init_libgit2();
    // Nothing a step throws crosses into the first half (each half has its
    // own C++ runtime): each entry turns it into the step's failure.
    using steps_guard::guarded;
    static const NetSteps steps{
        .steps =
            {
#define FENWO_FILL_STEP(name, params, args, ...) \
    .name = [] params { return guarded(#name, [&] { return ::name args; }); },
                FENWO_STEPS(FENWO_FILL_STEP)
#undef FENWO_FILL_STEP
                    .prepare = nullptr,
            },
        .pack = pack,
    };
    return &steps;
}
