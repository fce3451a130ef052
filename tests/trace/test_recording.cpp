// What a running session records: flushed events in the file, per-thread
// order, payloads byte for byte, rolling files, active and completed file
// times, level and keyword filters, lost events, and the provider API's errors.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <thread>

#include "trace_support.h"
#include "vorlog/event.h"
#include "vorlog/traceformat/format.h"

namespace vorlog::trace::testing {
namespace {

using os::ControlTraceA;
using os::EnableTraceEx2;
using os::StartTraceA;

// The provider is registered before a session exists, and each test chooses when to start and
// enable. Only one session runs at a time: handle_ is nonzero while it does, and block_ must live
// as long because each control call passes it again.
class RecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(VorlogEventRegister(&guid_, nullptr, nullptr, &provider_), 0u);
    }
    void TearDown() override {
        // Stopping comes first so that the session ends while the provider is still registered. A
        // test that has already stopped left handle_ at 0, which makes this call do nothing.
        Stop();
        VorlogEventUnregister(provider_);
    }

    // Calling this again after Stop opens a new session in the same directory. A different name
    // keeps the two sets of files apart, since the block, and with it the file pattern, is built
    // anew each time.
    void Start(ULONG bufferKb = 0, ULONG minBuffers = 0, ULONG maxBuffers = 0, const std::string& name = "host") {
        block_ = std::make_unique<PropertiesBlock>(dir_.path() + "/" + name + "-%d.etl", bufferKb, minBuffers, maxBuffers);
        ASSERT_EQ(StartTraceA(&handle_, kLogger, block_->get()), ERROR_SUCCESS);
    }
    // The default mask covers keyword bits 0 to 31 only. An event whose sole keyword bit is higher
    // is filtered out unless the test passes a wider mask.
    void Enable(UCHAR level = 5, ULONGLONG any = 0xFFFFFFFFull, ULONGLONG all = 0) {
        const GUID g = ToGuid(guid_);
        ASSERT_EQ(EnableTraceEx2(handle_, &g, EVENT_CONTROL_CODE_ENABLE_PROVIDER, level, any, all, 0, nullptr),
                  ERROR_SUCCESS);
    }
    // The block is also where results come back: after a query, EventsLost is read from it.
    ULONG Control(ULONG code) { return ControlTraceA(handle_, nullptr, block_->get(), code); }
    void Flush() { ASSERT_EQ(Control(EVENT_TRACE_CONTROL_FLUSH), ERROR_SUCCESS); }
    void Stop() {
        if (handle_ == 0) return;
        EXPECT_EQ(Control(EVENT_TRACE_CONTROL_STOP), ERROR_SUCCESS);
        handle_ = 0;
    }
    std::string pattern() const { return dir_.path() + "/host-%d.etl"; }

    TempDir dir_;
    VorlogGuid guid_ = MakeGuid(0xA1);
    VorlogRegHandle provider_ = 0;
    TRACEHANDLE handle_ = 0;
    std::unique_ptr<PropertiesBlock> block_;
};

// The counter is the first four bytes of the payload, so the event must carry at least that many.
// Copying avoids reading an integer through a byte pointer that may not be aligned.
std::uint32_t CounterOf(const DecodedEvent& e) {
    std::uint32_t c = 0;
    std::memcpy(&c, e.payload.data(), sizeof c);
    return c;
}

// Each writer uses its index as event id and counts from 0, so the decoded events can be sorted
// back to their writers and checked for order without assuming how the threads interleave.
TEST_F(RecordingTest, FlushedEventsAreInTheFileWithTheirPayloadsInThreadOrder) {
    Start();
    Enable();
    constexpr int kThreads = 4;
    constexpr std::uint32_t kPerThread = 3000;  // more than one buffer per thread
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (std::uint32_t i = 0; i < kPerThread; ++i) {
                // The low bits of the second value repeat the counter, so a payload put together
                // from two different events would show as a mismatch.
                ASSERT_EQ(WriteCounter(provider_, static_cast<std::uint16_t>(t), 4, 1, i, 0xABCD000000000000ull | i), 0u);
            }
        });
    }
    for (auto& th : threads) th.join();
    // All writers have ended here, but the session still runs: the events must be readable because
    // of the flush, not because of a stop.
    Flush();

    std::vector<DecodedEvent> events = AllEvents(dir_.path());
    ASSERT_EQ(events.size(), kThreads * kPerThread);
    std::map<std::uint16_t, std::uint32_t> next;  // event id = writer index
    std::map<std::uint16_t, std::uint32_t> tidOf;
    for (const DecodedEvent& e : events) {
        ASSERT_EQ(e.payload.size(), 12u);
        const std::uint32_t c = CounterOf(e);
        // A writer not seen before starts at 0 in the map, so its first event must carry counter 0
        // and each later one exactly one more.
        EXPECT_EQ(c, next[e.id]) << "writer " << e.id << " out of order";
        next[e.id] = c + 1;
        std::uint64_t v = 0;
        // The value follows the 4-byte counter without padding, which gives the 12 bytes checked
        // above.
        std::memcpy(&v, e.payload.data() + 4, sizeof v);
        EXPECT_EQ(v, 0xABCD000000000000ull | c);
        EXPECT_EQ(std::memcmp(e.provider, &guid_, sizeof guid_), 0);
        EXPECT_EQ(e.level, 4);
        EXPECT_EQ(e.keyword, 1u);
        // emplace stores the thread id of a writer's first event and leaves it unchanged
        // afterwards, so every later event is compared with the first.
        auto [it, fresh] = tidOf.emplace(e.id, e.threadId);
        EXPECT_EQ(it->second, e.threadId) << "one writer, one thread id";
    }
    // The order check alone would pass if the last events of a writer were gone. Ending at 3000
    // proves the tail is there too.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<std::uint16_t>(t)], kPerThread);
}

