// The rolling trace files, written by the session's copier thread only.
//
// Life of a trace file:
//   made      unnamed (O_TMPFILE) in the trace directory, locked (the lock
//             marks it as being written: trace_file_state.h), headed; a file that cannot be
//             locked is never used, since a listing would take it for a
//             completed one and retention could delete it under the writer.
//   named     linked under the next free number of the pattern; from here a
//             listing shows it as active, with the bytes written so far.
//   written   whole sealed blocks appended with pwrite, one after another.
//   completed when the next block does not fit, or at the stop: the last-write
//             time is set after the birth time and the lock let go.
// Another process may cut, delete or replace the file at any time: each
// append checks that the name still leads to the file and that nothing was
// cut; if not, the blocks gone are reported back as lost and the next block
// goes to a new file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vorlog/platform/posix/thread_annotations.h"
#include "vorlog/platform/types.h"
#include "vorlog/traceformat/format.h"

namespace vorlog::trace {

// Events of one thread, as a lost-events record states them.
struct LostRange {
    std::uint32_t threadId = 0;
    std::uint64_t firstSeq = 0;
    std::uint32_t count = 0;
};

// Test seam: the call that locks a new trace file (F_OFD_SETLK by default).
using TraceFileLockFn = int (*)(int fd);
void SetTraceFileLockForTest(TraceFileLockFn fn);

class TraceOutput {
public:
    void Configure(const std::string& pattern, const format::FileHeader& header, std::uint32_t fileBytes);

    // Appends one whole block (rolling first when it would not fit). On an
    // error the block is not in any file. Blocks found gone from an earlier
    // file (cut or deleted by someone else) are added to *gone.
    ULONG Append(const std::uint8_t* block, std::uint32_t bytes, const LostRange& events, std::vector<LostRange>* gone);
    // Makes the first file when there is none.
    // A missing directory is an error here, not made again.
    ULONG Begin() { return fd_ >= 0 ? ERROR_SUCCESS : Open(/*recreate=*/false); }
    // Starts the write-back of what was written and keeps the file active.
    ULONG Flush();
    // Completes the current file, if any.
    void Finish();
    // In a forked child: drops the parent's file without touching it.
    void ForgetInChild() EXCLUDES(pathMutex_);

    // The file written now ("" when none); any thread.
    std::string ActivePath() const EXCLUDES(pathMutex_);
    std::uint32_t currentNumber() const { return number_; }
    bool hasFile() const { return fd_ >= 0; }

private:
    ULONG Open(bool recreate = true);
    ULONG CreateNamed();
    ULONG Prepare(int fd);
    ULONG Link();
    bool WriteHeader(int fd, std::uint32_t number, int* err) const;
    void Drop(bool complete);
    bool CheckIntact(std::vector<LostRange>* gone);
    std::string NameOf(std::uint32_t n) const;
    std::uint64_t Limit() const;

    // All but path_ belong to the one thread that writes the files (the
    // copier while a session runs; the start and the stop around it).
    std::string pattern_;
    std::string dir_;
    format::FileHeader header_{};
    std::uint32_t fileBytes_ = 0;
    std::uint32_t nextNumber_ = 1;
    std::uint32_t number_ = 0;
    int fd_ = -1;      // the file, by its name once linked
    int lockFd_ = -1;  // the description that holds the lock
    std::uint64_t end_ = 0;
    std::uint64_t limit_ = 0;  // bytes this file may reach
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool haveBirth_ = false;
    struct timespec birth_ {};
    struct Written {
        std::uint64_t end;
        LostRange events;
    };
    std::vector<Written> written_;  // the blocks of the current file
    mutable Mutex pathMutex_;
    std::string path_ GUARDED_BY(pathMutex_);  // read by any thread
};

// Makes the trace directory again (it was removed while the session ran),
// with the checks a start applies.
ULONG RecreateTraceDirectory(const std::string& dir);

}  // namespace vorlog::trace
