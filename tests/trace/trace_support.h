// Helpers of the trace tests: a private directory, a properties block laid
// out as the library lays it out, and decoding every file of a directory.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "properties_block.h"
#include "vorlog/platform/platform.h"
#include "vorlog/platform/posix/trace/engine.h"
#include "vorlog/traceformat/reader.h"
#include "vorlog/provider.h"

#if defined(__SANITIZE_THREAD__)
#define VORLOG_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORLOG_TEST_TSAN 1
#endif
#endif

namespace vorlog::trace::testing {

// Owns one freshly made directory and removes it with its contents on destruction. Copying is
// deleted because two owners of one path would let the first destructor delete files the second
// still uses.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a string literal.
        char templ[] = "/tmp/vorlog-trace-test-XXXXXX";
        const char* d = mkdtemp(templ);
        // mkdtemp returns null on failure; path_ is then empty, since a std::string must not be
        // built from null.
        path_ = d != nullptr ? d : "";
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing, which inside a destructor
        // would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline constexpr const char* kLogger = "Private_Trace";

// For a test that needs every block held by threads that stopped writing:
// the session does not hand idle threads' blocks on while it lives.
struct IdleSealOff {
    IdleSealOff() { SetIdleSealForTest(0); }
    ~IdleSealOff() { SetIdleSealForTest(100); }
    IdleSealOff(const IdleSealOff&) = delete;
    IdleSealOff& operator=(const IdleSealOff&) = delete;
};

// An event that owns its bytes, so it stays valid after the decode callback has returned and
// DecodeFile's local buffer is gone.
struct DecodedEvent {
    std::uint32_t threadId;
    std::uint64_t sequence;
    std::uint16_t id;
    std::uint8_t level;
    std::uint64_t keyword;
    std::uint8_t provider[16];
    std::vector<std::uint8_t> payload;
};

struct DecodedFile {
    std::string path;
    std::uint64_t size = 0;
    TraceDecodeResult result;
    std::vector<DecodedEvent> events;
};

// A forked child that cannot hang its test: it names each step it enters on
// its stdout, an alarm ends it after `seconds`, and the child-process
// helper kills it at twice that. The outcome says where it stopped.
class ChildSteps {
public:
    explicit ChildSteps(int fd) : fd_(fd) {}
    void Enter(const char* step) const {
        const std::size_t n = std::strlen(step);
        if (write(fd_, step, n) != static_cast<ssize_t>(n) || write(fd_, "\n", 1) != 1) _exit(99);
    }

private:
    int fd_;
};

struct ChildOutcome {
    int exitCode = -1;   // -1: did not exit normally
    std::string ending;  // "exit N", "signal N (in STEP)", "hung in STEP"
    std::string lastStep;
};

template <typename Body>
ChildOutcome RunInChild(Body body, unsigned seconds = 10) {
    ChildOutcome out;
    vorlog::testing::ChildOptions o;
    o.timeout = std::chrono::seconds(2 * seconds);
    const auto steps = [&] {
        alarm(seconds);
        return body(ChildSteps(STDOUT_FILENO));
    };
    vorlog::testing::Child child = vorlog::testing::Child::Fork("a forked child", steps, o);
    if (!child.started()) {
        out.ending = "no fork";
        return out;
    }
    const vorlog::testing::ChildResult r = child.Wait();
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) out.lastStep = line;
    }
    if (out.lastStep.empty()) out.lastStep = "(before its first step)";
    if (r.timedOut) {
        out.ending = "hung in " + out.lastStep;
    } else if (r.signal == 0) {
        out.exitCode = r.exitCode;
        out.ending = "exit " + std::to_string(out.exitCode) + " (after " + out.lastStep + ")";
    } else {
        out.ending = "signal " + std::to_string(r.signal) + (r.signal == SIGALRM ? ": hung" : "") + " in " +
                     out.lastStep;
    }
    return out;
}

// Every name in dir.
inline std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// The trace files of dir ("*.etl"), in file-number order.
inline std::vector<std::string> TraceFiles(const std::string& dir) {
    // The directory iterator gives no particular order, hence the sort below.
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ".etl") files.push_back(e.path().string());
    }
    // Reads the digits after the last dash, and atoi stops at ".etl". As numbers, "-2.etl" comes
    // before "-10.etl"; as text the two would be swapped.
    auto number = [](const std::string& p) {
        const std::size_t dash = p.rfind('-');
        return std::atoi(p.c_str() + dash + 1);
    };
    std::sort(files.begin(), files.end(), [&](const std::string& a, const std::string& b) { return number(a) < number(b); });
    return files;
}

inline DecodedFile DecodeFile(const std::string& path) {
    DecodedFile f;
    f.path = path;
    std::vector<std::uint8_t> bytes;
    std::string error;
    // An unreadable file yields its path with size 0 and no events. The error text is dropped, so
    // a test has to look at size or result to notice.
    if (!ReadTraceFile(path, &bytes, &error)) return f;
    f.size = bytes.size();
    f.result = DecodeTrace(bytes.data(), bytes.size(), [&](const TraceEvent& e) {
        // The pair of pointers selects the vector's range constructor, which copies payloadSize
        // bytes. The provider array starts as zeros because an array member cannot be initialised
        // from another array.
        DecodedEvent d{e.threadId, e.sequence, e.id, e.level, e.keyword, {}, {e.payload, e.payload + e.payloadSize}};
        std::memcpy(d.provider, e.provider, sizeof d.provider);
        f.events.push_back(std::move(d));
    });
    return f;
}

