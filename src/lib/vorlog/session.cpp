#include "vorlog/session.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "vorlog/diag_trace.h"
#include "vorlog/listeners.h"
#include "vorlog/module_state.h"
#include "vorlog/platform/platform.h"
#include "vorlog/settings.h"
#include "vorlog/strsafe.h"
#include "vorlog/teardown.h"
#include "vorlog/trace_path.h"

namespace vorlog {
namespace {

std::mutex g_mtxSessionBlock;

// Set while a start or a stop sequence runs. Only one runs at a time; one
// that overlaps it is refused at once with its own line instead of waiting
// behind a teardown that may wait 2 x 5000 ms for the listeners. Flush and
// enable never take it. Claiming and giving it back order each sequence
// after the one before, so the sequences' module-wide variables need no lock.
std::atomic<bool> g_bSequenceRunning{false};

class SequenceClaim {
public:
    SequenceClaim() : m_owned(!g_bSequenceRunning.exchange(true, std::memory_order_acq_rel)) {}
    ~SequenceClaim() {
        if (m_owned) g_bSequenceRunning.store(false, std::memory_order_release);
    }
    SequenceClaim(const SequenceClaim&) = delete;
    SequenceClaim& operator=(const SequenceClaim&) = delete;
    bool owned() const { return m_owned; }

private:
    bool m_owned;
};

constexpr ULONG kLogFileMode = EVENT_TRACE_PRIVATE_IN_PROC | EVENT_TRACE_PRIVATE_LOGGER_MODE | EVENT_TRACE_FILE_MODE_NEWFILE;
static_assert(kLogFileMode == 0x00020808);

// The handle as a pointer-sized number, as "%p" shows it on Windows.
unsigned long long HandleForDisplay(TRACEHANDLE h) { return static_cast<unsigned long long>(static_cast<std::uintptr_t>(h)); }
constexpr int kPointerDigits = static_cast<int>(2 * sizeof(void*));

bool TracingDisabled(const char* guardMessage, HRESULT* phr, int line) {
    if (GetVorlogCfgData()->EnableTracing != 0) return false;
    *phr = kStatusTracingDisabled;
    DiagTrace(phr, line, "%s", guardMessage);
    return true;
}

// Any address inside the library names it for the pin.
const char kModuleAnchor = 0;

// The listeners run the library's code for as long as they live, possibly
// past a teardown that gave up waiting for them: once one has run, the host
// must not be able to unload the library under it. Pinned once per process;
// a failure is reported, and the next start tries again.
void PinModuleForListeners() {
    if (_bModulePinned) return;
    HMODULE hModule = nullptr;
    if (!os::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                reinterpret_cast<const WCHAR*>(&kModuleAnchor), &hModule)) {
        HRESULT hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, __LINE__, "@HvnVorlogStart|On GetModuleHandleEx");
        return;
    }
    _bModulePinned = true;
}

void FreeSessionProperties() {
    std::lock_guard<std::mutex> lock(g_mtxSessionBlock);
    os::free(_pSessionProperties);
    _pSessionProperties = nullptr;
}

