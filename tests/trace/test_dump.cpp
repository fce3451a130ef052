// `vorlogctl dump` as a user runs it: events on stdout as text or JSON Lines,
// one clear line per damaged or unreadable file on stderr, exit code 1 then.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <csignal>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "trace_builder.h"
#include "trace_support.h"

namespace vorlog::trace::testing {
namespace {

ToolRun Dump(const TempDir& dir, const std::string& args) { return Vorlogctl(dir.path(), "dump " + args); }

// Gives each test its own directory with one finished trace of three events; the values expected
// in the tests come from what is written here.
class DumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        PropertiesBlock block(dir_.path() + "/d-%d.etl");
        TRACEHANDLE h = 0;
        ASSERT_EQ(os::StartTraceA(&h, kLogger, block.get()), ERROR_SUCCESS);
        // All sixteen bytes differ, so a wrong byte order in the printed provider would show.
        const VorlogGuid guid{0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}};
        VorlogRegHandle p = 0;
        ASSERT_EQ(VorlogEventRegister(&guid, nullptr, nullptr, &p), 0u);
        const GUID g = ToGuid(guid);
        ASSERT_EQ(os::EnableTraceEx2(h, &g, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, ~0ull, 0, 0, nullptr), ERROR_SUCCESS);
        // The counters 0xA0, 0xA1 and 0xA2 tell the events apart and let a test check their order.
        for (std::uint32_t i = 0; i < 3; ++i) ASSERT_EQ(WriteCounter(p, 42, 3, 0x10, 0xA0 + i, 0), 0u);
        // The session is stopped before a test reads the file, so the dump never runs against a
        // trace still being written.
        ASSERT_EQ(os::ControlTraceA(h, nullptr, block.get(), EVENT_TRACE_CONTROL_STOP), ERROR_SUCCESS);
        VorlogEventUnregister(p);
        good_ = dir_.path() + "/d-1.etl";
    }

    TempDir dir_;
    std::string good_;
};

TEST_F(DumpTest, TextShowsEveryFieldOfEachEvent) {
    const ToolRun r = Dump(dir_, good_);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        EXPECT_NE(line.find("pid=" + std::to_string(getpid())), std::string::npos) << line;
        EXPECT_NE(line.find("provider=01020304-0506-0708-090a-0b0c0d0e0f10"), std::string::npos) << line;
        EXPECT_NE(line.find("id=42 level=3 keywords=0x0000000000000010"), std::string::npos) << line;
        char payload[64];
        // The counter appears low byte first, so the second line must hold payload=a1 followed by
        // zeros. Tying the byte to the line number also makes events out of order fail.
        std::snprintf(payload, sizeof payload, "payload=%02x0000000000000000000000", 0xA0 + n);
        EXPECT_NE(line.find(payload), std::string::npos) << line;
        // Matches the century of the year, so it holds from 2000 to 2099.
        EXPECT_EQ(line.compare(0, 2, "20"), 0) << "starts with the UTC time: " << line;
        ++n;
    }
    // Empty output would skip the loop without a failure; the count catches that.
    EXPECT_EQ(n, 3);
}

TEST_F(DumpTest, JsonLinesCarryTheSameFields) {
    const ToolRun r = Dump(dir_, "--json " + good_);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.front(), '{');
        EXPECT_EQ(line.back(), '}');
        // These are raw substrings, so they also pin the spacing and the types: id and level are
        // bare numbers, keywords a quoted hex string. The payload is matched only up to its first
        // digit, which a0, a1 and a2 share.
        for (const char* key : {"\"time\":\"", "\"process\":", "\"thread\":", "\"provider\":\"01020304-0506-0708-090a-0b0c0d0e0f10\"",
                                "\"id\":42", "\"level\":3", "\"keywords\":\"0x0000000000000010\"", "\"payload\":\"a"}) {
            EXPECT_NE(line.find(key), std::string::npos) << key << " in " << line;
        }
        ++n;
    }
    EXPECT_EQ(n, 3);
}

