// Recording a note without libgit2. A journal in the shape recording keeps it
// in (HEAD on a branch or detached, no staged files, a config of plain settings, the
// branch in its own file) gets its commit written here: a handful of small
// reads and writes, and nothing to load but zlib. Any other journal, and any
// case this code is not sure of, is left to the libgit2 path of saveMessage
// before anything is written, so both give the same commit and the same
// errors.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "model.h"

namespace journal_record {

using ObjectId = std::array<unsigned char, 20>;

// Creates the git directory's skeleton where it is missing. The outcome is
// "already exists" (true) when HEAD is there, so nothing else is touched.
std::expected<bool, std::string> initialise(const std::filesystem::path& git_dir);

// A small file's content (HEAD, a branch, the config), or nothing when it
// does not exist. The open does not block, so a FIFO in its place cannot
// stall the run, and anything but a regular file is refused.
std::expected<std::optional<std::string>, std::string> read_small_file(
    const std::filesystem::path& path);

struct Recording {
    enum class Outcome {
        recorded,         // the note is on disk and on the branch
        failed,           // `failure` holds saveMessage's whole error text
        left_to_libgit2,  // the journal is not of the plain shape; nothing written
                          // but the skeleton's missing directories
    };
    Outcome outcome = Outcome::left_to_libgit2;
    std::string failure;
    ObjectId commit{};
};

// saveMessage's recording of m.message (initialisation included) for a
// journal of the plain shape. The object is flushed, then its name; the
// branch's new content is flushed beside that, and the branch moved and its
// directory flushed last, so no reference ever points at an object that a
// power cut could take away.
Recording record(const model& m);

// About this many loose objects start a packing (journal_pack.h).
inline constexpr std::size_t kLooseLimit = 512;

// Whether about `limit` loose objects have gathered, estimated as git does:
// the directory of `newest` and the three after it, times 64.
bool packing_due(const std::filesystem::path& git_dir, const ObjectId& newest, std::size_t limit);

// Readies the next recording while its note is typed: the time zone read,
// the files that earlier recordings replaced on their branch removed (record
// keeps each under another name, so that freeing it costs the recording
// nothing), and whether packing is due found.
void prepare(const std::string& gitDir);

// Whether about kLooseLimit loose objects will have gathered once `newest`
// is recorded: as prepare found it for this journal, the first time it is
// asked after prepare, else counted now.
bool packing_due_after(const std::string& gitDir, const ObjectId& newest);

// True when the journal's config surely names no remote: there is none, or
// it holds plain settings without a remote section and without includes.
// False whenever that is not certain.
bool has_no_remote(const std::string& gitDir);

}  // namespace journal_record
