// Whether a trace file is being written or completed: how the trace engine
// marks each state and how a directory listing reads it back, in one place,
// since retention deletes by what the listing reports.
//
//   being written  the writer holds an open-file-description write lock on
//                  the file; its last-write time is kept at its birth time.
//                  A listing reports last-write == creation.
//   completed      the lock is gone (with the writer's descriptors) and the
//                  last-write time is at least 1 us after the birth time. A
//                  file whose writer was killed has no lock but may still
//                  show equal times: the listing reports it as completed,
//                  CompletedTimeFor(creation).
// On a file system that keeps no birth time the listing reports the file's
// own times and the engine pins nothing.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include "vorlog/platform/types.h"

namespace vorlog::posix {

// Takes the lock that marks fd's file as being written. 0, or -1 with errno
// (EAGAIN or EACCES when another description holds it).
int MarkBeingWritten(int fd);
// The file's birth time; false where the file system keeps none.
bool ReadBirthTime(int fd, timespec* birth);
// Sets the last-write time back to the birth time (writes move it).
void PinActiveTimes(int fd, const timespec& birth);
// Sets the last-write time after the birth time: now, or 1 us after the
// birth where the clock is not past that. The lock goes when the caller
// closes its descriptors.
void MarkCompleted(int fd, const timespec& birth);

// True while some process holds the lock of MarkBeingWritten on the file.
bool IsBeingWritten(int dirfd, const char* name);
// The last-write time a listing reports for a completed file whose times
// are still equal: 1 us (10 ticks) after its creation.
FILETIME CompletedTimeFor(const FILETIME& creation);
// The last-write time a listing reports for the trace file `name` in dirfd,
// stat'ed as stx (STATX_BTIME asked for).
FILETIME ListedWriteTime(int dirfd, const char* name, const struct statx& stx);

}  // namespace vorlog::posix
