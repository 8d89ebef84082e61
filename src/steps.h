// The steps of a run after the prompt (recording, reading back, rendering,
// the push and the upload) live in a module of their own,
// fenwo-steps, loaded on first use: start-up then maps none of libgit2 and
// its libraries before the first frame. The program reaches the module
// through this table; the tests link the steps directly.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "error.h"
#include "model.h"
#include "publish.h"
#include "push.h"

struct Steps {
    // Built together with the program; a module of another build is refused.
    std::uint32_t size;
    std::uint32_t version;
    std::optional<Error> (*saveMessage)(const model&);
    std::pair<gitMessages, std::optional<Error>> (*getMessages)(const model&);
    std::expected<std::string, Error> (*generateHtml)(const model&);
    std::optional<Error> (*remotePush)(const model&);
    std::optional<Error> (*scpPublish)(PageReader&, const model&, const PublishSettings&);
};

inline constexpr std::uint32_t kStepsVersion = 3;

// The module's one export.
extern "C" const Steps* fenwo_steps();
