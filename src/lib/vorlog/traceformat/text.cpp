// Text forms of the decoder's values: GUIDs, UTC times, problem kinds.
#include <time.h>

#include <cstdarg>
#include <cstdio>

#include "vorlog/traceformat/decode.h"

namespace vorlog::trace {

namespace detail {

std::string Printf(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}


}  // namespace detail

using detail::Load;
using detail::Printf;

std::string FormatGuid(const std::uint8_t g[16]) {
    const auto d1 = Load<std::uint32_t>(g);
    const auto d2 = Load<std::uint16_t>(g + 4);
    const auto d3 = Load<std::uint16_t>(g + 6);
    return Printf("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", d1, d2, d3, g[8], g[9], g[10], g[11], g[12],
                  g[13], g[14], g[15]);
}

std::string FormatUtc(std::uint64_t ns) {
    const time_t sec = static_cast<time_t>(ns / 1000000000u);
    tm t{};
    gmtime_r(&sec, &t);
    return Printf("%04d-%02d-%02dT%02d:%02d:%02d.%09uZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec, static_cast<unsigned>(ns % 1000000000u));
}

const char* ProblemKindName(TraceProblemKind kind) {
    switch (kind) {
        case TraceProblemKind::kNotATrace: return "not-a-trace";
        case TraceProblemKind::kUnsupportedVersion: return "unsupported-version";
        case TraceProblemKind::kCorruptHeader: return "corrupt-header";
        case TraceProblemKind::kTruncated: return "truncated";
        case TraceProblemKind::kCorruptBlock: return "corrupt";
    }
    return "unknown";
}

}  // namespace vorlog::trace
