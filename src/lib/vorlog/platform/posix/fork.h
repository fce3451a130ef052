// What the POSIX back end does around a fork of the process. Only the thread
// that forks goes on in the child: locks other threads held stay held there,
// the listener threads of a session do not exist, and the named objects'
// descriptors are the parent's. The child is given objects that behave as if
// those threads had ended and holds none of the parent's named objects.
#pragma once

namespace vorlog::posix {

// Registers the handlers once (pthread_atfork).
void RegisterForkHandlers();

// In the child, after the handle table is whole again: every thread object
// whose thread is not the one that forked is signalled as ended, and the
// locks of unnamed objects are renewed (sync.cpp).
void ThreadsEndInChild();

// Named objects: the process's registry of them is locked across the fork;
// in the child the inherited objects stop counting as held by this process
// (named_objects.cpp).
void LockNamedObjectsForFork();
void UnlockNamedObjectsAfterFork(bool child);

// The debugger output's lock, renewed in the child (debug_output.cpp).
void RenewDebugOutputInChild();

}  // namespace vorlog::posix
