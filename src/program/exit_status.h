// The program's exit status for a run the event loop ends: below the prompt
// and the publishing stage, which both leave the loop with it.
#pragma once

// The exit status of every run the loop ends, however it ends: the quit
// after a push, ctrl+c, a signal, or ctrl+c during a network step.
inline constexpr int kQuitStatus = 0;
