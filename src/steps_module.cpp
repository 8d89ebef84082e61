// The module side of the steps: the table of the operations it holds.
#include "journal.h"
#include "page.h"
#include "publish.h"
#include "push.h"
#include "steps.h"

extern "C" __attribute__((visibility("default"))) const Steps* fenwo_steps() {
    static const Steps steps{
        .size = sizeof(Steps),
        .version = kStepsVersion,
        .saveMessage = saveMessage,
        .getMessages = getMessages,
        .generateHtml = generateHtml,
        .remotePush = remotePush,
        .scpPublish = scpPublish,
    };
    return &steps;
}
