// The Win32 back end in-process, where Wine's behaviour decides whether the
// library's choices hold.
#include "vorlog/platform/platform.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "wine_support.h"

namespace vorlog::wine {
namespace {

// The safe search the library uses for a bare library name leaves out the
// current directory; the default order of LoadLibraryA does not.
TEST(Win32BackEnd, SafeSearchSkipsALibraryPlantedInTheCurrentDirectory) {
    const std::string planted = FreshDir("planted_cwd");
    ASSERT_TRUE(CopyFileA((BuildDir() + "NoltClientServiceDll.dll").c_str(), (planted + "vorlog_planted.dll").c_str(),
                          FALSE));
    char previous[MAX_PATH] = {};
    ASSERT_GT(GetCurrentDirectoryA(MAX_PATH, previous), 0u);
    ASSERT_TRUE(SetCurrentDirectoryA(planted.c_str()));

    os::SetLastError(0);
    vorlog::HMODULE safe = os::LoadLibraryExA("vorlog_planted.dll", nullptr,
                                              LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    const vorlog::DWORD safeError = os::GetLastError();
    vorlog::HMODULE plain = os::LoadLibraryA("vorlog_planted.dll");

    EXPECT_EQ(safe, nullptr);
    EXPECT_EQ(safeError, static_cast<vorlog::DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_NE(plain, nullptr) << "the default search order should find the planted copy";
    if (safe != nullptr) os::FreeLibrary(safe);
    if (plain != nullptr) os::FreeLibrary(plain);
    SetCurrentDirectoryA(previous);
}

TEST(Win32BackEnd, SeparatorIsTheBackslash) { EXPECT_EQ(os::PathSeparatorChar(), '\\'); }

}  // namespace
}  // namespace vorlog::wine
