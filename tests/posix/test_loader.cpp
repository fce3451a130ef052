// Dynamic loading and process facts of the POSIX back end.
#include <dlfcn.h>
#include <sys/stat.h>
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "io_test_util.h"
#include "vorlog/platform/platform.h"
#include "vorlog/platform/posix/loader_internal.h"

namespace vorlog {
namespace {

using testing::kMarkerByte;
using testing::kMarkerDword;
using testing::TempDir;

// The C math library: a real shared object that every test machine has.
std::string MathLibraryPath() {
    // RTLD_NOLOAD returns a handle only when libm is already mapped, so the second dlopen does a
    // real load just when the first finds nothing.
    void* h = dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) h = dlopen("libm.so.6", RTLD_NOW);
    // The link map records the path from which the dynamic linker took the library. canonical()
    // then resolves symbolic links, so callers get the absolute path and file name of the real
    // file. A failed lookup gives an empty string.
    link_map* lm = nullptr;
    if (h == nullptr || dlinfo(h, RTLD_DI_LINKMAP, &lm) != 0 || lm == nullptr) return {};
    return std::filesystem::canonical(lm->l_name).string();
}

// /proc/self/exe is the kernel's link to the running binary, so the result depends on neither the
// current directory nor argv[0].
std::string ExecutableDir() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

// Names two places to search and leaves out the current directory. The bare-name test also passes
// LOAD_LIBRARY_SEARCH_SYSTEM32 alone, to show that the application directory flag is what finds
// the copy.
constexpr DWORD kSafeSearch = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

TEST(Loader, LoadsAFullPathAndFindsOnlyTheModulesOwnExports) {
    const std::string libm = MathLibraryPath();
    ASSERT_FALSE(libm.empty());
    HMODULE h = os::LoadLibraryA(libm.c_str());
    ASSERT_NE(h, nullptr);
    // GetProcAddress yields an untyped function address, so it needs the signature of cos before
    // the call. The result 1.0 for 0.0 shows that the address is the real function.
    auto cosine = reinterpret_cast<double (*)(double)>(os::GetProcAddress(h, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);

    // malloc is found through libm's dependency on the C library, which
    // GetProcAddress must not do.
    os::SetLastError(kMarkerDword);
    EXPECT_EQ(os::GetProcAddress(h, "malloc"), nullptr);
    EXPECT_EQ(os::GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(os::GetProcAddress(h, "NoltDll_Init"), nullptr);
    EXPECT_EQ(os::GetLastError(), ERROR_PROC_NOT_FOUND);
    // A pointer with a tiny value is how Windows callers ask for an export by ordinal, here 3. It
    // must be refused as a missing export, never read as a string.
    EXPECT_EQ(os::GetProcAddress(h, reinterpret_cast<const char*>(static_cast<std::uintptr_t>(3))), nullptr);
    EXPECT_EQ(os::GetLastError(), ERROR_PROC_NOT_FOUND);

    char name[64];
    // The return value counts the characters without the terminator. The expected name comes from
    // the canonical path, the same one the module was loaded from.
    EXPECT_EQ(os::K32GetModuleBaseNameA(os::GetCurrentProcess(), h, name, sizeof name),
              std::filesystem::path(libm).filename().string().size());
    EXPECT_EQ(std::string(name), std::filesystem::path(libm).filename().string());

    EXPECT_TRUE(os::FreeLibrary(h));
}

TEST(Loader, LoadFailuresAreWindowsErrors) {
    TempDir dir;
    // This file exists and can be read but holds no ELF header, which separates the bad format
    // error from the not found error.
    testing::WriteTextFile(dir / "text.so", "not a library at all, just text");
    struct Case {
        const char* label;
        std::string path;
        DWORD error;
    } cases[] = {
        {"missing file", dir / "missing.so", ERROR_MOD_NOT_FOUND},
        {"not a shared object", dir / "text.so", ERROR_BAD_EXE_FORMAT},
        {"relative path", "libm.so.6", ERROR_MOD_NOT_FOUND},
        {"relative path with a slash", "./libm.so.6", ERROR_MOD_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // The marker is set anew for each case, so neither a call that sets no error nor a value
        // left by the previous case can pass the check below.
        os::SetLastError(kMarkerDword);
        EXPECT_EQ(os::LoadLibraryA(c.path.c_str()), nullptr) << c.label;
        EXPECT_EQ(os::GetLastError(), c.error) << c.label;
    }
}

TEST(Loader, FreedAndForgedModulesAreRefused) {
    HMODULE h = os::LoadLibraryA(MathLibraryPath().c_str());
    ASSERT_NE(h, nullptr);
    // Two loads, two frees: the module stays valid until the last.
    HMODULE again = os::LoadLibraryA(MathLibraryPath().c_str());
    // Loading the same file twice gives one handle, so the two frees below count down the same
    // module.
    EXPECT_EQ(again, h);
    EXPECT_TRUE(os::FreeLibrary(again));
    EXPECT_NE(os::GetProcAddress(h, "cos"), nullptr);
    EXPECT_TRUE(os::FreeLibrary(h));
    // Both loads are now paid back, so a third free has nothing to release. libm itself stays
    // mapped through the dlopen in MathLibraryPath, so the refusals here must depend on the handle
    // and not on whether the code is still in memory.
    EXPECT_FALSE(os::FreeLibrary(h));
    EXPECT_EQ(os::GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(os::GetProcAddress(h, "cos"), nullptr);
    EXPECT_EQ(os::GetLastError(), ERROR_MOD_NOT_FOUND);
    // The address of a local variable is a non-null pointer that no load ever returned. It must
    // fail like a freed handle.
    int local = 0;
    EXPECT_EQ(os::GetProcAddress(reinterpret_cast<HMODULE>(&local), "cos"), nullptr);
    EXPECT_EQ(os::GetLastError(), ERROR_MOD_NOT_FOUND);
}

// A library planted in the current directory, or one that only the dynamic
// linker's own search would find, never loads by its bare name.
TEST(Loader, BareNamesSearchOnlyTheExecutablesAndTheSystemDirectory) {
    TempDir dir;
    // The process id keeps parallel runs apart, since the file is later also copied beside the
    // executable, a directory they may share.
    const std::string planted = "vorlog-planted-" + std::to_string(getpid()) + ".so";
    // The planted file is a copy of a working library, so a failed load can only come from the
    // search and not from the file's format.
    std::filesystem::copy_file(MathLibraryPath(), dir / planted);
    const std::filesystem::path oldCwd = std::filesystem::current_path();
    // The current directory belongs to the whole process. The checks up to the restore are
    // EXPECTs, because a failing ASSERT would return early and leave later tests in a directory
    // that TempDir is about to remove.
    std::filesystem::current_path(dir.path());
    os::SetLastError(kMarkerDword);
    EXPECT_EQ(os::LoadLibraryExA(planted.c_str(), nullptr, kSafeSearch), nullptr);
    EXPECT_EQ(os::GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(os::LoadLibraryExA("libm.so.6", nullptr, kSafeSearch), nullptr);
    EXPECT_EQ(os::GetLastError(), ERROR_MOD_NOT_FOUND);
    std::filesystem::current_path(oldCwd);

    // The same file next to the executable is found.
    const std::filesystem::path besideExe = std::filesystem::path(ExecutableDir()) / planted;
    std::filesystem::copy_file(MathLibraryPath(), besideExe);
    HMODULE h = os::LoadLibraryExA(planted.c_str(), nullptr, kSafeSearch);
    EXPECT_NE(h, nullptr);
    // Not when the caller leaves the application directory out.
    EXPECT_EQ(os::LoadLibraryExA(planted.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), nullptr);
    // The handle is released only after the search without the application directory, so that
    // search must fail even while a module of this name is loaded.
    if (h != nullptr) os::FreeLibrary(h);
    std::filesystem::remove(besideExe);
}

// With no search flag there is no directory to look in, so the name is simply not found. The other
// rows are requests that are invalid in themselves and report a parameter error.
TEST(Loader, LoadLibraryExRefusesWhatItCannotSearchSafely) {
    struct Case {
        const char* label;
        const char* name;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {"relative path with a slash", "sub/x.so", kSafeSearch, ERROR_INVALID_PARAMETER},
        {"no search directory", "libm.so.6", 0, ERROR_MOD_NOT_FOUND},
        {"unsupported flag", "libm.so.6", 0x00000002 /* as data file */, ERROR_INVALID_PARAMETER},
        {"empty name", "", kSafeSearch, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        os::SetLastError(kMarkerDword);
        EXPECT_EQ(os::LoadLibraryExA(c.name, nullptr, c.flags), nullptr) << c.label;
        EXPECT_EQ(os::GetLastError(), c.error) << c.label;
    }
    HMODULE h = os::LoadLibraryExA(MathLibraryPath().c_str(), nullptr, kSafeSearch);
    EXPECT_NE(h, nullptr) << "a full path loads with the search flags";
    if (h != nullptr) os::FreeLibrary(h);
}

// ---- Libraries another user could have written or placed ------------------------

constexpr uid_t kOtherUid = 65534;  // nobody: owns nothing a test writes

enum class Setup {
    kNone,
    kFileWorldWritable,
    kFileGroupWritable,
    kDirStickyWorldWritable,
    kDirGroupWritable,
    kParentWorldWritable,
    kParentStickyWorldWritable,
    kFileOfOtherUser,
    kDirOfOtherUser,
    kParentOfOtherUser,
    kLinkToFileOfOtherUser,
};

struct TrustCase {
    const char* label;
    Setup setup;
    bool loads;
    const char* why;  // part of the reason given for a refusal
    bool needsRoot;
};

// <tmp>/parent/app/lib.so, each made safe and then opened up as the case says.
class LoaderTrustTest : public ::testing::TestWithParam<TrustCase> {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        parent_ = dir_ / "parent";
        app_ = parent_ + "/app";
        lib_ = app_ + "/lib.so";
        ASSERT_TRUE(std::filesystem::create_directories(app_));
        std::filesystem::copy_file(MathLibraryPath(), lib_);
        ASSERT_EQ(chmod(parent_.c_str(), 0755), 0);
        ASSERT_EQ(chmod(app_.c_str(), 0755), 0);
        ASSERT_EQ(chmod(lib_.c_str(), 0755), 0);
    }
    void TearDown() override {
        chmod(parent_.c_str(), 0700);
        chmod(app_.c_str(), 0700);
    }

    testing::TempDir dir_;
    std::string parent_, app_, lib_;
    testing::ScopedEnv noViewer_{"VORLOG_DBWIN_SOCKET", dir_ / "dbwin.sock"};
};

TEST_P(LoaderTrustTest, LoadsOnlyWhatNoOtherUserCouldHaveWrittenOrPlaced) {
    const TrustCase& c = GetParam();
    if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    std::string path = lib_;
    switch (c.setup) {
        case Setup::kNone: break;
        case Setup::kFileWorldWritable: ASSERT_EQ(chmod(lib_.c_str(), 0757), 0); break;
        case Setup::kFileGroupWritable: ASSERT_EQ(chmod(lib_.c_str(), 0775), 0); break;
        case Setup::kDirStickyWorldWritable: ASSERT_EQ(chmod(app_.c_str(), 01777), 0); break;
        case Setup::kDirGroupWritable: ASSERT_EQ(chmod(app_.c_str(), 0775), 0); break;
        case Setup::kParentWorldWritable: ASSERT_EQ(chmod(parent_.c_str(), 0777), 0); break;
        case Setup::kParentStickyWorldWritable: ASSERT_EQ(chmod(parent_.c_str(), 01777), 0); break;
        case Setup::kFileOfOtherUser: ASSERT_EQ(chown(lib_.c_str(), kOtherUid, kOtherUid), 0); break;
        case Setup::kDirOfOtherUser: ASSERT_EQ(chown(app_.c_str(), kOtherUid, kOtherUid), 0); break;
        case Setup::kParentOfOtherUser: ASSERT_EQ(chown(parent_.c_str(), kOtherUid, kOtherUid), 0); break;
        case Setup::kLinkToFileOfOtherUser: {
            // The link is ours and lies in a safe directory; what it leads to is not.
            const std::string other = dir_ / "other.so";
            std::filesystem::copy_file(MathLibraryPath(), other);
            ASSERT_EQ(chown(other.c_str(), kOtherUid, kOtherUid), 0);
            path = app_ + "/link.so";
            std::filesystem::create_symlink(other, path);
            break;
        }
    }
    testing::Listener viewer(dir_ / "dbwin.sock");
    ASSERT_TRUE(viewer.bound());

    os::SetLastError(kMarkerDword);
    HMODULE h = os::LoadLibraryA(path.c_str());
    if (c.loads) {
        ASSERT_NE(h, nullptr) << c.label << ": " << posix::LastLoadRefusal();
        EXPECT_TRUE(posix::LastLoadRefusal().empty());
        EXPECT_NE(os::GetProcAddress(h, "cos"), nullptr);
        // Loaded through its descriptor, the module still names its file.
        EXPECT_EQ(posix::LoadedModulePath(h), std::filesystem::canonical(path).string());
        EXPECT_TRUE(os::FreeLibrary(h));
        return;
    }
    EXPECT_EQ(h, nullptr) << c.label;
    EXPECT_EQ(os::GetLastError(), ERROR_ACCESS_DENIED) << c.label;
    EXPECT_NE(posix::LastLoadRefusal().find(c.why), std::string::npos) << posix::LastLoadRefusal();
    posix::DbwinHeader header{};
    std::string line;
    ASSERT_TRUE(viewer.Receive(&header, &line)) << "no line says why";
    EXPECT_EQ(line.rfind("LINE ", 0), 0u) << line;
    EXPECT_NE(line.find(path + " not loaded: " + posix::LastLoadRefusal()), std::string::npos) << line;
    // Nothing of the file ran: its code is not in the process.
    EXPECT_EQ(dlopen(std::filesystem::canonical(path).c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

const TrustCase kTrustCases[] = {
    {"own file in own directories", Setup::kNone, true, "", false},
    {"sticky parent above an own directory", Setup::kParentStickyWorldWritable, true, "", false},
    {"file others may write", Setup::kFileWorldWritable, false, "may be written by other users (mode 0757)", false},
    {"file the group may write", Setup::kFileGroupWritable, false, "may be written by other users (mode 0775)", false},
    {"sticky world-writable directory", Setup::kDirStickyWorldWritable, false, "/app may be written by other users (mode 1777)", false},
    {"group-writable directory", Setup::kDirGroupWritable, false, "/app may be written by other users (mode 0775)", false},
    {"parent others may write", Setup::kParentWorldWritable, false, "/parent may be written by other users (mode 0777)", false},
    {"file of another user", Setup::kFileOfOtherUser, false, "the file is owned by uid 65534", true},
    {"directory of another user", Setup::kDirOfOtherUser, false, "/app is owned by uid 65534", true},
    {"parent of another user", Setup::kParentOfOtherUser, false, "/parent is owned by uid 65534", true},
    {"link to a file of another user", Setup::kLinkToFileOfOtherUser, false, "the file is owned by uid 65534", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, LoaderTrustTest, ::testing::ValuesIn(kTrustCases),
                         [](const ::testing::TestParamInfo<TrustCase>& info) {
                             std::string name = info.param.label;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

// A refusal leaves the bare-name search at its usual "not loaded" end, and
// the next call starts without it.
TEST(Loader, ARefusalIsForgottenByTheNextLoad) {
    testing::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string lib = dir / "lib.so";
    std::filesystem::copy_file(MathLibraryPath(), lib);
    ASSERT_EQ(chmod(lib.c_str(), 0777), 0);
    testing::ScopedEnv noViewer("VORLOG_DBWIN_SOCKET", dir / "dbwin.sock");
    EXPECT_EQ(os::LoadLibraryA(lib.c_str()), nullptr);
    EXPECT_FALSE(posix::LastLoadRefusal().empty());
    HMODULE h = os::LoadLibraryA(MathLibraryPath().c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(posix::LastLoadRefusal().empty());
    EXPECT_TRUE(os::FreeLibrary(h));
}

// ---- Process facts ---------------------------------------------------------------

// The module that holds an address, pinned: the same handle a load gives,
// usable like one, and never unloaded by the FreeLibrary calls that follow.
TEST(Loader, PinsTheModuleThatHoldsAnAddress) {
    const std::string libm = MathLibraryPath();
    ASSERT_FALSE(libm.empty());
    HMODULE loaded = os::LoadLibraryA(libm.c_str());
    ASSERT_NE(loaded, nullptr);
    void* cosine = reinterpret_cast<void*>(os::GetProcAddress(loaded, "cos"));
    ASSERT_NE(cosine, nullptr);

    // A non-null start value shows that the call really stores a handle.
    HMODULE pinned = reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x1234));
    // With the FROM_ADDRESS flag the name parameter carries an address instead of text, hence the
    // cast to WCHAR.
    ASSERT_TRUE(os::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                       static_cast<const WCHAR*>(cosine), &pinned));
    EXPECT_EQ(pinned, loaded);
    // This pays back the only LoadLibraryA, so from here on the pin alone must keep the handle
    // usable.
    EXPECT_TRUE(os::FreeLibrary(loaded));
    EXPECT_EQ(os::GetProcAddress(pinned, "cos"), cosine);
    EXPECT_TRUE(os::FreeLibrary(pinned));
    EXPECT_NE(dlopen(libm.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still mapped";

    // The executable holds the test's own code.
    static const char anchor = 0;
    HMODULE self = nullptr;
    EXPECT_TRUE(os::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                       reinterpret_cast<const WCHAR*>(&anchor), &self));
    EXPECT_NE(self, nullptr);
}

TEST(Loader, GetModuleHandleExRefusesWhatItDoesNotProvide) {
    struct Case {
        DWORD flags;
        const void* address;
        DWORD error;
    };
    // This address lies inside the executable and would be accepted, so its row can fail only
    // because of the extra flag 0x8.
    static const char anchor = 0;
    const int onTheHeap = 0;
    // Heap memory belongs to no loaded module, so the flags are valid but the lookup finds
    // nothing.
    std::unique_ptr<int> heap = std::make_unique<int>(onTheHeap);
    const Case cases[] = {
        {GET_MODULE_HANDLE_EX_FLAG_PIN, u"libm.so.6", ERROR_INVALID_PARAMETER},  // by name
        {GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | 0x8, &anchor, ERROR_INVALID_PARAMETER},
        {GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, nullptr, ERROR_INVALID_PARAMETER},
        {GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, heap.get(), ERROR_MOD_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // A failed call must clear the output handle, which only a non-null start value can show.
        HMODULE h = reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x1234));
        os::SetLastError(kMarkerDword);
        EXPECT_FALSE(os::GetModuleHandleExW(c.flags, static_cast<const WCHAR*>(c.address), &h)) << c.flags;
        EXPECT_EQ(os::GetLastError(), c.error) << c.flags;
        EXPECT_EQ(h, nullptr) << c.flags;
    }
}

TEST(ProcessFacts, IdsAreTheKernels) {
    EXPECT_EQ(os::GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    EXPECT_EQ(os::GetCurrentThreadId(), static_cast<DWORD>(gettid()));
    DWORD other = 0;
    // On Linux the main thread's id equals the process id, so a second thread is needed to show
    // that the id is per thread. The join makes the write to other visible before it is read.
    std::thread([&] { other = os::GetCurrentThreadId(); }).join();
    EXPECT_NE(other, os::GetCurrentThreadId());
    EXPECT_NE(other, 0u);
}

// Works out the expected id straight from the kernel's file. The value 4294967295, which is -1 in
// 32 bits, means that no session was set and becomes 0, as does a file that is missing or
// unreadable; a file holding 3 gives 3.
DWORD ExpectedSession(const std::string& file) {
    std::ifstream in(file);
    unsigned long id = 0;
    if (!(in >> id)) return 0;
    return id == 4294967295ul ? 0 : static_cast<DWORD>(id);
}

TEST(ProcessFacts, SessionIsTheAuditSessionAndZeroOutsideALogin) {
    DWORD session = kMarkerDword;
    ASSERT_TRUE(os::ProcessIdToSessionId(os::GetCurrentProcessId(), &session));
    EXPECT_EQ(session, ExpectedSession("/proc/self/sessionid"));
    session = kMarkerDword;
    ASSERT_TRUE(os::ProcessIdToSessionId(1, &session));
    EXPECT_EQ(session, ExpectedSession("/proc/1/sessionid"));

    session = kMarkerDword;
    os::SetLastError(kMarkerDword);
    // 0x7FFFFFF0 is above the highest process id Linux hands out, so no such process can exist.
    // The output must keep its marker on this failure.
    EXPECT_FALSE(os::ProcessIdToSessionId(0x7FFFFFF0u, &session));
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(session, kMarkerDword);
    EXPECT_FALSE(os::ProcessIdToSessionId(os::GetCurrentProcessId(), nullptr));
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ProcessFacts, ModuleBaseNameIsCutToTheBufferAndTerminated) {
    const std::string exe = std::filesystem::canonical("/proc/self/exe").filename().string();
    const DWORD len = static_cast<DWORD>(exe.size());
    struct Case {
        DWORD size;
        // The result is the smaller of the name's length and size - 1, since one byte goes to the
        // terminator. For a 12-character name, sizes 22 and 13 give 12, size 12 gives 11, size 4
        // gives 3 and size 1 gives an empty string.
        DWORD result;
    } cases[] = {{len + 10, len}, {len + 1, len}, {len, len - 1}, {4, 3}, {1, 0}};
    for (const Case& c : cases) {
        char buf[MAX_PATH];
        std::memset(buf, kMarkerByte, sizeof buf);
        EXPECT_EQ(os::K32GetModuleBaseNameA(os::GetCurrentProcess(), nullptr, buf, c.size), c.result) << c.size;
        EXPECT_EQ(std::string(buf), exe.substr(0, c.result)) << c.size;
        // The first byte past the stated size must still hold the marker. The array is larger than
        // any size passed, so this byte exists.
        EXPECT_EQ(static_cast<unsigned char>(buf[c.size]), kMarkerByte) << c.size;
    }
    char buf[8];
    os::SetLastError(kMarkerDword);
    // A size of zero leaves no room even for the terminator, so it is an error rather than an
    // empty name.
    EXPECT_EQ(os::K32GetModuleBaseNameA(os::GetCurrentProcess(), nullptr, buf, 0), 0u);
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(os::K32GetModuleBaseNameA(reinterpret_cast<HANDLE>(0x1234), nullptr, buf, sizeof buf), 0u);
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace vorlog
