// Session, writers and the copier.
//
// Writers fill blocks in the staging ring (stage_ring.h) without a lock or a
// system call, committing each record with a final release store of its head
// word. A full block is sealed (used size and checksums) by its writer and
// queued; the copier thread appends each queued block's used bytes to the
// rolling trace files (trace_output.h) and hands the slot back to the free
// list. Nothing the writers touch is a file that another process can cut
// under them without the guard of sigbus_guard.h, and no file-system call is
// made under the pool mutex.
//
// Life of a block slot:
//
//   free --(writer, pool mutex: taken from freeSlots_)--> open, owned by
//   its thread --(writer: full, or a revoker once the thread is outside the
//   write path)--> sealed --(pool mutex: pushed on queue_)--> queued
//   --(copier: appended to a file, or counted lost; header zeroed; pool
//   mutex: pushed on freeSlots_)--> free
//
//   The ring grows when freeSlots_ is empty: a writer that holds no block
//   (busy, but no revoker's victim) lets go of the pool mutex and takes the
//   ring's grow mutex; new slots --(that writer: Grow, then pool mutex:
//   pushed on freeSlots_)--> free. While it waits there, the stop may end
//   its session and a start begin another: the stop closes the ring only
//   under the grow mutex, and the writer grows, pushes or takes a slot only
//   while the session it joined (its generation) still runs; otherwise it
//   returns without a block. A write from a signal handler that interrupts
//   a write of the same thread (inside) touches no slot: it is refused and
//   counted (nested), and the thread adds it to its losses at its next block.
//
// Ownership of an open block: the thread's block fields belong to the thread
// while its `busy` mark is set. A revoker (a flush, the stop, the copier
// taking an idle thread's block) sets the thread's `revoke` mark, fences
// (asymmetrically: membarrier), and takes the block only once it reads busy
// clear; a writer that finds `revoke` set leaves the block alone and waits
// on the pool mutex until the revoker is done. Revokers run one at a time
// (revokeMutex_), and a thread's state is freed only under revokeMutex_.
//
// Lock order: ctlMutex_ -> revokeMutex_ -> poolMutex_; forkGate_ ->
// revokeMutex_ -> poolMutex_; the ring's grow mutex -> poolMutex_ (a writer
// growing the ring; the stop, after ctlMutex_, closing it). What each lock
// guards is marked at the members and checked by clang's thread-safety
// analysis.
#include "vorlog/platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "vorlog/platform/posix/errors.h"
#include "vorlog/platform/posix/thread_annotations.h"
#include "vorlog/platform/posix/trace/engine.h"
#include "vorlog/platform/posix/trace/recovery.h"
#include "vorlog/platform/posix/trace/schemas.h"
#include "vorlog/platform/posix/trace/sigbus_guard.h"
#include "vorlog/platform/posix/trace/stage_ring.h"
#include "vorlog/platform/posix/trace/trace_output.h"
#include "vorlog/traceformat/format.h"

#if defined(__SANITIZE_THREAD__)
#define VORLOG_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORLOG_TSAN 1
#endif
#endif

