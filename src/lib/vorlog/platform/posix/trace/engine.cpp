// Session, buffers, the logger thread and the rolling files.
//
// Ownership: a writer thread owns the buffer in its ThreadState::current and
// is the only one to append to it; it publishes each record by advancing
// `committed` (release). The logger side (the logger thread, a flush, a
// stop; serialised by ioMutex_) copies the committed part that it has not
// written yet into the file, so a flush never waits for or stops a writer.
// A full buffer goes to its thread's queue and comes back to the free list
// once written. Only a stop frees buffers, after every writer has left the
// write path.
#include "vorlog/platform/platform.h"

#include <fcntl.h>
#include <linux/membarrier.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "vorlog/platform/posix/errors.h"
#include "vorlog/platform/posix/trace/engine.h"
#include "vorlog/platform/posix/trace/format.h"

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

struct Buffer {
    explicit Buffer(std::uint32_t cap) : data(new (std::nothrow) std::uint8_t[cap]), capacity(cap) {}
    ~Buffer() { delete[] data; }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    std::uint8_t* data;
    std::uint32_t capacity;
    std::atomic<std::uint32_t> committed{0};
    std::uint32_t records = 0;   // writer only
    std::uint64_t baseSeq = 0;   // set before the buffer is published
    std::uint32_t flushed = 0;   // logger side only
    std::uint32_t flushedRecords = 0;
};

struct ThreadState {
    std::atomic<Buffer*> current{nullptr};
    std::atomic<std::uint32_t> busy{0};
    std::uint32_t tid = 0;
    std::uint64_t nextSeq = 0;  // writer only: sequence of the next record when current is null
    std::uint64_t starvedAt = ~std::uint64_t{0};  // writer only: recycles_ when no buffer was left
    // Under the pool mutex.
    std::vector<Buffer*> full;
    std::atomic<std::uint64_t> handoffs{0};
    bool attached = false;
    bool retired = false;
    // Logger side only.
    std::uint64_t drained = 0;
};

// The numbered files of one session.
class FileSet {
public:
    ULONG Open(const SessionSettings& s, std::uint32_t bufferBytes, std::uint64_t startRealtime,
               std::uint64_t startMonotonic) {
        pattern_ = s.filePattern;
        loggerName_ = s.loggerName;
        maxBytes_ = static_cast<std::uint64_t>(s.maximumFileSizeMb) * 1024 * 1024;
        bufferBytes_ = bufferBytes;
        startRealtime_ = startRealtime;
        startMonotonic_ = startMonotonic;
        number_ = 0;
        return OpenNext();
    }

    // False when the block could not be written (counted by the caller).
    bool Write(format::BlockHeader& header, const std::uint8_t* records, std::uint32_t size) {
        const std::uint64_t blockBytes = sizeof header + size;
        if (fd_ >= 0 && size_ + blockBytes > maxBytes_ && blockIndex_ > 0) {
            Finish();
            if (OpenNext() != ERROR_SUCCESS) return false;
        }
        if (fd_ < 0 && OpenNext() != ERROR_SUCCESS) return false;
        header.blockIndex = blockIndex_;
        header.headerCrc = format::Crc32(&header, offsetof(format::BlockHeader, headerCrc));
        iovec iov[2] = {{&header, sizeof header}, {const_cast<std::uint8_t*>(records), size}};
        const bool ok = WriteAll(iov, 2);
        ++blockIndex_;
        PinActiveTimes();
        return ok;
    }

    // A finished file gets a last-write time after its creation time; the
    // file being written keeps the two equal (retention reads that).
    void Finish() {
        if (fd_ < 0) return;
        if (haveBirth_) {
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            timespec later = birth_;
            later.tv_nsec += 1000;  // beyond the 100-ns resolution of a file time
            if (later.tv_nsec >= 1000000000) {
                later.tv_sec += 1;
                later.tv_nsec -= 1000000000;
            }
            if (now.tv_sec > later.tv_sec || (now.tv_sec == later.tv_sec && now.tv_nsec > later.tv_nsec)) later = now;
            const timespec times[2] = {{0, UTIME_OMIT}, later};
            futimens(fd_, times);
        }
        close(fd_);
        fd_ = -1;
    }

