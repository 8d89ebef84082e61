// The upload of the status page (the steps module's side of publishing): the
// page is sent over SSH and SCP as index.html into the directory of the
// publish target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "steps.h"

// Its two steps are declared with the others in steps.h:
//
// connectUpload(m, settings) starts connecting for an upload to the state's
// publish target ("alias:directory"): logging in as the configuration's User
// for the alias, else the state's username, with the SSH agent's keys when
// IdentityFile is set for the alias. Reads `publish` and `username` (and
// `homeDir`, the home directory from the user database, for the known-hosts
// file). The UploadConnection is made on a thread of its own from the moment
// it is asked for, so that the handshake and the login overlap the reading of
// the notes and the rendering of the page. What it meets waits in it until
// the page is sent, and is reported then, as an upload made after the page
// would report it. Dropped unused, it gives the connection up at once (only a
// name still resolving or an agent still answering keeps it, each within its
// own limit).
//
// scpPublish(page, connection) uploads the page as index.html into the
// directory of the publish target, over the connection, once it is made.
// Nothing on success.

// scpPublish, connecting first.
std::optional<Error> scpPublish(PageReader& page, const model& m,
                                const PublishSettings& settings = {});

// The publish target split at its colons: the host alias and the remote
// directory, any further fields dropped; nothing without a colon.
struct PublishTarget {
    std::string alias;
    std::string directory;
};
std::optional<PublishTarget> split_target(std::string_view publish);
