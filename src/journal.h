// The journal: the git repository at gitDir that holds one commit per note.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"

struct model;

// One note as read back: the author date (YYYY-MM-DD at the commit's own offset)
// and the commit message byte for byte.
struct gitMessage {
    std::string Date;
    std::string Message;
    friend bool operator==(const gitMessage&, const gitMessage&) = default;
};
using gitMessages = std::vector<gitMessage>;

// Records m.message as a new commit, creating the journal on first use.
std::optional<Error> saveMessage(const model& m);

// Every note reachable from HEAD, depth-first pre-order along first parents.
// On failure the list holds the notes collected before it.
std::pair<gitMessages, std::optional<Error>> getMessages(const model& m);