    std::uint32_t number() const { return number_; }

private:
    ULONG OpenNext() {
        const std::string path = NameOf(number_ + 1);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int err = errno;
            return err == ENOENT ? ERROR_PATH_NOT_FOUND : posix::Win32ErrorFromErrno(err);
        }
        ++number_;
        fd_ = fd;
        size_ = 0;
        blockIndex_ = 0;
        struct statx stx {};
        haveBirth_ = statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME) != 0;
        if (haveBirth_) birth_ = timespec{static_cast<time_t>(stx.stx_btime.tv_sec), stx.stx_btime.tv_nsec};

        format::FileHeader h{};
        std::memcpy(h.magic, format::kFileMagic, sizeof h.magic);
        h.versionMajor = format::kVersionMajor;
        h.versionMinor = format::kVersionMinor;
        h.headerSize = sizeof h;
        h.fileNumber = number_;
        h.processId = static_cast<std::uint32_t>(getpid());
        h.sessionStartRealtimeNs = startRealtime_;
        h.sessionStartMonotonicNs = startMonotonic_;
        h.bufferSize = bufferBytes_;
        h.maxFileSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(maxBytes_, 0xFFFFFFFFu));
        h.clock = format::kClockMonotonicNs;
        std::strncpy(h.loggerName, loggerName_.c_str(), sizeof h.loggerName - 1);
        h.headerCrc = format::Crc32(&h, offsetof(format::FileHeader, headerCrc));
        iovec iov{&h, sizeof h};
        const bool ok = WriteAll(&iov, 1);
        PinActiveTimes();
        if (!ok) {
            const int err = errno;
            close(fd_);
            fd_ = -1;
            return posix::Win32ErrorFromErrno(err != 0 ? err : EIO);
        }
        return ERROR_SUCCESS;
    }

    std::string NameOf(std::uint32_t n) const {
        const std::size_t at = pattern_.find("%d");
        return pattern_.substr(0, at) + std::to_string(n) + pattern_.substr(at + 2);
    }

    bool WriteAll(iovec* iov, int count) {
        while (count > 0) {
            const ssize_t n = writev(fd_, iov, count);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            size_ += static_cast<std::uint64_t>(n);
            std::size_t left = static_cast<std::size_t>(n);
            while (count > 0 && left >= iov->iov_len) {
                left -= iov->iov_len;
                ++iov;
                --count;
            }
            if (count > 0) {
                iov->iov_base = static_cast<char*>(iov->iov_base) + left;
                iov->iov_len -= left;
            }
        }
        return true;
    }

    void PinActiveTimes() {
        if (!haveBirth_ || fd_ < 0) return;
        const timespec times[2] = {{0, UTIME_OMIT}, birth_};
        futimens(fd_, times);
    }

    std::string pattern_;
    std::string loggerName_;
    std::uint64_t maxBytes_ = 0;
    std::uint32_t bufferBytes_ = 0;
    std::uint64_t startRealtime_ = 0;
    std::uint64_t startMonotonic_ = 0;
    std::uint32_t number_ = 0;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t blockIndex_ = 0;
    bool haveBirth_ = false;
    timespec birth_{};
};

class Session;
Session& TheSession();

// The calling thread's state, created on its first event and handed to the
// session when the thread ends.
struct ThreadSlot {
    ThreadState* state = nullptr;
    ~ThreadSlot();
};
thread_local ThreadSlot tlsThread;

