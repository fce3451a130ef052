// Reading a whole file that someone else names: a hive of the registry
// store, a trace file handed to the decoder. Such a path may name a FIFO, a
// socket or a device, and a plain open or read of those can wait forever, so
// the file is opened without blocking, taken only when it is a regular file,
// and read only up to a limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlog::posix {

enum class ReadFileStatus {
    kOk,
    kMissing,     // no such file (ENOENT, ENOTDIR)
    kNotRegular,  // a directory, FIFO, socket or device
    kTooLarge,    // more than the limit
    kFailed,      // the open or a read failed with another error
    kUntrusted,   // another user could have written or placed it (asked for only)
};

struct ReadFileResult {
    ReadFileStatus status = ReadFileStatus::kOk;
    int error = 0;  // errno for kMissing and kFailed, 0 otherwise
    std::string untrusted;  // for kUntrusted: why (see trusted_file.h)
};

// Reads the file at path into *contents (replacing it), when it is a
// regular file of at most maxBytes; symbolic links are followed. On any
// failure *contents is left empty. Never blocks on a FIFO or a device.
ReadFileResult ReadRegularFile(const std::string& path, std::uint64_t maxBytes, std::string* contents);
ReadFileResult ReadRegularFile(const std::string& path, std::uint64_t maxBytes, std::vector<std::uint8_t>* contents);

// The same for a file whose contents the library obeys: the file opened is
// read only when UntrustedFileReason finds nothing against it (kUntrusted
// otherwise).
ReadFileResult ReadTrustedRegularFile(const std::string& path, std::uint64_t maxBytes, std::string* contents);

}  // namespace vorlog::posix
