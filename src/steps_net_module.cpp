// The module's second half: the steps over libgit2 and the network, and its
// build identity.
#include <cstring>

#include "build_id.h"
#include "gitrepo.h"
#include "journal.h"
#include "journal_pack.h"
#include "page.h"
#include "posix/posix.h"
#include "push.h"
#include "scp_publish.h"
#include "steps_guard.h"
#include "steps_net.h"

extern "C" __attribute__((visibility("default"))) const char fenwo_net_build[] = FENWO_BUILD_ID;

namespace {

std::optional<std::string> pack_if_due(const std::filesystem::path& git_dir,
                                       const journal_record::ObjectId& newest) noexcept {
    try {
        git_oid id;
        std::memcpy(id.id, newest.data(), newest.size());
        return journal_pack::pack_if_due(git_dir, id);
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
        .steps = {
            .saveMessage =
                [](const model& m) {
                    return guarded("saveMessage", [&] { return saveMessage(m); });
                },
            .getMessages =
                [](const model& m) {
                    return guarded("getMessages", [&] { return getMessages(m); });
                },
            .generateHtml =
                [](const model& m) {
                    return guarded("generateHtml", [&] { return generateHtml(m); });
                },
            .connectPush =
                [](const model& m, const PushSettings& settings) {
                    return guarded("remotePush", [&] { return connectPush(m, settings); });
                },
            .remotePush =
                [](const model& m, PushConnection* ahead, const PushSettings& settings) {
                    return guarded("remotePush", [&] { return remotePush(m, ahead, settings); });
                },
            .connectUpload =
                [](const model& m, const PublishSettings& settings) {
                    return guarded("scpPublish", [&] { return connectUpload(m, settings); });
                },
            .scpPublish =
                [](PageReader& page, UploadConnection& connection) {
                    return guarded("scpPublish", [&] { return scpPublish(page, connection); });
                },
            .prepare = nullptr,
        },
        .pack_if_due = pack_if_due,
    };
    return &steps;
}
