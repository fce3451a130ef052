// The public reader of include/vorlog/reader.h and the session query: what
// a host reads back without the library's internal sources.
#include <gtest/gtest.h>

#include <fstream>

#include "trace_builder.h"
#include "trace_support.h"
#include "vorlog/event.hpp"
#include "vorlog/reader.h"
#include "vorlog/traceformat/format.h"

namespace vorlog::trace::testing {
namespace {

TEST(ReaderApi, QueryNamesTheActiveFileAndReaderGivesTypedAndRawEventsInTimeOrder) {
    TempDir dir;
    char d[512], f[512];
    EXPECT_EQ(VorlogTraceQuerySession(d, sizeof d, f, sizeof f), VORLOG_ERROR_FILE_NOT_FOUND) << "no session yet";

    const VorlogGuid guid = MakeGuid(0xF1);
    VorlogProvider typed{};
    ASSERT_EQ(VorlogProviderRegister(&typed, &guid), 0u);
    VorlogRegHandle raw = 0;
    ASSERT_EQ(VorlogEventRegister(&guid, nullptr, nullptr, &raw), 0u);
    PropertiesBlock block(dir.path() + "/r-%d.etl");
    TRACEHANDLE h = 0;
    ASSERT_EQ(os::StartTraceA(&h, kLogger, block.get()), ERROR_SUCCESS);
    const GUID w = ToGuid(guid);
    ASSERT_EQ(os::EnableTraceEx2(h, &w, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, 0, 0, 0, nullptr), ERROR_SUCCESS);

    ASSERT_EQ(VorlogTraceQuerySession(d, sizeof d, f, sizeof f), 0u);
    EXPECT_EQ(std::string(d), dir.path());
    EXPECT_EQ(std::string(f), dir.path() + "/r-1.etl");
    char tiny[4];
    EXPECT_EQ(VorlogTraceQuerySession(tiny, sizeof tiny, nullptr, 0), VORLOG_ERROR_INSUFFICIENT_BUFFER);

    for (int i = 0; i < 3; ++i) {
        VORLOG_EVENT(typed, "api.event", VORLOG_LEVEL_WARNING, "n", static_cast<std::uint64_t>(i), "s", "abc", "ok",
                     i == 1);
        WriteCounter(raw, 5, 4, 0, static_cast<std::uint32_t>(i), 0);
    }
    VorlogTraceReader* active = nullptr;
    ASSERT_EQ(VorlogTraceOpen(f, &active), 0u);
    std::uint32_t live = 0;
    EXPECT_EQ(VorlogTraceIsLive(active, &live), 0u);
    EXPECT_EQ(live, 1u) << "the session still writes its active file";
    VorlogTraceClose(active);
    ASSERT_EQ(os::ControlTraceA(h, nullptr, block.get(), EVENT_TRACE_CONTROL_STOP), ERROR_SUCCESS);
    EXPECT_EQ(VorlogTraceQuerySession(d, sizeof d, f, sizeof f), VORLOG_ERROR_FILE_NOT_FOUND) << "stopped";
    VorlogProviderUnregister(&typed);
    VorlogEventUnregister(raw);

    VorlogTraceReader* r = nullptr;
    ASSERT_EQ(VorlogTraceOpen((dir.path() + "/r-1.etl").c_str(), &r), 0u);
    VorlogTraceFileInfo info;
    ASSERT_EQ(VorlogTraceGetInfo(r, &info), 0u);
    EXPECT_EQ(VorlogTraceIsLive(r, &live), 0u);
    EXPECT_EQ(live, 0u) << "stopped";
    EXPECT_EQ(info.Events, 6u);
    EXPECT_EQ(info.Problems, 0u);
    EXPECT_EQ(info.ProcessId, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(info.VersionMinor, format::kVersionPackedMinor);
    VorlogTraceEvent e;
    std::uint64_t last = 0;
    int typedSeen = 0, rawSeen = 0;
    while (VorlogTraceNext(r, &e) == 0) {
        EXPECT_GE(e.TimeNs, last);
        last = e.TimeNs;
        if (!e.Typed) {
            EXPECT_EQ(e.Descriptor.Id, 5);
            EXPECT_EQ(e.FieldCount, 0u);
            ++rawSeen;
            continue;
        }
        ASSERT_STREQ(e.Name, "api.event");
        ASSERT_EQ(e.FieldCount, 3u);
        EXPECT_EQ(e.Descriptor.Level, VORLOG_LEVEL_WARNING);
        VorlogTraceField v;
        ASSERT_EQ(VorlogTraceGetField(r, 0, &v), 0u);
        EXPECT_STREQ(v.Name, "n");
        EXPECT_EQ(v.Type, VORLOG_FIELD_UINT64);
        EXPECT_EQ(v.UInt, static_cast<std::uint64_t>(typedSeen));
        ASSERT_EQ(VorlogTraceGetField(r, 1, &v), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.Data), v.Size), "abc");
        ASSERT_EQ(VorlogTraceGetField(r, 2, &v), 0u);
        EXPECT_EQ(v.Int, typedSeen == 1 ? 1 : 0);
        EXPECT_EQ(VorlogTraceGetField(r, 3, &v), VORLOG_ERROR_NO_MORE_ITEMS);
        ++typedSeen;
    }
    EXPECT_EQ(typedSeen, 3);
    EXPECT_EQ(rawSeen, 3);
    EXPECT_EQ(VorlogTraceNext(r, &e), VORLOG_ERROR_NO_MORE_ITEMS);
    VorlogTraceClose(r);
}

TEST(ReaderApi, MissingDamagedAndForeignFiles) {
    TempDir dir;
    // A non-null start value proves that the failed open itself sets the pointer to null. It is
    // never dereferenced.
    VorlogTraceReader* r = reinterpret_cast<VorlogTraceReader*>(1);
    EXPECT_EQ(VorlogTraceOpen((dir.path() + "/none.etl").c_str(), &r), VORLOG_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(r, nullptr);
    const std::string text = dir.path() + "/text.etl";
    // The temporary stream is destroyed at the end of this statement, so the text is written and
    // the file closed before the open.
    std::ofstream(text) << "hello, not a trace";
    EXPECT_EQ(VorlogTraceOpen(text.c_str(), &r), VORLOG_ERROR_INVALID_DATA);
    EXPECT_EQ(VorlogTraceOpen(nullptr, &r), 87u);
}

// Thread 1: events 0..3 at +0..+300 us, then 5 refused (4..8) and a block
// at +1000 us that starts with their loss; thread 2: its first 3 refused,
// recorded at +500 us, before any event of its own.
class ReaderApiLoss : public ::testing::Test {
protected:
    static constexpr std::uint32_t kSlot = 4096;
    void SetUp() override {
        std::vector<std::uint8_t> file = BuiltHeader(77, kSlot);
        auto add = [&](const BuiltBlock& b) {
            const auto bytes = BuiltBlockBytes(b, kSlot);
            file.insert(file.end(), bytes.begin(), bytes.end());
        };
        BuiltBlock a;
        a.events = 4;
        a.deltaNs = 100000;
        add(a);
        BuiltBlock b;
        b.firstSeq = 9;
        b.baseTimeNs = kBuiltStartMonotonicNs + 1000000;
        b.lost = 5;
        b.lostFirstSeq = 4;
        b.events = 2;
        add(b);
        BuiltBlock c;
        c.threadId = 2;
        c.firstSeq = 3;
        c.baseTimeNs = kBuiltStartMonotonicNs + 500000;
        c.lost = 3;
        c.events = 1;
        add(c);
        path_ = dir_.path() + "/lost-1.etl";
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                     static_cast<std::streamsize>(file.size()));
    }
    TempDir dir_;
    std::string path_;
};

TEST_F(ReaderApiLoss, NextRecordGivesEachLossInItsPlaceWithItsThreadCountAndSpan) {
    VorlogTraceReader* r = nullptr;
    ASSERT_EQ(VorlogTraceOpen(path_.c_str(), &r), 0u);
    VorlogTraceFileInfo info;
    ASSERT_EQ(VorlogTraceGetInfo(r, &info), 0u);
    EXPECT_EQ(info.EventsLost, 8u);
    // (kind, thread, time offset in us, count or sequence)
    struct Seen {
        std::uint32_t kind, thread;
        std::uint64_t us, n;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    std::vector<VorlogTraceLoss> losses;
    std::uint32_t kind = 0;
    VorlogTraceEvent e;
    VorlogTraceLoss l;
    while (VorlogTraceNextRecord(r, &kind, &e, &l) == 0) {
        if (kind == VORLOG_TRACE_RECORD_EVENT) {
            seen.push_back({kind, e.ThreadId, (e.TimeNs - kBuiltStartRealtimeNs) / 1000, e.Sequence});
        } else {
            ASSERT_EQ(kind, VORLOG_TRACE_RECORD_LOSS);
            seen.push_back({kind, l.ThreadId, (l.TimeNs - kBuiltStartRealtimeNs) / 1000, l.Count});
            losses.push_back(l);
        }
    }
    const std::vector<Seen> expected = {
        {1, 1, 0, 0}, {1, 1, 100, 1}, {1, 1, 200, 2}, {1, 1, 300, 3},
        {2, 2, 500, 3}, {1, 2, 500, 3},
        {2, 1, 1000, 5}, {1, 1, 1000, 9}, {1, 1, 1000, 10},
    };
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(losses.size(), 2u);
    EXPECT_EQ(losses[0].ProcessId, 77u);
    EXPECT_EQ(losses[0].FirstSequence, 0u);
    EXPECT_EQ(losses[0].BeginNs, 0u) << "no event of thread 2 before its loss";
    EXPECT_EQ(losses[1].ProcessId, 77u);
    EXPECT_EQ(losses[1].FirstSequence, 4u);
    EXPECT_EQ(losses[1].BeginNs, BuiltWallTime(kBuiltStartMonotonicNs + 300000)) << "thread 1's event 3";
    EXPECT_EQ(losses[1].TimeNs, BuiltWallTime(kBuiltStartMonotonicNs + 1000000));
    EXPECT_EQ(VorlogTraceNextRecord(r, &kind, &e, &l), VORLOG_ERROR_NO_MORE_ITEMS);
    VorlogTraceClose(r);
}

TEST_F(ReaderApiLoss, NextPassesOverLossesAndMixesWithNextRecord) {
    VorlogTraceReader* r = nullptr;
    ASSERT_EQ(VorlogTraceOpen(path_.c_str(), &r), 0u);
    VorlogTraceEvent e;
    VorlogTraceLoss l;
    std::uint32_t kind = 0;
    // Four events of thread 1 by VorlogTraceNext; the loss of thread 2 comes next.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(VorlogTraceNext(r, &e), 0u);
    ASSERT_EQ(VorlogTraceNextRecord(r, &kind, &e, &l), 0u);
    EXPECT_EQ(kind, VORLOG_TRACE_RECORD_LOSS);
    EXPECT_EQ(l.ThreadId, 2u);
    // VorlogTraceNext passes over the loss of thread 1: only events remain.
    std::vector<std::uint64_t> sequences;
    while (VorlogTraceNext(r, &e) == 0) sequences.push_back(e.Sequence);
    EXPECT_EQ(sequences, (std::vector<std::uint64_t>{3, 9, 10}));
    EXPECT_EQ(VorlogTraceNextRecord(nullptr, &kind, &e, &l), 87u);
    EXPECT_EQ(VorlogTraceNextRecord(r, nullptr, &e, &l), 87u);
    EXPECT_EQ(VorlogTraceNextRecord(r, &kind, &e, nullptr), 87u);
    VorlogTraceClose(r);
}

}  // namespace
}  // namespace vorlog::trace::testing
