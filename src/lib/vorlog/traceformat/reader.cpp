#include "vorlog/traceformat/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vorlog/traceformat/decode.h"
#include "vorlog/traceformat/format.h"

namespace vorlog::trace {
namespace {

using format::kMaxFileBytes;

}  // namespace

using detail::AllZero;
using detail::Load;
using detail::Printf;

const std::uint8_t* MemorySource::Read(std::uint64_t offset, std::size_t n, std::vector<std::uint8_t>*, std::size_t* got) {
    *got = offset >= size_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    return data_ + std::min<std::uint64_t>(offset, size_);
}

bool WriterHoldsLock(int fd) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

std::unique_ptr<FileSource> FileSource::Open(const std::string& path, std::string* error) {
    // O_NONBLOCK: a FIFO given as input opens at once instead of waiting for
    // a writer, and is then refused as no regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *error = errno == ENXIO ? "not a regular file" : std::strerror(errno);
        return nullptr;
    }
    return Adopt(fd, error);
}

std::unique_ptr<FileSource> FileSource::Adopt(int fd, std::string* error) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        close(fd);
        return nullptr;
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
        *error = "larger than 1 GB, too large for a trace file";
        close(fd);
        return nullptr;
    }
    // Probed before the size is taken: a writer that lets go meanwhile has
    // written all it will, and what it wrote is read as still being written
    // only this once.
    const bool live = WriterHoldsLock(fd);
    if (fstat(fd, &st) != 0) {
        *error = std::strerror(errno);
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<FileSource>(
        new FileSource(fd, std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kMaxFileBytes), live));
}

FileSource::~FileSource() { close(fd_); }