namespace vorlog::trace {
namespace {

constexpr TRACEHANDLE kHandleTag = TRACEHANDLE{0x564C} << 48;  // "VL": tells our handles from others
constexpr TRACEHANDLE kHandleTagMask = TRACEHANDLE{0xFFFF} << 48;
constexpr std::uint32_t kHeaderBytes = sizeof(format::FileHeader);
constexpr std::uint32_t kBlockHeaderBytes = sizeof(format::BlockHeader2);
constexpr std::uint32_t kDefinitionBytes = sizeof(format::RecordHead) + sizeof(format::DefinitionBody);
constexpr std::uint32_t kLostBytes = sizeof(format::RecordHead) + sizeof(format::LostBody);
constexpr std::uint32_t kTimeBytes = sizeof(format::RecordHead) + sizeof(format::TimeBody);
constexpr std::uint32_t kMaxBlockDefinitions = 64;  // then the block is sealed early
constexpr std::uint32_t kMaxBlockSchemas = 16;      // likewise
constexpr std::uint32_t kFirstSegmentSlots = 64;
constexpr std::uint64_t kFirstSegmentMaxBytes = std::uint64_t{16} << 20;
constexpr std::size_t kMaxPendingLost = 65536;    // lost-events records waiting for room
constexpr auto kCopierTick = std::chrono::milliseconds(50);
constexpr std::uint64_t kBlockMaxAgeNs = 1'000'000'000;  // an open block reaches the files within about a second

std::atomic<std::uint32_t> g_idleSealMs{100};

std::uint64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t RealtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

template <typename T>
void StoreRelease(T* where, T value) {
    std::atomic_ref<T>(*where).store(value, std::memory_order_release);
}

// ---- Asymmetric fence -------------------------------------------------------
// A writer marks itself busy and then reads the enable word and its revoke
// mark; a revoker sets those and then reads the busy marks. Either side must
// see the other's store (store-load ordering). membarrier() lets the revoker
// pay for that alone; where the kernel refuses it, the writers fall back to
// a full fence.
std::atomic<bool> g_writerFence{true};

void RegisterMembarrier() {
#if !defined(VORLOG_TSAN)
    static const bool ok = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    g_writerFence.store(!ok, std::memory_order_relaxed);
#endif
}

void RevokerFence() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!g_writerFence.load(std::memory_order_relaxed)) syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

struct Definition {
    const ProviderSlot* slot;
    std::uint32_t tag;
    VorlogEventDescriptor descriptor;
};

struct ThreadState {
    std::atomic<std::uint32_t> busy{0};
    std::atomic<std::uint32_t> revoke{0};
    // Writes refused because a signal handler made them inside a write of
    // the thread (t_inWrite); the thread adds them to its losses at its next
    // block.
    std::atomic<std::uint32_t> nested{0};
    std::uint32_t tid = 0;
    // The open block; see the ownership note at the top. block and slot
    // change under the pool mutex as well, so a revoker can read them there.
    std::uint8_t* block = nullptr;
    std::uint32_t slot = 0;
    std::uint32_t lossMark = 0;  // the ring segment's losses when the block started
    std::uint32_t capacity = 0;
    std::uint32_t at = 0;  // next record; written through atomic_ref, read by the idle scan
    std::uint64_t lastTimeNs = 0;
    std::uint64_t blockFirstSeq = 0;
    std::uint32_t definitions = 0;
    std::uint32_t lastDefinition = 0;  // index of the definition used last; valid when definitions > 0
    std::uint32_t schemaCount = 0;
    std::uint32_t schemaIds[kMaxBlockSchemas] = {};
    Definition defs[kMaxBlockDefinitions];
    // Sequence numbers and losses not yet in the trace.
    std::uint64_t nextSeq = 0;
    std::uint64_t lostFirst = 0;
    std::uint32_t lostCount = 0;
    // The last refusal, so that a refused writer does not take the lock per event.
    std::uint64_t starvedAt = ~std::uint64_t{0};  // releases_ when the pool was exhausted
    std::uint64_t generation = 0;                 // the session the thread last wrote to
    // Under the session's pool mutex (a member of another object, so named
    // here rather than checked).
    bool attached = false;
    std::uint32_t seenAt = 0;        // the idle scan's last look at `at`
    std::uint64_t blockStartNs = 0;  // when the block was taken
};

// Set while the thread is inside a write, from before its first look at its
// state (whose first use makes it and registers its destructor) to the
// return, also while it waits for a lock there (when busy is clear). A
// signal handler reads them without a lock or an allocation: plain
// variables of the thread's static TLS.
__attribute__((tls_model("initial-exec"))) thread_local volatile std::sig_atomic_t t_inWrite = 0;
__attribute__((tls_model("initial-exec"))) thread_local ThreadState* t_state = nullptr;

// Marks the thread as inside a write for the life of a Write call.
class InsideWrite {
public:
    InsideWrite() {
        t_inWrite = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~InsideWrite() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        t_inWrite = 0;
    }
    InsideWrite(const InsideWrite&) = delete;
    InsideWrite& operator=(const InsideWrite&) = delete;
};

inline bool SameDescriptor(const VorlogEventDescriptor& a, const VorlogEventDescriptor& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class Session;
Session& TheSession();

// The calling thread's state, created on its first event and handed to the
// session when the thread ends.
struct ThreadSlot {
    ThreadState* state = nullptr;
    ~ThreadSlot();
};
thread_local ThreadSlot tlsThread;

struct Sealed {
    std::uint32_t slot;
    std::uint32_t bytes;  // header and records
    std::uint32_t lossMark;
    LostRange events;
};

class Session {
public:
    ULONG Start(const SessionSettings& s, TRACEHANDLE* handle, SessionReport* report) EXCLUDES(ctlMutex_) {
        MutexLock ctl(ctlMutex_);
        if (running_.load(std::memory_order_relaxed)) return ERROR_ALREADY_EXISTS;

        // A file-size limit below what one file needs fails the start; one
        // below the file size makes smaller files (never a SIGXFSZ).
        std::uint64_t fileLimit = ~std::uint64_t{0};
        struct rlimit rl {};
        if (getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) fileLimit = rl.rlim_cur;
        if (fileLimit < kHeaderBytes + kMinBufferSizeKb * 1024) return ERROR_FILE_TOO_LARGE;

        SessionSettings chosen = s;
        std::uint64_t fileBytes =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(chosen.maximumFileSizeMb) * 1024 * 1024, format::kMaxFileBytes);
        fileBytes = std::min(fileBytes, fileLimit);
        ChooseBuffers(&chosen, fileBytes);

        MutexLock revoke(revokeMutex_);
        MutexLock pool(poolMutex_);
        settings_ = chosen;
        slotBytes_ = chosen.bufferSizeKb * 1024;
        fileBytes_ = static_cast<std::uint32_t>(fileBytes);
        startRealtime_ = RealtimeNs();
        startMonotonic_ = MonotonicNs();
        eventsLost_.store(0, std::memory_order_relaxed);
        buffersWritten_ = 0;
        logBuffersLost_ = 0;
        writeError_ = ERROR_SUCCESS;
        copierStop_ = false;
        queued_ = 0;
        done_ = 0;
        flushWanted_ = 0;
        flushDone_ = 0;
        stealWanted_ = false;
        pendingLost_.clear();
        queue_.clear();
        freeSlots_.clear();
        lossReported_ = false;

        format::FileHeader h{};
        std::memcpy(h.magic, format::kFileMagic, sizeof h.magic);
        h.versionMajor = format::kVersionPacked;
        h.versionMinor = format::kVersionPackedMinor;
        h.headerSize = kHeaderBytes;
        h.processId = static_cast<std::uint32_t>(getpid());
        h.sessionStartRealtimeNs = startRealtime_;
        h.sessionStartMonotonicNs = startMonotonic_;
        h.bufferSize = slotBytes_;
        h.maxFileSize = fileBytes_;
        h.clock = format::kClockMonotonicNs;
        std::strncpy(h.loggerName, settings_.loggerName.c_str(), sizeof h.loggerName - 1);
        output_.Configure(settings_.filePattern, h, fileBytes_);
        // The first file now: a start in a directory that cannot take one fails.
        const ULONG opened = output_.Begin();
        if (opened != ERROR_SUCCESS) {
            output_.Finish();
            return opened;
        }

        StageHeader stage{};
        stage.processId = h.processId;
        stage.currentNumber = stagedNumber_ = output_.currentNumber();
        stage.fileHeader = h;
        std::strncpy(stage.pattern, settings_.filePattern.c_str(), sizeof stage.pattern - 1);
        const std::uint32_t first = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            std::max(kFirstSegmentSlots, chosen.minimumBuffers),
            std::max<std::uint64_t>(1, kFirstSegmentMaxBytes / slotBytes_)));
        const std::string stagePath =
            settings_.filePattern.size() < sizeof stage.pattern ? StagePathFor(settings_.filePattern) : std::string();
        const ULONG ringErr = ring_.Open(stagePath, stage, slotBytes_, std::min(first, chosen.maximumBuffers),
                                         chosen.maximumBuffers, fileLimit);
        if (ringErr != ERROR_SUCCESS) {
            DiscardFirstFileLocked();
            return ringErr;
        }
        for (std::uint32_t i = ring_.slots(); i-- > 0;) freeSlots_.push_back(i);
        ++generation_;
        handle_ = kHandleTag | generation_;
        try {
            copier_ = std::thread([this] { CopierMain(); });
        } catch (const std::system_error&) {
            ring_.Close(true);
            DiscardFirstFileLocked();
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        RegisterMembarrier();
        running_.store(true, std::memory_order_release);
        pool.Unlock();
        *handle = handle_;
        Report(report);
        return ERROR_SUCCESS;
    }

    ULONG Control(TRACEHANDLE handle, const char* name, ULONG code, SessionReport* report) EXCLUDES(ctlMutex_) {
        MutexLock ctl(ctlMutex_);
        const ULONG err = Find(handle, name);
        if (err != ERROR_SUCCESS) return err;
        switch (code) {
            case EVENT_TRACE_CONTROL_QUERY:
                Report(report);
                return ERROR_SUCCESS;
            case EVENT_TRACE_CONTROL_FLUSH: {
                const ULONG flushed = Flush();
                Report(report);
                return flushed;
            }
            case EVENT_TRACE_CONTROL_STOP:
                Stop(report);
                return ERROR_SUCCESS;
            default:
                return ERROR_NOT_SUPPORTED;
        }
    }