class Session {
public:
    ULONG Start(const SessionSettings& s, TRACEHANDLE* handle, SessionReport* report) {
        std::lock_guard<std::mutex> ctl(ctlMutex_);
        if (running_.load(std::memory_order_relaxed)) return ERROR_ALREADY_EXISTS;

        SessionSettings chosen = s;
        ChooseBuffers(&chosen);
        settings_ = chosen;
        bufferBytes_ = chosen.bufferSizeKb * 1024;
        startRealtime_ = RealtimeNs();
        startMonotonic_ = MonotonicNs();
        {
            std::lock_guard<std::mutex> io(ioMutex_);
            const ULONG err = files_.Open(chosen, bufferBytes_, startRealtime_, startMonotonic_);
            if (err != ERROR_SUCCESS) return err;
        }
        {
            std::lock_guard<std::mutex> pool(poolMutex_);
            for (std::uint32_t i = 0; i < chosen.minimumBuffers; ++i) {
                Buffer* b = NewBuffer();
                if (b == nullptr) break;
                freeList_.push_back(b);
            }
            eventsLost_.store(0, std::memory_order_relaxed);
            buffersWritten_.store(0, std::memory_order_relaxed);
            logBuffersLost_.store(0, std::memory_order_relaxed);
            loggerStop_ = false;
            pendingFull_ = 0;
        }
        RegisterMembarrier();
        try {
            logger_ = std::thread([this] { LoggerMain(); });
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> io(ioMutex_);
            files_.Finish();
            FreeAll();
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        ++generation_;
        handle_ = kHandleTag | generation_;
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
            case EVENT_TRACE_CONTROL_FLUSH:
                Flush();
                Report(report);
                return ERROR_SUCCESS;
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
                        std::uint32_t count, const VorlogEventDataDescriptor* data) {
        std::uint64_t payload = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (data[i].Ptr == 0 && data[i].Size != 0) return ERROR_INVALID_PARAMETER;
            payload += data[i].Size;
        }
        if (payload + sizeof(format::RecordHeader) > format::kMaxRecordSize) return 534;  // ERROR_ARITHMETIC_OVERFLOW
        const std::uint32_t size = static_cast<std::uint32_t>(sizeof(format::RecordHeader) + payload);
        const std::uint32_t padded = format::AlignUp(size);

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
        if (static_cast<std::uint32_t>(word) != tag || !SlotWants(slot, word, d.Level, d.Keyword)) {
            t->busy.store(0, std::memory_order_release);
            return ERROR_SUCCESS;
        }

        Buffer* b = t->current.load(std::memory_order_relaxed);
        if (b == nullptr && t->starvedAt == recycles_.load(std::memory_order_acquire)) {
            // Still no buffer back since the last try: drop without the lock,
            // so an overloaded session slows its writers as little as possible.
            ++t->nextSeq;
            eventsLost_.fetch_add(1, std::memory_order_relaxed);
            t->busy.store(0, std::memory_order_release);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        std::uint32_t at = b != nullptr ? b->committed.load(std::memory_order_relaxed) : 0;
        if (b == nullptr || at + padded > b->capacity) {
            const std::uint32_t err = NextBuffer(t, padded, &b);
            if (err != ERROR_SUCCESS || b == nullptr) {
                t->busy.store(0, std::memory_order_release);
                return err;
            }
            at = 0;
        }

        std::uint8_t* p = b->data + at;
        // Zero the record's last word first; the copies below leave only the
        // padding of it untouched.
        const std::uint64_t zero = 0;
        std::memcpy(p + padded - sizeof zero, &zero, sizeof zero);
        format::RecordHeader h;
        h.size = size;
        h.id = d.Id;
        h.version = d.Version;
        h.level = d.Level;
        h.opcode = d.Opcode;
        h.channel = d.Channel;
        h.task = d.Task;
        h.reserved = 0;
        h.keyword = d.Keyword;
        h.timestampNs = MonotonicNs();
        std::memcpy(h.provider, slot.guid, sizeof h.provider);
        std::memcpy(p, &h, sizeof h);
        p += sizeof h;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (data[i].Size == 0) continue;
            std::memcpy(p, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(data[i].Ptr)), data[i].Size);
            p += data[i].Size;
        }
        ++b->records;
        b->committed.store(at + padded, std::memory_order_release);
        t->busy.store(0, std::memory_order_release);
        return ERROR_SUCCESS;
    }

    void ThreadEnded(ThreadState* t) {
        std::lock_guard<std::mutex> pool(poolMutex_);
        if (t->attached) {
            // The logger writes what is left and frees the state.
            Buffer* b = t->current.load(std::memory_order_relaxed);
            if (b != nullptr) {
                t->full.push_back(b);
                t->handoffs.fetch_add(1, std::memory_order_release);
                ++pendingFull_;
                t->current.store(nullptr, std::memory_order_release);
            }
            t->retired = true;
            work_.notify_one();
            return;
        }
        delete t->current.load(std::memory_order_relaxed);
        delete t;
    }

