// fenwo: record what you are up to in a git journal, and publish it.
#include <iostream>

#include "fenwo.h"
#include "steps.h"

int main(int argc, char** argv) {
    return fenwoMain(argc, argv, std::cout, std::cerr,
                     {.find = findSteps, .load = loadStepsInBackground, .join = joinStepsLoad});
}