    ULONG Enable(TRACEHANDLE handle, const GUID& provider, ULONG code, UCHAR level, ULONGLONG any, ULONGLONG all)
        EXCLUDES(ctlMutex_) {
        MutexLock ctl(ctlMutex_);
        const ULONG err = Find(handle, nullptr);
        if (err != ERROR_SUCCESS) return err;
        switch (code) {
            case EVENT_CONTROL_CODE_DISABLE_PROVIDER:
                ProvidersDisable(provider);
                return ERROR_SUCCESS;
            case EVENT_CONTROL_CODE_ENABLE_PROVIDER:
                ProvidersEnable(provider, level, any, all);
                return ERROR_SUCCESS;
            case EVENT_CONTROL_CODE_CAPTURE_STATE:
                ProvidersCaptureState(provider);
                return ERROR_SUCCESS;
            default:
                return ERROR_INVALID_PARAMETER;
        }
    }

    // Hot path; see WriteEvent.
    std::uint32_t Write(const ProviderSlot& slot, std::uint32_t tag, const VorlogEventDescriptor& d,
                        std::uint32_t count, const VorlogEventDataDescriptor* data, const SchemaBlob* schema = nullptr) {
        std::uint64_t payload = schema != nullptr ? sizeof schema->id : 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (data[i].Ptr == 0 && data[i].Size != 0) return ERROR_INVALID_PARAMETER;
            payload += data[i].Size;
        }
        if (payload > format::kMaxEventPayload) return VORLOG_ERROR_ARITHMETIC_OVERFLOW;
        const std::uint32_t size = static_cast<std::uint32_t>(sizeof(format::RecordHead) + payload);
        const std::uint32_t padded = format::AlignUp2(size);

        if (t_inWrite != 0) {
            // A signal handler interrupted a write of this thread, which may
            // hold the pool mutex, be in the allocator or half way through
            // its block: never wait, allocate or touch the block.
            if (!running_.load(std::memory_order_relaxed)) return ERROR_SUCCESS;
            if (ThreadState* s = t_state) s->nested.fetch_add(1, std::memory_order_relaxed);
            eventsLost_.fetch_add(1, std::memory_order_relaxed);
            return ERROR_BUSY;
        }
        const InsideWrite inside;
        ThreadState* t = tlsThread.state;
        if (t == nullptr) {
            t = new (std::nothrow) ThreadState;
            if (t == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
            t->tid = static_cast<std::uint32_t>(gettid());
            tlsThread.state = t;
            t_state = t;
        }

        while (true) {
            EnterWritePath(t);
            const std::uint64_t word = slot.word.load(std::memory_order_seq_cst);
            // A forked child runs no session: the enable words it inherited do not record.
            if (static_cast<std::uint32_t>(word) != tag || !SlotWants(slot, word, d.Level, d.Keyword) ||
                !running_.load(std::memory_order_relaxed)) {
                t->busy.store(0, std::memory_order_release);
                return ERROR_SUCCESS;
            }
            // Acquire: a revoker that took the block cleared the mark after it.
            if (t->revoke.load(std::memory_order_acquire) == 0) break;
            t->busy.store(0, std::memory_order_release);
            WaitRevoked(t);
        }

        const std::uint64_t now = MonotonicNs();
        if (t->block == nullptr && Starved(t)) {
            // Still refused since the last try: drop without the lock, so an
            // overloaded session slows its writers as little as possible.
            CountLost(t);
            t->busy.store(0, std::memory_order_release);
            return ERROR_NOT_ENOUGH_MEMORY;
        }

        std::uint32_t index = 0;
        bool define = !FindDefinition(t, slot, tag, d, &index);
        // A typed event's schema goes into the block before its first event there.
        const std::uint32_t schemaBytes =
            schema != nullptr ? format::AlignUp2(sizeof(format::RecordHead) + schema->bodyBytes) : 0;
        const bool addSchema = schema != nullptr && (t->block == nullptr || !HasSchema(t, schema->id));
        const bool longGap = now - t->lastTimeNs > 0xFFFFFFFFu;
        const std::uint32_t need = padded + (define ? kDefinitionBytes : 0) + (longGap ? kTimeBytes : 0) + (addSchema ? schemaBytes : 0);
        if (t->block == nullptr || t->at + need > t->capacity || (define && t->definitions == kMaxBlockDefinitions) ||
            (addSchema && t->schemaCount == kMaxBlockSchemas)) {
            const std::uint32_t err = NextBlock(t, padded + kDefinitionBytes + schemaBytes, now);
            if (err != ERROR_SUCCESS || t->block == nullptr) {
                t->busy.store(0, std::memory_order_release);
                return err;
            }
            define = true;
            index = 0;
        }
        if (define) index = AddDefinition(t, slot, tag, d);
        if (now - t->lastTimeNs > 0xFFFFFFFFu) AppendTime(t, now);
        if (schema != nullptr && !HasSchema(t, schema->id)) AppendSchema(t, *schema);

        std::uint8_t* p = t->block + t->at;
        const auto delta = static_cast<std::uint32_t>(now - t->lastTimeNs);
        std::memcpy(p + 4, &delta, sizeof delta);
        std::uint8_t* out = p + sizeof(format::RecordHead);
        if (schema != nullptr) {
            std::memcpy(out, &schema->id, sizeof schema->id);
            out += sizeof schema->id;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            if (data[i].Size == 0) continue;
            std::memcpy(out, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(data[i].Ptr)), data[i].Size);
            out += data[i].Size;
        }
        if (padded != size) std::memset(p + size, 0, padded - size);
        StoreRelease(reinterpret_cast<std::uint32_t*>(p),
                     format::PackHead(size, schema != nullptr ? format::kRecordTypedEvent : format::kRecordEvent,
                                      static_cast<std::uint8_t>(index)));
        Advance(t, padded);
        t->lastTimeNs = now;
        ++t->nextSeq;
        t->busy.store(0, std::memory_order_release);
        return ERROR_SUCCESS;
    }

    bool ActiveFile(std::string* path) {
        if (!running_.load(std::memory_order_acquire)) return false;
        *path = output_.ActivePath();
        return !path->empty();
    }

    void ThreadEnded(ThreadState* t) EXCLUDES(revokeMutex_, poolMutex_) {
        {
            MutexLock revoke(revokeMutex_);
            MutexLock pool(poolMutex_);
            if (t->attached) {
                if (t->block != nullptr) {
                    SealData(t);
                    EnqueueLocked(t);
                }
                // Losses after the thread's last block still reach the trace.
                TakeLossesLocked(t);
                DetachLocked(t);
            }
        }
        delete t;
    }

    // Before a fork: the copier is parked outside its work, so that the child
    // inherits no lock (the allocator's included) that it held half way.
    // Held across the fork: taken here, let go in the parent, forgotten in
    // the child; the analysis cannot follow a lock through the fork handlers.
    // Before a fork every lock of the session is taken, in their order, so
    // that no thread is half way through an update the child would inherit
    // (and the copier, parked outside its work, holds no lock of the
    // allocator's or anyone's); the parent lets go of them after it.
    void BeforeFork() NO_THREAD_SAFETY_ANALYSIS {
        ctlMutex_.Lock();
        forkGate_.Lock();
        revokeMutex_.Lock();
        ring_.growMutex().Lock();
        poolMutex_.Lock();
    }
    void AfterForkInParent() NO_THREAD_SAFETY_ANALYSIS {
        poolMutex_.Unlock();
        ring_.growMutex().Unlock();
        revokeMutex_.Unlock();
        forkGate_.Unlock();
        ctlMutex_.Unlock();
    }

    // In the child of a fork, before anything else runs there. The staging
    // ring, the trace file and their locks belong to the parent's session:
    // the child lets go of its copies without touching the files, and starts
    // as a fresh process would.
    // The only thread of a fresh child: nothing can race with it, and the
    // locks it would take may be held by threads that do not exist here.
    void ForgetInChild() NO_THREAD_SAFETY_ANALYSIS {
        forkGate_.ForgetInChild();
        ctlMutex_.ForgetInChild();
        revokeMutex_.ForgetInChild();
        poolMutex_.ForgetInChild();
        new (&copierWake_) std::condition_variable;
        new (&copierDone_) std::condition_variable;
        new (&revokeDone_) std::condition_variable;
        new (&copier_) std::thread;  // the copier does not run in the child
        running_.store(false, std::memory_order_relaxed);
        ring_.ForgetInChild();
        output_.ForgetInChild();
        GuardForgetInChild();
        // Other threads' states are leaked: their threads do not exist here,
        // and nothing of theirs runs again.
        threads_.clear();
        queue_.clear();
        freeSlots_.clear();
        pendingLost_.clear();
        if (ThreadState* t = tlsThread.state) {
            // As if the thread had not written yet.
            t->~ThreadState();
            new (t) ThreadState;
            t->tid = static_cast<std::uint32_t>(gettid());
        }
        copierStop_ = false;
        queued_ = done_ = 0;
        flushWanted_ = flushDone_ = 0;
        stealWanted_ = false;
        handle_ = 0;
        ++generation_;
    }