// Events follow file number, then the order the decoder reports them within a file. They are not
// sorted by sequence, and an unreadable file adds nothing.
inline std::vector<DecodedEvent> AllEvents(const std::string& dir) {
    std::vector<DecodedEvent> all;
    for (const std::string& p : TraceFiles(dir)) {
        DecodedFile f = DecodeFile(p);
        all.insert(all.end(), f.events.begin(), f.events.end());
    }
    return all;
}

// Waits until no process holds a lock on a file of dir; false after
// `seconds`. The lock of a killed process can outlive its reaping by a
// moment (the mapping of its staging file is let go a little later): a start
// in that moment leaves the file to a later one, and a reader takes a locked
// trace file for one still being written.
inline bool WaitForLocksGone(const std::string& dir, unsigned seconds) {
    for (unsigned i = 0; i < seconds * 1000; ++i) {
        bool held = false;
        for (const std::string& name : ListDir(dir)) {
            const int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) continue;
            held = held || WriterHoldsLock(fd);
            close(fd);
        }
        if (!held) return true;
        usleep(1000);
    }
    return false;
}

// Two GUIDs made here differ only in their first field, so distinct d1 values give distinct
// providers.
inline VorlogGuid MakeGuid(std::uint32_t d1) { return VorlogGuid{d1, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}; }

inline GUID ToGuid(const VorlogGuid& g) {
    GUID r;
    // Copies sizeof(GUID) bytes, which relies on both types having the same size and field layout.
    std::memcpy(&r, &g, sizeof r);
    return r;
}

// Writes one event whose payload is a 32-bit counter and a 64-bit value.
inline std::uint32_t WriteCounter(VorlogRegHandle h, std::uint16_t id, std::uint8_t level, std::uint64_t keyword,
                                  std::uint32_t counter, std::uint64_t value) {
    VorlogEventDescriptor d{};
    d.Id = id;
    d.Level = level;
    d.Keyword = keyword;
    VorlogEventDataDescriptor data[2];
    VorlogEventDataDescCreate(&data[0], &counter, sizeof counter);
    VorlogEventDataDescCreate(&data[1], &value, sizeof value);
    return VorlogEventWrite(h, &d, 2, data);
}

// A test with one provider, registered for it, and at most one session
// (DIR/host-%d.etl) that records the provider's events at level 5 and below.
template <std::uint32_t GuidTag>
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(VorlogEventRegister(&guid_, nullptr, nullptr, &provider_), 0u); }
    void TearDown() override {
        Stop();
        VorlogEventUnregister(provider_);
    }
    // StartTraceA's result, then EnableTraceEx2's.
    ULONG Start(const std::string& dir, ULONG bufferKb = 0, ULONG minBuffers = 0, ULONG maxBuffers = 0) {
        block_ = std::make_unique<PropertiesBlock>(dir + "/host-%d.etl", bufferKb, minBuffers, maxBuffers);
        const ULONG err = os::StartTraceA(&handle_, kLogger, block_->get());
        if (err != ERROR_SUCCESS) {
            handle_ = 0;
            return err;
        }
        const GUID g = ToGuid(guid_);
        return os::EnableTraceEx2(handle_, &g, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 5, ~0ull, 0, 0, nullptr);
    }
    ULONG Control(ULONG code) { return os::ControlTraceA(handle_, nullptr, block_->get(), code); }
    void Stop() {
        if (handle_ == 0) return;
        EXPECT_EQ(Control(EVENT_TRACE_CONTROL_STOP), ERROR_SUCCESS);
        handle_ = 0;
    }

    TempDir dir_;
    VorlogGuid guid_ = MakeGuid(GuidTag);
    VorlogRegHandle provider_ = 0;
    TRACEHANDLE handle_ = 0;
    std::unique_ptr<PropertiesBlock> block_;
};

// The whole text of a file; empty when it cannot be read.
inline std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    // Inserting an empty or unopened buffer only sets the fail bit of s, so str() still returns an
    // empty string.
    s << f.rdbuf();
    return s.str();
}

// One run of vorlogctl, in the directory `scratch`: its exit code (-1 when
// it did not exit), stdout and stderr. `args` are words split at spaces
// (vorlog::testing::Words): no shell sees them.
struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline ToolRun Vorlogctl(const std::string& scratch, std::vector<std::string> args,
                         vorlog::testing::ChildOptions options = {}) {
    args.insert(args.begin(), VORLOGCTL);
    options.cwd = scratch;
    const vorlog::testing::ChildResult c = vorlog::testing::RunChild(std::move(args), std::move(options));
    ToolRun r;
    if (c.started && !c.timedOut && c.signal == 0) r.exitCode = c.exitCode;
    r.out = c.out;
    r.err = c.err;
    return r;
}

inline ToolRun Vorlogctl(const std::string& scratch, const std::string& args,
                         vorlog::testing::ChildOptions options = {}) {
    return Vorlogctl(scratch, vorlog::testing::Words(args), std::move(options));
}

}  // namespace vorlog::trace::testing
