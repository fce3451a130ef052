// Shared fixture of the unit tests: the test platform and the module's state
// both fresh for each test, as after loading the library.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "vorlog/module_state.h"
#include "vorlog/platform/platform.h"

namespace vorlog::testing {

// The system's own names, spelled out here rather than taken from the core so
// that a typo there fails a test.
inline constexpr const char* kSettings = "Software\\Halvane\\KVA Client\\VORLOG";
inline constexpr const char* kPolicy = "Software\\Policies\\Halvane\\KVA Client\\VORLOG";
inline constexpr const char* kTimer = "Local\\Hvn_Log_Management_Timer";
inline constexpr const char* kFlushEvent = "Local\\Hvn_Vorlog_Flush_Event";
inline constexpr const char* kNoTraceFiles = "@TrimLogFiles|FindFirstFile returned INVALID_HANDLE_VALUE";

// A message as DiagTrace reports it with a status: the "|HRESULT=" part and
// the status text (the disabled text for 0x20040001, else the system's).
inline std::string WithStatus(const std::string& message, HRESULT hr) {
    char part[32];
    std::snprintf(part, sizeof part, "|HRESULT=0x%08X: ", static_cast<unsigned>(hr));
    const std::string text = hr == 0x20040001 ? "Vorwake Logging feature is disabled."
                                              : fake::MessageText(static_cast<DWORD>(hr));
    return message + part + text;
}

// Everything a completed stop leaves behind: nothing.
inline void ExpectNothingHeld() {
    EXPECT_EQ(_hStopEvent, nullptr);
    EXPECT_EQ(_hLogMgmtListenerThread, nullptr);
    EXPECT_EQ(_hLogFlushListenerThread, nullptr);
    EXPECT_EQ(_pSessionProperties, nullptr);
    EXPECT_EQ(_pszLogDirectory, nullptr);
    EXPECT_EQ(_pszReferenceFile, nullptr);
    EXPECT_EQ(_pszLogFileSearchPattern, nullptr);
    EXPECT_EQ(fake::OutstandingBlocks(), 0u);
    EXPECT_EQ(fake::BadFreeCount(), 0);
    EXPECT_TRUE(fake::WaitForThreadsToEnd());
    EXPECT_EQ(fake::OpenHandleCount(), 0u);
}

inline HRESULT Win32Hr(DWORD e) { return static_cast<HRESULT>(0x80070000u | (e & 0xFFFFu)); }

class CoreTest : public ::testing::Test {
protected:
    // Messages reported on the test's own thread, "LINE <n>|" removed.
    static std::vector<std::string> HostMessages() { return fake::MessagesOfThread(fake::ThreadIdOfCaller()); }

    void TearDown() override { EXPECT_EQ(fake::BadFreeCount(), 0) << "a block was freed twice or was not ours"; }

private:
    // Declared so that the platform (threads joined, blocks freed) goes
    // first and the module's variables are cleared after it.
    struct FreshPlatform {
        FreshPlatform() { fake::Reset(); }
        ~FreshPlatform() { fake::Reset(); }
    };
    ScopedFreshModuleForTesting m_module;
    FreshPlatform m_platform;
};

}  // namespace vorlog::testing
