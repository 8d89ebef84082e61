// The module side of the steps: the table of the operations it holds, and
// its build identity, both exported and as an ELF note the program reads from
// the file before loading it.
#include "build_id.h"
#include "gitrepo.h"
#include "posix/posix.h"
#include "steps.h"
#include "steps_guard.h"

static_assert(sizeof(FENWO_BUILD_ID) - 1 == 16, "the note below holds 16 bytes");

#if defined(__ELF__)
// Name size, descriptor size, type; the name "fenwo" and the identity, each
// padded to four bytes. An allocated note: the linker keeps it in a PT_NOTE
// segment near the start of the file.
asm(".pushsection .note.fenwo, \"a\", %note\n"
    ".balign 4\n"
    ".long 6\n"
    ".long 16\n"
    ".long 1\n"
    ".asciz \"fenwo\"\n"
    ".balign 4\n"
    ".ascii \"" FENWO_BUILD_ID
    "\"\n"
    ".balign 4\n"
    ".popsection\n");
#endif

extern "C" __attribute__((visibility("default"))) const char fenwo_steps_build[] = FENWO_BUILD_ID;

extern "C" __attribute__((visibility("default"))) const Steps* fenwo_steps(const StepsHost* host) {
    // Files registered here are removed by the program's signal handler.
    posix::use_abrupt_exit_registry(host->abrupt_exit);
    gitrepo::init_libgit2();
    // Nothing a step throws crosses into the program: each entry turns it
    // into the step's failure.
    using steps_guard::guarded;
    static const Steps steps{
#define FENWO_FILL_STEP(name, params, args, ...) \
    .name = [] params { return guarded(#name, [&] { return name args; }); },
        FENWO_STEPS(FENWO_FILL_STEP)
#undef FENWO_FILL_STEP
    };
    return &steps;
}
