// Session, blocks and the rolling files.
//
// The buffers are pages of the trace files themselves. Each file is created
// exclusively at its full size and mapped shared. Its body is a row of block
// slots; a writer thread takes a slot for itself, has its pages faulted in
// for writing, which reserves their room on disk (so that a full disk is a
// refusal counted when a block is taken, never a SIGBUS in a writer), and
// appends records to it without a lock, committing each record with a final
// release store of its head word. A block is sealed (checksum and
// used size) when it is full, when its thread ends and at the stop. The
// kernel writes the pages back on its own; a flush only asks it to start,
// and a killed host loses no committed record. A file is cut to the bytes it
// uses and marked completed once its last block is sealed. A preparer
// thread keeps the next files created and mapped, and finishes completed
// ones, so that no writer waits for the file system's metadata work.
//
// Ownership: a thread's block fields are the thread's own while it is inside
// the write path (`busy`); a stop or the thread's end seals the block under
// poolMutex_ once the thread is outside it.
#include "vorlog/platform/platform.h"

#include <fcntl.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "vorlog/platform/posix/errors.h"
#include "vorlog/platform/posix/trace/engine.h"
#include "vorlog/platform/posix/trace/schemas.h"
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
constexpr std::uint64_t kRetryNoFileNs = 10'000'000;  // a failed file creation is retried after 10 ms
constexpr std::uint32_t kMaxNameTries = 100000;       // taken names skipped before giving up
constexpr std::size_t kSpareFiles = 2;                // files the preparer keeps ready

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
// A writer marks itself busy and then reads the enable word; a stop disables
// and then reads the busy marks. Either side must see the other's store
// (store-load ordering). membarrier() lets the stop pay for that alone; where
// the kernel refuses it, the writers fall back to a full fence.
std::atomic<bool> g_writerFence{true};

void RegisterMembarrier() {
#if !defined(VORLOG_TSAN)
    static const bool ok = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    g_writerFence.store(!ok, std::memory_order_relaxed);
#endif
}

void StopSideFence() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!g_writerFence.load(std::memory_order_relaxed)) syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

// One mapped trace file.
struct File {
    int fd = -1;
    std::uint8_t* map = nullptr;
    std::uint32_t bytes = 0;      // reserved and mapped
    std::uint32_t slotBytes = 0;  // bytes per block slot
    std::uint32_t slots = 0;
    std::uint32_t nextSlot = 0;   // under the pool mutex
    std::uint32_t refs = 1;       // being the current file, and one per open block; under the pool mutex
    std::uint64_t usedEnd = kHeaderBytes;  // end of the furthest sealed block
    std::uint32_t number = 0;
    std::string path;
    bool haveBirth = false;
    timespec birth{};
    // Schemas with a record in this file; set once the record is committed.
    std::atomic<std::uint64_t> schemas[kMaxSchemas / 64 + 1] = {};

    bool HasSchema(std::uint32_t id) const {
        return (schemas[id / 64].load(std::memory_order_relaxed) & (std::uint64_t{1} << (id % 64))) != 0;
    }

    std::uint32_t SlotOffset(std::uint32_t k) const { return kHeaderBytes + k * slotBytes; }
    std::uint32_t SlotCapacity(std::uint32_t k) const { return std::min(slotBytes, bytes - SlotOffset(k)); }

    void PinActiveTimes() const {
        if (!haveBirth) return;
        const timespec times[2] = {{0, UTIME_OMIT}, birth};
        futimens(fd, times);
    }
};

struct Definition {
    const ProviderSlot* slot;
    std::uint32_t tag;
    VorlogEventDescriptor descriptor;
};

