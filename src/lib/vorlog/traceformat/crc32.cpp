#include <array>

#include "vorlog/traceformat/format.h"

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define VORLOG_CRC32C_X86 1
#endif

namespace vorlog::trace::format {
namespace {

// Slicing by 8, for either polynomial (reflected).
constexpr std::array<std::array<std::uint32_t, 256>, 8> MakeTables(std::uint32_t poly) {
    // t[0] advances the CRC by one byte; t[s][i] is the effect of byte i followed by s zero bytes.
    // For i = 0x80, seven shifts leave 1 and the eighth step gives poly, so t[0][0x80] == poly.
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? poly ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
        for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
    return t;
}

constexpr auto kIeee = MakeTables(0xEDB88320u);
constexpr auto kCastagnoli = MakeTables(0x82F63B78u);

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

std::uint32_t SliceBy8(const Tables& t, const unsigned char* p, std::size_t size, std::uint32_t crc) {
    crc = ~crc;
    while (size >= 8) {
        const std::uint32_t lo = (static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                  (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24)) ^
                                 crc;
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
              t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        size -= 8;
    }
    while (size-- > 0) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

#if defined(VORLOG_CRC32C_X86)
#if defined(__x86_64__)
// The instruction takes three cycles and starts one a cycle: three streams
// over adjacent stretches keep it busy, and their checksums are joined by
// shifting the earlier ones past the later stretches' bytes.
constexpr std::size_t kStretch = 1024;

// The CRC register (no inversions) after `bytes` zero bytes, for each bit of
// the register before them: the shift is linear, so a register's image is
// the XOR of its bits' images.
constexpr std::array<std::uint32_t, 32> ZeroShiftBasis(std::size_t bytes) {
    std::array<std::uint32_t, 32> basis{};
    for (int bit = 0; bit < 32; ++bit) {
        std::uint32_t c = std::uint32_t{1} << bit;
        for (std::size_t k = 0; k < bytes * 8; ++k) c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
        basis[static_cast<std::size_t>(bit)] = c;
    }
    return basis;
}

// The same shift by bytes of the register, one table per byte.
using ShiftTables = std::array<std::array<std::uint32_t, 256>, 4>;
constexpr ShiftTables MakeShift(const std::array<std::uint32_t, 32>& basis) {
    ShiftTables t{};
    for (std::size_t b = 0; b < 4; ++b) {
        for (std::uint32_t v = 0; v < 256; ++v) {
            std::uint32_t image = 0;
            for (int k = 0; k < 8; ++k) {
                if ((v >> k) & 1) image ^= basis[b * 8 + static_cast<std::size_t>(k)];
            }
            t[b][v] = image;
        }
    }
    return t;
}

constexpr std::array<std::uint32_t, 32> Compose(const std::array<std::uint32_t, 32>& a) {
    std::array<std::uint32_t, 32> twice{};
    for (std::size_t bit = 0; bit < 32; ++bit) {
        std::uint32_t image = 0;
        for (std::size_t k = 0; k < 32; ++k) {
            if ((a[bit] >> k) & 1) image ^= a[k];
        }
        twice[bit] = image;
    }
    return twice;
}

constexpr auto kShiftBasis = ZeroShiftBasis(kStretch);
constexpr ShiftTables kShiftOne = MakeShift(kShiftBasis);
constexpr ShiftTables kShiftTwo = MakeShift(Compose(kShiftBasis));

inline std::uint32_t Shift(const ShiftTables& t, std::uint32_t c) {
    return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
}
#endif

__attribute__((target("sse4.2"))) std::uint32_t Crc32cSse42(const void* data, std::size_t size, std::uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
#if defined(__x86_64__)
    std::uint64_t c = crc;
    while (size >= 3 * kStretch) {
        std::uint64_t b = 0, d = 0;
        for (std::size_t i = 0; i < kStretch; i += 8) {
            std::uint64_t u, v, w;
            __builtin_memcpy(&u, p + i, sizeof u);
            __builtin_memcpy(&v, p + kStretch + i, sizeof v);
            __builtin_memcpy(&w, p + 2 * kStretch + i, sizeof w);
            c = _mm_crc32_u64(c, u);
            b = _mm_crc32_u64(b, v);
            d = _mm_crc32_u64(d, w);
        }
        c = Shift(kShiftTwo, static_cast<std::uint32_t>(c)) ^ Shift(kShiftOne, static_cast<std::uint32_t>(b)) ^ d;
        p += 3 * kStretch;
        size -= 3 * kStretch;
    }
    while (size >= 8) {
        std::uint64_t v;
        __builtin_memcpy(&v, p, sizeof v);
        c = _mm_crc32_u64(c, v);
        p += 8;
        size -= 8;
    }
    crc = static_cast<std::uint32_t>(c);
#endif
    while (size >= 4) {
        std::uint32_t v;
        __builtin_memcpy(&v, p, sizeof v);
        crc = _mm_crc32_u32(crc, v);
        p += 4;
        size -= 4;
    }
    while (size-- > 0) crc = _mm_crc32_u8(crc, *p++);
    return ~crc;
}
#endif

using Crc32cFn = std::uint32_t (*)(const void*, std::size_t, std::uint32_t);

Crc32cFn ChooseCrc32c() {
#if defined(VORLOG_CRC32C_X86)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse4.2")) return &Crc32cSse42;
#endif
    return &Crc32cPortable;
}

// Chosen once, at load.
const Crc32cFn kCrc32c = ChooseCrc32c();

}  // namespace

std::uint32_t Crc32(const void* data, std::size_t size, std::uint32_t crc) {
    return SliceBy8(kIeee, static_cast<const unsigned char*>(data), size, crc);
}

std::uint32_t Crc32cPortable(const void* data, std::size_t size, std::uint32_t crc) {
    return SliceBy8(kCastagnoli, static_cast<const unsigned char*>(data), size, crc);
}

std::uint32_t Crc32c(const void* data, std::size_t size, std::uint32_t crc) { return kCrc32c(data, size, crc); }

bool Crc32cAccelerated() { return kCrc32c != &Crc32cPortable; }

}  // namespace vorlog::trace::format
