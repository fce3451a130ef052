#include "output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <chrono>

namespace vorlogctl {
namespace {

int g_writeError = 0;  // errno of the first failed write; 0 while all is well
std::string* g_capture = nullptr;

// Keeps the first error, since later ones are usually consequences. EIO stands in when errno was
// not set, because 0 would mean no failure.
void NoteFailure() {
    if (g_writeError == 0) g_writeError = errno != 0 ? errno : EIO;
}

}  // namespace

ScopedOutputCapture::ScopedOutputCapture(std::string* sink) : previous_(g_capture) { g_capture = sink; }
ScopedOutputCapture::~ScopedOutputCapture() { g_capture = previous_; }

void Out(std::string_view text) {
    if (g_capture != nullptr) {
        g_capture->append(text);
        return;
    }
    if (g_writeError != 0 || text.empty()) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) NoteFailure();
}

void Outf(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so text that does not fit in the small buffer needs this
    // second copy.
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<std::size_t>(n) < sizeof small) {
        va_end(again);
        Out(std::string_view(small, static_cast<std::size_t>(n)));
        return;
    }
    // The extra byte is for the terminator vsnprintf writes; the resize below removes it again.
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, again);
    va_end(again);
    big.resize(static_cast<std::size_t>(n));
    Out(big);
}

void OutJson(const nlohmann::ordered_json& doc) {
    // Invalid UTF-8 from outside (file names, registry text) is replaced, not thrown about.
    Out(doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

// Buffered text may reach the system only here, so a full disk can first show up at this point.
void FlushOut() {
    if (g_writeError != 0) return;
    errno = 0;
    if (std::fflush(stdout) != 0) NoteFailure();
}

bool OutputFailed() { return g_writeError != 0; }

int FinishOutput(int exitCode) {
    FlushOut();
    if (g_writeError == 0) return exitCode;
    // A reader that stopped early is no error, so the command's own code stands. Other write
    // errors change only 0, to 1.
    if (g_writeError == EPIPE) return exitCode;
    std::fprintf(stderr, "vorlogctl: error writing to standard output: %s\n", std::strerror(g_writeError));
    return exitCode == 0 ? 1 : exitCode;
}

std::string UtcTime(std::int64_t unixMs) {
    std::int64_t secs = unixMs / 1000;
    int ms = static_cast<int>(unixMs % 1000);
    // The remainder is negative before 1970: -1 ms becomes second -1 and 999 ms, that is
    // 1969-12-31T23:59:59.999Z.
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
#ifdef _WIN32
    if (gmtime_s(&tm, &t) != 0) return "?";
#else
    if (gmtime_r(&t, &tm) == nullptr) return "?";
#endif
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

std::int64_t UnixMsFromFileTime(std::uint64_t fileTime) {
    constexpr std::int64_t kEpochDiff100ns = 116444736000000000LL;  // 1601-01-01 to 1970-01-01
    // File times count 100 ns steps, 10000 to a millisecond.
    return (static_cast<std::int64_t>(fileTime) - kEpochDiff100ns) / 10000;
}

std::string UtcTimeFromFileTime(std::uint64_t fileTime) { return UtcTime(UnixMsFromFileTime(fileTime)); }

std::int64_t NowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string HumanSize(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes) / 1024;
    int u = 0;
    // Stops at TiB, the last unit, so larger sizes just get bigger numbers; 1536 bytes gives "1.5
    // KiB".
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[u]);
    return buf;
}

}  // namespace vorlogctl
