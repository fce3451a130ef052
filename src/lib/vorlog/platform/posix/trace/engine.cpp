// Session control: start, control (query, flush, stop), enable, and the
// entry points of engine.h. The roles of the engine are in files of their
// own (session.h lists them).
//
// Writers fill blocks in the staging ring (stage_ring.h) without a lock or a
// system call. A full block is sealed and written by its own thread into its
// lane of trace files (file_lanes.cpp), and the thread goes on in the same
// block index; the helper thread (helper.cpp) takes idle threads' blocks and
// keeps the ring's size. Nothing the writers touch is a file that another
// process can cut under them without the guard of sigbus_guard.h.
#include "vorlog/platform/platform.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "vorlog/platform/posix/trace/engine.h"
#include "vorlog/platform/posix/trace/schemas.h"
#include "vorlog/platform/posix/trace/session.h"
#include "vorlog/platform/posix/trace/sigbus_guard.h"
#include "vorlog/platform/posix/trace/writer_fence.h"

namespace vorlog::trace {
namespace session {
namespace {

constexpr TRACEHANDLE kHandleTag = TRACEHANDLE{0x564C} << 48;  // "VL": tells our handles from others
constexpr TRACEHANDLE kHandleTagMask = TRACEHANDLE{0xFFFF} << 48;
// Block indices ready at rest: enough for this many threads without the helper.
constexpr std::uint32_t kRestingSlotsMin = 16;
constexpr std::uint64_t kRestingMaxBytes = std::uint64_t{2} << 20;

// The forking thread's engine-call mark before the fork handlers set it.
__attribute__((tls_model("initial-exec"))) thread_local std::sig_atomic_t t_forkMark = 0;

}  // namespace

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

ULONG Session::Start(const SessionSettings& s, TRACEHANDLE* handle, SessionReport* report) {
    const EngineCall inside;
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

    settings_ = chosen;
    slotBytes_ = chosen.bufferSizeKb * 1024;
    CalibrateEventClock();
    const std::uint64_t startRealtime = RealtimeNs();
    const std::uint64_t startMonotonic = MonotonicNs();
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    laneCount_ = std::clamp<std::uint32_t>(cpus / 2, 1, kMaxLanes);
    minInFlight_ = kInFlightPerProcessor * cpus;
    eventsLost_.store(0, std::memory_order_relaxed);
    buffersWritten_.store(0, std::memory_order_relaxed);
    logBuffersLost_.store(0, std::memory_order_relaxed);
    lossReported_ = false;
    adoptCancel_.store(false, std::memory_order_relaxed);
    {
        MutexLock lost(lostMutex_);
        pendingLost_.clear();
    }

    format::FileHeader h{};
    std::memcpy(h.magic, format::kFileMagic, sizeof h.magic);
    h.versionMajor = format::kVersionPacked;
    h.versionMinor = format::kVersionPackedMinor;
    h.headerSize = kHeaderBytes;
    h.processId = static_cast<std::uint32_t>(getpid());
    h.sessionStartRealtimeNs = startRealtime;
    h.sessionStartMonotonicNs = startMonotonic;
    h.bufferSize = slotBytes_;
    h.maxFileSize = static_cast<std::uint32_t>(fileBytes);
    h.clock = format::kClockMonotonicNs;
    std::strncpy(h.loggerName, settings_.loggerName.c_str(), sizeof h.loggerName - 1);
    fileNumbers_.store(1, std::memory_order_relaxed);
    filesNoticed_.store(filesBegun_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    for (std::uint32_t i = 0; i < kMaxLanes; ++i) {
        MutexLock lock(lanes_[i].mutex);
        lanes_[i].out.Configure(settings_.filePattern, h, h.maxFileSize, &fileNumbers_, &Session::FileBegun, this);
    }
    {
        // The first file now: a start in a directory that cannot take one fails.
        MutexLock lock(lanes_[0].mutex);
        const ULONG opened = lanes_[0].out.Begin();
        if (opened != ERROR_SUCCESS) {
            lanes_[0].out.Finish();
            return opened;
        }
    }

    StageHeader stage{};
    stage.processId = h.processId;
    stage.fileHeader = h;
    std::strncpy(stage.pattern, settings_.filePattern.c_str(), sizeof stage.pattern - 1);
    restingSlots_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        std::max(kRestingSlotsMin, chosen.minimumBuffers), std::max<std::uint64_t>(1, kRestingMaxBytes / slotBytes_)));
    restingSlots_ = std::min(restingSlots_, chosen.maximumBuffers);
    const std::string stagePath =
        settings_.filePattern.size() < sizeof stage.pattern ? StagePathFor(settings_.filePattern) : std::string();
    stageHeader_ = stage;
    const ULONG ringErr = ring_.Open(stagePath, stage, slotBytes_, restingSlots_, chosen.maximumBuffers, fileLimit);
    if (ringErr != ERROR_SUCCESS) {
        DiscardFirstFile();
        return ringErr;
    }

