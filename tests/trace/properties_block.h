// The properties block as the library lays it out, for the trace tests and
// the hosts they run (which link no test framework).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vorlog/platform/platform.h"

namespace vorlog::trace::testing {

// The library's block: the structure, a 14-byte logger-name slot, then the
// file name with 11 bytes of room.
inline constexpr std::size_t kLoggerSlot = 120;
inline constexpr std::size_t kFileSlot = 134;

class PropertiesBlock {
public:
    explicit PropertiesBlock(const std::string& path, ULONG bufferKb = 0, ULONG minBuffers = 0, ULONG maxBuffers = 0) {
        const std::size_t size = kFileSlot + path.size() + 11;
        storage_.assign((size + 7) / 8, 0);
        EVENT_TRACE_PROPERTIES* p = get();
        p->Wnode.BufferSize = static_cast<ULONG>(size);
        p->Wnode.ClientContext = 1;
        p->Wnode.Flags = WNODE_FLAG_TRACED_GUID;
        p->BufferSize = bufferKb;
        p->MinimumBuffers = minBuffers;
        p->MaximumBuffers = maxBuffers;
        p->MaximumFileSize = 1;
        p->LogFileMode = EVENT_TRACE_PRIVATE_IN_PROC | EVENT_TRACE_PRIVATE_LOGGER_MODE | EVENT_TRACE_FILE_MODE_NEWFILE;
        p->LogFileNameOffset = kFileSlot;
        p->LoggerNameOffset = kLoggerSlot;
        std::memcpy(bytes() + kFileSlot, path.c_str(), path.size() + 1);
    }
    EVENT_TRACE_PROPERTIES* get() { return reinterpret_cast<EVENT_TRACE_PROPERTIES*>(storage_.data()); }
    char* bytes() { return reinterpret_cast<char*>(storage_.data()); }

private:
    std::vector<std::uint64_t> storage_;
};

}  // namespace vorlog::trace::testing
