// StartTraceA / ControlTraceA / EnableTraceEx2 on the POSIX engine: the
// properties block is checked as Windows checks it, the block gets the
// session's values back, and bad handles give Windows errors.
#include <gtest/gtest.h>

#include <functional>

#include "trace_support.h"
#include "vorlog/platform/posix/trace/engine.h"

namespace vorlog::trace::testing {
namespace {

using os::ControlTraceA;
using os::EnableTraceEx2;
using os::StartTraceA;

// Gives each test an empty handle and a directory of its own. Starts made through Start leave
// their session in handle_ for TearDown to stop; a test that stops its session itself has to set
// handle_ back to 0.
class SessionTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (handle_ != 0) {
            // A fresh block is used for the stop because a test may have damaged its own, as the
            // one that shrinks Wnode.BufferSize does.
            PropertiesBlock stop(pattern());
            ControlTraceA(handle_, nullptr, stop.get(), EVENT_TRACE_CONTROL_STOP);
        }
    }
    std::string pattern() const { return dir_.path() + "/host-%d.etl"; }
    ULONG Start(PropertiesBlock& block) { return StartTraceA(&handle_, kLogger, block.get()); }

    TempDir dir_;
    TRACEHANDLE handle_ = 0;
};

// One defect and the error it must give. damage is applied to a block that is otherwise valid, so
// the error can only come from that one change.
struct BlockCase {
    const char* name;
    std::function<void(PropertiesBlock&)> damage;
    ULONG expected;
};

class BlockValidationTest : public SessionTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BlockValidationTest, RefusesTheBlockWithTheWindowsError) {
    PropertiesBlock block(pattern());
    GetParam().damage(block);
    // Starts out nonzero, so finding 0 afterwards proves that the refused start cleared the handle
    // itself.
    TRACEHANDLE h = 0x77;
    EXPECT_EQ(StartTraceA(&h, kLogger, block.get()), GetParam().expected);
    EXPECT_EQ(h, 0u);
    EXPECT_TRUE(TraceFiles(dir_.path()).empty()) << "a refused start creates no file";
    // The refusal left nothing running: a valid start goes through.
    PropertiesBlock good(pattern());
    // Goes through the fixture's Start, so TearDown stops this session.
    EXPECT_EQ(Start(good), ERROR_SUCCESS);
}

const BlockCase kBlockCases[] = {
    {"BufferSizeBelowStructure", [](PropertiesBlock& b) { b.get()->Wnode.BufferSize = 119; }, ERROR_BAD_LENGTH},
    {"NoRoomForLoggerName", [](PropertiesBlock& b) { b.get()->LoggerNameOffset = b.get()->Wnode.BufferSize - 5; },
     ERROR_BAD_LENGTH},
    {"LoggerNameInsideStructure", [](PropertiesBlock& b) { b.get()->LoggerNameOffset = 100; }, ERROR_INVALID_PARAMETER},
    {"FileNameOffsetZero", [](PropertiesBlock& b) { b.get()->LogFileNameOffset = 0; }, ERROR_INVALID_PARAMETER},
    {"FileNameOffsetPastBlock", [](PropertiesBlock& b) { b.get()->LogFileNameOffset = b.get()->Wnode.BufferSize; },
     ERROR_INVALID_PARAMETER},
    {"FileNameNotTerminated",
     [](PropertiesBlock& b) {
         const ULONG size = b.get()->Wnode.BufferSize;
         // Fills everything from the file name's slot to the end of the block, so no zero byte is
         // left to end the name before the block does.
         std::memset(b.bytes() + kFileSlot, 'x', size - kFileSlot);
     },
     ERROR_INVALID_PARAMETER},
    {"FileNameEmpty", [](PropertiesBlock& b) { b.bytes()[kFileSlot] = '\0'; }, ERROR_INVALID_PARAMETER},
    {"NameSlotsOverlap", [](PropertiesBlock& b) { b.get()->LoggerNameOffset = kFileSlot; }, ERROR_INVALID_PARAMETER},
    {"NoTracedGuidFlag", [](PropertiesBlock& b) { b.get()->Wnode.Flags = 0; }, ERROR_INVALID_PARAMETER},
    {"UnknownClock", [](PropertiesBlock& b) { b.get()->Wnode.ClientContext = 9; }, ERROR_INVALID_PARAMETER},
    {"NotPrivate", [](PropertiesBlock& b) { b.get()->LogFileMode = EVENT_TRACE_FILE_MODE_NEWFILE; },
     ERROR_INVALID_PARAMETER},
    {"CircularMode", [](PropertiesBlock& b) { b.get()->LogFileMode |= 0x2; }, ERROR_INVALID_PARAMETER},
    {"NewFileWithoutSize", [](PropertiesBlock& b) { b.get()->MaximumFileSize = 0; }, ERROR_INVALID_PARAMETER},
    {"NewFileWithoutNumber",
     [](PropertiesBlock& b) {
         char* f = b.bytes() + kFileSlot;
         // Relies on pattern() having put "%d" into the name. Both characters are overwritten in
         // place, so the name keeps its length and its terminator and lacks nothing but the
         // number.
         char* pct = std::strstr(f, "%d");
         pct[0] = '_';
         pct[1] = '_';
     },
     ERROR_INVALID_PARAMETER},
    {"OtherConversion", [](PropertiesBlock& b) { std::strstr(b.bytes() + kFileSlot, "%d")[1] = 's'; },
     ERROR_INVALID_PARAMETER},
};