private:
    static void ChooseBuffers(SessionSettings* s, std::uint64_t fileBytes) {
        const std::uint64_t fileKb = fileBytes / 1024;
        std::uint32_t kb = s->bufferSizeKb == 0 ? kDefaultBufferSizeKb : s->bufferSizeKb;
        kb = std::clamp(kb, kMinBufferSizeKb, kMaxBufferSizeKb);
        // A block and the file header must fit one file.
        if (fileKb > 0 && kb >= fileKb) kb = static_cast<std::uint32_t>(std::max<std::uint64_t>(kMinBufferSizeKb, fileKb - 1));
        s->bufferSizeKb = kb;
        const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
        std::uint32_t minimum = s->minimumBuffers == 0 ? std::min(2 * cpus, kDefaultMinimumBuffersCap) : s->minimumBuffers;
        minimum = std::max(minimum, kMinMinimumBuffers);
        // The ceiling bounds the pool; by default it grows to it on demand,
        // as the platform's facility grants what it can rather than failing.
        const std::uint32_t ceiling = static_cast<std::uint32_t>(std::max<std::uint64_t>(
            kMinMinimumBuffers, PoolCeilingBytes() / (static_cast<std::uint64_t>(kb) * 1024)));
        std::uint32_t maximum = s->maximumBuffers == 0 ? ceiling : s->maximumBuffers;
        maximum = std::max(maximum, minimum);
        s->minimumBuffers = std::min(minimum, ceiling);
        s->maximumBuffers = std::min(maximum, ceiling);
    }

    ULONG Find(TRACEHANDLE handle, const char* name) const REQUIRES(ctlMutex_) {
        if (handle == 0) {
            if (name == nullptr) return ERROR_INVALID_PARAMETER;
            if (running_.load(std::memory_order_relaxed) && settings_.loggerName == name) return ERROR_SUCCESS;
            return ERROR_WMI_INSTANCE_NOT_FOUND;
        }
        if ((handle & kHandleTagMask) != kHandleTag) return ERROR_INVALID_HANDLE;
        if (!running_.load(std::memory_order_relaxed) || handle != handle_) return ERROR_WMI_INSTANCE_NOT_FOUND;
        return ERROR_SUCCESS;
    }

    static void EnterWritePath(ThreadState* t) {
#if defined(VORLOG_TSAN)
        t->busy.store(1, std::memory_order_seq_cst);
#else
        t->busy.store(1, std::memory_order_relaxed);
        if (g_writerFence.load(std::memory_order_relaxed)) {
            std::atomic_thread_fence(std::memory_order_seq_cst);
        } else {
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
#endif
    }

    // A revoker wants the thread's block: wait until it is done with it.
    void WaitRevoked(ThreadState* t) EXCLUDES(poolMutex_) {
        MutexLock pool(poolMutex_);
        while (t->revoke.load(std::memory_order_relaxed) != 0) pool.Wait(revokeDone_);
    }

    static void Advance(ThreadState* t, std::uint32_t bytes) {
        std::atomic_ref<std::uint32_t>(t->at).store(t->at + bytes, std::memory_order_relaxed);
    }

    static bool HasSchema(const ThreadState* t, std::uint32_t id) {
        for (std::uint32_t i = 0; i < t->schemaCount; ++i) {
            if (t->schemaIds[i] == id) return true;
        }
        return false;
    }

    bool Starved(ThreadState* t) const {
        return t->starvedAt != ~std::uint64_t{0} && t->starvedAt == releases_.load(std::memory_order_acquire);
    }

    void CountLost(ThreadState* t) {
        if (t->lostCount == 0) t->lostFirst = t->nextSeq;
        ++t->lostCount;
        ++t->nextSeq;
        eventsLost_.fetch_add(1, std::memory_order_relaxed);
    }

    static bool FindDefinition(ThreadState* t, const ProviderSlot& slot, std::uint32_t tag, const VorlogEventDescriptor& d,
                               std::uint32_t* index) {
        if (t->block == nullptr || t->definitions == 0) return false;
        const Definition& last = t->defs[t->lastDefinition];
        if (last.slot == &slot && last.tag == tag && SameDescriptor(last.descriptor, d)) {
            *index = t->lastDefinition;
            return true;
        }
        for (std::uint32_t i = 0; i < t->definitions; ++i) {
            const Definition& x = t->defs[i];
            if (x.slot == &slot && x.tag == tag && SameDescriptor(x.descriptor, d)) {
                *index = t->lastDefinition = i;
                return true;
            }
        }
        return false;
    }

    // Room was checked by the caller.
    static std::uint32_t AddDefinition(ThreadState* t, const ProviderSlot& slot, std::uint32_t tag,
                                       const VorlogEventDescriptor& d) {
        const std::uint32_t index = t->definitions++;
        t->defs[index] = {&slot, tag, d};
        t->lastDefinition = index;
        std::uint8_t* p = t->block + t->at;
        format::DefinitionBody body{};
        std::memcpy(body.provider, slot.guid, sizeof body.provider);
        body.id = d.Id;
        body.version = d.Version;
        body.level = d.Level;
        body.opcode = d.Opcode;
        body.channel = d.Channel;
        body.task = d.Task;
        body.keyword = d.Keyword;
        std::memset(p + 4, 0, 4);
        std::memcpy(p + sizeof(format::RecordHead), &body, sizeof body);
        StoreRelease(reinterpret_cast<std::uint32_t*>(p),
                     format::PackHead(kDefinitionBytes, format::kRecordDefinition, static_cast<std::uint8_t>(index)));
        Advance(t, kDefinitionBytes);
        return index;
    }

    static void AppendTime(ThreadState* t, std::uint64_t now) {
        std::uint8_t* p = t->block + t->at;
        std::memset(p + 4, 0, 4);
        std::memcpy(p + sizeof(format::RecordHead), &now, sizeof now);
        StoreRelease(reinterpret_cast<std::uint32_t*>(p), format::PackHead(kTimeBytes, format::kRecordTime, 0));
        Advance(t, kTimeBytes);
        t->lastTimeNs = now;
    }

    static void AppendSchema(ThreadState* t, const SchemaBlob& schema) {
        std::uint8_t* p = t->block + t->at;
        const std::uint32_t size = static_cast<std::uint32_t>(sizeof(format::RecordHead)) + schema.bodyBytes;
        std::memset(p + 4, 0, 4);
        std::memcpy(p + sizeof(format::RecordHead), schema.body, schema.bodyBytes);
        std::memset(p + size, 0, format::AlignUp2(size) - size);
        StoreRelease(reinterpret_cast<std::uint32_t*>(p), format::PackHead(size, format::kRecordSchema, 0));
        Advance(t, format::AlignUp2(size));
        t->schemaIds[t->schemaCount++] = schema.id;
    }

    static void AppendLost(std::uint8_t* block, std::uint32_t* at, std::uint32_t tid, std::uint64_t first, std::uint32_t count) {
        std::uint8_t* p = block + *at;
        const format::LostBody body{tid, count, first};
        std::memset(p + 4, 0, 4);
        std::memcpy(p + sizeof(format::RecordHead), &body, sizeof body);
        StoreRelease(reinterpret_cast<std::uint32_t*>(p), format::PackHead(kLostBytes, format::kRecordLost, 0));
        *at += kLostBytes;
    }

    // The writer's block is full or missing: seal and queue it, take the next
    // free slot. t->block stays null when the event is not to be recorded.
    std::uint32_t NextBlock(ThreadState* t, std::uint32_t need, std::uint64_t now) EXCLUDES(poolMutex_) {
        // The checksum of the full block is the writer's own work, outside the lock.
        if (t->block != nullptr) SealData(t);
        MutexLock pool(poolMutex_);
        if (t->block != nullptr) EnqueueLocked(t);
        if (!running_.load(std::memory_order_relaxed)) return ERROR_SUCCESS;  // raced with a stop
        if (need + kBlockHeaderBytes + kLostBytes > slotBytes_) return ERROR_MORE_DATA;
        if (!t->attached) {
            threads_.push_back(t);
            t->attached = true;
        }
        if (t->generation != generation_) {
            t->generation = generation_;
            t->nextSeq = 0;
            t->lostCount = 0;
            t->nested.store(0, std::memory_order_relaxed);
        }
        // Grow the ring while there is no free slot: the file work is not done
        // under the pool mutex, and another writer may take the new slots
        // first (then this one grows again, up to the ring's maximum). While
        // this writer waits outside the pool mutex the session may stop and
        // another start: it then acts on nothing of the new session's.
        const std::uint64_t generation = generation_;
        while (freeSlots_.empty()) {
            pool.Unlock();
            bool more = false;
            {
                // The stop closes the ring under this mutex: a session seen
                // running here keeps its ring until the grow is done.
                MutexLock grow(ring_.growMutex());
                pool.Lock();
                const bool stillEmpty = freeSlots_.empty();
                const bool same = running_.load(std::memory_order_relaxed) && generation_ == generation;
                pool.Unlock();
                std::uint32_t first = 0, count = 0;
                if (!same) {
                    // The session this writer joined has stopped: it takes nothing.
                } else if (!stillEmpty) {
                    more = true;
                } else if (ring_.Grow(&first, &count)) {
                    pool.Lock();
                    for (std::uint32_t i = first + count; i-- > first;) freeSlots_.push_back(i);
                    pool.Unlock();
                    more = true;
                }
            }
            pool.Lock();
            if (!running_.load(std::memory_order_relaxed) || generation_ != generation) return ERROR_SUCCESS;
            if (!more) break;
        }
        if (freeSlots_.empty()) {
            // Every block is in use: idle threads' blocks go back to the pool soon.
            t->starvedAt = releases_.load(std::memory_order_relaxed);
            stealWanted_ = true;
            copierWake_.notify_one();
            CountLost(t);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        const std::uint32_t slot = freeSlots_.back();
        freeSlots_.pop_back();
        t->slot = slot;
        t->block = ring_.Slot(slot);
        t->lossMark = ring_.Losses(ring_.SegmentOf(slot));
        t->capacity = slotBytes_;
        t->blockStartNs = now;
        t->seenAt = 0;
        TakeNestedLocked(t);
        StartBlock(t, now);
        t->starvedAt = ~std::uint64_t{0};
        if (t->lostCount != 0) {
            AppendLost(t->block, &t->at, t->tid, t->lostFirst, t->lostCount);
            t->lostCount = 0;
        }
        return ERROR_SUCCESS;
    }

    static void StartBlock(ThreadState* t, std::uint64_t now) {
        t->at = kBlockHeaderBytes;
        t->lastTimeNs = now;
        t->definitions = 0;
        t->lastDefinition = 0;
        t->schemaCount = 0;
        t->blockFirstSeq = t->nextSeq;
        format::BlockHeader2 h{};
        h.magic = format::kBlockMagic2;
        h.capacity = t->capacity;
        h.threadId = t->tid;
        h.firstSeq = t->nextSeq;
        h.baseTimeNs = now;
        h.headerCrc = format::Crc32c(&h, offsetof(format::BlockHeader2, headerCrc));
        std::memcpy(t->block, &h, sizeof h);
    }

    // Writes the seal of t's block: its used size and checksum, the seal last.
    static void SealData(ThreadState* t) {
        std::uint32_t seal[2];
        seal[0] = t->at - kBlockHeaderBytes;
        seal[1] = format::Crc32c(t->block + kBlockHeaderBytes, seal[0]);
        std::uint8_t* h = t->block + offsetof(format::BlockHeader2, usedBytes);
        std::memcpy(h, seal, sizeof seal);
        StoreRelease(reinterpret_cast<std::uint32_t*>(t->block + offsetof(format::BlockHeader2, sealCrc)),
                     format::Crc32c(seal, sizeof seal));
    }

    // The sealed block of t goes to the copier.
    void EnqueueLocked(ThreadState* t) REQUIRES(poolMutex_) {
        queue_.push_back({t->slot, t->at, t->lossMark,
                          LostRange{t->tid, t->blockFirstSeq, static_cast<std::uint32_t>(t->nextSeq - t->blockFirstSeq)}});
        ++queued_;
        t->block = nullptr;
        t->at = 0;
        copierWake_.notify_one();
    }

    // Writes refused inside another write of t join its losses, after its
    // last event (between two of its blocks, or at its end).
    static void TakeNestedLocked(ThreadState* t) {
        const std::uint32_t n = t->nested.exchange(0, std::memory_order_relaxed);
        if (n == 0) return;
        if (t->lostCount == 0) t->lostFirst = t->nextSeq;
        t->lostCount += n;
        t->nextSeq += n;
    }

    // Losses of t that no block of its own will carry.
    void TakeLossesLocked(ThreadState* t) REQUIRES(poolMutex_) {
        TakeNestedLocked(t);
        if (t->lostCount == 0) return;
        if (pendingLost_.size() < kMaxPendingLost) pendingLost_.push_back({t->tid, t->lostFirst, t->lostCount});
        t->lostCount = 0;
        copierWake_.notify_one();
    }

    void DetachLocked(ThreadState* t) REQUIRES(poolMutex_) {
        threads_.erase(std::remove(threads_.begin(), threads_.end(), t), threads_.end());
        t->attached = false;
    }

    // Takes the blocks of the given threads away from them (see the ownership
    // note at the top). wait: wait for a thread inside the write path (flush
    // and stop); otherwise such a thread keeps its block. pick runs under the
    // pool mutex.
    template <typename Pick>
    void RevokeBlocks(Pick pick, bool wait) REQUIRES(revokeMutex_) EXCLUDES(poolMutex_) {
        std::vector<ThreadState*> victims;
        {
            MutexLock pool(poolMutex_);
            for (ThreadState* t : threads_) {
                if (t->block != nullptr && pick(t)) {
                    t->revoke.store(1, std::memory_order_seq_cst);
                    victims.push_back(t);
                }
            }
        }
        if (victims.empty()) return;
        RevokerFence();
        std::vector<bool> owned(victims.size());
        for (std::size_t i = 0; i < victims.size(); ++i) {
            ThreadState* t = victims[i];
            if (wait) {
                while (t->busy.load(std::memory_order_acquire) != 0) std::this_thread::yield();
                owned[i] = true;
            } else {
                owned[i] = t->busy.load(std::memory_order_acquire) == 0;
            }
        }
        MutexLock pool(poolMutex_);
        for (std::size_t i = 0; i < victims.size(); ++i) {
            ThreadState* t = victims[i];
            std::atomic_thread_fence(std::memory_order_acquire);
            if (owned[i] && t->block != nullptr) {
                SealData(t);
                EnqueueLocked(t);
            }
            t->revoke.store(0, std::memory_order_release);
        }
        revokeDone_.notify_all();
    }

    // A prepared first file that the start gives up on holds only its header.
    void DiscardFirstFileLocked() REQUIRES(poolMutex_) {
        const std::string path = output_.ActivePath();
        output_.Finish();
        if (!path.empty()) unlink(path.c_str());
    }

    // ---- The copier ----------------------------------------------------------

    void CopierMain() EXCLUDES(forkGate_, revokeMutex_, poolMutex_) {
        copierTid_.store(static_cast<std::uint64_t>(gettid()), std::memory_order_relaxed);
        {
            // A staging file left by a killed host of this directory.
            MutexLock gate(forkGate_);
            RecoverStagesBeside(settings_.filePattern, ring_.path());
        }
        std::uint64_t lastScan = MonotonicNs();
        MutexLock pool(poolMutex_);
        while (true) {
            const auto tick = std::chrono::steady_clock::now() + kCopierTick;
            while (!copierStop_ && queue_.empty() && pendingLost_.empty() && flushWanted_ == flushDone_ && !stealWanted_) {
                if (!pool.WaitUntil(copierWake_, tick)) break;
            }
            const bool stopping = copierStop_;
            std::deque<Sealed> batch;
            batch.swap(queue_);
            std::vector<LostRange> lost;
            lost.swap(pendingLost_);
            const std::uint64_t flushTicket = flushWanted_;
            const bool flushAsked = flushTicket != flushDone_;
            const bool steal = stealWanted_;
            stealWanted_ = false;
            pool.Unlock();
            {
                MutexLock gate(forkGate_);
                std::vector<std::uint32_t> freed;
                std::uint32_t written = 0, failed = 0;
                ULONG err = ERROR_SUCCESS;
                for (Sealed& b : batch) {
                    const ULONG e = CopyBlock(b, &lost);
                    if (e == ERROR_SUCCESS) {
                        ++written;
                    } else {
                        ++failed;
                        err = e;
                    }
                    freed.push_back(b.slot);
                }
                if (!lost.empty()) {
                    // A retry of records already waiting is no new failure to report.
                    ULONG retry = ERROR_SUCCESS;
                    WriteLost(&lost, &retry);
                }
                const std::uint64_t now = MonotonicNs();
                const std::uint32_t idleMs = g_idleSealMs.load(std::memory_order_relaxed);
                if (!stopping && idleMs != 0 && (steal || now - lastScan >= idleMs * 1000000ull)) {
                    lastScan = now;
                    MutexLock revoke(revokeMutex_);
                    RevokeBlocks([this, now](ThreadState* t) REQUIRES(poolMutex_) { return IdleOrOldLocked(t, now); },
                                 /*wait=*/false);
                }
                if (flushAsked) {
                    const ULONG e = output_.Flush();
                    if (e != ERROR_SUCCESS && err == ERROR_SUCCESS) err = e;
                }
                pool.Lock();
                for (std::uint32_t s : freed) freeSlots_.push_back(s);
                if (!freed.empty()) releases_.fetch_add(1, std::memory_order_release);
                buffersWritten_ += written;
                logBuffersLost_ += failed;
                done_ += batch.size();
                if (err != ERROR_SUCCESS && writeError_ == ERROR_SUCCESS) writeError_ = err;
                // What could not be written waits for room (or is counted only).
                for (const LostRange& r : lost) {
                    if (pendingLost_.size() < kMaxPendingLost) pendingLost_.push_back(r);
                }
                flushDone_ = flushTicket;
                copierDone_.notify_all();
                if (stopping && queue_.empty()) break;
            }
        }
        pool.Unlock();
        MutexLock gate(forkGate_);
        output_.Finish();
    }

    // Also records, in t, what the scan saw.
    bool IdleOrOldLocked(ThreadState* t, std::uint64_t now) REQUIRES(poolMutex_) {
        const std::uint32_t at = std::atomic_ref<std::uint32_t>(t->at).load(std::memory_order_relaxed);
        const bool idle = t->seenAt == at;
        t->seenAt = at;
        return idle || now - t->blockStartNs >= kBlockMaxAgeNs;
    }

    // Appends a queued block to the trace, or counts its events lost. Copier only.
    ULONG CopyBlock(Sealed& b, std::vector<LostRange>* lost) {
        std::uint8_t* block = ring_.Slot(b.slot);
        const int segment = ring_.SegmentOf(b.slot);
        ULONG err = ERROR_SUCCESS;
        if (ring_.Losses(segment) != b.lossMark) {
            // Another process cut the staging file: the block's pages are gone.
            err = ERROR_WRITE_FAULT;
            ReportLossOnce("the staging file was cut short by another process");
        } else {
            // Packed into the file: the block is as long as what it holds.
            auto* h = reinterpret_cast<format::BlockHeader2*>(block);
            h->capacity = b.bytes;
            h->headerCrc = format::Crc32c(h, offsetof(format::BlockHeader2, headerCrc));
            std::vector<LostRange> gone;
            err = output_.Append(block, b.bytes, b.events, &gone);
            if (err == ERROR_WRITE_FAULT || (err != ERROR_SUCCESS && ring_.Losses(segment) != b.lossMark)) {
                ring_.Replace(segment);
            }
            if (!gone.empty()) {
                ReportLossOnce("a trace file was cut, removed or replaced by another process");
                for (const LostRange& r : gone) {
                    eventsLost_.fetch_add(r.count, std::memory_order_relaxed);
                    lost->push_back(r);
                }
            }
            if (output_.currentNumber() != stagedNumber_) {
                stagedNumber_ = output_.currentNumber();
                ring_.SetCurrentNumber(stagedNumber_);
            }
        }
        if (err != ERROR_SUCCESS && b.events.count != 0) {
            eventsLost_.fetch_add(b.events.count, std::memory_order_relaxed);
            lost->push_back(b.events);
        }
        // Free again: the header first (recovery passes over a slot without
        // one), then the records, so that the next block's open end reads as
        // zeros and no earlier record looks committed there.
        std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(block)).store(0, std::memory_order_release);
        std::memset(block, 0, kBlockHeaderBytes);
        std::memset(block + kBlockHeaderBytes, 0, b.bytes - kBlockHeaderBytes);
        return err;
    }

    // Lost-events records in blocks of the copier's own, packed.
    void WriteLost(std::vector<LostRange>* lost, ULONG* err) {
        const std::uint32_t per = (slotBytes_ - kBlockHeaderBytes) / kLostBytes;
        std::vector<std::uint8_t> block(slotBytes_);
        std::vector<LostRange> left;
        std::size_t i = 0;
        while (i < lost->size()) {
            const std::size_t n = std::min<std::size_t>(per, lost->size() - i);
            format::BlockHeader2 h{};
            h.magic = format::kBlockMagic2;
            h.threadId = static_cast<std::uint32_t>(copierTid_.load(std::memory_order_relaxed));
            h.baseTimeNs = MonotonicNs();
            std::uint32_t at = kBlockHeaderBytes;
            for (std::size_t k = 0; k < n; ++k) {
                const LostRange& r = (*lost)[i + k];
                AppendLost(block.data(), &at, r.threadId, r.firstSeq, r.count);
            }
            h.capacity = at;
            h.headerCrc = format::Crc32c(&h, offsetof(format::BlockHeader2, headerCrc));
            h.usedBytes = at - kBlockHeaderBytes;
            h.payloadCrc = format::Crc32c(block.data() + kBlockHeaderBytes, h.usedBytes);
            const std::uint32_t seal[2] = {h.usedBytes, h.payloadCrc};
            h.sealCrc = format::Crc32c(seal, sizeof seal);
            std::memcpy(block.data(), &h, sizeof h);
            std::vector<LostRange> gone;
            const ULONG e = output_.Append(block.data(), at, LostRange{}, &gone);
            for (const LostRange& r : gone) {
                eventsLost_.fetch_add(r.count, std::memory_order_relaxed);
                left.push_back(r);
            }
            if (e != ERROR_SUCCESS) {
                // No room: they wait; the session's count has them already.
                left.insert(left.end(), lost->begin() + static_cast<std::ptrdiff_t>(i), lost->end());
                *err = e;
                break;
            }
            i += n;
        }
        lost->swap(left);
    }

    void ReportLossOnce(const char* why) {
        if (lossReported_.exchange(true)) return;
        const std::string line = "LINE " + std::to_string(__LINE__) + "|@PrivateTrace|" + std::string(why) +
                                 "; the events lost are counted in the session and in the trace";
        os::OutputDebugStringA(line.c_str());
    }

    // ---- Flush and stop ---------------------------------------------------------

    // When it returns, every event accepted before the call is in the trace
    // files; reports a failure since the last flush.
    ULONG Flush() REQUIRES(ctlMutex_) {
        // A host may have put its own SIGBUS handler over the ring's guard.
        GuardRenew();
        {
            MutexLock revoke(revokeMutex_);
            RevokeBlocks([](ThreadState*) { return true; }, /*wait=*/true);
        }
        MutexLock pool(poolMutex_);
        const std::uint64_t ticket = ++flushWanted_;
        const std::uint64_t upTo = queued_;
        copierWake_.notify_one();
        while (done_ < upTo || flushDone_ < ticket) pool.Wait(copierDone_);
        const ULONG err = writeError_;
        writeError_ = ERROR_SUCCESS;
        return err;
    }

    void Stop(SessionReport* report) REQUIRES(ctlMutex_) {
        {
            MutexLock pool(poolMutex_);
            running_.store(false, std::memory_order_relaxed);
        }
        ProvidersDisableAll();
        {
            // An event that passed its enable check before the disable
            // finishes into its block; the block is sealed after it.
            MutexLock revoke(revokeMutex_);
            RevokeBlocks([](ThreadState*) { return true; }, /*wait=*/true);
            MutexLock pool(poolMutex_);
            for (ThreadState* t : threads_) {
                TakeLossesLocked(t);
                t->attached = false;
                t->starvedAt = ~std::uint64_t{0};
            }
            threads_.clear();
            copierStop_ = true;
            copierWake_.notify_one();
        }
        if (copier_.joinable()) copier_.join();
        {
            // A writer may still be growing the ring (it let go of the pool
            // mutex for that): the ring is closed once it is done.
            MutexLock grow(ring_.growMutex());
            MutexLock pool(poolMutex_);
            // Kept only when some block could not be written: recovery has
            // nothing to add, so it goes either way.
            ring_.Close(true);
            freeSlots_.clear();
        }
        Report(report);
        handle_ = 0;
    }

    void Report(SessionReport* r) REQUIRES(ctlMutex_) EXCLUDES(poolMutex_) {
        if (r == nullptr) return;
        MutexLock pool(poolMutex_);
        r->bufferSizeKb = settings_.bufferSizeKb;
        r->minimumBuffers = settings_.minimumBuffers;
        r->maximumBuffers = settings_.maximumBuffers;
        r->maximumFileSizeMb = settings_.maximumFileSizeMb;
        r->numberOfBuffers = std::max(ring_.slots(), settings_.minimumBuffers);
        r->freeBuffers = static_cast<std::uint32_t>(freeSlots_.size());
        r->eventsLost = static_cast<std::uint32_t>(eventsLost_.load(std::memory_order_relaxed));
        r->buffersWritten = buffersWritten_;
        r->logBuffersLost = logBuffersLost_;
        r->loggerThreadId = copierTid_.load(std::memory_order_relaxed);
        r->handle = handle_;
        r->loggerName = settings_.loggerName;
    }

    // ctlMutex_ serialises start, control and enable requests.
    Mutex ctlMutex_ ACQUIRED_BEFORE(revokeMutex_);
    // One revoker at a time; a thread state is freed only under it.
    Mutex revokeMutex_ ACQUIRED_BEFORE(poolMutex_);
    // The free list, the queue, the thread list, the counts below it.
    Mutex poolMutex_;
    // Held by the copier while it works; a fork takes it first.
    Mutex forkGate_ ACQUIRED_BEFORE(revokeMutex_);
    std::condition_variable copierWake_;  // with poolMutex_
    std::condition_variable copierDone_;  // with poolMutex_
    std::condition_variable revokeDone_;  // with poolMutex_
    std::thread copier_ GUARDED_BY(ctlMutex_);
    std::atomic<std::uint64_t> copierTid_{0};

    std::atomic<bool> running_{false};
    // Constant between start and stop: written at the start under all three
    // locks before running_ is set and the copier made, read without a lock.
    SessionSettings settings_;
    std::uint32_t slotBytes_ = 0;
    std::uint32_t fileBytes_ = 0;
    std::uint64_t startRealtime_ = 0;
    std::uint64_t startMonotonic_ = 0;
    TRACEHANDLE handle_ GUARDED_BY(ctlMutex_) = 0;
    std::uint64_t generation_ GUARDED_BY(poolMutex_) = 0;

    StageRing ring_;      // slots: constant while running except for Grow (its own mutex)
    TraceOutput output_;  // the copier's only, but for the start, the stop and ActivePath
    // The copier's once it runs (the start sets it before): the file number
    // the staging header names.
    std::uint32_t stagedNumber_ = 0;

    std::vector<std::uint32_t> freeSlots_ GUARDED_BY(poolMutex_);
    std::deque<Sealed> queue_ GUARDED_BY(poolMutex_);
    std::vector<LostRange> pendingLost_ GUARDED_BY(poolMutex_);
    std::vector<ThreadState*> threads_ GUARDED_BY(poolMutex_);
    std::uint64_t queued_ GUARDED_BY(poolMutex_) = 0;  // blocks queued so far
    std::uint64_t done_ GUARDED_BY(poolMutex_) = 0;    // of them, written or counted lost
    std::uint64_t flushWanted_ GUARDED_BY(poolMutex_) = 0;
    std::uint64_t flushDone_ GUARDED_BY(poolMutex_) = 0;
    bool stealWanted_ GUARDED_BY(poolMutex_) = false;
    bool copierStop_ GUARDED_BY(poolMutex_) = false;
    ULONG writeError_ GUARDED_BY(poolMutex_) = ERROR_SUCCESS;  // since the last flush
    std::uint32_t buffersWritten_ GUARDED_BY(poolMutex_) = 0;
    std::uint32_t logBuffersLost_ GUARDED_BY(poolMutex_) = 0;  // blocks that could not be written to a file

    std::atomic<std::uint64_t> eventsLost_{0};
    std::atomic<std::uint64_t> releases_{0};  // batches of slots freed so far
    std::atomic<bool> lossReported_{false};
};