TEST_F(RecordingTest, PayloadBytesArriveExactlyWhateverTheirSize) {
    Start();
    Enable();
    std::vector<std::vector<std::uint8_t>> sent;
    // Every length up to 200, so that the three fields take every short
    // length (the writer copies those inline by size class), then long ones.
    std::vector<std::uint32_t> lengths;
    for (std::uint32_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (std::uint32_t n : {255u, 4096u, 60000u}) lengths.push_back(n);
    for (std::uint32_t n : lengths) {
        std::vector<std::uint8_t> bytes(n);
        for (std::uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + n);
        // Split over three descriptors to check their concatenation.
        VorlogEventDataDescriptor d[3];
        const std::uint32_t a = n / 3, b = n / 3;
        VorlogEventDataDescCreate(&d[0], bytes.data(), a);
        VorlogEventDataDescCreate(&d[1], bytes.data() + a, b);
        VorlogEventDataDescCreate(&d[2], bytes.data() + a + b, n - a - b);
        VorlogEventDescriptor desc{};
        desc.Id = 9;
        ASSERT_EQ(VorlogEventWrite(provider_, &desc, 3, d), 0u) << n;
        sent.push_back(std::move(bytes));
    }
    Flush();
    std::vector<DecodedEvent> events = AllEvents(dir_.path());
    ASSERT_EQ(events.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(events[i].payload, sent[i]) << "event " << i;
}

// The documented limit of one event's data is the one the engine applies:
// with buffers large enough for it, exactly the limit is recorded byte for
// byte and one byte more is refused as too large; with the default 64 KB
// buffers an event that does not fit a buffer is refused as such.
TEST_F(RecordingTest, AnEventsDataMayReachTheDocumentedLimitAndNotPassIt) {
    struct Case {
        ULONG bufferKb;
        std::uint32_t bytes;
        std::uint32_t result;
    };
    const Case cases[] = {
        {128, format::kMaxEventPayload, 0},
        {128, format::kMaxEventPayload + 1, VORLOG_ERROR_ARITHMETIC_OVERFLOW},
        {0, format::kMaxEventPayload, VORLOG_ERROR_MORE_DATA},
        // A 64 KB buffer holds its header, the event's definition, the event
        // and room for a lost-events record: 65,416 bytes of data.
        {0, 65416, 0},
        {0, 65417, VORLOG_ERROR_MORE_DATA},
    };
    static_assert(format::kMaxEventPayload == VORLOG_MAX_EVENT_PAYLOAD, "the header states the engine's limit");
    for (const Case& c : cases) {
        TempDir dir;
        block_ = std::make_unique<PropertiesBlock>(dir.path() + "/limit-%d.etl", c.bufferKb);
        ASSERT_EQ(StartTraceA(&handle_, kLogger, block_->get()), ERROR_SUCCESS);
        Enable();
        std::vector<std::uint8_t> bytes(c.bytes);
        for (std::uint32_t i = 0; i < c.bytes; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
        VorlogEventDataDescriptor d;
        VorlogEventDataDescCreate(&d, bytes.data(), c.bytes);
        VorlogEventDescriptor desc{};
        EXPECT_EQ(VorlogEventWrite(provider_, &desc, 1, &d), c.result) << c.bytes << " bytes, " << c.bufferKb << " KB";
        Stop();
        const std::vector<DecodedEvent> events = AllEvents(dir.path());
        if (c.result == 0) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].payload, bytes);
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
}

TEST_F(RecordingTest, MoreThanOneMegabyteRollsIntoNumberedFilesOfAtMostOneMegabyte) {
    Start(/*bufferKb=*/64);
    Enable();
    constexpr std::uint32_t kEvents = 80000;  // 32-byte records: about 2.5 MB
    // With the 4-byte counter in front, these 20 bytes make a 24-byte payload, which leaves 8
    // bytes of each 32-byte record for the rest.
    std::uint8_t blob[20] = {};
    for (std::uint32_t i = 0; i < kEvents; ++i) {
        VorlogEventDescriptor desc{};
        VorlogEventDataDescriptor d[2];
        VorlogEventDataDescCreate(&d[0], &i, sizeof i);
        VorlogEventDataDescCreate(&d[1], blob, sizeof blob);
        ASSERT_EQ(VorlogEventWrite(provider_, &desc, 2, d), 0u);
    }
    Stop();

    const std::vector<std::string> files = TraceFiles(dir_.path());
    // 80000 records of 32 bytes are 2,560,000 bytes, more than the 2,097,152 that two full files
    // can hold, so a third is needed.
    ASSERT_GE(files.size(), 3u);
    std::uint32_t expected = 0;
    for (std::size_t n = 0; n < files.size(); ++n) {
        EXPECT_EQ(files[n], dir_.path() + "/host-" + std::to_string(n + 1) + ".etl");
        DecodedFile f = DecodeFile(files[n]);
        EXPECT_LE(f.size, 1024u * 1024u) << files[n];
        // A file rolls only when the next record would not fit: a record, its
        // definition and a block header are 120 bytes.
        if (n + 1 < files.size()) {
            // A file that is not the last must therefore hold at least 1,048,457 bytes. The last
            // one is exempt, because the stop ends it wherever it happens to be.
            EXPECT_GT(f.size + 120, 1024u * 1024u) << files[n] << " rolled early";
        }
        EXPECT_TRUE(f.result.clean()) << files[n];
        EXPECT_EQ(f.result.info.fileNumber, n + 1);
        // The expected counter runs on from one file to the next, so an event lost or repeated at
        // a roll fails here as well as one inside a file.
        for (const DecodedEvent& e : f.events) EXPECT_EQ(CounterOf(e), expected++);
    }
    EXPECT_EQ(expected, kEvents) << "no event lost across the files";
}

// Active: creation == last write; completed: last write later. Read through
// the back end's FindFirstFileA, as retention reads them.
std::map<std::string, bool> CompletedByName(const std::string& dir) {
    std::map<std::string, bool> out;
    WIN32_FIND_DATAA fd;
    HANDLE h = os::FindFirstFileA((dir + "/*").c_str(), &fd);
    // A directory that cannot be listed gives an empty map, which the callers' size checks then
    // catch.
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        // The pattern matches everything in the directory, including the entries for itself and
        // its parent, so other names are skipped here.
        if (std::strstr(fd.cFileName, ".etl") == nullptr) continue;
        // True means completed. The loop tests at its end because the first entry is already in fd
        // when the search opens.
        out[fd.cFileName] = os::CompareFileTime(&fd.ftCreationTime, &fd.ftLastWriteTime) != 0;
    } while (os::FindNextFileA(h, &fd));
    os::FindClose(h);
    return out;
}

TEST_F(RecordingTest, TheFileBeingWrittenIsActiveAndFinishedFilesAreCompleted) {
    Start(/*bufferKb=*/64);
    Enable();
    std::uint8_t blob[100] = {};
    auto write = [&](int n) {
        for (int i = 0; i < n; ++i) {
            VorlogEventDescriptor desc{};
            VorlogEventDataDescriptor d;
            VorlogEventDataDescCreate(&d, blob, sizeof blob);
            ASSERT_EQ(VorlogEventWrite(provider_, &desc, 1, &d), 0u);
        }
    };
    write(100);
    Flush();
    auto state = CompletedByName(dir_.path());
    ASSERT_EQ(state.size(), 1u);
    EXPECT_FALSE(state["host-1.etl"]) << "written and flushed, yet still being written";

    // 12000 payloads of 100 bytes are 1,200,000 bytes even without headers, more than 1,048,576,
    // so at least one roll must happen.
    write(12000);  // past 1 MB
    Flush();
    state = CompletedByName(dir_.path());
    ASSERT_GE(state.size(), 2u);
    // Files are numbered from 1 without gaps, so the number of files is also the number of the
    // newest one.
    const std::string last = "host-" + std::to_string(state.size()) + ".etl";
    // Only the newest file may still be active. With two files, host-1.etl must be completed and
    // host-2.etl must not.
    for (const auto& [name, completed] : state) EXPECT_EQ(completed, name != last) << name;

    Stop();
    state = CompletedByName(dir_.path());
    for (const auto& [name, completed] : state) EXPECT_TRUE(completed) << name << " after the stop";
}

// No flush is requested, so the stop alone must bring out two kinds of leftover: ten events of a
// thread that has ended and ten of the thread that calls the stop.
TEST_F(RecordingTest, StopWritesWhatWasNotFlushed) {
    Start();
    Enable();
    std::thread writer([this] {
        for (std::uint32_t i = 0; i < 10; ++i) ASSERT_EQ(WriteCounter(provider_, 1, 4, 1, i, i), 0u);
    });
    writer.join();
    for (std::uint32_t i = 0; i < 10; ++i) ASSERT_EQ(WriteCounter(provider_, 2, 4, 1, i, i), 0u);
    Stop();
    EXPECT_EQ(AllEvents(dir_.path()).size(), 20u) << "both the ended thread's and the live thread's buffers";
}

// One row sets what the session enables, the event that is tried and whether it should pass. The
// name becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
struct FilterCase {
    const char* name;
    UCHAR enableLevel;
    ULONGLONG any;
    ULONGLONG all;
    std::uint8_t eventLevel;
    std::uint64_t eventKeyword;
    bool recorded;
};

class FilterTest : public RecordingTest, public ::testing::WithParamInterface<FilterCase> {};

// The two enabled queries and the file itself must agree on every row, so a caller that asks first
// and a caller that simply writes get the same outcome.
TEST_P(FilterTest, RecordsAsEnabled) {
    const FilterCase& c = GetParam();
    Start();
    Enable(c.enableLevel, c.any, c.all);
    VorlogEventDescriptor desc{};
    desc.Level = c.eventLevel;
    desc.Keyword = c.eventKeyword;
    EXPECT_EQ(VorlogEventEnabled(provider_, &desc) != 0, c.recorded);
    EXPECT_EQ(VorlogEventProviderEnabled(provider_, c.eventLevel, c.eventKeyword) != 0, c.recorded);
    // The write returns 0 for a filtered event too: being filtered out is not an error.
    ASSERT_EQ(VorlogEventWrite(provider_, &desc, 0, nullptr), 0u);
    Flush();
    EXPECT_EQ(AllEvents(dir_.path()).size(), c.recorded ? 1u : 0u);
}

// A level passes if it is 0, if the enable level is 0, or if it is not above the enable level.
// Keyword 0 passes; others need a bit in common with any, unless any is 0, and all the bits of
// all. So 0x4 meets 0x6 but 0x8 does not, and with all = 0x3, 0x1 fails while 0x7 passes.
const FilterCase kFilterCases[] = {
    {"LevelBelow", 4, ~0ull, 0, 3, 1, true},
    {"LevelEqual", 4, ~0ull, 0, 4, 1, true},
    {"LevelAbove", 4, ~0ull, 0, 5, 1, false},
    {"LevelZeroEventAlwaysPasses", 1, ~0ull, 0, 0, 1, true},
    {"EnableLevelZeroMeansAll", 0, ~0ull, 0, 200, 1, true},
    {"KeywordMatchesAny", 5, 0x6, 0, 4, 0x4, true},
    {"KeywordMissesAny", 5, 0x6, 0, 4, 0x8, false},
    {"KeywordZeroAlwaysPasses", 5, 0x6, 0, 4, 0, true},
    {"AnyZeroMeansAllKeywords", 5, 0, 0, 4, 0x8000000000000000ull, true},
    {"LibraryMaskDropsHighKeywords", 5, 0xFFFFFFFFull, 0, 4, 0x100000000ull, false},
    {"AllBitsRequired", 5, ~0ull, 0x3, 4, 0x1, false},
    {"AllBitsPresent", 5, ~0ull, 0x3, 4, 0x7, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, FilterTest, ::testing::ValuesIn(kFilterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same rows are checked on the state that a host keeps for itself through the registration
// callback. It registers before the session starts, so the enable and the stop must both arrive as
// callbacks.
TEST_P(FilterTest, TheHostSideStateAgreesWithTheSession) {
    const FilterCase& c = GetParam();
    VorlogProviderState st{};
    VorlogRegHandle h = 0;
    ASSERT_EQ(VorlogEventRegister(&guid_, VorlogProviderStateCallback, &st, &h), 0u);
    EXPECT_EQ(VorlogProviderStateEnabled(&st, c.eventLevel, c.eventKeyword), 0) << "nothing enabled yet";
    Start();
    Enable(c.enableLevel, c.any, c.all);
    EXPECT_EQ(VorlogProviderStateEnabled(&st, c.eventLevel, c.eventKeyword) != 0, c.recorded);
    Stop();
    EXPECT_EQ(VorlogProviderStateEnabled(&st, c.eventLevel, c.eventKeyword), 0) << "the stop disables";
    // The registration holds a pointer to st, a local variable, so it has to end before the test
    // returns.
    VorlogEventUnregister(h);
}

// The ids 1 to 4 mark the four phases: before the enable, enabled, disabled, and after the stop.
// Each write succeeds, but only id 2 may be in the file.
TEST_F(RecordingTest, NothingIsRecordedBeforeTheEnableAfterADisableOrAfterTheStop) {
    Start();
    ASSERT_EQ(WriteCounter(provider_, 1, 4, 1, 0, 0), 0u);
    // Level 0 and keyword 0 pass the filters of an enabled provider, so a zero result for this
    // descriptor means that the provider is off, not that the event was filtered.
    VorlogEventDescriptor desc{};
    EXPECT_EQ(VorlogEventEnabled(provider_, &desc), 0);
    Enable();
    ASSERT_EQ(WriteCounter(provider_, 2, 4, 1, 0, 0), 0u);
    const GUID g = ToGuid(guid_);
    ASSERT_EQ(EnableTraceEx2(handle_, &g, EVENT_CONTROL_CODE_DISABLE_PROVIDER, 0, 0, 0, 0, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(WriteCounter(provider_, 3, 4, 1, 0, 0), 0u);
    Stop();
    EXPECT_EQ(VorlogEventEnabled(provider_, &desc), 0) << "a stop disables every provider";
    ASSERT_EQ(WriteCounter(provider_, 4, 4, 1, 0, 0), 0u);
    const std::vector<DecodedEvent> events = AllEvents(dir_.path());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, 2);
}

// Records the callbacks in the order they arrive. The context pointer is the log itself, so the
// log must outlive its registration.
struct CallbackLog {
    std::vector<std::pair<std::uint32_t, std::uint8_t>> calls;  // IsEnabled, Level
    static void Callback(const VorlogGuid*, uint32_t isEnabled, uint8_t level, uint64_t, uint64_t, const void*,
                         void* ctx) {
        static_cast<CallbackLog*>(ctx)->calls.emplace_back(isEnabled, level);
    }
};

TEST_F(RecordingTest, EnableBeforeRegisterAppliesAndCallbacksSeeEachChange) {
    Start();
    // This GUID differs from the fixture's, so no provider is registered for it when the session
    // enables it.
    const VorlogGuid late = MakeGuid(0xB2);
    const GUID g = ToGuid(late);
    ASSERT_EQ(EnableTraceEx2(handle_, &g, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 3, ~0ull, 0, 0, nullptr), ERROR_SUCCESS);
    CallbackLog log;
    VorlogRegHandle h = 0;
    ASSERT_EQ(VorlogEventRegister(&late, &CallbackLog::Callback, &log, &h), 0u);
    VorlogEventDescriptor desc{};
    desc.Level = 3;
    EXPECT_NE(VorlogEventEnabled(h, &desc), 0) << "enabled at registration";
    ASSERT_EQ(EnableTraceEx2(handle_, &g, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, ~0ull, 0, 0, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(EnableTraceEx2(handle_, &g, 2 /*capture state*/, 0, 0, 0, 0, nullptr), ERROR_SUCCESS);
    Stop();
    // The first call delivers the earlier enable at registration, the second the raised level. The
    // capture request reports the current level 5 although 0 was passed with it, and the stop
    // reports 0 for both.
    EXPECT_EQ(log.calls, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{1, 3}, {1, 5}, {2, 5}, {0, 0}}));
    EXPECT_EQ(VorlogEventUnregister(h), 0u);
}

// Per thread: the sequence numbers of its decoded events and of its
// lost-events records, from every file of a directory.
struct ThreadAccount {
    std::vector<std::uint64_t> events;
    // A pair covers the numbers from first to first + count - 1, so (5, 3) stands for 5, 6 and 7.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> lost;  // first, count
};

// Decodes the files one after the other and sorts events and losses by thread id. A thread that
// only lost events gets an entry too, with an empty event list.
std::map<std::uint32_t, ThreadAccount> Account(const std::string& dir, std::uint64_t* lostInTrace) {
    std::map<std::uint32_t, ThreadAccount> out;
    *lostInTrace = 0;
    for (const std::string& path : TraceFiles(dir)) {
        std::vector<std::uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(ReadTraceFile(path, &bytes, &error)) << error;
        const TraceDecodeResult r = DecodeTrace(
            bytes.data(), bytes.size(), [&](const TraceEvent& e) { out[e.threadId].events.push_back(e.sequence); },
            [&](const TraceLost& l) { out[l.threadId].lost.emplace_back(l.firstSequence, l.count); });
        EXPECT_TRUE(r.clean()) << path;
        EXPECT_EQ(r.missingSequences, 0u) << path << ": every gap has its lost-events record";
        *lostInTrace += r.eventsLost;
    }
    return out;
}

// Every sequence number 0 .. n-1 of the thread is an event or inside a lost range, once.
void ExpectEveryNumberOnce(const ThreadAccount& a, std::uint64_t n, std::uint32_t tid) {
    // One slot per number: 0 would be an unexplained gap and 2 a number reported twice. For n = 5,
    // the events 0, 1, 4 and the lost pair (2, 2) fill each slot once.
    std::vector<int> seen(n, 0);
    for (std::uint64_t q : a.events) {
        // The bound is checked before the slot is touched, since a number beyond n would index
        // outside the vector.
        ASSERT_LT(q, n) << "thread " << tid;
        ++seen[q];
    }
    for (auto [first, count] : a.lost) {
        for (std::uint64_t q = first; q < first + count; ++q) {
            ASSERT_LT(q, n) << "thread " << tid;
            ++seen[q];
        }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(n)) << "thread " << tid;
}

TEST_F(RecordingTest, EveryRefusedEventIsInALostEventsRecordWhereItsGapIs) {
    IdleSealOff fixedPool;
    // Two blocks of 4 KB for four writers: most writes find the pool taken.
    Start(/*bufferKb=*/4, /*minBuffers=*/2, /*maxBuffers=*/2);
    Enable();
    constexpr int kThreads = 4;
    constexpr std::uint32_t kPerThread = 20000;
    std::atomic<std::uint64_t> refused{0};
    std::map<std::uint32_t, std::uint64_t> written;
    std::mutex m;
    std::vector<std::thread> threads;
    // Every writer's first event is written before any writer goes on, so
    // two of them find both blocks taken whatever the scheduler does.
    std::barrier firstWritten(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::uint64_t mine = 0;
            for (std::uint32_t i = 0; i < kPerThread; ++i) {
                const std::uint32_t r = WriteCounter(provider_, static_cast<std::uint16_t>(t), 4, 1, i, i);
                EXPECT_TRUE(r == 0 || r == VORLOG_ERROR_NOT_ENOUGH_MEMORY) << r;
                mine += r != 0;
                if (i == 0) firstWritten.arrive_and_wait();
            }
            refused += mine;
            std::lock_guard<std::mutex> lock(m);
            written[static_cast<std::uint32_t>(gettid())] = kPerThread;
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(Control(EVENT_TRACE_CONTROL_QUERY), ERROR_SUCCESS);
    EXPECT_EQ(block_->get()->EventsLost, refused.load());
    Stop();
    ASSERT_GT(refused.load(), 0u) << "two blocks for four writers must refuse some events";

    std::uint64_t lostInTrace = 0;
    const auto accounts = Account(dir_.path(), &lostInTrace);
    EXPECT_EQ(lostInTrace, refused.load()) << "the trace says how many are missing";
    ASSERT_EQ(accounts.size(), written.size());
    for (const auto& [tid, n] : written) {
        ASSERT_TRUE(accounts.count(tid)) << tid;
        ExpectEveryNumberOnce(accounts.at(tid), n, tid);
    }
}

TEST_F(RecordingTest, LossesAfterAThreadsLastBlockReachTheTrace) {
    IdleSealOff fixedPool;
    // Two threads hold the two blocks; a third is refused and ends, a fourth
    // is refused and lives on until the stop.
    Start(/*bufferKb=*/4, /*minBuffers=*/2, /*maxBuffers=*/2);
    Enable();
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> holders;
    for (int i = 0; i < 2; ++i) {
        holders.emplace_back([&] {
            EXPECT_EQ(WriteCounter(provider_, 1, 4, 1, 0, 0), 0u);
            holding.fetch_add(1);
            while (!release.load()) std::this_thread::yield();
        });
    }
    while (holding.load() < 2) std::this_thread::yield();
    std::thread ended([&] {
        for (int i = 0; i < 300; ++i) EXPECT_EQ(WriteCounter(provider_, 2, 4, 1, i, 0), VORLOG_ERROR_NOT_ENOUGH_MEMORY);
    });
    ended.join();
    for (int i = 0; i < 500; ++i) EXPECT_EQ(WriteCounter(provider_, 3, 4, 1, i, 0), VORLOG_ERROR_NOT_ENOUGH_MEMORY);
    Stop();
    release.store(true);
    for (auto& t : holders) t.join();

    std::uint64_t lostInTrace = 0;
    const auto accounts = Account(dir_.path(), &lostInTrace);
    EXPECT_EQ(lostInTrace, 800u);
    const std::uint32_t me = static_cast<std::uint32_t>(gettid());
    ASSERT_TRUE(accounts.count(me));
    ExpectEveryNumberOnce(accounts.at(me), 500, me);
    std::uint32_t lostOfEnded = 0;
    for (const auto& [tid, a] : accounts) {
        if (tid != me && a.events.empty()) {
            ExpectEveryNumberOnce(a, 300, tid);
            for (auto [first, count] : a.lost) lostOfEnded += count;
        }
    }
    EXPECT_EQ(lostOfEnded, 300u) << "the ended thread's losses, written when it ended";
}

// A host's thread_local made before the thread's first event is destroyed
// after the engine has handed the thread's state over; a write from its
// destructor makes a state again, and that one is handed over too, so both
// events reach the trace, in order, from one thread.
struct WritesWhenDestroyed {
    VorlogRegHandle provider = 0;
    std::uint32_t* result = nullptr;
    ~WritesWhenDestroyed() {
        if (result != nullptr) *result = WriteCounter(provider, 5, 4, 1, 1, 0);
    }
};

TEST_F(RecordingTest, AnEventFromAThreadLocalDestroyedAfterTheEnginesIsRecorded) {
    Start();
    Enable();
    std::uint32_t first = ~0u, late = ~0u;
    std::thread([&] {
        static thread_local WritesWhenDestroyed host;
        host.provider = provider_;
        host.result = &late;
        first = WriteCounter(provider_, 5, 4, 1, 0, 0);
    }).join();
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(late, 0u);
    Stop();
    std::vector<DecodedEvent> events;
    for (const DecodedEvent& e : AllEvents(dir_.path())) {
        if (e.id == 5) events.push_back(e);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(CounterOf(events[0]), 0u);
    EXPECT_EQ(CounterOf(events[1]), 1u);
    EXPECT_EQ(events[0].threadId, events[1].threadId);
}

// Writers, a thread that flushes in a loop and one that decodes the newest
// live file in a loop, as dump --follow and the reader read it (the lock
// probed before the bytes are read): every event a reader sees is whole,
// and none is lost. Eight writers and small blocks keep the reader inside
// blocks being written most of the time.
TEST_F(RecordingTest, WritersBesideALoopOfFlushesAndReadsPublishOnlyWholeRecords) {
    Start(/*bufferKb=*/4);
    Enable();
    constexpr int kThreads = 8;
    constexpr std::uint32_t kPerThread = 40000;  // several files
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> torn{0}, reads{0}, seen{0};
    std::thread flusher([&] {
        while (!done.load()) EXPECT_EQ(Control(EVENT_TRACE_CONTROL_FLUSH), ERROR_SUCCESS);
    });
    // Reads the newest file as dump --follow does: the lock probed before the bytes.
    auto readNewest = [&] {
        const std::vector<std::string> files = TraceFiles(dir_.path());
        if (files.empty()) return;
        const int fd = open(files.back().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        ScanOptions options;
        options.live = WriterHoldsLock(fd);
        close(fd);
        std::vector<std::uint8_t> bytes;
        std::string error;
        if (!ReadTraceFile(files.back(), &bytes, &error)) return;
        DecodeTrace(
            bytes.data(), bytes.size(),
            [&](const TraceEvent& e) {
                std::uint32_t c = 0;
                std::uint64_t v = 0;
                std::memcpy(&c, e.payload, 4);
                std::memcpy(&v, e.payload + 4, 8);
                if (e.payloadSize != 12 || v != (0xFEED000000000000ull | c) || c != e.sequence) ++torn;
                ++seen;
            },
            {}, options);
        ++reads;
    };
    std::thread reader([&] {
        while (!done.load()) readNewest();
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < kPerThread; ++i) {
                ASSERT_EQ(WriteCounter(provider_, static_cast<std::uint16_t>(t), 4, 1, i, 0xFEED000000000000ull | i), 0u);
            }
        });
    }
    for (auto& w : writers) w.join();
    done.store(true);
    flusher.join();
    reader.join();
    // Once more with the session still running: the live file holds the flushed events.
    Flush();
    seen.store(0);
    readNewest();
    EXPECT_GT(seen.load(), 0u) << "the reader sees the live file's events";
    Stop();
    EXPECT_EQ(torn.load(), 0u) << "a reader saw a record before it was whole";
    EXPECT_GT(reads.load(), 1u);
    EXPECT_EQ(AllEvents(dir_.path()).size(), kThreads * kPerThread);
}

TEST_F(RecordingTest, AWriterThatFoundNoBufferRecordsAgainInTheNextSession) {
    IdleSealOff fixedPool;
    // Two threads hold the only two buffers and stay alive, so this thread
    // finds none, and no buffer is ever recycled before the stop.
    Start(/*bufferKb=*/4, /*minBuffers=*/2, /*maxBuffers=*/2);
    Enable();
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> holders;
    for (int i = 0; i < 2; ++i) {
        holders.emplace_back([&] {
            EXPECT_EQ(WriteCounter(provider_, 1, 4, 1, 0, 0), 0u);
            holding.fetch_add(1);
            while (!release.load()) std::this_thread::yield();
        });
    }
    while (holding.load() < 2) std::this_thread::yield();
    EXPECT_EQ(WriteCounter(provider_, 2, 4, 1, 0, 0), VORLOG_ERROR_NOT_ENOUGH_MEMORY);
    Stop();
    release.store(true);
    for (auto& t : holders) t.join();

    Start(0, 0, 0, "again");
    Enable();
    EXPECT_EQ(WriteCounter(provider_, 3, 4, 1, 0, 0), 0u);
    Flush();
    const std::vector<DecodedEvent> events = DecodeFile(dir_.path() + "/again-1.etl").events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, 3);
}

TEST_F(RecordingTest, ProviderApiRefusesBadArguments) {
    Start(/*bufferKb=*/4);
    Enable();
    VorlogEventDescriptor desc{};
    VorlogEventDataDescriptor d{};
    EXPECT_EQ(VorlogEventWrite(0, &desc, 0, nullptr), VORLOG_ERROR_INVALID_HANDLE);
    EXPECT_EQ(VorlogEventWrite(provider_ + 1, &desc, 0, nullptr), VORLOG_ERROR_INVALID_HANDLE);
    EXPECT_EQ(VorlogEventWrite(provider_, nullptr, 0, nullptr), VORLOG_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(VorlogEventWrite(provider_, &desc, 1, nullptr), VORLOG_ERROR_INVALID_PARAMETER);
    // Only one descriptor exists behind the pointer, so the count has to be refused before the
    // array is read.
    EXPECT_EQ(VorlogEventWrite(provider_, &desc, 129, &d), VORLOG_ERROR_INVALID_PARAMETER);
    // A null pointer with a nonzero size is an argument error, unlike the empty descriptors the
    // payload test sends.
    VorlogEventDataDescCreate(&d, nullptr, 4);
    EXPECT_EQ(VorlogEventWrite(provider_, &desc, 1, &d), VORLOG_ERROR_INVALID_PARAMETER);
    std::vector<std::uint8_t> big(70000);
    VorlogEventDataDescCreate(&d, big.data(), static_cast<std::uint32_t>(big.size()));
    // Two limits have their own codes: 70000 bytes is too large for an event, while 5000 is only
    // too large for the 4096-byte buffers of this session.
    EXPECT_EQ(VorlogEventWrite(provider_, &desc, 1, &d), VORLOG_ERROR_ARITHMETIC_OVERFLOW);
    VorlogEventDataDescCreate(&d, big.data(), 5000);
    EXPECT_EQ(VorlogEventWrite(provider_, &desc, 1, &d), VORLOG_ERROR_MORE_DATA) << "larger than a 4 KB buffer";

    VorlogRegHandle h = 0;
    EXPECT_EQ(VorlogEventRegister(nullptr, nullptr, nullptr, &h), VORLOG_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(VorlogEventRegister(&guid_, nullptr, nullptr, nullptr), VORLOG_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(VorlogEventRegister(&guid_, nullptr, nullptr, &h), 0u);
    EXPECT_NE(VorlogEventEnabled(h, &desc), 0) << "a second registration of an enabled GUID";
    EXPECT_EQ(VorlogEventUnregister(h), 0u);
    // The handle is dead after the first unregister. A second unregister and a write both report
    // that, while the enabled query simply answers 0.
    EXPECT_EQ(VorlogEventUnregister(h), VORLOG_ERROR_INVALID_HANDLE);
    EXPECT_EQ(VorlogEventWrite(h, &desc, 0, nullptr), VORLOG_ERROR_INVALID_HANDLE) << "stale after unregister";
    EXPECT_EQ(VorlogEventEnabled(h, &desc), 0);
}

}  // namespace
}  // namespace vorlog::trace::testing
