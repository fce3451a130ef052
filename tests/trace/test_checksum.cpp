// The trace files' checksums: their standard check values, and the
// table-driven CRC-32C that processors without a CRC instruction run, against
// a bit-at-a-time reference and against the instruction, on buffers of every
// length up to a few hundred bytes and every alignment, and on the lengths
// around the instruction's three-stream stretches up to a whole block.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vorlog/traceformat/format.h"

namespace vorlog::trace::format {
namespace {

using CrcFn = std::uint32_t (*)(const void*, std::size_t, std::uint32_t);

struct CheckValueCase {
    const char* name;
    CrcFn fn;
    std::vector<unsigned char> data;
    std::uint32_t expected;
};

std::ostream& operator<<(std::ostream& os, const CheckValueCase& c) { return os << c.name; }

std::vector<unsigned char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<unsigned char> Counting(int from, int step) {
    std::vector<unsigned char> v(32);
    for (int i = 0; i < 32; ++i) v[static_cast<std::size_t>(i)] = static_cast<unsigned char>(from + i * step);
    return v;
}

// "123456789" is the check value of the CRC catalogues; the 32-byte buffers
// are the CRC-32C examples of RFC 3720 (B.4), long enough for the 8-byte loops.
const CheckValueCase kCheckValues[] = {
    {"crc32_check", &Crc32, Bytes("123456789"), 0xCBF43926u},
    {"crc32_empty", &Crc32, {}, 0},
    {"crc32c_check", &Crc32c, Bytes("123456789"), 0xE3069283u},
    {"crc32c_zeros", &Crc32c, std::vector<unsigned char>(32, 0x00), 0x8A9136AAu},
    {"crc32c_ones", &Crc32c, std::vector<unsigned char>(32, 0xFF), 0x62A8AB43u},
    {"crc32c_ascending", &Crc32c, Counting(0, 1), 0x46DD794Eu},
    {"crc32c_descending", &Crc32c, Counting(31, -1), 0x113FDB5Cu},
    {"crc32c_empty", &Crc32c, {}, 0},
    {"portable_check", &Crc32cPortable, Bytes("123456789"), 0xE3069283u},
    {"portable_zeros", &Crc32cPortable, std::vector<unsigned char>(32, 0x00), 0x8A9136AAu},
    {"portable_ones", &Crc32cPortable, std::vector<unsigned char>(32, 0xFF), 0x62A8AB43u},
    {"portable_ascending", &Crc32cPortable, Counting(0, 1), 0x46DD794Eu},
    {"portable_descending", &Crc32cPortable, Counting(31, -1), 0x113FDB5Cu},
    {"portable_empty", &Crc32cPortable, {}, 0},
};

class CheckValueTest : public ::testing::TestWithParam<CheckValueCase> {};

TEST_P(CheckValueTest, WholeAndInTwoPieces) {
    const CheckValueCase& c = GetParam();
    const unsigned char* p = c.data.data();
    EXPECT_EQ(c.fn(p, c.data.size(), 0), c.expected);
    // A checksum carried on over a second piece is that of the whole.
    for (std::size_t cut = 0; cut <= c.data.size(); ++cut) {
        EXPECT_EQ(c.fn(p + cut, c.data.size() - cut, c.fn(p, cut, 0)), c.expected) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CheckValueTest, ::testing::ValuesIn(kCheckValues),
                         [](const ::testing::TestParamInfo<CheckValueCase>& i) { return std::string(i.param.name); });

// One bit at a time, straight from the polynomial.
std::uint32_t BitwiseCrc32c(const unsigned char* p, std::size_t size, std::uint32_t crc) {
    crc = ~crc;
    while (size-- > 0) {
        crc ^= *p++;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0x82F63B78u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

constexpr std::size_t kMaxLength = 300;
constexpr std::size_t kAlignments = 16;

// Random bytes with room for every start offset; the same bytes on every run.
std::vector<unsigned char> RandomBuffer() {
    std::mt19937 rng(20240229);
    std::vector<unsigned char> buf(kMaxLength + kAlignments);
    for (unsigned char& b : buf) b = static_cast<unsigned char>(rng());
    return buf;
}

// Calls check(start, length, crc in) for every length and start, with a
// different carried-in checksum each time; stops at the first that fails.
template <typename Check>
void ForEveryLengthAndStart(Check check) {
    const std::vector<unsigned char> buf = RandomBuffer();
    std::mt19937 rng(7);
    for (std::size_t offset = 0; offset < kAlignments; ++offset) {
        for (std::size_t length = 0; length <= kMaxLength; ++length) {
            const std::uint32_t in = length % 3 == 0 ? 0 : static_cast<std::uint32_t>(rng());
            check(buf.data() + offset, length, in);
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "first difference at offset " << offset << ", length " << length << ", crc in 0x"
                              << std::hex << in;
                return;
            }
        }
    }
}

TEST(PortableCrc32c, MatchesTheBitwiseReference) {
    ForEveryLengthAndStart([](const unsigned char* p, std::size_t n, std::uint32_t in) {
        EXPECT_EQ(Crc32cPortable(p, n, in), BitwiseCrc32c(p, n, in));
    });
}

TEST(PortableCrc32c, MatchesTheProcessorInstruction) {
    if (!Crc32cAccelerated()) GTEST_SKIP() << "this processor has no CRC-32C instruction";
    ForEveryLengthAndStart([](const unsigned char* p, std::size_t n, std::uint32_t in) {
        EXPECT_EQ(Crc32cPortable(p, n, in), Crc32c(p, n, in));
    });
}

// Past 3 KB the instruction runs three streams over adjacent stretches and
// joins them: lengths on each side of one and of several such rounds, a
// whole 64 KB block, at a few alignments and with a checksum carried in.
TEST(PortableCrc32c, MatchesTheInstructionOverLongBuffers) {
    if (!Crc32cAccelerated()) GTEST_SKIP() << "this processor has no CRC-32C instruction";
    std::mt19937 rng(31);
    std::vector<unsigned char> buf(70 * 1024 + kAlignments);
    for (unsigned char& b : buf) b = static_cast<unsigned char>(rng());
    const std::size_t lengths[] = {3071, 3072, 3073, 3080, 6143, 6144, 6151, 9216, 65536 - 48, 65536, 70 * 1024};
    for (std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{12}}) {
        for (std::size_t n : lengths) {
            const std::uint32_t in = static_cast<std::uint32_t>(rng());
            EXPECT_EQ(Crc32c(buf.data() + offset, n, in), Crc32cPortable(buf.data() + offset, n, in))
                << "offset " << offset << ", length " << n;
            EXPECT_EQ(Crc32c(buf.data() + offset, n, 0), BitwiseCrc32c(buf.data() + offset, n, 0))
                << "offset " << offset << ", length " << n;
        }
    }
}

}  // namespace
}  // namespace vorlog::trace::format
