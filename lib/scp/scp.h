// The sending side of the SCP protocol for one file: the remote sink's
// command line ("scp -q -d -t <dir>"), the file's header, its bytes and the
// end message, each answered by a status byte, and the failure texts of each
// step; and the replacing of a file whole, through a temporary file that is
// renamed over it, over SCP or, for hosts that allow nothing else, SFTP. The
// remote commands run behind two small interfaces: an SSH session in the
// program, a script in the tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ssh/ssh.h"

namespace scp {

using Milliseconds = std::chrono::milliseconds;

// A started remote command's streams: the calls of ssh::Channel the sender
// makes.
class Stream {
  public:
    virtual ~Stream() = default;
    virtual std::optional<ssh::Error> write(std::string_view bytes) = 0;
    virtual std::expected<std::size_t, ssh::Error> read(std::span<char> buffer,
                                                        std::optional<Milliseconds> limit) = 0;
    virtual std::optional<ssh::Error> send_eof() = 0;
    // Asked once the command's output has ended: its exit status, which may
    // be given a moment to arrive; none when it did not.
    virtual std::optional<int> exit_status() = 0;
};

// Where remote commands start: ssh::Session in the program.
class Remote {
  public:
    virtual ~Remote() = default;
    virtual std::expected<std::unique_ptr<Stream>, ssh::Error> exec(std::string_view command) = 0;
};

// `path` in canonical form, lexically: runs of slashes become one, "."
// elements go, a ".." element takes the element before it with it (at the
// root it goes alone; leading ".." of a relative path stay), no trailing
// slash but the root's, "." for nothing.
std::string clean(std::string_view path);

// The directory a remote path's file goes into: everything up to its last
// slash, cleaned ("www//index.html" gives "www", "/index.html" gives "/"),
// and never beginning with "-" ("-www/index.html" gives "./-www").
std::string target_directory(std::string_view remote_path);

// The sink's command line for a directory: scp -q -d -t 'www'. With -d the
// sink refuses a target that is no directory, rather than write the file
// under the target's own name. The directory is quoted for the remote shell,
// so a single quote in it stays part of the name.
std::string sink_command(std::string_view directory);

// The line that announces a file: "C0644 812 index.html\n".
std::string header(unsigned mode, std::size_t length, std::string_view name);

struct Limits {
    // From starting the command to its first status byte.
    Milliseconds start{10'000};
};

// Starts the sink for the directory of `remote_path` and sends `contents` as
// the file named by the path's last element, with `mode`, no time stamps.
// The end message's failure is ignored; then the command's input is closed
// and its stream dropped. Nothing on success, else the failure text, always
// beginning "scp: ".
std::optional<std::string> copy(Remote& remote, std::string_view remote_path,
                                std::string_view contents, unsigned mode, Limits limits = {});

// Why an upload failed.
struct Failure {
    std::string text;  // begins "scp: "
    // No SCP sink ran: its command was refused, or ended or wrote something
    // other than a status byte before the first one (a host that allows
    // SFTP only says so on the command's output). Not set for a sink that
    // stopped answering.
    bool no_sink = false;
};

// Puts `contents` in place of the file at `remote_path` whole or not at all,
// where scp itself would write it: through symbolic links (the host follows
// them, in one "sh -c" command that also gives the old file's mode), copied
// as `temporary_name` into the directory of the file that is replaced, then
// given the old file's mode and renamed over it with "mv -f". A new file
// gets `mode`, less the host's umask, as with scp. A failed copy removes the
// temporary file ("rm -f") unless the host stopped answering. A host that
// does not run that command (a shell that runs the sink and nothing else)
// gets the file copied directly, as copy() does, with nothing left beside
// it; as does one that will not rename, after the temporary file is
// removed. Nothing on success.
std::optional<Failure> replace(Remote& remote, std::string_view remote_path,
                               std::string_view temporary_name, std::string_view contents,
                               unsigned mode, Limits limits = {});

// The same over SFTP, for a host that runs no sink: links followed, the
// temporary file written beside the file it replaces with `mode` (less the
// server's umask), given the old file's mode, and renamed over it in one
// step where the server offers posix-rename@openssh.com, else after the old
// file is removed. The temporary file is removed after any failure unless
// the server stopped answering or made no sense. Nothing on success, else a
// failure text beginning "sftp: ".
std::optional<std::string> replace(ssh::Sftp& sftp, std::string_view remote_path,
                                   std::string_view temporary_name, std::string_view contents,
                                   unsigned mode);

// Removes the files `names` from the directory of `remote_path` ("rm -f").
// Whether the command ran and succeeded.
bool remove_beside(Remote& remote, std::string_view remote_path,
                   std::span<const std::string> names);
// The same over SFTP: whether each is gone (removed, or missing already).
bool remove_beside(ssh::Sftp& sftp, std::string_view remote_path,
                   std::span<const std::string> names);

}  // namespace scp
