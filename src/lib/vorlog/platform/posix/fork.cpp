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

void RegisterForkHandlers() { pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild); }

}  // namespace vorlog::posix