    queued_.assign(ring_.maxSlots(), SealedBlock{});
    nextQueued_.assign(ring_.maxSlots(), kNoBlock);
    for (Lane& l : lanes_) {
        MutexLock q(l.queueMutex);
        l.head = l.tail = kNoBlock;
        l.depth = 0;
    }
    {
        MutexLock pool(poolMutex_);
        freeBits_.assign((ring_.maxSlots() + 63) / 64, 0);
        for (std::uint32_t i = 0; i < ring_.ready(); ++i) freeBits_[i / 64] |= std::uint64_t{1} << (i % 64);
        freeCount_ = ring_.ready();
        inUse_ = 0;
        wantReady_ = 0;
        highSince_ = 0;
        nextLane_ = 0;
        revokeIdleWanted_ = false;
        helperStop_ = false;
        adopting_ = true;
        writeError_ = ERROR_SUCCESS;
        ++generation_;
        liveGeneration_.store(generation_, std::memory_order_release);
        handle_ = kHandleTag | generation_;
    }
    // The helper takes no signal that can be sent: a host's handler on it
    // would interrupt the engine's own work. It inherits the mask.
    sigset_t all, before;
    sigfillset(&all);
    for (const int sync : {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&all, sync);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    bool made = true;
    try {
        helper_ = std::thread([this] {
            EnterEngineCall();
            HelperMain();
        });
    } catch (const std::system_error&) {
        made = false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!made) {
        ring_.Close(true);
        DiscardFirstFile();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    RegisterMembarrier();
    running_.store(true, std::memory_order_release);
    *handle = handle_;
    Report(report);
    return ERROR_SUCCESS;
}

// A flush or a stop revokes this thread's own block and holds the engine's
// locks; a query takes the pool mutex.
ULONG Session::Control(TRACEHANDLE handle, const char* name, ULONG code, SessionReport* report) {
    const EngineCall inside;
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

ULONG Session::Enable(TRACEHANDLE handle, const GUID& provider, ULONG code, UCHAR level, ULONGLONG any, ULONGLONG all) {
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

// The first lane's file: the one a single-threaded host writes. The path
// has a lock of its own, so this takes no lane's mutex.
bool Session::ActiveFile(std::string* path) NO_THREAD_SAFETY_ANALYSIS {
    if (!running_.load(std::memory_order_acquire)) return false;
    for (std::uint32_t i = 0; i < laneCount_; ++i) {
        *path = lanes_[i].out.ActivePath();
        if (!path->empty()) return true;
    }
    return false;
}

// When it returns, every event accepted before the call is in the trace
// files; reports a failure since the last flush. Each open block is written
// here by the flush itself, so it never waits for the helper.
ULONG Session::Flush() {
    // A host may have put its own SIGBUS handler over the ring's guard.
    GuardRenew();
    {
        MutexLock revoke(revokeMutex_);
        RevokeAllLocked();
        DrainAllLanes();
    }
    WritePendingLost();
    const ULONG flushed = FlushLanes();
    MutexLock pool(poolMutex_);
    if (flushed != ERROR_SUCCESS && writeError_ == ERROR_SUCCESS) writeError_ = flushed;
    const ULONG err = writeError_;
    writeError_ = ERROR_SUCCESS;
    return err;
}

void Session::Stop(SessionReport* report) {
    {
        MutexLock pool(poolMutex_);
        running_.store(false, std::memory_order_relaxed);
        blockFreed_.notify_all();
        firstBlockFreed_.notify_all();
    }
    ProvidersDisableAll();
    {
        // A killed host's blocks get a moment to reach the files; then the
        // adoption ends where it is, and the next start goes on from there.
        MutexLock pool(poolMutex_);
        const auto deadline = std::chrono::steady_clock::now() + kStopWaitsForAdoption;
        while (adopting_ && pool.WaitUntil(adopted_, deadline)) {
        }
    }
    adoptCancel_.store(true, std::memory_order_relaxed);
    {
        // An event that passed its enable check before the disable
        // finishes into its block; the block is written after it.
        MutexLock revoke(revokeMutex_);
        RevokeAllLocked();
        DrainAllLanes();
        MutexLock pool(poolMutex_);
        for (ThreadState* t : threads_) {
            TakeLossesLocked(t);
            t->attached = false;
            t->starvedAt = ~std::uint64_t{0};
        }
        threads_.clear();
        attached_.store(0, std::memory_order_relaxed);
        helperStop_ = true;
        helperWake_.notify_one();
    }
    if (helper_.joinable()) helper_.join();
    WritePendingLost();
    FinishLanes();
    {
        MutexLock size(ring_.sizeMutex());
        MutexLock pool(poolMutex_);
        // Every block was written or counted lost: recovery has nothing to add.
        ring_.Close(/*removeFile=*/true);
        freeBits_.clear();
        freeCount_ = 0;
    }
    Report(report);
    handle_ = 0;
}

void Session::Report(SessionReport* r) {
    if (r == nullptr) return;
    MutexLock pool(poolMutex_);
    r->bufferSizeKb = settings_.bufferSizeKb;
    r->minimumBuffers = settings_.minimumBuffers;
    r->maximumBuffers = settings_.maximumBuffers;
    r->maximumFileSizeMb = settings_.maximumFileSizeMb;
    r->numberOfBuffers = std::max(ring_.ready(), settings_.minimumBuffers);
    r->freeBuffers = freeCount_;
    r->eventsLost = static_cast<std::uint32_t>(eventsLost_.load(std::memory_order_relaxed));
    r->buffersWritten = buffersWritten_.load(std::memory_order_relaxed);
    r->logBuffersLost = logBuffersLost_.load(std::memory_order_relaxed);
    r->loggerThreadId = helperTid_.load(std::memory_order_relaxed);
    r->handle = handle_;
    r->loggerName = settings_.loggerName;
}

void Session::ChooseBuffers(SessionSettings* s, std::uint64_t fileBytes) {
    const std::uint64_t fileKb = fileBytes / 1024;
    std::uint32_t kb = s->bufferSizeKb == 0 ? kDefaultBufferSizeKb : s->bufferSizeKb;
    kb = std::clamp(kb, kMinBufferSizeKb, kMaxBufferSizeKb);
    // A block and the file header must fit one file.
    if (fileKb > 0 && kb >= fileKb) kb = static_cast<std::uint32_t>(std::max<std::uint64_t>(kMinBufferSizeKb, fileKb - 1));
    s->bufferSizeKb = kb;
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    std::uint32_t minimum = s->minimumBuffers == 0 ? std::min(2 * cpus, kDefaultMinimumBuffersCap) : s->minimumBuffers;
    minimum = std::max(minimum, kMinMinimumBuffers);
    // The ceiling bounds the pool; by default the helper makes block
    // indices ready up to it on demand, as the platform's facility grants
    // what it can rather than failing.
    const std::uint32_t ceiling = static_cast<std::uint32_t>(std::max<std::uint64_t>(
        kMinMinimumBuffers, PoolCeilingBytes() / (static_cast<std::uint64_t>(kb) * 1024)));
    std::uint32_t maximum = s->maximumBuffers == 0 ? ceiling : s->maximumBuffers;
    maximum = std::max(maximum, minimum);
    s->minimumBuffers = std::min(minimum, ceiling);
    s->maximumBuffers = std::min(maximum, ceiling);
}

ULONG Session::Find(TRACEHANDLE handle, const char* name) const {
    if (handle == 0) {
        if (name == nullptr) return ERROR_INVALID_PARAMETER;
        if (running_.load(std::memory_order_relaxed) && settings_.loggerName == name) return ERROR_SUCCESS;
        return ERROR_WMI_INSTANCE_NOT_FOUND;
    }
    if ((handle & kHandleTagMask) != kHandleTag) return ERROR_INVALID_HANDLE;
    if (!running_.load(std::memory_order_relaxed) || handle != handle_) return ERROR_WMI_INSTANCE_NOT_FOUND;
    return ERROR_SUCCESS;
}

// A prepared first file that the start gives up on holds only its header.
void Session::DiscardFirstFile() {
    MutexLock lock(lanes_[0].mutex);
    const std::string path = lanes_[0].out.ActivePath();
    lanes_[0].out.Finish();
    if (!path.empty()) unlink(path.c_str());
}

namespace {
// TheSession(), for the writers' path without the call and its guard.
std::atomic<Session*> g_session{nullptr};
}  // namespace

// Never destroyed: threads may end (and hand their state over) after static
// destructors have run.
Session& TheSession() {
    static Session* s = [] {
        auto* created = new Session;
        g_session.store(created, std::memory_order_release);
        // One handler for the session, the providers and the schemas, so that
        // their locks are taken in the one order the rest of the engine uses.
        // The session is made while the library loads, so the handler is in
        // place whether or not a session ever runs.
        // The forking thread holds every lock from the first handler to the
        // last: a signal handler's write there is refused.
        pthread_atfork(
            [] {
                t_forkMark = EnterEngineCall();
                TheSession().BeforeFork();
                ProvidersBeforeFork();
                SchemasBeforeFork();
            },
            [] {
                SchemasAfterForkInParent();
                ProvidersAfterForkInParent();
                TheSession().AfterForkInParent();
                LeaveEngineCall(t_forkMark);
            },
            [] {
                TheSession().ForgetInChild();
                ProvidersForgetInChild();
                SchemasForgetInChild();
                LeaveEngineCall(t_forkMark);
            });
        return created;
    }();
    return *s;
}

namespace {
// Made while the library loads, before any thread of the host can fork: a
// fork while another thread is inside the first call's initialisation would
// leave the child waiting on it for ever.
[[maybe_unused]] const bool kTheSessionAtLoad = (TheSession(), true);
}  // namespace

}  // namespace session

void SetIdleSealForTest(std::uint32_t ms) { session::g_idleSealMs.store(ms, std::memory_order_relaxed); }
void SetBlockOpenedForTest(void (*fn)()) { session::g_blockOpenedForTest.store(fn, std::memory_order_relaxed); }

std::uint64_t PoolCeilingBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    const std::uint64_t physical = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
                                                             : std::uint64_t{1} << 30;
    return std::clamp<std::uint64_t>(physical / kPoolCeilingShare, kPoolCeilingMinBytes, kPoolCeilingMaxBytes);
}

ULONG SessionStart(const SessionSettings& settings, TRACEHANDLE* handle, SessionReport* report) {
    return session::TheSession().Start(settings, handle, report);
}

ULONG SessionControl(TRACEHANDLE handle, const char* instanceName, ULONG controlCode, SessionReport* report) {
    return session::TheSession().Control(handle, instanceName, controlCode, report);
}

ULONG SessionEnableProvider(TRACEHANDLE handle, const GUID& provider, ULONG controlCode, UCHAR level,
                            ULONGLONG matchAny, ULONGLONG matchAll) {
    return session::TheSession().Enable(handle, provider, controlCode, level, matchAny, matchAll);
}

std::uint32_t WriteEvent(const ProviderSlot& slot, std::uint32_t tag, const VorlogEventDescriptor& descriptor,
                         std::uint32_t count, const VorlogEventDataDescriptor* data) {
    // Made while the library loads, so before any provider can be enabled;
    // the call is there for a write from another library's static initialiser.
    if (session::Session* s = session::g_session.load(std::memory_order_acquire)) [[likely]] {
        return s->Write(slot, tag, descriptor, count, data);
    }
    return session::TheSession().Write(slot, tag, descriptor, count, data);
}

bool SessionActiveFile(std::string* path) { return session::TheSession().ActiveFile(path); }

std::uint32_t WriteTypedEvent(const ProviderSlot& slot, std::uint32_t tag, const VorlogEventDescriptor& descriptor,
                              const SchemaBlob& schema, std::uint32_t count, const VorlogEventDataDescriptor* data) {
    return session::TheSession().WriteTyped(slot, tag, descriptor, schema, count, data);
}

}  // namespace vorlog::trace