struct ThreadState {
    std::atomic<std::uint32_t> busy{0};
    std::uint32_t tid = 0;
    // The open block; see the ownership note at the top.
    File* file = nullptr;
    std::uint8_t* block = nullptr;  // the slot's first byte
    std::uint32_t capacity = 0;
    std::uint32_t at = 0;           // next record, from the slot's start
    std::uint64_t lastTimeNs = 0;
    std::uint32_t definitions = 0;
    std::uint32_t lastDefinition = 0;  // index of the definition used last; valid when definitions > 0
    Definition defs[kMaxBlockDefinitions];
    // Sequence numbers and losses not yet in the trace.
    std::uint64_t nextSeq = 0;
    std::uint64_t lostFirst = 0;
    std::uint32_t lostCount = 0;
    // The last refusal, so that a refused writer does not take the lock per event.
    std::uint64_t starvedAt = ~std::uint64_t{0};  // releases_ when the pool was exhausted
    std::uint64_t retryAt = 0;                    // when no file could be created
    bool attached = false;                        // under the pool mutex
    bool retired = false;                         // its thread ended during a stop; under the pool mutex
    std::uint64_t generation = 0;                 // the session the thread last wrote to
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

enum class Refusal { kNone, kPool, kNoFile };

class Session {
public:
    ULONG Start(const SessionSettings& s, TRACEHANDLE* handle, SessionReport* report) {
        std::lock_guard<std::mutex> ctl(ctlMutex_);
        if (running_.load(std::memory_order_relaxed)) return ERROR_ALREADY_EXISTS;

        SessionSettings chosen = s;
        ChooseBuffers(&chosen);
        {
            std::lock_guard<std::mutex> pool(poolMutex_);
            settings_ = chosen;
            slotBytes_ = chosen.bufferSizeKb * 1024;
            fileBytes_ = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(static_cast<std::uint64_t>(chosen.maximumFileSizeMb) * 1024 * 1024, 0x7FFFFFFFu));
            startRealtime_ = RealtimeNs();
            startMonotonic_ = MonotonicNs();
            nextNumber_ = 1;
            eventsLost_.store(0, std::memory_order_relaxed);
            buffersWritten_ = 0;
            logBuffersLost_ = 0;
            inflight_ = 0;
            peakInflight_ = 0;
            writeError_ = ERROR_SUCCESS;
            preparerStop_ = false;
            preparerRunning_ = true;
            prepareFailed_ = false;
            unnamedUnsupported_ = false;
            const ULONG err = RollLocked();
            if (err != ERROR_SUCCESS) return err;
            ++generation_;
            handle_ = kHandleTag | generation_;
        }
        try {
            preparer_ = std::thread([this] { PreparerMain(); });
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> pool(poolMutex_);
            preparerRunning_ = false;
            File* f = current_;
            current_ = nullptr;
            DropFileLocked(f);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        RegisterMembarrier();
        running_.store(true, std::memory_order_release);
        *handle = handle_;
        Report(report);
        return ERROR_SUCCESS;
    }