INSTANTIATE_TEST_SUITE_P(Cases, BlockValidationTest, ::testing::ValuesIn(kBlockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each call leaves out exactly one argument, so no refusal can be owed to another.
TEST_F(SessionTest, NullArgumentsAreInvalidParameters) {
    PropertiesBlock block(pattern());
    EXPECT_EQ(StartTraceA(nullptr, kLogger, block.get()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(StartTraceA(&handle_, nullptr, block.get()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(StartTraceA(&handle_, kLogger, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(SessionTest, StartCopiesTheLoggerNameAndWritesBackChosenBuffers) {
    PropertiesBlock block(pattern());
    ASSERT_EQ(Start(block), ERROR_SUCCESS);
    EXPECT_NE(handle_, 0u);
    // The caller never filled this slot's name for the start; the name passed as an argument has
    // to appear in it, while the file name stays with its "%d" unexpanded.
    EXPECT_STREQ(block.bytes() + kLoggerSlot, kLogger);
    EXPECT_STREQ(block.bytes() + kFileSlot, pattern().c_str()) << "the file-name slot is left as it was";
    const EVENT_TRACE_PROPERTIES* p = block.get();
    EXPECT_EQ(p->BufferSize, kDefaultBufferSizeKb);
    EXPECT_GE(p->MinimumBuffers, kMinMinimumBuffers);
    EXPECT_GE(p->MaximumBuffers, p->MinimumBuffers);
    EXPECT_EQ(p->MaximumFileSize, 1u);
    // The handle comes back twice, through the out parameter and inside the block, and both must
    // agree.
    EXPECT_EQ(p->Wnode.HistoricalContext, handle_);
    EXPECT_EQ(TraceFiles(dir_.path()).size(), 1u) << "the first file exists from the start";
}

TEST_F(SessionTest, GivenBufferValuesAreKeptOrBroughtIntoRange) {
    PropertiesBlock block(pattern(), /*bufferKb=*/4096, /*minBuffers=*/8, /*maxBuffers=*/3);
    ASSERT_EQ(Start(block), ERROR_SUCCESS);
    // Of the 4096 KB asked for, 1023 are granted: a 1 MB file has 1024 KB, and one of them is left
    // for the header.
    EXPECT_EQ(block.get()->BufferSize, 1023u) << "a buffer and the header must fit a 1 MB file";
    EXPECT_EQ(block.get()->MinimumBuffers, 8u);
    // The two limits contradict each other, 8 as minimum and 3 as maximum. The minimum wins, so
    // both end at 8.
    EXPECT_EQ(block.get()->MaximumBuffers, 8u) << "the maximum is raised to the minimum";
}

TEST_F(SessionTest, SecondStartIsRefusedWhileOneRuns) {
    PropertiesBlock block(pattern());
    ASSERT_EQ(Start(block), ERROR_SUCCESS);
    PropertiesBlock second(pattern());
    TRACEHANDLE h = 0;
    EXPECT_EQ(StartTraceA(&h, kLogger, second.get()), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(h, 0u);
    // A different name does not help: the limit is counted per process, not per logger name.
    EXPECT_EQ(StartTraceA(&h, "Another_Trace", second.get()), ERROR_ALREADY_EXISTS)
        << "one private session per process";
}

TEST_F(SessionTest, StartInAMissingDirectoryFailsWithPathNotFound) {
    PropertiesBlock block(dir_.path() + "/absent/host-%d.etl");
    // The directory is not created on demand. The handle stays 0, so TearDown has nothing to stop.
    EXPECT_EQ(Start(block), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(handle_, 0u);
}

// Separates three kinds of failure while nothing runs. Neither handle nor name is an invalid
// parameter, a name that matches no session is not found, and a handle that was never given out is
// invalid.
TEST_F(SessionTest, ControlAndEnableWithoutASessionGiveWindowsErrors) {
    PropertiesBlock block(pattern());
    const GUID provider = ToGuid(MakeGuid(1));
    EXPECT_EQ(ControlTraceA(0, nullptr, block.get(), EVENT_TRACE_CONTROL_FLUSH), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ControlTraceA(0, nullptr, nullptr, EVENT_TRACE_CONTROL_STOP), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ControlTraceA(0, kLogger, block.get(), EVENT_TRACE_CONTROL_FLUSH), ERROR_WMI_INSTANCE_NOT_FOUND);
    EXPECT_EQ(ControlTraceA(0x1234, nullptr, block.get(), EVENT_TRACE_CONTROL_FLUSH), ERROR_INVALID_HANDLE);
    EXPECT_EQ(EnableTraceEx2(0, &provider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 4, ~0ull, 0, 0, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(EnableTraceEx2(0x1234, &provider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 4, ~0ull, 0, 0, nullptr),
              ERROR_INVALID_HANDLE);
}

// Unlike the made-up 0x1234 of the test before, this handle once belonged to a session, so it is
// answered with "not found" and not with "invalid handle".
TEST_F(SessionTest, AStoppedSessionsHandleIsNotFound) {
    PropertiesBlock block(pattern());
    ASSERT_EQ(Start(block), ERROR_SUCCESS);
    const TRACEHANDLE old = handle_;
    ASSERT_EQ(ControlTraceA(old, nullptr, block.get(), EVENT_TRACE_CONTROL_STOP), ERROR_SUCCESS);
    // Keeps TearDown from stopping the session a second time, should the test end before the next
    // start.
    handle_ = 0;
    const GUID provider = ToGuid(MakeGuid(1));
    EXPECT_EQ(ControlTraceA(old, nullptr, block.get(), EVENT_TRACE_CONTROL_FLUSH), ERROR_WMI_INSTANCE_NOT_FOUND);
    EXPECT_EQ(ControlTraceA(old, nullptr, block.get(), EVENT_TRACE_CONTROL_STOP), ERROR_WMI_INSTANCE_NOT_FOUND);
    EXPECT_EQ(EnableTraceEx2(old, &provider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 4, ~0ull, 0, 0, nullptr),
              ERROR_WMI_INSTANCE_NOT_FOUND);

    // A new session gets a new handle; the old one stays dead.
    PropertiesBlock again(pattern());
    ASSERT_EQ(Start(again), ERROR_SUCCESS);
    EXPECT_NE(handle_, old);
    // Repeated while a new session runs, because only then could a stale handle reach the wrong
    // session; the next call shows that the new handle does work.
    EXPECT_EQ(ControlTraceA(old, nullptr, block.get(), EVENT_TRACE_CONTROL_FLUSH), ERROR_WMI_INSTANCE_NOT_FOUND);
    EXPECT_EQ(ControlTraceA(handle_, nullptr, block.get(), EVENT_TRACE_CONTROL_FLUSH), ERROR_SUCCESS);
}

TEST_F(SessionTest, ControlFindsTheSessionByNameAndRefusesBadRequests) {
    PropertiesBlock block(pattern());
    ASSERT_EQ(Start(block), ERROR_SUCCESS);
    // A second block is used for the query, so the buffer size compared below was filled in by the
    // query and not left over from the start.
    PropertiesBlock query(pattern());
    EXPECT_EQ(ControlTraceA(0, kLogger, query.get(), EVENT_TRACE_CONTROL_QUERY), ERROR_SUCCESS);
    EXPECT_EQ(query.get()->BufferSize, block.get()->BufferSize);
    EXPECT_EQ(ControlTraceA(0, "Other", query.get(), EVENT_TRACE_CONTROL_QUERY), ERROR_WMI_INSTANCE_NOT_FOUND);
    // 99 is no control code at all, whereas UPDATE is a known one that this engine does not offer;
    // the two get different errors.
    EXPECT_EQ(ControlTraceA(handle_, nullptr, query.get(), 99), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ControlTraceA(handle_, nullptr, query.get(), EVENT_TRACE_CONTROL_UPDATE), ERROR_NOT_SUPPORTED);
    // The damage stays in this block, so it must come after the calls that need query intact. The
    // session is untouched and TearDown brings its own block.
    query.get()->Wnode.BufferSize = 64;
    EXPECT_EQ(ControlTraceA(handle_, nullptr, query.get(), EVENT_TRACE_CONTROL_FLUSH), ERROR_BAD_LENGTH);
    const GUID provider = ToGuid(MakeGuid(1));
    EXPECT_EQ(EnableTraceEx2(handle_, nullptr, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 4, ~0ull, 0, 0, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(EnableTraceEx2(handle_, &provider, 7, 4, ~0ull, 0, 0, nullptr), ERROR_INVALID_PARAMETER);
    // Succeeds although this test registers no provider with that GUID: enabling does not require
    // the provider to be there yet.
    EXPECT_EQ(EnableTraceEx2(handle_, &provider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 4, ~0ull, 0, 0, nullptr),
              ERROR_SUCCESS);
}

}  // namespace
}  // namespace vorlog::trace::testing
