// The program's side of the steps module (steps.h): finding it before the
// first frame, and loading it in the background.
#pragma once

#include <optional>
#include <string>

#include "error.h"

// Finds the module (beside the program, else where it is installed) and
// checks that it is of this build, without loading it; the failure names
// every place tried, or both identities.
std::optional<Error> findSteps();
// Loads the module found by findSteps on a thread of its own, and then has
// it prepare for a run on the journal at `gitDir` that publishes or not. The
// steps wait for the load (not for the preparing); a failure of the load is
// theirs to report.
void loadStepsInBackground(const std::string& gitDir = {}, bool publishing = false);
// Waits for a load (and its preparing) still running, before the process ends.
void joinStepsLoad();
