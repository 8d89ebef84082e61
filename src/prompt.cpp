#include "prompt.h"

// Placeholder until the event loop lands: returns at once.
std::optional<Error> runLoop(model) { return std::nullopt; }
