#include "vorlog/platform/posix/fork.h"

#include <pthread.h>

#include "vorlog/platform/posix/handles.h"

namespace vorlog::posix {
namespace {

// Taken in a fixed order (named objects before the table, as a create
// does), so that the fork waits for a create, open or release under way
// instead of copying it half done.
void BeforeFork() {
    LockNamedObjectsForFork();
    LockHandleTableForFork();
}

void AfterForkInParent() {
    UnlockHandleTableAfterFork();
    UnlockNamedObjectsAfterFork(/*child=*/false);
}

void AfterForkInChild() {
    UnlockHandleTableAfterFork();
    UnlockNamedObjectsAfterFork(/*child=*/true);
    RenewDebugOutputInChild();
    ThreadsEndInChild();
}

}  // namespace

void RegisterForkHandlers() {
    static const bool registered = pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild) == 0;
    (void)registered;
}

namespace {

// Registered before every other handler of the library (the trace engine's
// is registered while the library loads, at the default priority), so that a
// fork runs them after the others: the engine parks its copier first, and a
// copier that makes kernel-object calls as it begins a trace file finishes
// them before the handle table is taken.
struct ForkHandlersAtLoad {
    ForkHandlersAtLoad() { RegisterForkHandlers(); }
};
[[maybe_unused]] const ForkHandlersAtLoad kForkHandlersAtLoad __attribute__((init_priority(101)));

}  // namespace

}  // namespace vorlog::posix