private:
    static void ChooseBuffers(SessionSettings* s) {
        const std::uint64_t fileKb = static_cast<std::uint64_t>(s->maximumFileSizeMb) * 1024;
        std::uint32_t kb = s->bufferSizeKb == 0 ? kDefaultBufferSizeKb : s->bufferSizeKb;
        kb = std::min(kb, kMaxBufferSizeKb);
        // A block and the file header must fit one file.
        if (fileKb > 0 && kb >= fileKb) kb = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, fileKb - 1));
        s->bufferSizeKb = kb;
        // Two per processor, as many writers run at once; at most 8 up front,
        // since buffers belong to threads and further ones come on demand.
        const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
        std::uint32_t minimum = s->minimumBuffers == 0 ? std::min(2 * cpus, kDefaultMinimumBuffersCap) : s->minimumBuffers;
        minimum = std::max(minimum, kMinMinimumBuffers);
        std::uint32_t maximum = s->maximumBuffers == 0 ? std::max(kDefaultMaximumBuffers, minimum) : s->maximumBuffers;
        maximum = std::max(maximum, minimum);
        s->minimumBuffers = minimum;
        s->maximumBuffers = maximum;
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

    Buffer* NewBuffer() {
        auto* b = new (std::nothrow) Buffer(bufferBytes_);
        if (b == nullptr) return nullptr;
        if (b->data == nullptr) {
            delete b;
            return nullptr;
        }
        ++allocated_;
        return b;
    }

    // The writer's buffer is full or missing: hand it to the logger and take
    // a free one. *out stays null when the event is not to be recorded.
    std::uint32_t NextBuffer(ThreadState* t, std::uint32_t padded, Buffer** out) {
        *out = nullptr;
        std::lock_guard<std::mutex> pool(poolMutex_);
        if (!running_.load(std::memory_order_relaxed)) return ERROR_SUCCESS;  // raced with a stop
        if (padded > bufferBytes_) return ERROR_MORE_DATA;
        if (!t->attached) {
            threads_.push_back(t);
            t->attached = true;
            t->retired = false;
        }
        if (Buffer* old = t->current.load(std::memory_order_relaxed)) {
            t->nextSeq = old->baseSeq + old->records;
            t->full.push_back(old);
            t->handoffs.fetch_add(1, std::memory_order_release);
            ++pendingFull_;
            work_.notify_one();
        }
        Buffer* b = nullptr;
        if (!freeList_.empty()) {
            b = freeList_.back();
            freeList_.pop_back();
        } else if (allocated_ < settings_.maximumBuffers) {
            b = NewBuffer();
        }
        if (b == nullptr) {
            t->current.store(nullptr, std::memory_order_release);
            t->starvedAt = recycles_.load(std::memory_order_relaxed);
            ++t->nextSeq;
            eventsLost_.fetch_add(1, std::memory_order_relaxed);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        b->committed.store(0, std::memory_order_relaxed);
        b->records = 0;
        b->baseSeq = t->nextSeq;
        b->flushed = 0;
        b->flushedRecords = 0;
        t->current.store(b, std::memory_order_release);
        *out = b;
        return ERROR_SUCCESS;
    }

    void Flush() {
        std::lock_guard<std::mutex> io(ioMutex_);
        DrainAll(/*includeCurrent=*/true);
    }

    void LoggerMain() {
        loggerTid_.store(static_cast<std::uint64_t>(gettid()), std::memory_order_relaxed);
        std::unique_lock<std::mutex> pool(poolMutex_);
        while (true) {
            work_.wait(pool, [this] { return loggerStop_ || pendingFull_ > 0; });
            if (loggerStop_) return;
            pool.unlock();
            {
                std::lock_guard<std::mutex> io(ioMutex_);
                DrainAll(/*includeCurrent=*/false);
            }
            pool.lock();
        }
    }

    // ioMutex_ held.
    void DrainAll(bool includeCurrent) {
        std::vector<ThreadState*> snapshot;
        {
            std::lock_guard<std::mutex> pool(poolMutex_);
            snapshot = threads_;
        }
        for (ThreadState* t : snapshot) DrainThread(t, includeCurrent);
        std::lock_guard<std::mutex> pool(poolMutex_);
        // States of ended threads go once nothing of theirs is left.
        auto gone = [](ThreadState* t) {
            if (!t->retired || !t->full.empty()) return false;
            delete t;
            return true;
        };
        threads_.erase(std::remove_if(threads_.begin(), threads_.end(), gone), threads_.end());
    }

    // Writes the thread's queued buffers in order, then (when asked) the
    // committed part of the buffer it is filling. A buffer handed off between
    // the two steps is seen through `handoffs` and written first, so the
    // thread's records reach the file in the order it wrote them.
    void DrainThread(ThreadState* t, bool includeCurrent) {
        while (true) {
            std::vector<Buffer*> queued;
            bool retired;
            {
                std::lock_guard<std::mutex> pool(poolMutex_);
                queued.swap(t->full);
                t->drained = t->handoffs.load(std::memory_order_relaxed);
                pendingFull_ -= static_cast<std::uint32_t>(queued.size());
                retired = t->retired;
            }
            for (Buffer* b : queued) {
                WriteChunk(t, b);
                std::lock_guard<std::mutex> pool(poolMutex_);
                freeList_.push_back(b);
                recycles_.fetch_add(1, std::memory_order_release);
            }
            if (!includeCurrent || retired) return;
            Buffer* cur = t->current.load(std::memory_order_acquire);
            if (t->handoffs.load(std::memory_order_acquire) != t->drained) continue;
            if (cur != nullptr) WriteChunk(t, cur);
            return;
        }
    }

    void WriteChunk(ThreadState* t, Buffer* b) {
        const std::uint32_t end = b->committed.load(std::memory_order_acquire);
        if (end <= b->flushed) return;
        std::uint32_t records = 0;
        for (std::uint32_t at = b->flushed; at < end;) {
            std::uint32_t size;
            std::memcpy(&size, b->data + at, sizeof size);
            at += format::AlignUp(size);
            ++records;
        }
        format::BlockHeader h{};
        h.magic = format::kBlockMagic;
        h.blockSize = static_cast<std::uint32_t>(sizeof h) + (end - b->flushed);
        h.threadId = t->tid;
        h.recordCount = records;
        h.firstRecordSeq = b->baseSeq + b->flushedRecords;
        h.eventsLost = eventsLost_.load(std::memory_order_relaxed);
        h.payloadCrc = format::Crc32(b->data + b->flushed, end - b->flushed);
        if (files_.Write(h, b->data + b->flushed, end - b->flushed)) {
            buffersWritten_.fetch_add(1, std::memory_order_relaxed);
        } else {
            logBuffersLost_.fetch_add(1, std::memory_order_relaxed);
        }
        b->flushed = end;
        b->flushedRecords += records;
    }

    void Stop(SessionReport* report) {
        {
            std::lock_guard<std::mutex> pool(poolMutex_);
            running_.store(false, std::memory_order_relaxed);
            loggerStop_ = true;
        }
        work_.notify_all();
        if (logger_.joinable()) logger_.join();
        ProvidersDisableAll();
        StopSideFence();
        // With the logger gone nobody else frees thread states. An event that
        // passed its enable check before the disable finishes into its
        // buffer; nothing is freed under it.
        std::vector<ThreadState*> snapshot;
        {
            std::lock_guard<std::mutex> pool(poolMutex_);
            snapshot = threads_;
        }
        for (ThreadState* t : snapshot) {
            while (t->busy.load(std::memory_order_acquire) != 0) std::this_thread::yield();
        }
        {
            std::lock_guard<std::mutex> io(ioMutex_);
            DrainAll(/*includeCurrent=*/true);
            files_.Finish();
        }
        Report(report);
        FreeAll();
        handle_ = 0;
    }

    void FreeAll() {
        std::lock_guard<std::mutex> pool(poolMutex_);
        for (ThreadState* t : threads_) {
            for (Buffer* b : t->full) delete b;
            t->full.clear();
            delete t->current.load(std::memory_order_relaxed);
            t->current.store(nullptr, std::memory_order_relaxed);
            t->handoffs.store(0, std::memory_order_relaxed);
            t->drained = 0;
            t->attached = false;
            if (t->retired) delete t;
        }
        threads_.clear();
        for (Buffer* b : freeList_) delete b;
        freeList_.clear();
        allocated_ = 0;
        pendingFull_ = 0;
        recycles_.fetch_add(1, std::memory_order_release);  // no writer stays starved into the next session
    }

    void Report(SessionReport* r) {
        if (r == nullptr) return;
        std::lock_guard<std::mutex> pool(poolMutex_);
        r->bufferSizeKb = settings_.bufferSizeKb;
        r->minimumBuffers = settings_.minimumBuffers;
        r->maximumBuffers = settings_.maximumBuffers;
        r->maximumFileSizeMb = settings_.maximumFileSizeMb;
        r->numberOfBuffers = allocated_;
        r->freeBuffers = static_cast<std::uint32_t>(freeList_.size());
        r->eventsLost = eventsLost_.load(std::memory_order_relaxed);
        r->buffersWritten = buffersWritten_.load(std::memory_order_relaxed);
        r->logBuffersLost = logBuffersLost_.load(std::memory_order_relaxed);
        r->loggerThreadId = loggerTid_.load(std::memory_order_relaxed);
        r->handle = handle_;
        r->loggerName = settings_.loggerName;
    }

    std::mutex ctlMutex_;   // start, control and enable requests, one at a time
    std::mutex ioMutex_;    // the files and the logger-side fields of the buffers
    std::mutex poolMutex_;  // free list, thread list, queues
    std::condition_variable work_;

    std::atomic<bool> running_{false};
    SessionSettings settings_;
    std::uint32_t bufferBytes_ = 0;
    std::uint64_t generation_ = 0;
    TRACEHANDLE handle_ = 0;
    std::uint64_t startRealtime_ = 0;
    std::uint64_t startMonotonic_ = 0;

    std::vector<Buffer*> freeList_;
    std::uint32_t allocated_ = 0;
    std::vector<ThreadState*> threads_;
    std::uint32_t pendingFull_ = 0;
    bool loggerStop_ = false;
    std::thread logger_;
    std::atomic<std::uint64_t> loggerTid_{0};

    std::atomic<std::uint32_t> eventsLost_{0};
    std::atomic<std::uint64_t> recycles_{0};  // buffers returned to the free list so far
    std::atomic<std::uint32_t> buffersWritten_{0};  // written under ioMutex_, read by Report
    std::atomic<std::uint32_t> logBuffersLost_{0};
    FileSet files_;
};

// Never destroyed: threads may end (and hand their state over) after static
// destructors have run.
Session& TheSession() {
    static Session* s = new Session;
    return *s;
}

ThreadSlot::~ThreadSlot() {
    if (state != nullptr) TheSession().ThreadEnded(state);
}

}  // namespace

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

}  // namespace vorlog::trace