// Never destroyed: threads may end (and hand their state over) after static
// destructors have run.
Session& TheSession() {
    static Session* s = [] {
        auto* created = new Session;
        // One handler for the session, the providers and the schemas, so that
        // their locks are taken in the one order the rest of the engine uses.
        // The session is made while the library loads, so the handler is in
        // place whether or not a session ever runs.
        pthread_atfork(
            [] {
                TheSession().BeforeFork();
                ProvidersBeforeFork();
                SchemasBeforeFork();
            },
            [] {
                SchemasAfterForkInParent();
                ProvidersAfterForkInParent();
                TheSession().AfterForkInParent();
            },
            [] {
                TheSession().ForgetInChild();
                ProvidersForgetInChild();
                SchemasForgetInChild();
            });
        return created;
    }();
    return *s;
}

// Made while the library loads, before any thread of the host can fork: a
// fork while another thread is inside the first call's initialisation would
// leave the child waiting on it for ever.
[[maybe_unused]] const bool kTheSessionAtLoad = (TheSession(), true);

ThreadSlot::~ThreadSlot() {
    t_state = nullptr;
    if (state != nullptr) TheSession().ThreadEnded(state);
}

}  // namespace

void SetIdleSealForTest(std::uint32_t ms) { g_idleSealMs.store(ms, std::memory_order_relaxed); }

