/*
 * Computes a CRC-32 over a buffer four bytes at a time, using lookup tables built at compile time.
 */
#include <array>

#include "vorlog/platform/posix/trace/format.h"

namespace vorlog::trace::format {
namespace {

// Slicing by 4: the writer checksums every buffer it writes.
constexpr std::array<std::array<std::uint32_t, 256>, 4> MakeTables() {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
        // Row s holds the effect of byte i followed by s zero bytes, so row 0 must be complete
        // first.
        for (int s = 1; s < 4; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
    return t;
}

constexpr auto kTables = MakeTables();

}  // namespace

std::uint32_t Crc32(const void* data, std::size_t size, std::uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(data);
    // This inversion undoes the final one of an earlier call, so passing its result as crc
    // continues the checksum; size 0 returns crc unchanged.
    crc = ~crc;
    while (size >= 4) {
        // Built bytewise, so neither alignment nor host byte order matters.
        crc ^= static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
               (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        // The first byte has three more after it, hence table 3; the last has none, hence table 0.
        crc = kTables[3][crc & 0xFF] ^ kTables[2][(crc >> 8) & 0xFF] ^ kTables[1][(crc >> 16) & 0xFF] ^
              kTables[0][crc >> 24];
        p += 4;
        size -= 4;
    }
    while (size-- > 0) crc = kTables[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace vorlog::trace::format
