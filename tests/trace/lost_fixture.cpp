// Writes two trace files of one process whose losses a reader can check
// exactly: losses amid events, a thread whose first events were lost, and a
// loss at the start of the second file whose thread's last event before it
// is in the first.
//
//   file 1: thread 1 events 0..3 at +0, +100, +200, +300 us
//           thread 2 events 0..2 lost, recorded at +500 us; its event 3 at +500 us
//           thread 1 events 4..8 lost, recorded at +1000 us; its events 9, 10 at +1000 us, +1000.010 us
//   file 2: thread 3 event 0 (id 2) at +2000 us
//           thread 1 events 11..19 lost, recorded at +3000 us; its events 20, 21 at +3000 us, +3000.010 us
// (times after the session's start; process 77; provider b3b2b1b0-b5b4-b7b6-b8b9-babbbcbdbebf)
#include <cstdio>
#include <string>
#include <vector>

#include "trace_builder.h"

using namespace vorlog::trace::testing;

namespace {

constexpr std::uint32_t kSlot = 4096;

bool Write(const std::string& path, std::uint32_t fileNumber, const std::vector<BuiltBlock>& blocks) {
    std::vector<std::uint8_t> file = BuiltHeader(77, kSlot, fileNumber);
    for (const BuiltBlock& b : blocks) {
        const auto bytes = BuiltBlockBytes(b, kSlot);
        file.insert(file.end(), bytes.begin(), bytes.end());
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    return std::fclose(f) == 0 && ok;
}

BuiltBlock Block(std::uint32_t thread, std::uint64_t firstSeq, std::uint64_t atUs, std::uint32_t events,
                 std::uint32_t lost = 0, std::uint64_t lostFirstSeq = 0) {
    BuiltBlock b;
    b.threadId = thread;
    b.firstSeq = firstSeq;
    b.baseTimeNs = kBuiltStartMonotonicNs + atUs * 1000;
    b.events = events;
    b.lost = lost;
    b.lostFirstSeq = lostFirstSeq;
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    BuiltBlock first = Block(1, 0, 0, 4);
    first.deltaNs = 100000;
    BuiltBlock other = Block(3, 0, 2000, 1);
    other.eventId = 2;
    const bool ok = Write(dir + "/host-20270103-120000-1-77-1.etl", 1,
                          {first, Block(2, 3, 500, 1, 3, 0), Block(1, 9, 1000, 2, 5, 4)}) &&
                    Write(dir + "/host-20270103-120000-1-77-2.etl", 2, {other, Block(1, 20, 3000, 2, 9, 11)});
    if (!ok) std::perror(dir.c_str());
    return ok ? 0 : 1;
}
