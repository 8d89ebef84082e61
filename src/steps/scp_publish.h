// The upload of the status page (the steps module's side of publishing): the
// page is sent over SSH and SCP as index.html into the directory of the
// publish target.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "model.h"
#include "settings.h"

// The bytes of a page not yet read; how many there are is known before the
// first read.
class PageReader {
  public:
    explicit PageReader(std::string_view bytes) : rest_(bytes) {}
    std::size_t size() const { return rest_.size(); }
    // Up to `max` bytes, and fewer only at the end.
    std::string_view read(std::size_t max) {
        std::string_view part = rest_.substr(0, max);
        rest_.remove_prefix(part.size());
        return part;
    }

  private:
    std::string_view rest_;
};

// The SSH connection of an upload, made on a thread of its own from the
// moment it is asked for, so that the handshake and the login overlap the
// reading of the notes and the rendering of the page. What it meets waits
// in it until the page is sent, and is reported then, as an upload made
// after the page would report it. Dropped unused, it gives the connection
// up at once (only a name still resolving or an agent still answering keeps
// it, each within its own limit).
class UploadConnection;

// Starts connecting for an upload to the state's publish target
// ("alias:directory"): logging in as the configuration's User for the
// alias, else the state's username, with the SSH agent's keys when
// IdentityFile is set for the alias. Reads `publish` and `username` (and
// `homeDir`, the home directory from the user database, for the known-hosts
// file).
std::shared_ptr<UploadConnection> connectUpload(const model& m,
                                                const PublishSettings& settings = {});

// Uploads the page as index.html into the directory of the publish target,
// over the connection, once it is made. Nothing on success.
std::optional<Error> scpPublish(PageReader& page, UploadConnection& connection);
// The same, connecting first.
std::optional<Error> scpPublish(PageReader& page, const model& m,
                                const PublishSettings& settings = {});

// The publish target split at its colons: the host alias and the remote
// directory, any further fields dropped; nothing without a colon.
struct PublishTarget {
    std::string alias;
    std::string directory;
};
std::optional<PublishTarget> split_target(std::string_view publish);