HRESULT StartTraceSession(int bUseProgramFilesRoot) {
    HRESULT hr = S_OK;
    if (TracingDisabled("@HvnVorlogStart|EnableTracing == FALSE", &hr, __LINE__)) return hr;

    SequenceClaim claim;
    if (!claim.owned()) {
        hr = HResultFromWin32(ERROR_BUSY);
        DiagTrace(&hr, __LINE__, "@HvnVorlogStart|A start or stop is under way on another thread");
        return hr;
    }
    if (_hTraceSession != 0 && _dwTraceSessionProcessId != os::GetCurrentProcessId()) {
        // A copy of the process that started the session (a forked child):
        // the handle came with the memory, the session did not. What that
        // start left is taken down here, and this process starts its own.
        DiagTrace(nullptr, __LINE__, "@HvnVorlogStart|_hTraceSession belongs to process %u; starting this process's own session",
                  static_cast<unsigned>(_dwTraceSessionProcessId));
        {
            std::lock_guard<std::mutex> lock(g_mtxSessionBlock);
            _hTraceSession = 0;
        }
        StopLogListenersAndFreeMemory();
    }
    if (_hTraceSession != 0) {
        hr = S_OK;
        DiagTrace(&hr, __LINE__, "@HvnVorlogStart|_hTraceSession != 0");
        return hr;
    }

    // A listener of an earlier session that outran its teardown still uses the
    // path strings, its wait handles and its thread slot: a new session must
    // not replace them under it.
    bool mgmtGone = ReapListenerThread(&_hLogMgmtListenerThread);
    bool flushGone = ReapListenerThread(&_hLogFlushListenerThread);
    if (!mgmtGone || !flushGone) {
        hr = HResultFromWin32(ERROR_BUSY);
        DiagTrace(&hr, __LINE__, "@HvnVorlogStart|A listener of the previous session is still running");
        return hr;
    }
    if (_hStopEvent != nullptr) {
        // Left by a teardown that could not set it; its listeners are gone now.
        os::CloseHandle(_hStopEvent);
        _hStopEvent = nullptr;
    }

    char szTraceFile[kTraceFileChars];
    hr = BuildTraceFilePath(szTraceFile, kTraceFileChars, bUseProgramFilesRoot);
    if (hr < 0) {
        DiagTrace(&hr, __LINE__, "@HvnVorlogStart|FAILED BuildTraceFilePath");
        return hr;
    }

    std::size_t cchPath = 0;
    if (StringCchLengthA(szTraceFile, MAX_PATH, &cchPath) < 0) {
        hr = E_INVALIDARG;
        DiagTrace(&hr, __LINE__, "@HvnVorlogStart|FAILED StringCchLength");
        return hr;
    }

    // Built whole before it is published: a flush on another thread reads
    // the block as soon as it can see it.
    const std::size_t cbProperties = cchPath + kLogFileNameOffset + 11;
    auto* props = static_cast<EVENT_TRACE_PROPERTIES*>(os::malloc(cbProperties));
    if (props == nullptr) {
        hr = E_OUTOFMEMORY;
        DiagTrace(&hr, __LINE__, "@HvnVorlogStart|_pSessionProperties == NULL");
        return hr;
    }

    const VorlogCfgData* cfg = GetVorlogCfgData();
    std::memset(props, 0, cbProperties);
    props->Wnode.BufferSize = static_cast<ULONG>(cbProperties);
    props->Wnode.ClientContext = 1;
    props->Wnode.Flags = WNODE_FLAG_TRACED_GUID;
    props->BufferSize = cfg->BufferSizeInKB;
    props->MinimumBuffers = cfg->MinBuffers;
    props->MaximumBuffers = cfg->MaxBuffers;
    props->MaximumFileSize = 1;
    props->LogFileMode = kLogFileMode;
    props->LogFileNameOffset = static_cast<ULONG>(kLogFileNameOffset);
    props->LoggerNameOffset = static_cast<ULONG>(kLoggerNameOffset);

    char* fileNameSlot = reinterpret_cast<char*>(props) + kLogFileNameOffset;
    hr = StringCbCopyA(fileNameSlot, cchPath + 11, szTraceFile);
    if (hr < 0) {
        DiagTrace(&hr, __LINE__, "@HvnVorlogStart|FAILED StringCbCopy");
        os::free(props);
        return hr;
    }

    EVENT_TRACE_PROPERTIES* previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mtxSessionBlock);
        previous = _pSessionProperties;  // a block left by an earlier failed start
        _pSessionProperties = props;
    }
    os::free(previous);

    _hStopEvent = os::CreateEventA(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, nullptr);
    if (_hStopEvent == nullptr) {
        hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, __LINE__, "@HvnVorlogStart|CreateEvent returned NULL for _hStopEvent");
        FreeSessionProperties();
        return hr;
    }

    hr = StartLogMgmtListener(_hStopEvent);
    if (hr < 0) {
        DiagTrace(&hr, __LINE__, "@HvnVorlogStart|FAILED StartLogMgmtListener");
        StopLogListenersAndFreeMemory();
        return hr;
    }

    TRACEHANDLE hSession = 0;
    ULONG bufferSize = 0, minimumBuffers = 0, maximumBuffers = 0;
    {
        // A flush may write the session's figures back into the block: read
        // them under the same lock.
        std::lock_guard<std::mutex> lock(g_mtxSessionBlock);
        ULONG error = os::StartTraceA(&_hTraceSession, kLoggerName, _pSessionProperties);
        hr = HResultFromWin32(error);
        hSession = _hTraceSession;
        _dwTraceSessionProcessId = os::GetCurrentProcessId();
        // No session runs after a failure: a value the failed call left
        // behind would make the next start report success without starting
        // anything, and an enable use it meanwhile.
        if (hr < 0) _hTraceSession = 0;
        bufferSize = props->BufferSize;
        minimumBuffers = props->MinimumBuffers;
        maximumBuffers = props->MaximumBuffers;
    }
    if (hr < 0) {
        DiagTrace(&hr, __LINE__, "@HvnVorlogStart|FAILED StartTrace, _hTraceSession=%0*llX", kPointerDigits,
                  HandleForDisplay(hSession));
        StopLogListenersAndFreeMemory();
        if (_hLogMgmtListenerThread != nullptr) PinModuleForListeners();  // it outran its teardown
        return hr;
    }
    PinModuleForListeners();

    DiagTrace(nullptr, __LINE__, "@HvnVorlogStart|SessionProperties: BufferSize=%d, MinimumBuffers=%d, MaximumBuffers=%d",
              static_cast<int>(bufferSize), static_cast<int>(minimumBuffers), static_cast<int>(maximumBuffers));

    StartLogFlushListener(_hStopEvent);

    DiagTrace(&hr, __LINE__, "@HvnVorlogStart|Returned");
    return hr;
}

}  // namespace

