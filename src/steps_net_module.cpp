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
#include "steps_net.h"

extern "C" __attribute__((visibility("default"))) const char fenwo_net_build[] = FENWO_BUILD_ID;

namespace {

std::optional<std::string> pack_if_due(const std::filesystem::path& git_dir,
                                       const journal_record::ObjectId& newest) {
    git_oid id;
    std::memcpy(id.id, newest.data(), newest.size());
    return journal_pack::pack_if_due(git_dir, id);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const NetSteps* fenwo_net(const StepsHost* host) {
    // Files registered here are removed by the program's signal handler.
    posix::use_abrupt_exit_registry(host->abrupt_exit);
    gitrepo::init_libgit2();
    static const NetSteps steps{
        .steps =
            {
                .saveMessage = saveMessage,
                .getMessages = getMessages,
                .generateHtml = generateHtml,
                .connectPush = connectPush,
                .remotePush = remotePush,
                .connectUpload = connectUpload,
                .scpPublish = scpPublish,
                .prepare = nullptr,
            },
        .pack_if_due = pack_if_due,
    };
    return &steps;
}
