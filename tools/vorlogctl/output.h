// Output of vorlogctl: every line to standard output goes through Out() so
// that a reader that has gone away (`vorlogctl dump ... | head`) ends the run
// quietly instead of killing the tool, and any other write error is reported.
// Also the text forms shared by the commands: times and sizes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlogctl {

// Writes to standard output; once a write has failed, writes nothing more.
void Out(std::string_view text);
// printf-style Out().
#ifdef __MINGW32__
void Outf(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));  // C99 printf there too
#else
void Outf(const char* format, ...) __attribute__((format(printf, 1, 2)));
#endif
// One JSON document on a line of its own.
void OutJson(const nlohmann::ordered_json& doc);
// While it lives, what Out() writes goes to *sink instead of standard output,
// so that a line can be held or restyled before it is shown. The capture it
// replaced, if any, comes back when it goes.
class ScopedOutputCapture {
public:
    explicit ScopedOutputCapture(std::string* sink);
    ~ScopedOutputCapture();
    ScopedOutputCapture(const ScopedOutputCapture&) = delete;
    ScopedOutputCapture& operator=(const ScopedOutputCapture&) = delete;

private:
    std::string* previous_;
};
// Pushes buffered output out (for line-by-line viewers).
void FlushOut();
// True once standard output is closed or failed: the command stops producing.
bool OutputFailed();
// At exit: a reader that closed the pipe is a normal end (exit code kept);
// any other write error is reported and turns the exit code into 1.
int FinishOutput(int exitCode);

// Times: UTC, ISO 8601 with an explicit "Z", milliseconds.
// unixMs: milliseconds since 1970-01-01 UTC.
std::string UtcTime(std::int64_t unixMs);
// A FILETIME value (100 ns since 1601-01-01 UTC) in the same form.
std::string UtcTimeFromFileTime(std::uint64_t fileTime);
std::int64_t UnixMsFromFileTime(std::uint64_t fileTime);
std::int64_t NowUnixMs();

// Sizes in units of 1024 ("512 B", "2.9 KiB", "50.0 MiB").
std::string HumanSize(std::uint64_t bytes);

}  // namespace vorlogctl
