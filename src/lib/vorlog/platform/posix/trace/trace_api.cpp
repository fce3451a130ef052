// StartTraceA, ControlTraceA and EnableTraceEx2 of the POSIX back end: the
// properties block is checked as the Windows trace facility checks it, then
// the request goes to the in-process engine. Only what the library asks for
// is supported: a private in-process logger writing new files of a bounded
// size; other modes are refused rather than half-done.
#include "vorlog/platform/platform.h"

#include <cstring>
#include <string>

#include "vorlog/platform/posix/trace/engine.h"

namespace vorlog::os {
namespace {

constexpr ULONG kSupportedModes = EVENT_TRACE_PRIVATE_IN_PROC | EVENT_TRACE_PRIVATE_LOGGER_MODE | EVENT_TRACE_FILE_MODE_NEWFILE;
constexpr std::size_t kMaxNameChars = 1024;  // the Windows limit of session and file names
constexpr ULONG kMaxClientContext = 3;       // 1 performance counter, 2 system time, 3 CPU cycles

// Length of the terminated string at offset within the block, or npos when
// the terminator is not inside the block (or within the name limit).
std::size_t SlotString(const EVENT_TRACE_PROPERTIES* p, ULONG offset) {
    const ULONG size = p->Wnode.BufferSize;
    if (offset < sizeof(EVENT_TRACE_PROPERTIES) || offset >= size) return std::string::npos;
    const char* s = reinterpret_cast<const char*>(p) + offset;
    const std::size_t room = std::min<std::size_t>(size - offset, kMaxNameChars);
    const void* nul = std::memchr(s, '\0', room);
    return nul == nullptr ? std::string::npos : static_cast<std::size_t>(static_cast<const char*>(nul) - s);
}

// True when the pattern holds exactly one conversion and it is "%d".
bool IsNewFilePattern(const char* name, std::size_t length) {
    int conversions = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (name[i] != '%') continue;
        if (i + 1 >= length || name[i + 1] != 'd') return false;
        ++conversions;
        ++i;
    }
    return conversions == 1;
}

bool Overlap(ULONG a, std::size_t aLen, ULONG b, std::size_t bLen) { return a < b + bLen && b < a + aLen; }

void WriteBack(EVENT_TRACE_PROPERTIES* p, const trace::SessionReport& r) {
    p->BufferSize = r.bufferSizeKb;
    p->MinimumBuffers = r.minimumBuffers;
    p->MaximumBuffers = r.maximumBuffers;
    p->MaximumFileSize = r.maximumFileSizeMb;
    p->NumberOfBuffers = r.numberOfBuffers;
    p->FreeBuffers = r.freeBuffers;
    p->EventsLost = r.eventsLost;
    p->BuffersWritten = r.buffersWritten;
    p->LogBuffersLost = r.logBuffersLost;
    p->LoggerThreadId = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(r.loggerThreadId));
    p->Wnode.HistoricalContext = r.handle;
}

}  // namespace

