// The public reader of include/vorlog/reader.h and the session query: what
// a host reads back without the library's internal sources.
#include <gtest/gtest.h>

#include <fstream>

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
    ASSERT_EQ(os::ControlTraceA(h, nullptr, block.get(), EVENT_TRACE_CONTROL_STOP), ERROR_SUCCESS);
    EXPECT_EQ(VorlogTraceQuerySession(d, sizeof d, f, sizeof f), VORLOG_ERROR_FILE_NOT_FOUND) << "stopped";
    VorlogProviderUnregister(&typed);
    VorlogEventUnregister(raw);

    VorlogTraceReader* r = nullptr;
    ASSERT_EQ(VorlogTraceOpen((dir.path() + "/r-1.etl").c_str(), &r), 0u);
    VorlogTraceFileInfo info;
    ASSERT_EQ(VorlogTraceGetInfo(r, &info), 0u);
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
    VorlogTraceReader* r = reinterpret_cast<VorlogTraceReader*>(1);
    EXPECT_EQ(VorlogTraceOpen((dir.path() + "/none.etl").c_str(), &r), VORLOG_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(r, nullptr);
    const std::string text = dir.path() + "/text.etl";
    std::ofstream(text) << "hello, not a trace";
    EXPECT_EQ(VorlogTraceOpen(text.c_str(), &r), VORLOG_ERROR_INVALID_DATA);
    EXPECT_EQ(VorlogTraceOpen(nullptr, &r), 87u);
}

}  // namespace
}  // namespace vorlog::trace::testing
