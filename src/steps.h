// The steps of a run after the prompt (recording, reading back, rendering,
// the push and the upload) live in a module of their own, fenwo-steps:
// start-up then maps none of libgit2 and its libraries before the first
// frame. The program finds the module and checks its build identity at
// start-up, loads it in the background once the first frame is drawn, and
// reaches it through this table; the tests link the steps directly. The
// module records a note by itself and keeps libgit2 and the network in a
// second half of its own (steps_net.h), which it loads only for a run that
// needs them.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "error.h"
#include "model.h"
#include "posix/posix.h"
#include "push.h"
#include "scp_publish.h"

// The program's side of the process that the module uses: state of the
// process has one owner, the program, and the module's layers are pointed
// at it when the module is loaded.
struct StepsHost {
    posix::AbruptExitRegistry abrupt_exit;
};

struct Steps {
    std::optional<Error> (*saveMessage)(const model&);
    std::pair<gitMessages, std::optional<Error>> (*getMessages)(const model&);
    std::expected<std::string, Error> (*generateHtml)(const model&);
    std::shared_ptr<PushConnection> (*connectPush)(const model&, const PushSettings&);
    std::optional<Error> (*remotePush)(const model&, PushConnection*, const PushSettings&);
    std::shared_ptr<UploadConnection> (*connectUpload)(const model&, const PublishSettings&);
    std::optional<Error> (*scpPublish)(PageReader&, UploadConnection&);
    // Loads, on the calling thread, what the run's steps after the recording
    // will need: called by the program's loading thread once the table is
    // there, with the journal's path and whether the run publishes.
    void (*prepare)(const std::string& gitDir, bool publishing);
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

// Program side. Finds the module (beside the program, else where it is
// installed) and checks that it is of this build, without loading it; the
// failure names every place tried, or both identities.
std::optional<Error> findSteps();
// Loads the module found by findSteps on a thread of its own, and then has
// it prepare for a run on the journal at `gitDir` that publishes or not. The
// steps wait for the load (not for the preparing); a failure of the load is
// theirs to report.
void loadStepsInBackground(const std::string& gitDir = {}, bool publishing = false);
// Waits for a load (and its preparing) still running, before the process ends.
void joinStepsLoad();