const std::uint8_t* FileSource::Read(std::uint64_t offset, std::size_t n, std::vector<std::uint8_t>* scratch,
                                     std::size_t* got) {
    *got = 0;
    if (offset >= size_) return scratch->data();
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    if (scratch->size() < n) scratch->resize(n);
    while (*got < n) {
        const ssize_t r = pread(fd_, scratch->data() + *got, n - *got, static_cast<off_t>(offset + *got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            *got = 0;
            return nullptr;
        }
        if (r == 0) break;  // shortened by someone else meanwhile
        *got += static_cast<std::size_t>(r);
    }
    return scratch->data();
}

namespace detail {

std::uint64_t FindHeader(TraceSource& source, std::uint64_t from, std::uint32_t step, std::uint32_t headerBytes,
                         const std::function<bool(const std::uint8_t*)>& valid) {
    constexpr std::size_t kWindow = 1u << 20;
    const std::uint64_t size = source.Size();
    std::vector<std::uint8_t> scratch;
    for (std::uint64_t at = from; at < size && size - at >= headerBytes;) {
        std::size_t got = 0;
        const std::uint8_t* w = source.Read(at, kWindow + headerBytes, &scratch, &got);
        if (w == nullptr || got < headerBytes) break;
        std::size_t k = 0;
        for (; k + headerBytes <= got; k += step) {
            if (valid(w + k)) return at + k;
        }
        at += k;
    }
    return size;
}

bool ZeroToEnd(TraceSource& source, std::uint64_t from) {
    std::vector<std::uint8_t> scratch;
    for (std::uint64_t at = from; at < source.Size();) {
        std::size_t got = 0;
        const std::uint8_t* w = source.Read(at, 1u << 20, &scratch, &got);
        if (w == nullptr || got == 0) return true;
        if (!AllZero(w, got)) return false;
        at += got;
    }
    return true;
}

}  // namespace detail

TraceDecodeResult ScanTrace(TraceSource& source, const ScanOptions& options, std::vector<TraceBlock>* blocks,
                            SchemaMap* schemas) {
    TraceDecodeResult r;
    const detail::Problems problem{&r};
    const bool live = options.live;
    const std::uint64_t size = source.Size();
    std::vector<std::uint8_t> scratch;
    if (size == 0) {
        r.noHeaderYet = true;
        return r;
    }
    std::size_t got = 0;
    const std::uint8_t* data = source.Read(0, sizeof(format::FileHeader), &scratch, &got);
    if (data == nullptr) {
        problem(TraceProblemKind::kTruncated, 0, "cannot read the file header");
        return r;
    }
    // A file between its creation and its header: expected, not damage.
    if (AllZero(data, got) && detail::ZeroToEnd(source, got)) {
        r.noHeaderYet = true;
        return r;
    }
    if (got < sizeof format::kFileMagic || std::memcmp(data, format::kFileMagic, sizeof format::kFileMagic) != 0) {
        if (live && got < sizeof format::kFileMagic && std::memcmp(data, format::kFileMagic, got) == 0) {
            r.noHeaderYet = true;
            return r;
        }
        problem(TraceProblemKind::kNotATrace, 0, "not a trace file (no vorlog trace header)");
        return r;
    }
    // In a file still being written, a header not yet whole is one to come.
    auto notYet = [&](TraceProblemKind kind, std::uint64_t at, std::string message) {
        if (live) {
            r.noHeaderYet = true;
        } else {
            problem(kind, at, std::move(message));
        }
    };
    if (got < 12) {
        notYet(TraceProblemKind::kTruncated, 0, "truncated inside the file header");
        return r;
    }
    const auto major = Load<std::uint16_t>(data + 8);
    const auto minor = Load<std::uint16_t>(data + 10);
    if (major != format::kVersionMajor && major != format::kVersion1 && major != format::kVersionPacked) {
        problem(TraceProblemKind::kUnsupportedVersion, 8,
                Printf("format version %u.%u is not supported (this decoder reads %u.x, %u.x and %u.x)", major, minor,
                       format::kVersion1, format::kVersionMajor, format::kVersionPacked));
        return r;
    }
    if (got < sizeof(format::FileHeader)) {
        notYet(TraceProblemKind::kTruncated, 0,
               Printf("truncated inside the file header (%zu of %zu bytes)", got, sizeof(format::FileHeader)));
        return r;
    }
    const auto fh = Load<format::FileHeader>(data);
    const std::uint32_t crc = major == format::kVersion1 ? format::Crc32(data, offsetof(format::FileHeader, headerCrc))
                                                         : format::Crc32c(data, offsetof(format::FileHeader, headerCrc));
    if (fh.headerCrc != crc) {
        notYet(TraceProblemKind::kCorruptHeader, 0, "corrupt file header (checksum mismatch)");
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
    r.info.headerSize = fh.headerSize;
    r.info.startRealtimeNs = fh.sessionStartRealtimeNs;
    r.info.startMonotonicNs = fh.sessionStartMonotonicNs;
    r.info.loggerName.assign(fh.loggerName, strnlen(fh.loggerName, sizeof fh.loggerName));
    if (fh.headerSize > size) {
        if (!live) problem(TraceProblemKind::kTruncated, 0, "truncated inside the file header");
        return r;
    }
    if (major == format::kVersion1) {
        detail::ScanV1(source, r.info, r, problem, blocks);
    } else {
        detail::ScanV2(source, r.info, options, r, problem, blocks, schemas);
        r.schemas = schemas->size();
    }
    return r;
}

void DecodeBlock(TraceSource& source, const TraceFileInfo& info, const TraceBlock& block, const SchemaMap& schemas,
                 std::vector<std::uint8_t>* scratch, const std::function<void(const TraceEvent&)>& onEvent,
                 const std::function<void(const TraceLost&)>& onLost) {
    if (info.versionMajor == format::kVersion1) {
        detail::DecodeBlockV1(source, info, block, scratch, onEvent);
    } else {
        detail::DecodeBlockV2(source, info, block, schemas, scratch, onEvent, onLost);
    }
}

TraceDecodeResult DecodeTrace(const std::uint8_t* data, std::size_t size,
                              const std::function<void(const TraceEvent&)>& onEvent,
                              const std::function<void(const TraceLost&)>& onLost, const ScanOptions& options) {
    MemorySource source(data, size);
    std::vector<TraceBlock> blocks;
    SchemaMap schemas;
    TraceDecodeResult r = ScanTrace(source, options, &blocks, &schemas);
    std::vector<std::uint8_t> scratch;
    for (const TraceBlock& b : blocks) DecodeBlock(source, r.info, b, schemas, &scratch, onEvent, onLost);
    return r;
}

bool ReadTraceFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error) {
    // O_NONBLOCK: a FIFO given as input opens at once instead of waiting for
    // a writer, and is then refused as no regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // ENXIO is what open gives for a socket, for example, so it gets the same message as other
    // files that are not regular.
    if (fd < 0) {
        *error = errno == ENXIO ? "not a regular file" : std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Asks the open descriptor and not the path, so the file that is checked is the one that gets
    // read, even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        close(fd);
        return false;
    }
    // Has to come before the resize, as it bounds the memory taken for the file.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
        *error = "larger than 1 GB, too large for a trace file";
        close(fd);
        return false;
    }
    bytes->resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // read may return fewer bytes than asked for, so the loop goes on from got. Bytes added to the
    // file after fstat are not read.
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
    // Drops the zero bytes that resize put at the end when the file turned out shorter, so that
    // they aren't decoded as content.
    bytes->resize(got);
    close(fd);
    return true;
}

}  // namespace vorlog::trace