std::mutex& SessionBlockMutex() { return g_mtxSessionBlock; }

bool ReapListenerThread(HANDLE* phThread) {
    if (*phThread == nullptr) return true;
    if (os::WaitForSingleObject(*phThread, 0) != WAIT_OBJECT_0) return false;
    os::CloseHandle(*phThread);
    *phThread = nullptr;
    return true;
}

HRESULT FlushTraceSession() {
    HRESULT hr = S_OK;
    if (TracingDisabled("@HvnVorlogFlush|EnableTracing == FALSE", &hr, __LINE__)) return hr;
    {
        std::lock_guard<std::mutex> lock(g_mtxSessionBlock);
        hr = HResultFromWin32(os::ControlTraceA(_hTraceSession, nullptr, _pSessionProperties, EVENT_TRACE_CONTROL_FLUSH));
    }
    DiagTrace(&hr, __LINE__, "@HvnVorlogFlush|Returned");
    return hr;
}

}  // namespace vorlog

using namespace vorlog;

extern "C" {

int32_t VORLOG_CALL HvnVorlogStart2(int32_t useProgramFilesRoot) { return StartTraceSession(useProgramFilesRoot); }

int32_t VORLOG_CALL HvnVorlogStart(void) { return StartTraceSession(0); }

int32_t VORLOG_CALL HvnVorlogStop(void) {
    HRESULT hr = S_OK;
    if (TracingDisabled("@HvnVorlogStop|EnableTracing == FALSE", &hr, __LINE__)) return hr;

    SequenceClaim claim;
    if (!claim.owned()) {
        hr = HResultFromWin32(ERROR_BUSY);
        DiagTrace(&hr, __LINE__, "@HvnVorlogStop|A start or stop is under way on another thread");
        return hr;
    }
    if (_hTraceSession == 0) {
        DiagTrace(&hr, __LINE__, "@HvnVorlogStop|_hTraceSession == 0");
    } else {
        TRACEHANDLE hSession = 0;
        {
            std::lock_guard<std::mutex> lock(g_mtxSessionBlock);
            hSession = _hTraceSession;
            hr = HResultFromWin32(os::ControlTraceA(hSession, nullptr, _pSessionProperties, EVENT_TRACE_CONTROL_STOP));
            _hTraceSession = 0;
        }
        if (hr < 0) {
            DiagTrace(&hr, __LINE__, "@HvnVorlogStop|FAILED ControlTrace, _hTraceSession=%0*llX", kPointerDigits,
                      HandleForDisplay(hSession));
        }
    }
    StopLogListenersAndFreeMemory();
    DiagTrace(&hr, __LINE__, "@HvnVorlogStop|Returned");
    return hr;
}

int32_t VORLOG_CALL HvnVorlogFlush(void) { return FlushTraceSession(); }

int32_t VORLOG_CALL HvnVorlogEnableProvider(VorlogGuid providerId) {
    DiagTrace(nullptr, __LINE__,
              "@HvnVorlogEnableProvider|Provider=%.8x-%.4x-%.4x-%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x",
              static_cast<unsigned>(providerId.Data1), static_cast<unsigned>(providerId.Data2),
              static_cast<unsigned>(providerId.Data3), providerId.Data4[0], providerId.Data4[1], providerId.Data4[2],
              providerId.Data4[3], providerId.Data4[4], providerId.Data4[5], providerId.Data4[6], providerId.Data4[7]);

    HRESULT hr = S_OK;
    if (TracingDisabled("@HvnVorlogEnableProvider|EnableTracing == FALSE", &hr, __LINE__)) return hr;

    GUID guid;
    static_assert(sizeof guid == sizeof providerId);
    std::memcpy(&guid, &providerId, sizeof guid);

    // The handle as it is now; the call itself runs without the lock (it may
    // call a provider's callback). A stop that ends the session meanwhile
    // leaves a stale handle, which the trace facility refuses.
    TRACEHANDLE hSession = 0;
    {
        std::lock_guard<std::mutex> lock(g_mtxSessionBlock);
        hSession = _hTraceSession;
    }
    ULONG error = os::EnableTraceEx2(hSession, &guid, EVENT_CONTROL_CODE_ENABLE_PROVIDER,
                                     static_cast<UCHAR>(GetVorlogCfgData()->Level & 0xFF),
                                     /*MatchAnyKeyword=*/0x00000000FFFFFFFFull, /*MatchAllKeyword=*/0,
                                     /*Timeout=*/0, /*EnableParameters=*/nullptr);
    hr = HResultFromWin32(error);
    DiagTrace(&hr, __LINE__, "@HvnVorlogEnableProvider|Returned");
    return hr;
}

}  // extern "C"
