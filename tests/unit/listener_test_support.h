// Helpers for the tests that run the background listeners on the test
// platform: reading the captured lines per thread, and waiting for a thread
// to enter a platform call.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_platform.h"
#include "unit_support.h"
#include "vorlog/module_state.h"
#include "vorlog/platform/types.h"

namespace vorlog::testing {

inline constexpr HRESULT kAlreadyExists = static_cast<HRESULT>(0x800700B7u);
inline constexpr HRESULT kBusy = static_cast<HRESULT>(0x800700AAu);

// The message without its "|HRESULT=0x...: text" part.
inline std::string WithoutStatus(const std::string& message) {
    std::size_t at = message.rfind("|HRESULT=0x");
    return at == std::string::npos ? message : message.substr(0, at);
}

// The status of a message, when it carries one.
inline std::optional<std::uint32_t> StatusOf(const std::string& message) {
    std::size_t at = message.rfind("|HRESULT=0x");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(message.substr(at + 11, 8), nullptr, 16));
}

struct Line {
    std::string message;  // "LINE n|" and the status part removed
    std::optional<std::uint32_t> status;
    DWORD threadId;
};

// Every captured line, in the order written.
inline std::vector<Line> Lines() {
    std::vector<Line> lines;
    for (const fake::DebugLine& d : fake::DebugLines()) {
        std::string m = fake::StripLinePrefix(d.text);
        lines.push_back({WithoutStatus(m), StatusOf(m), d.threadId});
    }
    return lines;
}

inline std::vector<std::string> MessagesOf(DWORD threadId) {
    std::vector<std::string> out;
    for (const Line& l : Lines())
        if (l.threadId == threadId) out.push_back(l.message);
    return out;
}

// The messages of a thread from the first one equal to `from` on.
inline std::vector<std::string> MessagesOfFrom(DWORD threadId, std::string_view from) {
    std::vector<std::string> all = MessagesOf(threadId);
    auto it = std::find(all.begin(), all.end(), from);
    return std::vector<std::string>(it, all.end());
}

// The first line whose message (status removed) equals `message`.
inline std::optional<Line> FindLine(std::string_view message) {
    for (const Line& l : Lines())
        if (l.message == message) return l;
    return std::nullopt;
}

// Position in the captured output of the first line with this message on
// this thread, or -1.
inline int IndexOf(std::string_view message, DWORD threadId) {
    std::vector<Line> lines = Lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].message == message && lines[i].threadId == threadId) return static_cast<int>(i);
    return -1;
}

inline std::size_t CountLines(std::string_view message) {
    std::vector<Line> lines = Lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const Line& l) { return l.message == message; }));
}

// Waits until `count` lines with this message have been written. The fake
// hands each captured line to the predicate once, in order, under its lock.
inline bool WaitForLine(std::string_view message, std::size_t count = 1) {
    std::size_t seen = 0;
    return fake::WaitForMessage([&](const std::string& m) { return WithoutStatus(m) == message && ++seen >= count; });
}

// The thread that wrote a line with this message; 0 when none did.
inline DWORD ThreadOf(std::string_view message) {
    std::optional<Line> l = FindLine(message);
    return l ? l->threadId : 0;
}

// Records which threads enter a platform call, so that a test can wait until
// a listener is back in its wait (the fake runs hooks at the call's entry).
class EntryRecorder {
public:
    explicit EntryRecorder(std::string op) : m_op(std::move(op)) {
        fake::SetHook(m_op, [this] {
            DWORD tid = fake::ThreadIdOfCaller();
            std::lock_guard<std::mutex> lock(m_mtx);
            m_entries.push_back(tid);
            m_cv.notify_all();
        });
    }
    ~EntryRecorder() { fake::ClearHook(m_op); }
    EntryRecorder(const EntryRecorder&) = delete;
    EntryRecorder& operator=(const EntryRecorder&) = delete;

    int Count(DWORD threadId) const {
        std::lock_guard<std::mutex> lock(m_mtx);
        return static_cast<int>(std::count(m_entries.begin(), m_entries.end(), threadId));
    }
    bool WaitCount(DWORD threadId, int n) {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, fake::kDefaultWaitTimeout, [&] {
            return std::count(m_entries.begin(), m_entries.end(), threadId) >= n;
        });
    }

private:
    std::string m_op;
    mutable std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<DWORD> m_entries;
};

// Fresh platform and fresh module state for each test. The platform is reset
// before the module state is dropped, as the module state helper requires.
class ListenerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        m_hostThread = fake::ThreadIdOfCaller();
    }
    void TearDown() override { fake::Reset(); }

    DWORD HostThread() const { return m_hostThread; }


private:
    ScopedFreshModuleForTesting m_fresh;
    DWORD m_hostThread = 0;
};

}  // namespace vorlog::testing
