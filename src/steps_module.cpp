// The module side of the steps: the table of the operations it holds.
#include "journal.h"
#include "page.h"
#include "push.h"
#include "steps.h"

extern "C" __attribute__((visibility("default"))) const Steps* fenwo_steps() {
    static const Steps steps{
        sizeof(Steps), kStepsVersion, saveMessage, getMessages, generateHtml, remotePush,
    };
    return &steps;
}
