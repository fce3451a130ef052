// One lane of rolling trace files. The session writes several lanes side by
// side, each a file of its own at a time (so that no inode lock is shared
// between them), each under its lane's mutex; their numbers come from one
// counter, so files of different lanes complete out of order.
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
//   header-only  a file made for a block that then did not fit (the
//             file-size limit, a full disk), or one that nothing was written
//             to before the stop, holds only its header; isEmpty() says so.
// Another process may cut, delete or replace the file at any time: each
// append checks that the name still leads to the file and that nothing was
// cut (the size before every block, the name now and then and at the end);
// if not, the blocks gone are reported back as lost and the next block goes
// to a new file.
#pragma once

#include <sys/types.h>

#include <atomic>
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

// What an append found gone from a file that was cut, removed or replaced:
// events (lost now, to be counted) and lost-events records that had been
// written there (counted already, to be written again).
struct Gone {
    std::vector<LostRange> events;
    std::vector<LostRange> records;
    bool empty() const { return events.empty() && records.empty(); }
};

// Called once an append knows where its block goes (after any roll), before
// the first byte is written there.
using AppendTargetFn = void (*)(void* context, std::uint32_t fileNumber, std::uint64_t offset);

// Called once a file was begun (made and named), with the context given to
// Configure; without one, the listeners are told at once.
using FileBegunFn = void (*)(void* context);

// Test seam: the call that locks a new trace file (F_OFD_SETLK by default).
using TraceFileLockFn = int (*)(int fd);
void SetTraceFileLockForTest(TraceFileLockFn fn);

class TraceOutput {
public:
    // numbers: the next number to try, shared by the lanes of a session.
    // A roll allocates nothing and takes no lock but the caller's (names are
    // made in buffers of their own): a writer's may be a signal handler's.
    void Configure(const std::string& pattern, const format::FileHeader& header, std::uint32_t fileBytes,
                   std::atomic<std::uint32_t>* numbers, FileBegunFn begun = nullptr, void* begunContext = nullptr);

    // Appends one whole block, its header (built by the caller, never in the
    // staging mapping) then its records, rolling first when it would not fit.
    // events: the block's own events; records: the lost-events records it
    // carries, kept until its file completes. On an error the block is not
    // in any file. What was found gone from the file (cut or deleted by
    // someone else) is added to *gone.
    ULONG Append(const format::BlockHeader2& header, const std::uint8_t* records, const LostRange& events,
                 const LostRange* carried, std::size_t carriedCount, AppendTargetFn target, void* context, Gone* gone);
    // Takes the last appended block off the file again (its source turned out
    // to be gone while it was written).
    void Unappend();
    // Makes the first file when there is none.
    // A missing directory is an error here, not made again.
    ULONG Begin() { return fd_ >= 0 ? ERROR_SUCCESS : Open(/*recreate=*/false); }
    // Starts the write-back of what was written and keeps the file active;
    // a file found cut, removed or replaced is let go, and what it lost is
    // added to *gone.
    ULONG Flush(Gone* gone);
    // Completes the current file, if any; what was found gone first is added
    // to *gone (may be null).
    void Finish(Gone* gone = nullptr);
    // In a forked child: drops the parent's file without touching it.
    void ForgetInChild();

    // The file written now ("" when none); any thread.
    std::string ActivePath() const;
    std::uint32_t currentNumber() const { return number_; }
    bool hasFile() const { return fd_ >= 0; }
    bool isEmpty() const { return fd_ >= 0 && end_ == sizeof(format::FileHeader); }

private:
    ULONG Open(bool recreate = true);
    ULONG CreateNamed();
    ULONG Prepare(int fd);
    ULONG Link();
    bool WriteHeader(int fd, std::uint32_t number, int* err) const;
    void Drop(bool complete);
    bool CheckIntact(Gone* gone, bool byName);
    // The name of number n into out (kMaxPathBytes); false when it would not fit.
    bool NameOf(std::uint32_t n, char* out) const;
    void SetPath(const char* path);
    std::uint64_t Limit() const;

    static constexpr std::size_t kMaxPathBytes = 4096;

    // All but path_ belong to the thread that writes the files now (the
    // holder of the lane's mutex; recovery's own output in recovery).
    std::string pattern_;
    std::size_t numberAt_ = 0;  // where "%d" is in the pattern
    std::string dir_;
    FileBegunFn begun_ = nullptr;
    void* begunContext_ = nullptr;
    format::FileHeader header_{};
    std::uint32_t fileBytes_ = 0;
    std::atomic<std::uint32_t>* numbers_ = nullptr;
    std::uint32_t nextNumber_ = 1;  // the number tried now
    std::uint32_t number_ = 0;
    int fd_ = -1;      // the file, by its name once linked
    int lockFd_ = -1;  // the description that holds the lock
    std::uint64_t end_ = 0;
    std::uint64_t limit_ = 0;  // bytes this file may reach
    char name_[kMaxPathBytes] = {};  // path_, for the thread that writes
    std::uint32_t appends_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool haveBirth_ = false;
    struct timespec birth_ {};
    struct Written {
        std::uint64_t start;
        std::uint64_t end;
        LostRange events;
        LostRange one;                  // the one lost-events record a writer's block carries
        std::vector<LostRange> many;    // those of a block of lost-events records
    };
    std::vector<Written> written_;  // the blocks of the current file
    // Read by any thread, without a lock: the writer bumps pathSeq_ to odd,
    // stores, bumps it to even; a reader copies until it sees one even
    // value around its copy.
    std::atomic<std::uint32_t> pathSeq_{0};
    char path_[kMaxPathBytes] = {};
};

// Makes the trace directory again (it was removed while the session ran),
// with the checks a start applies.
ULONG RecreateTraceDirectory(const std::string& dir);

}  // namespace vorlog::trace