TEST_F(DumpTest, BadFilesAreReportedAndTheGoodOneStillPrinted) {
    const std::string text = dir_.path() + "/notes.etl";
    std::ofstream(text) << "not a trace at all\n";
    const std::string torn = dir_.path() + "/torn.etl";
    {
        const std::string bytes = Slurp(good_);
        // Cutting 10 bytes off a valid trace leaves its beginning intact, so the dump must call it
        // truncated and not not-a-trace.
        std::ofstream(torn, std::ios::binary) << bytes.substr(0, bytes.size() - 10);
    }
    // The intact file stands behind two bad ones and before a missing one, so stopping at the
    // first error would lose its events.
    const ToolRun r = Dump(dir_, text + " " + torn + " " + good_ + " " + dir_.path() + "/missing.etl");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(text + ": not-a-trace"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(torn + ": truncated"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("missing.etl: cannot read"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("id=42"), std::string::npos) << "the intact file is printed";
}

// A FIFO or a device given as input is refused at once, and the files after
// it are still decoded; a directory that holds a FIFO is read without waiting
// on it. The child's deadline ends a dump that would wait on the FIFO for a
// writer that never comes, and fails the test.
TEST_F(DumpTest, InputsThatAreNoRegularFilesAreRefusedWithoutWaiting) {
    const std::string fifo = dir_.path() + "/fifo.etl";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    vorlog::testing::ChildOptions o;
    o.timeout = std::chrono::seconds(10);
    for (const std::string& input : {fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(input);
        const vorlog::testing::ChildResult r = vorlog::testing::RunChild({VORLOGCTL, "dump", input, good_}, o);
        EXPECT_EQ(r.Ending(), "exit 1");
        EXPECT_NE(r.err.find("vorlogctl dump: " + input + ": cannot read: not a regular file\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.out.find("id=42"), std::string::npos) << "the file after it is printed";
    }
    const vorlog::testing::ChildResult r = vorlog::testing::RunChild({VORLOGCTL, "dump", dir_.path()}, o);
    EXPECT_FALSE(r.timedOut) << "waited on the FIFO in the directory";
    EXPECT_NE(r.out.find("id=42"), std::string::npos) << r.err;
}

TEST_F(DumpTest, JsonEscapesFileNamesAndKeepsLargeNumbersExact) {
    const std::string odd = dir_.path() + "/d\"q\\x.etl";
    {
        std::ofstream(odd, std::ios::binary) << Slurp(good_);
    }
    const ToolRun r = Vorlogctl(dir_.path(), std::vector<std::string>{"dump", "--json", odd});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(j.is_discarded()) << line;
    EXPECT_EQ(j["file"], odd);
    // Nanoseconds since 1970 need more than the 53 bits of a double: exact as an integer.
    ASSERT_TRUE(j["time_ns"].is_number_unsigned());
    const std::uint64_t ns = j["time_ns"].get<std::uint64_t>();
    EXPECT_GT(ns, 1ull << 53);
    EXPECT_EQ(j["time"], FormatUtc(ns));
    EXPECT_EQ(j["process"], static_cast<unsigned>(getpid()));
}

// Standard output on a pipe whose reader is gone, as under `| head`.
TEST_F(DumpTest, AReaderThatStopsReadingEndsTheDumpNormally) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    vorlog::testing::ChildOptions o;
    o.stdoutFd = fds[1];  // SIGPIPE as a shell leaves it: the default, which ends the process
    const vorlog::testing::ChildResult r = vorlog::testing::RunChild({VORLOGCTL, "dump", good_, good_}, o);
    close(fds[1]);
    EXPECT_EQ(r.Ending(), "exit 0") << r.err;
}

// The summary of a file: "1 event in 1 buffer", not "1 events in 1 buffers".
TEST(DumpSummary, CountsEventsAndBuffersInTheSingularForOne) {
    constexpr std::uint32_t kSlot = 4096;
    const struct {
        std::uint32_t blocks;
        const char* says;
    } cases[] = {{1, "1 event in 1 buffer\n"}, {3, "3 events in 3 buffers\n"}};
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::uint8_t> file = BuiltHeader(42, kSlot);
        for (std::uint32_t i = 0; i < c.blocks; ++i) {
            BuiltBlock b;
            b.firstSeq = i;
            b.baseTimeNs += i * 1000;
            const auto bytes = BuiltBlockBytes(b, kSlot);
            file.insert(file.end(), bytes.begin(), bytes.end());
        }
        const std::string path = dir.path() + "/s-1.etl";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                    static_cast<std::streamsize>(file.size()));
        const ToolRun r = Dump(dir, path);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// No files is no usage error: dump reads the session's trace directory (test_vorlogctl_docs).
TEST(DumpUsage, AnUnknownOptionIsAUsageError) {
    TempDir dir;
    EXPECT_EQ(Dump(dir, "--bogus x.etl").exitCode, 2);
    EXPECT_EQ(Dump(dir, "--help").exitCode, 0);
}

}  // namespace
}  // namespace vorlog::trace::testing
