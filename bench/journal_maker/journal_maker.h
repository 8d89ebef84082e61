// The journals the benchmarks run on: many notes, made fast.
#pragma once

#include <filesystem>
#include <string>

#include "model.h"

namespace benchjournal {

// Note `i`: one of five kinds a status log holds, with the Markdown they
// tend to use.
std::string note(int i);

enum class Objects { loose, packed };

// A journal at `home`/.fenwo of `notes` notes, ten minutes apart: the first
// recorded by saveMessage, so the journal is as the program makes it, the
// rest added by git fast-import, then left packed or unpacked into loose
// objects (the way recording leaves them). The state names user ann at box.
// Ends the process on a failure.
model make_journal(const std::filesystem::path& home, int notes, Objects objects);

}  // namespace benchjournal
