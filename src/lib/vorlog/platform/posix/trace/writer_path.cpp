// The writer's path: a thread's records go into its open block without a
// lock or a system call, each committed with a final release store of its
// head word, after the head of the next record has been zeroed (so that
// recovery counts an open block's records up to the first zero head, never
// into what an earlier block left in the slot). A full block is sealed and
// written by its own thread (block_pool.cpp), which then goes on in the same
// block index.
#include "vorlog/platform/platform.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <new>

#include "vorlog/platform/posix/trace/event_clock.h"
#include "vorlog/platform/posix/trace/schemas.h"
#include "vorlog/platform/posix/trace/session.h"
#include "vorlog/platform/posix/trace/writer_fence.h"

namespace vorlog::trace::session {

std::atomic<void (*)()> g_blockOpenedForTest{nullptr};

namespace {

// How long a writer waits for the helper to make block indices ready before
// it counts its event lost.
constexpr auto kReadyWait = std::chrono::milliseconds(500);

template <typename T>
void StoreRelease(T* where, T value) {
    std::atomic_ref<T>(*where).store(value, std::memory_order_release);
}

inline bool SameDescriptor(const VorlogEventDescriptor& a, const VorlogEventDescriptor& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void Advance(ThreadState* t, std::uint32_t bytes) {
    std::atomic_ref<std::uint32_t>(t->at).store(t->at + bytes, std::memory_order_relaxed);
}

// Zeroes the head of the record after one of `bytes` at t->at; the caller
// commits its record after this.
inline void ClearNextHead(ThreadState* t, std::uint32_t bytes) {
    const std::uint32_t next = t->at + bytes;
    if (next + sizeof(std::uint32_t) <= t->capacity) std::memset(t->block + next, 0, sizeof(std::uint32_t));
}

// A field of the caller's into the block. Most are a few bytes, and a call
// to memcpy for each costs more than the copy: up to 64 bytes are moved here
// with two overlapping moves, each within the field, never past its end.
template <std::size_t N>
inline void MoveEnds(std::uint8_t* out, const std::uint8_t* from, std::uint32_t n) {
    struct Chunk {
        std::uint8_t b[N];
    };
    Chunk head, tail;
    __builtin_memcpy(&head, from, N);
    __builtin_memcpy(&tail, from + n - N, N);
    __builtin_memcpy(out, &head, N);
    __builtin_memcpy(out + n - N, &tail, N);
}

inline void CopyField(std::uint8_t* out, const std::uint8_t* from, std::uint32_t n) {
    if (n <= 16) {
        if (n >= 8) {
            MoveEnds<8>(out, from, n);
        } else if (n >= 4) {
            MoveEnds<4>(out, from, n);
        } else if (n != 0) {
            out[0] = from[0];
            out[n / 2] = from[n / 2];
            out[n - 1] = from[n - 1];
        }
    } else if (n <= 32) {
        MoveEnds<16>(out, from, n);
    } else if (n <= 64) {
        MoveEnds<32>(out, from, n);
    } else {
        std::memcpy(out, from, n);
    }
}

bool HasSchema(const ThreadState* t, std::uint32_t id) {
    for (std::uint32_t i = 0; i < t->schemaCount; ++i) {
        if (t->schemaIds[i] == id) return true;
    }
    return false;
}

bool FindDefinition(ThreadState* t, const ProviderSlot& slot, std::uint32_t tag, const VorlogEventDescriptor& d,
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
std::uint32_t AddDefinition(ThreadState* t, const ProviderSlot& slot, std::uint32_t tag, const VorlogEventDescriptor& d) {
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
    ClearNextHead(t, kDefinitionBytes);
    StoreRelease(reinterpret_cast<std::uint32_t*>(p),
                 format::PackHead(kDefinitionBytes, format::kRecordDefinition, static_cast<std::uint8_t>(index)));
    Advance(t, kDefinitionBytes);
    return index;
}

void AppendTime(ThreadState* t, std::uint64_t now) {
    std::uint8_t* p = t->block + t->at;
    std::memset(p + 4, 0, 4);
    std::memcpy(p + sizeof(format::RecordHead), &now, sizeof now);
    ClearNextHead(t, kTimeBytes);
    StoreRelease(reinterpret_cast<std::uint32_t*>(p), format::PackHead(kTimeBytes, format::kRecordTime, 0));
    Advance(t, kTimeBytes);
    t->lastTimeNs = now;
}

void AppendSchema(ThreadState* t, const SchemaBlob& schema) {
    std::uint8_t* p = t->block + t->at;
    const std::uint32_t size = static_cast<std::uint32_t>(sizeof(format::RecordHead)) + schema.bodyBytes;
    std::memset(p + 4, 0, 4);
    std::memcpy(p + sizeof(format::RecordHead), schema.body, schema.bodyBytes);
    std::memset(p + size, 0, format::AlignUp2(size) - size);
    ClearNextHead(t, format::AlignUp2(size));
    StoreRelease(reinterpret_cast<std::uint32_t*>(p), format::PackHead(size, format::kRecordSchema, 0));
    Advance(t, format::AlignUp2(size));
    t->schemaIds[t->schemaCount++] = schema.id;
}

void AppendLostRecord(ThreadState* t) {
    std::uint8_t* p = t->block + t->at;
    const format::LostBody body{t->tid, t->lostCount, t->lostFirst};
    std::memset(p + 4, 0, 4);
    std::memcpy(p + sizeof(format::RecordHead), &body, sizeof body);
    ClearNextHead(t, kLostBytes);
    StoreRelease(reinterpret_cast<std::uint32_t*>(p), format::PackHead(kLostBytes, format::kRecordLost, 0));
    Advance(t, kLostBytes);
    t->carried = {t->tid, t->lostFirst, t->lostCount};
    t->lostCount = 0;
}

// What the thread is inside of: kInWrite from before its first look at its
// state to the return of a write, also while it waits for a lock there (when
// busy is clear); kInCall inside a call that takes the engine's locks
// (EngineCall). A signal handler reads them without a lock or an
// allocation: plain variables of the thread's static TLS.
constexpr std::sig_atomic_t kInWrite = 1;
constexpr std::sig_atomic_t kInCall = 2;
__attribute__((tls_model("initial-exec"))) thread_local volatile std::sig_atomic_t t_inWrite = 0;
__attribute__((tls_model("initial-exec"))) thread_local ThreadState* t_state = nullptr;

// Marks the thread as inside a write for the life of a Write call.
class InsideWrite {
public:
    InsideWrite() {
        t_inWrite = kInWrite;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~InsideWrite() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        t_inWrite = 0;
    }
    InsideWrite(const InsideWrite&) = delete;
    InsideWrite& operator=(const InsideWrite&) = delete;
};

// Thread states live in memory mapped for them, in chunks that double, and
// go back to a free list when their threads end. Taking one is lock-free and
// never calls the allocator: a thread's first write may be a signal
// handler's that interrupted malloc.
class ThreadStatePool {
public:
    ThreadState* Take() {
        std::uint64_t head = free_.load(std::memory_order_acquire);
        while (static_cast<std::uint32_t>(head) != 0) {
            Entry* e = At(static_cast<std::uint32_t>(head) - 1);
            // e stays mapped; if another thread took it meanwhile, the tag
            // has moved on and the exchange fails.
            const std::uint64_t next = (((head >> 32) + 1) << 32) | e->next.load(std::memory_order_relaxed);
            if (free_.compare_exchange_weak(head, next, std::memory_order_acquire, std::memory_order_acquire)) {
                return new (e->bytes) ThreadState;
            }
        }
        Entry* e = Make(made_.fetch_add(1, std::memory_order_relaxed));
        return e != nullptr ? new (e->bytes) ThreadState : nullptr;
    }

    void Give(ThreadState* t) {
        Entry* e = reinterpret_cast<Entry*>(reinterpret_cast<unsigned char*>(t) - offsetof(Entry, bytes));
        t->~ThreadState();
        std::uint64_t head = free_.load(std::memory_order_relaxed);
        std::uint64_t next = 0;
        do {
            e->next.store(static_cast<std::uint32_t>(head), std::memory_order_relaxed);
            next = (((head >> 32) + 1) << 32) | (e->index + 1);
        } while (!free_.compare_exchange_weak(head, next, std::memory_order_release, std::memory_order_relaxed));
    }

private:
    struct Entry {
        alignas(ThreadState) unsigned char bytes[sizeof(ThreadState)];
        std::atomic<std::uint32_t> next{0};  // in the free list: the next index + 1
        std::uint32_t index = 0;
    };
    static constexpr std::uint32_t kFirstChunk = 64;  // entries; chunk k holds kFirstChunk << k
    static constexpr int kChunks = 24;

    static int ChunkOf(std::uint32_t i) { return std::bit_width(i / kFirstChunk + 1) - 1; }
    static std::uint32_t ChunkStart(int k) { return kFirstChunk * ((std::uint32_t{1} << k) - 1); }

    Entry* At(std::uint32_t i) const {
        const int k = ChunkOf(i);
        return chunks_[k].load(std::memory_order_acquire) + (i - ChunkStart(k));
    }

    // Entry i, mapping its chunk first where no thread has yet.
    Entry* Make(std::uint32_t i) {
        const int k = ChunkOf(i);
        if (k >= kChunks) return nullptr;
        Entry* chunk = chunks_[k].load(std::memory_order_acquire);
        if (chunk == nullptr) {
            // Its pages are touched one entry at a time, as they are taken.
            const std::size_t bytes = (std::size_t{kFirstChunk} << k) * sizeof(Entry);
            void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED) return nullptr;
            if (chunks_[k].compare_exchange_strong(chunk, static_cast<Entry*>(m), std::memory_order_acq_rel,
                                                   std::memory_order_acquire)) {
                chunk = static_cast<Entry*>(m);
            } else {
                munmap(m, bytes);
            }
        }
        Entry* e = new (chunk + (i - ChunkStart(k))) Entry;
        e->index = i;
        return e;
    }

    std::atomic<std::uint64_t> free_{0};  // tag << 32 | (index + 1) of the top, 0: empty
    std::atomic<std::uint32_t> made_{0};
    std::atomic<Entry*> chunks_[kChunks] = {};
};

ThreadStatePool& Pool() {
    static ThreadStatePool pool;
    return pool;
}

void EndThread(void* state);

// A thread's end reaches its state through a key made while the library
// loads: setting a key of the first few is a store into the thread's own
// descriptor, where a thread_local object's destructor would be registered
// with an allocation.
struct ThreadKey {
    pthread_key_t key{};
    bool made = false;
};

const ThreadKey& TheThreadKey() {
    static const ThreadKey key = [] {
        ThreadKey k;
        k.made = pthread_key_create(&k.key, &EndThread) == 0;
        return k;
    }();
    return key;
}

// Without a key (the process has used them all) a thread's state is never
// given back, and its last block reaches the files through the helper.
void SetThreadKey(ThreadState* t) {
    const ThreadKey& k = TheThreadKey();
    if (k.made) pthread_setspecific(k.key, t);
}

void EndThread(void* state) {
    const EngineCall inside;
    t_state = nullptr;
    TheSession().ThreadEnded(static_cast<ThreadState*>(state));
}

// exit() runs no key's destructor: the exiting thread's block goes to the
// files as it would at its thread's end.
void EndExitingThread() {
    if (ThreadState* t = t_state) {
        SetThreadKey(nullptr);
        EndThread(t);
    }
}

[[maybe_unused]] const bool kThreadKeyAtLoad = (TheThreadKey(), Pool(), std::atexit(&EndExitingThread), true);

}  // namespace

ThreadState* CurrentThreadState() { return t_state; }

bool OnWritersPath() { return t_inWrite == kInWrite; }

std::sig_atomic_t EnterEngineCall() {
    const std::sig_atomic_t saved = t_inWrite;
    t_inWrite = kInCall;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return saved;
}

void LeaveEngineCall(std::sig_atomic_t saved) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_inWrite = saved;
}

EngineCall::EngineCall() : saved_(EnterEngineCall()) {}
EngineCall::~EngineCall() { LeaveEngineCall(saved_); }

std::uint32_t Session::Write(const ProviderSlot& slot, std::uint32_t tag, const VorlogEventDescriptor& d,
                             std::uint32_t count, const VorlogEventDataDescriptor* data) {
    const std::uint32_t err = WriteRecord(slot, tag, d, count, data, nullptr);
    if (t_noticeAwaited) AwaitListeners();
    return err;
}

std::uint32_t Session::WriteTyped(const ProviderSlot& slot, std::uint32_t tag, const VorlogEventDescriptor& d,
                                  const SchemaBlob& schema, std::uint32_t count, const VorlogEventDataDescriptor* data) {
    const std::uint32_t err = WriteRecord(slot, tag, d, count, data, &schema);
    if (t_noticeAwaited) AwaitListeners();
    return err;
}

// Inlined into each of the two above, so that a plain event's path has no
// test of a schema left in it.
inline __attribute__((always_inline)) std::uint32_t Session::WriteRecord(const ProviderSlot& slot, std::uint32_t tag,
                                                                         const VorlogEventDescriptor& d,
                                                                         std::uint32_t count,
                                                                         const VorlogEventDataDescriptor* data,
                                                                         const SchemaBlob* schema) {
    std::uint64_t payload = schema != nullptr ? sizeof schema->id : 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (data[i].Ptr == 0 && data[i].Size != 0) return ERROR_INVALID_PARAMETER;
        payload += data[i].Size;
    }
    if (payload > format::kMaxEventPayload) return VORLOG_ERROR_ARITHMETIC_OVERFLOW;
    const std::uint32_t size = static_cast<std::uint32_t>(sizeof(format::RecordHead) + payload);
    const std::uint32_t padded = format::AlignUp2(size);

