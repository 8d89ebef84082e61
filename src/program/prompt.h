// The prompt's side of the program: the event loop run over `model`, whose
// handlers (Init, Update, View) live in prompt.cpp.
#pragma once

#include <functional>
#include <optional>

#include "error.h"
#include "model.h"

// Runs the terminal event loop from `initial` until the prompt quits or a
// SIGINT/SIGTERM arrives; an error when the loop itself failed (no terminal).
// `started` runs once the first frame is drawn.
std::optional<Error> runLoop(model initial, std::function<void()> started = {});
