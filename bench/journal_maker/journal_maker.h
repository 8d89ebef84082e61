// The journals the benchmarks run on: many notes, made fast.
#pragma once

#include <filesystem>
#include <string>

#include "model.h"

namespace benchjournal {

// Note `i`: one of five kinds a status log holds, with the Markdown they
// tend to use.
std::string note(int i);

// How the notes are stored: loose objects (an old journal, before it was
// kept packed), git's own pack from fast-import, or the journal's packs as
// recording keeps them.
enum class Objects { loose, packed, journal };

// A journal at `home`/.fenwo of `notes` notes: the first recorded by
// saveMessage, so the journal is as the program makes it, the rest added by
// git fast-import, ten minutes apart and ending before now, then stored as
// `objects` says. The state names user ann at box. Ends the process on a
// failure.
model make_journal(const std::filesystem::path& home, int notes, Objects objects);

}  // namespace benchjournal