    ULONG Control(TRACEHANDLE handle, const char* name, ULONG code, SessionReport* report) {
        std::lock_guard<std::mutex> ctl(ctlMutex_);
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

    ULONG Enable(TRACEHANDLE handle, const GUID& provider, ULONG code, UCHAR level, ULONGLONG any, ULONGLONG all) {
        std::lock_guard<std::mutex> ctl(ctlMutex_);
        const ULONG err = Find(handle, nullptr);
        if (err != ERROR_SUCCESS) return err;
        switch (code) {
            case EVENT_CONTROL_CODE_DISABLE_PROVIDER:
                ProvidersDisable(provider);
                return ERROR_SUCCESS;
            case EVENT_CONTROL_CODE_ENABLE_PROVIDER:
                ProvidersEnable(provider, level, any, all);
                return ERROR_SUCCESS;
            case 2:  // EVENT_CONTROL_CODE_CAPTURE_STATE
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
        // The limit of the earlier format, kept so that what a host may write does not change.
        if (payload + sizeof(format::RecordHeader) > format::kMaxRecordSize) return 534;  // ERROR_ARITHMETIC_OVERFLOW
        const std::uint32_t size = static_cast<std::uint32_t>(sizeof(format::RecordHead) + payload);
        const std::uint32_t padded = format::AlignUp2(size);

        ThreadState* t = tlsThread.state;
        if (t == nullptr) {
            t = new (std::nothrow) ThreadState;
            if (t == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
            t->tid = static_cast<std::uint32_t>(gettid());
            tlsThread.state = t;
        }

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
        const std::uint64_t word = slot.word.load(std::memory_order_seq_cst);
        // A forked child runs no session: the enable words it inherited do not record.
        if (static_cast<std::uint32_t>(word) != tag || !SlotWants(slot, word, d.Level, d.Keyword) ||
            !running_.load(std::memory_order_relaxed)) {
            t->busy.store(0, std::memory_order_release);
            return ERROR_SUCCESS;
        }

        const std::uint64_t now = MonotonicNs();
        if (t->block == nullptr && Starved(t, now)) {
            // Still refused since the last try: drop without the lock, so an
            // overloaded session slows its writers as little as possible.
            CountLost(t);
            t->busy.store(0, std::memory_order_release);
            return ERROR_NOT_ENOUGH_MEMORY;
        }

        std::uint32_t index = 0;
        bool define = !FindDefinition(t, slot, tag, d, &index);
        // A typed event's schema goes into the file before its first event there.
        const std::uint32_t schemaBytes =
            schema != nullptr ? format::AlignUp2(sizeof(format::RecordHead) + schema->bodyBytes) : 0;
        std::uint32_t need = padded + (define ? kDefinitionBytes : 0) + (now - t->lastTimeNs > 0xFFFFFFFFu ? kTimeBytes : 0) +
                             (schema != nullptr && (t->block == nullptr || !t->file->HasSchema(schema->id)) ? schemaBytes : 0);
        if (t->block == nullptr || t->at + need > t->capacity || (define && t->definitions == kMaxBlockDefinitions)) {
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
        if (schema != nullptr && !t->file->HasSchema(schema->id)) AppendSchema(t, *schema);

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
        StoreRelease(reinterpret_cast<std::uint32_t*>(p),
                     format::PackHead(size, schema != nullptr ? format::kRecordTypedEvent : format::kRecordEvent,
                                      static_cast<std::uint8_t>(index)));
        t->at += padded;
        t->lastTimeNs = now;
        ++t->nextSeq;
        t->busy.store(0, std::memory_order_release);
        return ERROR_SUCCESS;
    }

    bool ActiveFile(std::string* path) {
        std::lock_guard<std::mutex> pool(poolMutex_);
        if (!running_.load(std::memory_order_relaxed) || current_ == nullptr) return false;
        *path = current_->path;
        return true;
    }

    void ThreadEnded(ThreadState* t) {
        {
            std::lock_guard<std::mutex> pool(poolMutex_);
            if (t->attached) {
                if (t->block != nullptr) SealLocked(t);
                // Losses after the thread's last block still reach the trace.
                if (t->lostCount != 0) WriteLostLocked({t});
                if (stopping_) {
                    // A stop may be reading the state's busy mark: it frees it.
                    t->retired = true;
                    return;
                }
                Detach(t);
            }
        }
        delete t;
    }

    // In the child of a fork, before anything else runs there. The files,
    // the mappings and the locks belong to the parent's session: the child
    // lets go of its copies without touching the files, and runs no session.
    void ForgetInChild() {
        new (&ctlMutex_) std::mutex;
        new (&poolMutex_) std::mutex;
        running_.store(false, std::memory_order_relaxed);
        for (File* f : files_) {
            munmap(f->map, f->bytes);
            close(f->fd);
        }
        for (File* f : spares_) {
            munmap(f->map, f->bytes);
            close(f->fd);
        }
        files_.clear();  // the File objects are leaked: other threads' states point at them
        spares_.clear();
        completions_.clear();
        completing_ = 0;
        new (&completed_) std::condition_variable;
        preparerRunning_ = false;
        current_ = nullptr;
        new (&preparerWake_) std::condition_variable;
        new (&preparer_) std::thread;  // the preparer does not run in the child
        new (&createMutex_) std::mutex;
        if (ThreadState* t = tlsThread.state) {
            t->file = nullptr;
            t->block = nullptr;
            t->lostCount = 0;
            t->attached = false;
        }
        threads_.clear();
        stopping_ = false;
        inflight_ = 0;
        handle_ = 0;
        ++generation_;
    }

private:
    static void ChooseBuffers(SessionSettings* s) {
        const std::uint64_t fileKb = static_cast<std::uint64_t>(s->maximumFileSizeMb) * 1024;
        std::uint32_t kb = s->bufferSizeKb == 0 ? kDefaultBufferSizeKb : s->bufferSizeKb;
        kb = std::clamp(kb, kMinBufferSizeKb, kMaxBufferSizeKb);
        // A block and the file header must fit one file.
        if (fileKb > 0 && kb >= fileKb) kb = static_cast<std::uint32_t>(std::max<std::uint64_t>(kMinBufferSizeKb, fileKb - 1));
        s->bufferSizeKb = kb;
        const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
        std::uint32_t minimum = s->minimumBuffers == 0 ? std::min(2 * cpus, kDefaultMinimumBuffersCap) : s->minimumBuffers;
        minimum = std::max(minimum, kMinMinimumBuffers);
        std::uint32_t maximum = s->maximumBuffers == 0 ? std::max(kDefaultMaximumBuffers, minimum) : s->maximumBuffers;
        maximum = std::max(maximum, minimum);
        // The pages of open blocks stay in memory until their file completes:
        // grant no more than the ceiling, as the platform's facility grants
        // what it can rather than failing.
        const std::uint32_t ceiling = static_cast<std::uint32_t>(std::max<std::uint64_t>(
            kMinMinimumBuffers, PoolCeilingBytes() / (static_cast<std::uint64_t>(kb) * 1024)));
        s->minimumBuffers = std::min(minimum, ceiling);
        s->maximumBuffers = std::min(maximum, ceiling);
    }

    ULONG Find(TRACEHANDLE handle, const char* name) const {
        if (handle == 0) {
            if (name == nullptr) return ERROR_INVALID_PARAMETER;
            if (running_.load(std::memory_order_relaxed) && settings_.loggerName == name) return ERROR_SUCCESS;
            return ERROR_WMI_INSTANCE_NOT_FOUND;
        }
        if ((handle & kHandleTagMask) != kHandleTag) return ERROR_INVALID_HANDLE;
        if (!running_.load(std::memory_order_relaxed) || handle != handle_) return ERROR_WMI_INSTANCE_NOT_FOUND;
        return ERROR_SUCCESS;
    }

    bool Starved(ThreadState* t, std::uint64_t now) const {
        if (t->starvedAt != ~std::uint64_t{0} && t->starvedAt == releases_.load(std::memory_order_acquire)) return true;
        return now < t->retryAt;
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
        t->at += kDefinitionBytes;
        return index;
    }

    static void AppendTime(ThreadState* t, std::uint64_t now) {
        std::uint8_t* p = t->block + t->at;
        std::memset(p + 4, 0, 4);
        std::memcpy(p + sizeof(format::RecordHead), &now, sizeof now);
        StoreRelease(reinterpret_cast<std::uint32_t*>(p), format::PackHead(kTimeBytes, format::kRecordTime, 0));
        t->at += kTimeBytes;
        t->lastTimeNs = now;
    }

    // Another thread may write the same schema into the file at the same
    // time: a reader keeps the first of an id, and both are the same.
    static void AppendSchema(ThreadState* t, const SchemaBlob& schema) {
        std::uint8_t* p = t->block + t->at;
        const std::uint32_t size = static_cast<std::uint32_t>(sizeof(format::RecordHead)) + schema.bodyBytes;
        std::memset(p + 4, 0, 4);
        std::memcpy(p + sizeof(format::RecordHead), schema.body, schema.bodyBytes);
        std::memset(p + size, 0, format::AlignUp2(size) - size);
        StoreRelease(reinterpret_cast<std::uint32_t*>(p), format::PackHead(size, format::kRecordSchema, 0));
        t->at += format::AlignUp2(size);
        t->file->schemas[schema.id / 64].fetch_or(std::uint64_t{1} << (schema.id % 64), std::memory_order_relaxed);
    }

    static void AppendLost(ThreadState* writer, std::uint32_t tid, std::uint64_t first, std::uint32_t count) {
        std::uint8_t* p = writer->block + writer->at;
        const format::LostBody body{tid, count, first};
        std::memset(p + 4, 0, 4);
        std::memcpy(p + sizeof(format::RecordHead), &body, sizeof body);
        StoreRelease(reinterpret_cast<std::uint32_t*>(p), format::PackHead(kLostBytes, format::kRecordLost, 0));
        writer->at += kLostBytes;
    }

    // The writer's block is full or missing: seal it and take the next slot.
    // t->block stays null when the event is not to be recorded.
    std::uint32_t NextBlock(ThreadState* t, std::uint32_t need, std::uint64_t now) {
        // The checksum of the full block is the writer's own work, outside the lock.
        if (t->block != nullptr) SealData(t);
        {
            std::lock_guard<std::mutex> pool(poolMutex_);
            if (t->block != nullptr) ReleaseBlockLocked(t);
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
            }
            Refusal why = Refusal::kNone;
            if (inflight_ >= settings_.maximumBuffers) {
                why = Refusal::kPool;
            } else if (!TakeSlotLocked(t, need + kLostBytes)) {
                why = Refusal::kNoFile;
            }
            if (why != Refusal::kNone) return RefuseLocked(t, why, now);
        }
        // Faulting the slot in is the writer's own work too; it cannot fail
        // later, in the middle of a record.
        if (!Reserve(t->file->fd, t->block, static_cast<std::uint32_t>(t->block - t->file->map), t->capacity)) {
            std::lock_guard<std::mutex> pool(poolMutex_);
            AbandonBlockLocked(t);
            writeError_ = ERROR_DISK_FULL;
            return RefuseLocked(t, Refusal::kNoFile, now);
        }
        StartBlock(t, now);
        t->starvedAt = ~std::uint64_t{0};
        t->retryAt = 0;
        if (t->lostCount != 0) {
            AppendLost(t, t->tid, t->lostFirst, t->lostCount);
            t->lostCount = 0;
        }
        return ERROR_SUCCESS;
    }

    std::uint32_t RefuseLocked(ThreadState* t, Refusal why, std::uint64_t now) {
        t->starvedAt = why == Refusal::kPool ? releases_.load(std::memory_order_relaxed) : ~std::uint64_t{0};
        t->retryAt = why == Refusal::kNoFile ? now + kRetryNoFileNs : 0;
        CountLost(t);
        return ERROR_NOT_ENOUGH_MEMORY;
    }

    // Has the kernel fault the block's pages in for writing before any
    // record goes there. That reserves their room on disk (a file system
    // that allocates late reserves it when a page is first made writable),
    // so a full disk is a refusal here and never a SIGBUS in a writer. It
    // was measured faster than allocating the range ahead (fallocate), which
    // serialises the writers on the file's lock; that is the fallback where
    // the kernel does not know the request (before 5.14).
    static bool Reserve(int fd, void* at, std::uint32_t offset, std::uint32_t bytes) {
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto from = reinterpret_cast<std::uintptr_t>(at) & ~(page - 1);
        const auto to = reinterpret_cast<std::uintptr_t>(at) + bytes;
        while (madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0) {
            if (errno == EINTR) continue;
            if (errno != EINVAL) return false;
            int e;
            while ((e = posix_fallocate(fd, offset, bytes)) == EINTR) {
            }
            return e == 0;
        }
        return true;
    }

    // Takes a slot of the current file (rolling to the next file when none
    // is left) for t. Pool mutex held; the block starts with StartBlock.
    bool TakeSlotLocked(ThreadState* t, std::uint32_t need) {
        // The last slot of a file may be too short for the record: it stays unused.
        if (current_ == nullptr || current_->nextSlot >= current_->slots ||
            current_->SlotCapacity(current_->nextSlot) < kBlockHeaderBytes + need) {
            if (RollLocked() != ERROR_SUCCESS) return false;
        }
        File* f = current_;
        const std::uint32_t k = f->nextSlot++;
        ++f->refs;
        ++inflight_;
        peakInflight_ = std::max(peakInflight_, inflight_);
        t->file = f;
        t->block = f->map + f->SlotOffset(k);
        t->capacity = f->SlotCapacity(k);
        return true;
    }

    static void StartBlock(ThreadState* t, std::uint64_t now) {
        t->at = kBlockHeaderBytes;
        t->lastTimeNs = now;
        t->definitions = 0;
        t->lastDefinition = 0;
        format::BlockHeader2 h{};
        h.magic = format::kBlockMagic2;
        h.capacity = t->capacity;
        h.threadId = t->tid;
        h.firstSeq = t->nextSeq;
        h.baseTimeNs = now;
        h.headerCrc = format::Crc32c(&h, offsetof(format::BlockHeader2, headerCrc));
        std::memcpy(t->block, &h, offsetof(format::BlockHeader2, usedBytes));
    }

    // A slot that could not be reserved stays empty; pool mutex held.
    void AbandonBlockLocked(ThreadState* t) {
        File* f = t->file;
        t->file = nullptr;
        t->block = nullptr;
        --inflight_;
        releases_.fetch_add(1, std::memory_order_release);
        DropFileLocked(f);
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

    // Pool mutex held; the seal is written.
    void ReleaseBlockLocked(ThreadState* t) {
        File* f = t->file;
        f->usedEnd = std::max<std::uint64_t>(f->usedEnd, static_cast<std::uint64_t>(t->block - f->map) + t->at);
        t->file = nullptr;
        t->block = nullptr;
        --inflight_;
        ++buffersWritten_;
        releases_.fetch_add(1, std::memory_order_release);
        DropFileLocked(f);
    }

    void SealLocked(ThreadState* t) {
        SealData(t);
        ReleaseBlockLocked(t);
    }

    // Losses of threads that have no block to put them in go into a block of
    // the calling thread's own, outside the pool's bound: it is sealed at once.
    void WriteLostLocked(const std::vector<ThreadState*>& owners) {
        ThreadState w;
        w.tid = static_cast<std::uint32_t>(gettid());
        std::size_t i = 0;
        while (i < owners.size()) {
            if (!TakeSlotLocked(&w, kLostBytes)) return;  // no file: the session's count keeps them
            if (!Reserve(w.file->fd, w.block, static_cast<std::uint32_t>(w.block - w.file->map), w.capacity)) {
                AbandonBlockLocked(&w);
                return;
            }
            StartBlock(&w, MonotonicNs());
            while (i < owners.size() && w.at + kLostBytes <= w.capacity) {
                ThreadState* o = owners[i++];
                AppendLost(&w, o->tid, o->lostFirst, o->lostCount);
                o->lostCount = 0;
            }
            SealLocked(&w);
        }
    }

    void Detach(ThreadState* t) {
        threads_.erase(std::remove(threads_.begin(), threads_.end(), t), threads_.end());
        t->attached = false;
    }

    // Ends the current file's turn and opens the next one. Pool mutex held.
    ULONG RollLocked() {
        if (current_ != nullptr) {
            File* old = current_;
            current_ = nullptr;
            DropFileLocked(old);
        }
        File* f = nullptr;
        if (!spares_.empty()) {
            f = spares_.front();
            spares_.erase(spares_.begin());
            if (NameFile(f) != ERROR_SUCCESS) {
                DiscardSpare(f);
                f = nullptr;
            }
        }
        if (f == nullptr) {
            // The preparer is behind (or cannot prepare here): make one now.
            const ULONG err = CreateNamedFile(&f);
            if (err != ERROR_SUCCESS) {
                writeError_ = err;
                return err;
            }
        }
        current_ = f;
        files_.push_back(f);
        if (!unnamedUnsupported_) prepareFailed_ = false;
        preparerWake_.notify_one();
        return ERROR_SUCCESS;
    }

    void PreparerMain() {
        preparerTid_.store(static_cast<std::uint64_t>(gettid()), std::memory_order_relaxed);
        std::unique_lock<std::mutex> pool(poolMutex_);
        while (true) {
            preparerWake_.wait(pool, [this] {
                return preparerStop_ || !completions_.empty() || (spares_.size() < kSpareFiles && !prepareFailed_);
            });
            CompletePendingLocked(pool);
            if (preparerStop_) return;
            if (spares_.size() >= kSpareFiles || prepareFailed_) continue;
            pool.unlock();
            File* f = nullptr;
            const ULONG err = CreateUnnamedFile(&f);
            pool.lock();
            if (err == ERROR_NOT_SUPPORTED) {
                prepareFailed_ = true;
                unnamedUnsupported_ = true;  // writers make their files themselves
                continue;
            }
            if (err != ERROR_SUCCESS) {
                // A writer that needs a file tries itself, at most every 10 ms,
                // and wakes this thread again when it got one.
                writeError_ = err;
                prepareFailed_ = true;
                continue;
            }
            prepareFailed_ = false;
            if (preparerStop_) {
                DiscardSpare(f);
                return;
            }
            spares_.push_back(f);
        }
    }

    // A prepared file that never got a name holds nothing: closing it is all.
    static void DiscardSpare(File* f) {
        munmap(f->map, f->bytes);
        close(f->fd);
        delete f;
    }

    std::string NameOf(std::uint32_t n) const {
        const std::string& pattern = settings_.filePattern;
        const std::size_t at = pattern.find("%d");
        return pattern.substr(0, at) + std::to_string(n) + pattern.substr(at + 2);
    }

    // A new file under its name, never one that exists: a taken name moves
    // on to the next number of the pattern. Where it can, the file is made
    // unnamed and linked once locked, sized and headed, so that a listing
    // never sees it half made (a file nobody holds counts as completed).
    ULONG CreateNamedFile(File** out) {
        const ULONG unnamed = CreateUnnamedFile(out);
        if (unnamed == ERROR_SUCCESS) {
            const ULONG err = NameFile(*out);
            if (err == ERROR_SUCCESS) return ERROR_SUCCESS;
            DiscardSpare(*out);
            *out = nullptr;
            if (err == ERROR_DISK_FULL) return err;  // anything else (no /proc, say): create it under its name
        } else if (unnamed != ERROR_NOT_SUPPORTED) {
            return unnamed;
        }
        std::lock_guard<std::mutex> numbering(createMutex_);
        *out = nullptr;
        int fd = -1;
        std::string path;
        for (std::uint32_t tries = 0; tries < kMaxNameTries; ++tries) {
            path = NameOf(nextNumber_);
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0 || errno != EEXIST) break;
            ++nextNumber_;
        }
        if (fd < 0) {
            const int e = errno;
            return e == ENOENT ? ERROR_PATH_NOT_FOUND : posix::Win32ErrorFromErrno(e);
        }
        const ULONG err = SetUp(fd, out);
        if (err != ERROR_SUCCESS) {
            unlink(path.c_str());  // ours: created exclusively just now
            return err;
        }
        (*out)->number = nextNumber_++;
        (*out)->path = path;
        WriteFileHeader(*out);
        return ERROR_SUCCESS;
    }

    // A file with no name yet, for the preparer: it gets its name (and its
    // number) only when it becomes the current file, so that nothing shows
    // in the directory before it holds events. ERROR_NOT_SUPPORTED where the
    // file system has no unnamed files.
    ULONG CreateUnnamedFile(File** out) {
        *out = nullptr;
        const std::string& pattern = settings_.filePattern;
        const std::size_t slash = pattern.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : pattern.substr(0, slash);
        const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int e = errno;
            if (e == ENOENT || e == ENOTDIR) return ERROR_PATH_NOT_FOUND;
            return e == EOPNOTSUPP || e == EISDIR || e == EINVAL ? ERROR_NOT_SUPPORTED : posix::Win32ErrorFromErrno(e);
        }
        return SetUp(fd, out);
    }

    // Links a prepared file under the next free name. Pool mutex held.
    ULONG NameFile(File* f) {
        std::lock_guard<std::mutex> numbering(createMutex_);
        const std::string self = "/proc/self/fd/" + std::to_string(f->fd);
        for (std::uint32_t tries = 0; tries < kMaxNameTries; ++tries) {
            const std::string path = NameOf(nextNumber_);
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                f->number = nextNumber_++;
                f->path = path;
                WriteFileHeader(f);
                AdoptName(f);
                return ERROR_SUCCESS;
            }
            if (errno != EEXIST) return errno == ENOSPC ? ERROR_DISK_FULL : posix::Win32ErrorFromErrno(errno);
            ++nextNumber_;
        }
        return ERROR_FILE_EXISTS;
    }

    // The descriptor of a file made unnamed keeps naming it "#<inode>
    // (deleted)" in /proc/self/fd, where a host looks for its trace file:
    // swap it for one opened by the name. The lock stays with the first
    // open file description, which the mapping holds until the file is done.
    static void AdoptName(File* f) {
        const int named = open(f->path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (named < 0) return;
        struct stat a {}, b {};
        if (fstat(named, &a) == 0 && fstat(f->fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
            dup3(named, f->fd, O_CLOEXEC);
        }
        close(named);
    }

    // Size, lock and mapping of a file just opened; closes fd on failure.
    ULONG SetUp(int fd, File** out) {
        auto fail = [&](int e) {
            close(fd);
            return e == ENOSPC ? ERROR_DISK_FULL : posix::Win32ErrorFromErrno(e);
        };
        // Held while this process writes the file: a listing tells a live
        // writer's file from one whose writer is gone by it.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        fcntl(fd, F_OFD_SETLK, &lock);
        if (ftruncate(fd, fileBytes_) != 0) return fail(errno);
        void* map = mmap(nullptr, fileBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) return fail(errno);
        if (!Reserve(fd, map, 0, kHeaderBytes)) {
            munmap(map, fileBytes_);
            return fail(ENOSPC);
        }
        auto* f = new (std::nothrow) File;
        if (f == nullptr) {
            munmap(map, fileBytes_);
            return fail(ENOMEM);
        }
        f->fd = fd;
        f->map = static_cast<std::uint8_t*>(map);
        f->bytes = fileBytes_;
        f->slotBytes = slotBytes_;
        // The last slot may be shorter; one too short for a block is left out.
        const std::uint32_t body = fileBytes_ - kHeaderBytes;
        f->slots = body / slotBytes_ + (body % slotBytes_ >= slotBytes_ / 2 ? 1 : 0);
        if (f->slots == 0) f->slots = 1;
        struct statx stx {};
        f->haveBirth = statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME) != 0;
        if (f->haveBirth) f->birth = timespec{static_cast<time_t>(stx.stx_btime.tv_sec), stx.stx_btime.tv_nsec};
        *out = f;
        return ERROR_SUCCESS;
    }

    void WriteFileHeader(File* f) const {
        format::FileHeader h{};
        std::memcpy(h.magic, format::kFileMagic, sizeof h.magic);
        h.versionMajor = format::kVersionMajor;
        h.versionMinor = format::kVersionMinor;
        h.headerSize = kHeaderBytes;
        h.fileNumber = f->number;
        h.processId = static_cast<std::uint32_t>(getpid());
        h.sessionStartRealtimeNs = startRealtime_;
        h.sessionStartMonotonicNs = startMonotonic_;
        h.bufferSize = slotBytes_;
        h.maxFileSize = fileBytes_;
        h.clock = format::kClockMonotonicNs;
        std::strncpy(h.loggerName, settings_.loggerName.c_str(), sizeof h.loggerName - 1);
        h.headerCrc = format::Crc32c(&h, offsetof(format::FileHeader, headerCrc));
        std::memcpy(f->map, &h, sizeof h);
        f->PinActiveTimes();
    }

    void DropFileLocked(File* f) {
        if (--f->refs != 0) return;
        files_.erase(std::remove(files_.begin(), files_.end(), f), files_.end());
        if (preparerRunning_) {
            // Unmapping and cutting take the file system's locks: not on a writer's path.
            completions_.push_back(f);
            preparerWake_.notify_one();
            return;
        }
        const ULONG err = Complete(f);
        if (err != ERROR_SUCCESS) writeError_ = err;
    }

    // Cuts the file to what is used and marks it completed (a last-write time
    // after the creation time, at least 1 us later: beyond a file time's 100 ns).
    static ULONG Complete(File* f) {
        ULONG err = ERROR_SUCCESS;
        munmap(f->map, f->bytes);
        if (ftruncate(f->fd, static_cast<off_t>(f->usedEnd)) != 0) err = posix::Win32ErrorFromErrno(errno);
        if (f->haveBirth) {
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            timespec later = f->birth;
            later.tv_nsec += 1000;
            if (later.tv_nsec >= 1000000000) {
                later.tv_sec += 1;
                later.tv_nsec -= 1000000000;
            }
            if (now.tv_sec > later.tv_sec || (now.tv_sec == later.tv_sec && now.tv_nsec > later.tv_nsec)) later = now;
            const timespec times[2] = {{0, UTIME_OMIT}, later};
            futimens(f->fd, times);
        }
        close(f->fd);
        delete f;
        return err;
    }

    void CompletePendingLocked(std::unique_lock<std::mutex>& pool) {
        while (!completions_.empty()) {
            std::vector<File*> batch;
            batch.swap(completions_);
            ++completing_;
            pool.unlock();
            ULONG err = ERROR_SUCCESS;
            for (File* f : batch) {
                const ULONG e = Complete(f);
                if (e != ERROR_SUCCESS) err = e;
            }
            pool.lock();
            if (err != ERROR_SUCCESS) writeError_ = err;
            if (--completing_ == 0) completed_.notify_all();
        }
    }

    // The records are in the files' pages already; ask the kernel to start
    // writing them back and report a failure since the last flush.
    ULONG Flush() {
        std::unique_lock<std::mutex> pool(poolMutex_);
        // Files that rolled are finished when the flush returns.
        CompletePendingLocked(pool);
        completed_.wait(pool, [this] { return completing_ == 0; });
        for (File* f : files_) {
            if (sync_file_range(f->fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && writeError_ == ERROR_SUCCESS) {
                writeError_ = posix::Win32ErrorFromErrno(errno);
            }
            f->PinActiveTimes();
        }
        const ULONG err = writeError_;
        writeError_ = ERROR_SUCCESS;
        return err;
    }

    void Stop(SessionReport* report) {
        {
            std::lock_guard<std::mutex> pool(poolMutex_);
            running_.store(false, std::memory_order_relaxed);
            stopping_ = true;
            preparerStop_ = true;
        }
        preparerWake_.notify_all();
        if (preparer_.joinable()) preparer_.join();
        {
            std::unique_lock<std::mutex> pool(poolMutex_);
            preparerRunning_ = false;
            CompletePendingLocked(pool);
        }
        ProvidersDisableAll();
        StopSideFence();
        // An event that passed its enable check before the disable finishes
        // into its block; nothing is sealed under it.
        std::vector<ThreadState*> snapshot;
        {
            std::lock_guard<std::mutex> pool(poolMutex_);
            snapshot = threads_;
        }
        for (ThreadState* t : snapshot) {
            while (t->busy.load(std::memory_order_acquire) != 0) std::this_thread::yield();
        }
        {
            std::lock_guard<std::mutex> pool(poolMutex_);
            std::vector<ThreadState*> lost;
            for (ThreadState* t : threads_) {
                if (t->block != nullptr) SealLocked(t);
                if (t->lostCount != 0) lost.push_back(t);
            }
            if (!lost.empty()) WriteLostLocked(lost);
            for (ThreadState* t : threads_) {
                if (t->retired) {
                    delete t;
                    continue;
                }
                t->attached = false;
                t->lostCount = 0;
                t->starvedAt = ~std::uint64_t{0};
                t->retryAt = 0;
            }
            threads_.clear();
            stopping_ = false;
            if (current_ != nullptr) {
                File* f = current_;
                current_ = nullptr;
                DropFileLocked(f);
            }
            for (File* f : spares_) DiscardSpare(f);
            spares_.clear();
        }
        Report(report);
        handle_ = 0;
    }

    void Report(SessionReport* r) {
        if (r == nullptr) return;
        std::lock_guard<std::mutex> pool(poolMutex_);
        r->bufferSizeKb = settings_.bufferSizeKb;
        r->minimumBuffers = settings_.minimumBuffers;
        r->maximumBuffers = settings_.maximumBuffers;
        r->maximumFileSizeMb = settings_.maximumFileSizeMb;
        r->numberOfBuffers = std::max(peakInflight_, settings_.minimumBuffers);
        r->freeBuffers = settings_.maximumBuffers - std::min(inflight_, settings_.maximumBuffers);
        r->eventsLost = eventsLost_.load(std::memory_order_relaxed);
        r->buffersWritten = buffersWritten_;
        r->logBuffersLost = logBuffersLost_;
        r->loggerThreadId = preparerTid_.load(std::memory_order_relaxed);
        r->handle = handle_;
        r->loggerName = settings_.loggerName;
    }

    std::mutex ctlMutex_;   // start, control and enable requests, one at a time
    std::mutex poolMutex_;  // files, slots, thread list, counts
    std::mutex createMutex_;  // file numbering; taken inside poolMutex_ or alone
    std::condition_variable preparerWake_;
    std::thread preparer_;
    std::atomic<std::uint64_t> preparerTid_{0};
    bool preparerStop_ = false;
    bool stopping_ = false;  // a stop runs: ended threads leave their state to it
    bool preparerRunning_ = false;
    std::vector<File*> completions_;  // files whose last block is sealed, for the preparer to finish
    std::uint32_t completing_ = 0;    // batches of them being finished now
    std::condition_variable completed_;
    bool prepareFailed_ = false;
    bool unnamedUnsupported_ = false;
    std::vector<File*> spares_;  // created by the preparer, no block taken yet

    std::atomic<bool> running_{false};
    SessionSettings settings_;
    std::uint32_t slotBytes_ = 0;
    std::uint32_t fileBytes_ = 0;
    std::uint64_t generation_ = 0;
    TRACEHANDLE handle_ = 0;
    std::uint64_t startRealtime_ = 0;
    std::uint64_t startMonotonic_ = 0;
    std::uint32_t nextNumber_ = 1;

    File* current_ = nullptr;
    std::vector<File*> files_;  // every file with an open block, and the current one
    std::vector<ThreadState*> threads_;
    std::uint32_t inflight_ = 0;  // open blocks
    std::uint32_t peakInflight_ = 0;
    ULONG writeError_ = ERROR_SUCCESS;  // since the last flush

    std::atomic<std::uint32_t> eventsLost_{0};
    std::atomic<std::uint64_t> releases_{0};  // blocks sealed so far
    std::uint32_t buffersWritten_ = 0;
    std::uint32_t logBuffersLost_ = 0;
};

// Never destroyed: threads may end (and hand their state over) after static
// destructors have run.
Session& TheSession() {
    static Session* s = [] {
        auto* created = new Session;
        pthread_atfork(nullptr, nullptr, [] {
            TheSession().ForgetInChild();
            ProvidersForgetInChild();
        });
        return created;
    }();
    return *s;
}

ThreadSlot::~ThreadSlot() {
    if (state != nullptr) TheSession().ThreadEnded(state);
}

}  // namespace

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