std::uint64_t PoolCeilingBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    const std::uint64_t physical = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
                                                             : std::uint64_t{1} << 30;
    return std::clamp<std::uint64_t>(physical / kPoolCeilingShare, kPoolCeilingMinBytes, kPoolCeilingMaxBytes);
}

ULONG SessionStart(const SessionSettings& settings, TRACEHANDLE* handle, SessionReport* report) {
    return TheSession().Start(settings, handle, report);
}

ULONG SessionControl(TRACEHANDLE handle, const char* instanceName, ULONG controlCode, SessionReport* report) {
    return TheSession().Control(handle, instanceName, controlCode, report);
}

ULONG SessionEnableProvider(TRACEHANDLE handle, const GUID& provider, ULONG controlCode, UCHAR level,
                            ULONGLONG matchAny, ULONGLONG matchAll) {
    return TheSession().Enable(handle, provider, controlCode, level, matchAny, matchAll);
}

std::uint32_t WriteEvent(const ProviderSlot& slot, std::uint32_t tag, const VorlogEventDescriptor& descriptor,
                         std::uint32_t count, const VorlogEventDataDescriptor* data) {
    return TheSession().Write(slot, tag, descriptor, count, data);
}

bool SessionActiveFile(std::string* path) { return TheSession().ActiveFile(path); }

std::uint32_t WriteTypedEvent(const ProviderSlot& slot, std::uint32_t tag, const VorlogEventDescriptor& descriptor,
                              const SchemaBlob& schema, std::uint32_t count, const VorlogEventDataDescriptor* data) {
    return TheSession().Write(slot, tag, descriptor, count, data, &schema);
}

}  // namespace vorlog::trace