    if (t_inWrite != 0) {
        // A signal handler interrupted a write of this thread, or another
        // call of the engine's, which may hold a lock, be in the allocator
        // or half way through its block: never wait, allocate or touch the
        // block.
        if (!running_.load(std::memory_order_relaxed)) return ERROR_SUCCESS;
        if (ThreadState* s = t_state) s->nested.fetch_add(1, std::memory_order_relaxed);
        eventsLost_.fetch_add(1, std::memory_order_relaxed);
        return ERROR_BUSY;
    }
    const InsideWrite inside;
    ThreadState* t = t_state;
    if (t == nullptr) {
        t = Pool().Take();
        if (t == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        t->tid = static_cast<std::uint32_t>(gettid());
        SetThreadKey(t);
        t_state = t;
    }

    while (true) {
        EnterWritePath(&t->busy);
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

    // Never before the thread's last time: a new anchor may lag the old one's scale.
    const std::uint64_t now = std::max(EventNow(&t->clock), t->lastTimeNs);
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
        CopyField(out, reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(data[i].Ptr)), data[i].Size);
        out += data[i].Size;
    }
    if (padded != size) std::memset(p + size, 0, padded - size);
    ClearNextHead(t, padded);
    StoreRelease(reinterpret_cast<std::uint32_t*>(p),
                 format::PackHead(size, schema != nullptr ? format::kRecordTypedEvent : format::kRecordEvent,
                                  static_cast<std::uint8_t>(index)));
    Advance(t, padded);
    t->lastTimeNs = now;
    ++t->nextSeq;
    t->busy.store(0, std::memory_order_release);
    return ERROR_SUCCESS;
}