ULONG StartTraceA(TRACEHANDLE* TraceHandle, const char* InstanceName, EVENT_TRACE_PROPERTIES* Properties) {
    if (TraceHandle == nullptr || InstanceName == nullptr || Properties == nullptr) return ERROR_INVALID_PARAMETER;
    *TraceHandle = 0;
    EVENT_TRACE_PROPERTIES* p = Properties;
    if (p->Wnode.BufferSize < sizeof(EVENT_TRACE_PROPERTIES)) return ERROR_BAD_LENGTH;

    const std::size_t nameLength = std::strlen(InstanceName);
    if (nameLength == 0 || nameLength >= kMaxNameChars) return ERROR_INVALID_PARAMETER;
    if (p->LoggerNameOffset < sizeof(EVENT_TRACE_PROPERTIES)) return ERROR_INVALID_PARAMETER;
    if (static_cast<std::uint64_t>(p->LoggerNameOffset) + nameLength + 1 > p->Wnode.BufferSize) return ERROR_BAD_LENGTH;

    const std::size_t fileLength = SlotString(p, p->LogFileNameOffset);
    if (fileLength == std::string::npos || fileLength == 0) return ERROR_INVALID_PARAMETER;
    // Copying the logger name must not overwrite the file name.
    if (Overlap(p->LoggerNameOffset, nameLength + 1, p->LogFileNameOffset, fileLength + 1)) {
        return ERROR_INVALID_PARAMETER;
    }

    if ((p->Wnode.Flags & WNODE_FLAG_TRACED_GUID) == 0) return ERROR_INVALID_PARAMETER;
    if (p->Wnode.ClientContext > kMaxClientContext) return ERROR_INVALID_PARAMETER;
    if (p->LogFileMode != kSupportedModes) return ERROR_INVALID_PARAMETER;
    const char* file = reinterpret_cast<const char*>(p) + p->LogFileNameOffset;
    if (p->MaximumFileSize == 0 || !IsNewFilePattern(file, fileLength)) return ERROR_INVALID_PARAMETER;

    trace::SessionSettings s;
    s.loggerName.assign(InstanceName, nameLength);
    s.filePattern.assign(file, fileLength);
    s.bufferSizeKb = p->BufferSize;
    s.minimumBuffers = p->MinimumBuffers;
    s.maximumBuffers = p->MaximumBuffers;
    s.maximumFileSizeMb = p->MaximumFileSize;

    trace::SessionReport report;
    TRACEHANDLE handle = 0;
    const ULONG err = trace::SessionStart(s, &handle, &report);
    if (err != ERROR_SUCCESS) return err;
    std::memcpy(reinterpret_cast<char*>(p) + p->LoggerNameOffset, InstanceName, nameLength + 1);
    WriteBack(p, report);
    *TraceHandle = handle;
    return ERROR_SUCCESS;
}

ULONG ControlTraceA(TRACEHANDLE TraceHandle, const char* InstanceName, EVENT_TRACE_PROPERTIES* Properties,
                    ULONG ControlCode) {
    if (Properties == nullptr) return ERROR_INVALID_PARAMETER;
    if (Properties->Wnode.BufferSize < sizeof(EVENT_TRACE_PROPERTIES)) return ERROR_BAD_LENGTH;
    if (ControlCode > EVENT_TRACE_CONTROL_FLUSH) return ERROR_INVALID_PARAMETER;
    trace::SessionReport report;
    const ULONG err = trace::SessionControl(TraceHandle, InstanceName, ControlCode, &report);
    if (err != ERROR_SUCCESS) return err;
    WriteBack(Properties, report);
    // The logger name goes back when the block has room for it where it says.
    const ULONG at = Properties->LoggerNameOffset;
    if (at >= sizeof(EVENT_TRACE_PROPERTIES) &&
        static_cast<std::uint64_t>(at) + report.loggerName.size() + 1 <= Properties->Wnode.BufferSize &&
        !Overlap(at, report.loggerName.size() + 1, Properties->LogFileNameOffset,
                 Properties->LogFileNameOffset != 0 ? SlotString(Properties, Properties->LogFileNameOffset) + 1 : 0)) {
        std::memcpy(reinterpret_cast<char*>(Properties) + at, report.loggerName.c_str(), report.loggerName.size() + 1);
    }
    return ERROR_SUCCESS;
}

ULONG EnableTraceEx2(TRACEHANDLE TraceHandle, const GUID* ProviderId, ULONG ControlCode, UCHAR Level,
                     ULONGLONG MatchAnyKeyword, ULONGLONG MatchAllKeyword, ULONG /*Timeout*/, void* /*EnableParameters*/) {
    if (TraceHandle == 0 || ProviderId == nullptr) return ERROR_INVALID_PARAMETER;
    return trace::SessionEnableProvider(TraceHandle, *ProviderId, ControlCode, Level, MatchAnyKeyword, MatchAllKeyword);
}

}  // namespace vorlog::os
