#include "vorlog/traceformat/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorlog/traceformat/decode.h"
#include "vorlog/traceformat/format.h"

namespace vorlog::trace {
namespace {

constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;

}  // namespace

using detail::AllZero;
using detail::Load;
using detail::Printf;

TraceDecodeResult DecodeTrace(const std::uint8_t* data, std::size_t size,
                              const std::function<void(const TraceEvent&)>& onEvent,
                              const std::function<void(const TraceLost&)>& onLost) {
    TraceDecodeResult r;
    auto problem = [&r](TraceProblemKind k, std::uint64_t at, std::string msg) {
        r.problems.push_back({k, at, std::move(msg)});
    };

    // A file between its creation and its header: expected, not damage.
    if (AllZero(data, size)) {
        r.noHeaderYet = true;
        return r;
    }
    if (size < sizeof format::kFileMagic || std::memcmp(data, format::kFileMagic, sizeof format::kFileMagic) != 0) {
        problem(TraceProblemKind::kNotATrace, 0, "not a trace file (no vorlog trace header)");
        return r;
    }
    if (size < 12) {
        problem(TraceProblemKind::kTruncated, 0, "truncated inside the file header");
        return r;
    }
    const auto major = Load<std::uint16_t>(data + 8);
    const auto minor = Load<std::uint16_t>(data + 10);
    if (major != format::kVersionMajor && major != format::kVersion1) {
        problem(TraceProblemKind::kUnsupportedVersion, 8,
                Printf("format version %u.%u is not supported (this decoder reads %u.x and %u.x)", major, minor,
                       format::kVersion1, format::kVersionMajor));
        return r;
    }
    if (size < sizeof(format::FileHeader)) {
        problem(TraceProblemKind::kTruncated, 0,
                Printf("truncated inside the file header (%zu of %zu bytes)", size, sizeof(format::FileHeader)));
        return r;
    }
    const auto fh = Load<format::FileHeader>(data);
    const std::uint32_t crc = major == format::kVersion1 ? format::Crc32(data, offsetof(format::FileHeader, headerCrc))
                                                         : format::Crc32c(data, offsetof(format::FileHeader, headerCrc));
    if (fh.headerCrc != crc) {
        problem(TraceProblemKind::kCorruptHeader, 0, "corrupt file header (checksum mismatch)");
        return r;
    }
    // A later minor version may grow the header; its size says where blocks start.
    if (fh.headerSize < sizeof(format::FileHeader) || fh.headerSize % format::kAlign != 0) {
        problem(TraceProblemKind::kCorruptHeader, 12, Printf("corrupt file header (header size %u)", fh.headerSize));
        return r;
    }
    r.headerOk = true;
    r.info.versionMajor = major;
    r.info.versionMinor = minor;
    r.info.fileNumber = fh.fileNumber;
    r.info.processId = fh.processId;
    r.info.bufferSize = fh.bufferSize;
    r.info.maxFileSize = fh.maxFileSize;
    r.info.startRealtimeNs = fh.sessionStartRealtimeNs;
    r.info.startMonotonicNs = fh.sessionStartMonotonicNs;
    r.info.loggerName.assign(fh.loggerName, strnlen(fh.loggerName, sizeof fh.loggerName));
    if (fh.headerSize > size) {
        problem(TraceProblemKind::kTruncated, 0, "truncated inside the file header");
        return r;
    }
    if (major == format::kVersion1) {
        detail::DecodeV1(data, size, fh, r, problem, onEvent);
    } else {
        detail::SchemaMap schemas;
        TraceDecodeResult scratch;
        detail::DecodeV2(data, size, fh, scratch, [](TraceProblemKind, std::uint64_t, std::string) {}, {}, {}, &schemas, true);
        detail::DecodeV2(data, size, fh, r, problem, onEvent, onLost, &schemas, false);
        r.schemas = schemas.size();
    }
    return r;
}

bool ReadTraceFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error) {
    // O_NONBLOCK: a FIFO given as input opens at once instead of waiting for
    // a writer, and is then refused as no regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *error = errno == ENXIO ? "not a regular file" : std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        close(fd);
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
        *error = "larger than 1 GB, too large for a trace file";
        close(fd);
        return false;
    }
    bytes->resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes->size()) {
        const ssize_t n = read(fd, bytes->data() + got, bytes->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;  // shrank while read
        got += static_cast<std::size_t>(n);
    }
    bytes->resize(got);
    close(fd);
    return true;
}

}  // namespace vorlog::trace