void Session::WaitRevoked(ThreadState* t) {
    MutexLock pool(poolMutex_);
    while (t->revoke.load(std::memory_order_relaxed) != 0) pool.Wait(revokeDone_);
}

bool Session::Starved(ThreadState* t) const {
    return t->starvedAt != ~std::uint64_t{0} && t->starvedAt == freedBatches_.load(std::memory_order_acquire);
}

void Session::CountLost(ThreadState* t) {
    if (t->lostCount == 0) t->lostFirst = t->nextSeq;
    ++t->lostCount;
    ++t->nextSeq;
    eventsLost_.fetch_add(1, std::memory_order_relaxed);
}

// The writer's block is full or missing. A full one is sealed and written
// by the writer itself, which then starts the next block in the same block
// index; a thread without one takes a free index. t->block stays null when
// the event is not to be recorded.
std::uint32_t Session::NextBlock(ThreadState* t, std::uint32_t need, std::uint64_t now) {
    bool queued = false;
    if (t->block != nullptr && !WriteSealed(SealOpenBlock(t))) queued = true;
    if (!queued && t->block != nullptr && !stageHarmed_.load(std::memory_order_acquire) && t->attached &&
        running_.load(std::memory_order_acquire) &&
        t->generation == liveGeneration_.load(std::memory_order_acquire) &&
        need + kBlockHeaderBytes + kLostBytes <= slotBytes_) {
        // Written by this thread: the next block goes into the same index
        // with no lock. A stop waits for this thread to leave the write path
        // before it closes the ring.
        std::atomic_ref<std::uint64_t>(t->blockStartNs).store(now, std::memory_order_relaxed);
        StartBlock(t, now);
        return ERROR_SUCCESS;
    }
    MutexLock pool(poolMutex_);
    if (queued) {
        // Another thread writes the lane now and frees the index after it.
        t->block = nullptr;
        t->blockIndex = kNoBlock;
    } else if (t->block != nullptr && stageHarmed_.load(std::memory_order_relaxed)) {
        // The staging file was harmed: the next block goes into the new ring.
        FreeBlockLocked(t->blockIndex);
        t->block = nullptr;
        t->blockIndex = kNoBlock;
    }
    if (!running_.load(std::memory_order_relaxed) || (t->attached && t->generation != generation_)) {
        // Raced with a stop: the index goes back with the ring.
        if (t->block != nullptr) FreeBlockLocked(t->blockIndex);
        t->block = nullptr;
        t->blockIndex = kNoBlock;
        return ERROR_SUCCESS;
    }
    if (need + kBlockHeaderBytes + kLostBytes > slotBytes_) {
        if (t->block != nullptr) FreeBlockLocked(t->blockIndex);
        t->block = nullptr;
        t->blockIndex = kNoBlock;
        return ERROR_MORE_DATA;
    }
    if (!t->attached) {
        threads_.PushBack(t);
        attached_.store(static_cast<std::uint32_t>(threads_.size()), std::memory_order_relaxed);
        t->attached = true;
        // A few threads share the first lane (one file at a time, as a small
        // host expects); more spread over the other lanes.
        const std::uint32_t n = nextLane_++;
        t->lane = n < kFirstLaneThreads || laneCount_ == 1 ? 0 : 1 + (n - kFirstLaneThreads) % (laneCount_ - 1);
    }
    if (t->generation != generation_) {
        t->generation = generation_;
        t->nextSeq = 0;
        t->lostCount = 0;
        t->nested.store(0, std::memory_order_relaxed);
    }
    const std::uint64_t generation = generation_;
    if (t->block == nullptr) {
        // The helper makes more block indices ready: the ring never grows on
        // a writer's path. The writer waits while that makes progress, and
        // counts its event lost once nothing has come for kReadyWait.
        auto deadline = std::chrono::steady_clock::now() + kReadyWait;
        std::uint64_t seen = freedBatches_.load(std::memory_order_relaxed);
        bool asked = false;
        // A thread that has not written in this session yet leaves the free
        // indices to the writers already waiting, and waits for the indices
        // given back rather than for the ring to grow while they come: a
        // burst of new threads then runs a few at a time to its end instead
        // of all at once, each holding an index.
        const bool first = t->nextSeq == 0;
        while (!((!first || freeCount_ > indexWaiters_) && TakeBlockLocked(t))) {
            if (!rehoming_ && ring_.ready() >= ring_.maxSlots() && (!first || freeCount_ == 0)) break;
            if (!asked) {
                ++wantReady_;
                asked = true;
            }
            wantReady_ = std::max(wantReady_, ring_.ready() + 1);
            helperWake_.notify_one();
            t->waiting.store(true, std::memory_order_release);
            std::uint32_t& waiters = first ? firstWaiters_ : indexWaiters_;
            ++waiters;
            const bool woken = pool.WaitUntil(first ? firstBlockFreed_ : blockFreed_, deadline);
            --waiters;
            t->waiting.store(false, std::memory_order_release);
            if (!running_.load(std::memory_order_relaxed) || generation_ != generation) return ERROR_SUCCESS;
            const std::uint64_t now2 = freedBatches_.load(std::memory_order_relaxed);
            if (now2 != seen) {
                seen = now2;
                deadline = std::chrono::steady_clock::now() + kReadyWait;
            } else if (!woken && std::chrono::steady_clock::now() >= deadline) {
                break;
            }
        }
        if (t->block == nullptr) {
            // Every block is in use: idle threads' blocks go back to the pool soon.
            t->starvedAt = freedBatches_.load(std::memory_order_relaxed);
            revokeIdleWanted_ = true;
            helperWake_.notify_one();
            CountLost(t);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    std::atomic_ref<std::uint64_t>(t->blockStartNs).store(now, std::memory_order_relaxed);
    t->seenAt = 0;
    t->starvedAt = ~std::uint64_t{0};
    StartBlock(t, now);
    return ERROR_SUCCESS;
}

void Session::StartBlock(ThreadState* t, std::uint64_t now) {
    Anchor(&t->clock);
    t->lossMark = ring_.Losses();
    t->capacity = slotBytes_;
    std::atomic_ref<std::uint32_t>(t->at).store(kBlockHeaderBytes, std::memory_order_relaxed);
    t->lastTimeNs = now;
    t->baseTimeNs = now;
    t->definitions = 0;
    t->lastDefinition = 0;
    t->schemaCount = 0;
    TakeNested(t);
    t->blockFirstSeq = t->nextSeq;
    t->carried = {};
    format::BlockHeader2 h{};
    h.magic = format::kBlockMagic2;
    h.capacity = t->capacity;
    h.threadId = t->tid;
    h.firstSeq = t->nextSeq;
    h.baseTimeNs = now;
    h.headerCrc = format::Crc32c(&h, offsetof(format::BlockHeader2, headerCrc));
    std::memcpy(t->block, &h, sizeof h);
    std::memset(t->block + kBlockHeaderBytes, 0, sizeof(std::uint32_t));
    BlockState* st = ring_.State(t->blockIndex);
    st->threadId = t->tid;
    st->firstSeq = t->nextSeq;
    st->usedBytes = 0;
    st->carried = t->lostCount;
    StoreRelease(&st->state, static_cast<std::uint32_t>(kBlockOpen));
    if (auto* opened = g_blockOpenedForTest.load(std::memory_order_relaxed)) opened();
    if (t->lostCount != 0) AppendLostRecord(t);
}

// Writes refused inside another write of t join its losses, after its
// last event (between two of its blocks, or at its end).
void TakeNested(ThreadState* t) {
    const std::uint32_t n = t->nested.exchange(0, std::memory_order_relaxed);
    if (n == 0) return;
    if (t->lostCount == 0) t->lostFirst = t->nextSeq;
    t->lostCount += n;
    t->nextSeq += n;
}

void Session::ThreadEnded(ThreadState* t) {
    {
        MutexLock revoke(revokeMutex_);
        MutexLock pool(poolMutex_);
        if (t->attached) {
            if (t->block != nullptr) {
                pool.Unlock();
                const bool kept = WriteSealed(SealOpenBlock(t));
                pool.Lock();
                if (kept) FreeBlockLocked(t->blockIndex);
                t->block = nullptr;
                t->blockIndex = kNoBlock;
            }
            // Losses after the thread's last block still reach the trace.
            TakeLossesLocked(t);
            DetachLocked(t);
        }
    }
    Pool().Give(t);
}

}  // namespace vorlog::trace::session
