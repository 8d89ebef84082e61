// fenwo: record what you are up to in a git journal, and publish it.
#include <unistd.h>

#include "fenwo.h"
#include "posix/posix.h"
#include "steps_loader.h"

int main(int argc, char** argv) {
    auto to = [](int fd) { return [fd](std::string_view text) { posix::write_all(fd, text); }; };
    return fenwoMain(argc, argv, to(STDOUT_FILENO), to(STDERR_FILENO),
                     {.find = findSteps, .load = loadStepsInBackground, .join = joinStepsLoad});
}
