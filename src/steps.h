// The steps of a run after the prompt (recording, reading back, rendering,
// the push and the upload) live in a module of their own, fenwo-steps:
// start-up then maps none of libgit2 and its libraries before the first
// frame. The program finds the module and checks its build identity at
// start-up (program/steps_loader.h), loads it in the background once the
// first frame is drawn, and reaches it through this table; the tests link the
// steps directly. The module records a note by itself and keeps libgit2 and
// the network in a second half of its own (steps_net.h), which it loads only
// for a run that needs them.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error.h"
#include "model.h"
#include "posix/posix.h"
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

// The push settled ahead, with its connection, and the upload's connection
// made ahead (push.h, scp_publish.h); the program only hands them on.
class PushPlan;
class UploadConnection;

// Every step, once: its name, its parameters, the arguments that hand them
// on, and its result. The declarations below, the table's fields, the
// module's filler and the program's calls through the table are all made from
// this list, so that a step is one line here, and a definition that is not of
// its line's shape does not build. What each step does is told where it is
// defined: saveMessage and getMessages in journal.h, generateHtml in page.h,
// planPush and remotePush in push.h, connectUpload and scpPublish in
// scp_publish.h.
#define FENWO_STEPS(STEP)                                                                    \
    STEP(saveMessage, (const model& m), (m), std::optional<Error>)                           \
    STEP(getMessages, (const model& m), (m), std::pair<gitMessages, std::optional<Error>>)   \
    STEP(generateHtml, (const model& m), (m), std::expected<std::string, Error>)             \
    STEP(planPush, (const model& m, const PushSettings& settings), (m, settings),            \
         std::shared_ptr<PushPlan>)                                                          \
    STEP(remotePush, (const model& m, PushPlan* plan, const PushSettings& settings),         \
         (m, plan, settings), std::optional<Error>)                                          \
    STEP(connectUpload, (const model& m, const PublishSettings& settings), (m, settings),    \
         std::shared_ptr<UploadConnection>)                                                  \
    STEP(scpPublish, (PageReader & page, UploadConnection & connection), (page, connection), \
         std::optional<Error>)

#define FENWO_DECLARE_STEP(name, params, args, ...) __VA_ARGS__ name params;
FENWO_STEPS(FENWO_DECLARE_STEP)
#undef FENWO_DECLARE_STEP

struct Steps {
#define FENWO_STEP_FIELD(name, params, args, ...) __VA_ARGS__(*name) params;
    FENWO_STEPS(FENWO_STEP_FIELD)
#undef FENWO_STEP_FIELD
    // Loads, on the calling thread, what the run's steps after the recording
    // will need: called by the program's loading thread once the table is
    // there, with the journal's path and whether the run publishes.
    void (*prepare)(const std::string& gitDir, bool publishing);
};

// A step's result that says it failed with `e`. A plan or a connection made
// ahead is then none: the step that uses it reports why.
template <class Result>
Result failed_step(Error e) {
    if constexpr (std::is_same_v<Result, std::optional<Error>>)
        return e;
    else if constexpr (std::is_same_v<Result, std::pair<gitMessages, std::optional<Error>>>)
        return {{}, std::move(e)};
    else if constexpr (std::is_same_v<Result, std::expected<std::string, Error>>)
        return std::unexpected(std::move(e));
    else
        return nullptr;
}

// The program's side of the process that the module uses: state of the
// process has one owner, the program, and the module's layers are pointed
// at it when the module is loaded.
struct StepsHost {
    posix::AbruptExitRegistry abrupt_exit;
};

// The module's table; called once, right after the module is loaded (on the
// loading thread, which it also uses to set up the libraries the steps use),
// and only when the module's build identity is the program's.
extern "C" const Steps* fenwo_steps(const StepsHost* host);

// The module's build identity: exported as this text, and held in an ELF
// note of this name and type, which the program reads from the file without
// loading it.
extern "C" const char fenwo_steps_build[];
inline constexpr char kStepsNoteName[] = "fenwo";
inline constexpr unsigned kStepsNoteType = 1;
