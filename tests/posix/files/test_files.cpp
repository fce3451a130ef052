// Folders, directories, files and times of the POSIX back end on real files,
// each with its Windows contract: result, last error, what was written or
// left alone.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>

#include "io_test_util.h"
#include "vorlog/platform/platform.h"
#include "vorlog/platform/posix/filetime.h"

namespace vorlog {
namespace {

using posix::FileTimeFromUnix;
using posix::FileTimeValue;
using posix::MakeFileTime;
using testing::kMarkerByte;
using testing::kMarkerDword;
using testing::ScopedEnv;
using testing::TempDir;

std::string PrivateDirUnder(const std::string& base) { return base + "/vorlog-" + std::to_string(geteuid()); }

// ---- The temporary folder -------------------------------------------------------

class TempPathTest : public ::testing::Test {
protected:
    TempDir base_;
    ScopedEnv tmpdir_{"TMPDIR", base_.path()};
    std::string expected_ = PrivateDirUnder(base_.path()) + "/";
};

TEST_F(TempPathTest, CreatesAPrivateDirectoryAndReturnsItWithASlash) {
    char buf[MAX_PATH + 1];
    const DWORD n = os::GetTempPathA(sizeof buf, buf);
    ASSERT_EQ(n, expected_.size());
    EXPECT_EQ(std::string(buf), expected_);
    struct stat st {};
    ASSERT_EQ(lstat(PrivateDirUnder(base_.path()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    // The second call accepts the directory it made.
    EXPECT_EQ(os::GetTempPathA(sizeof buf, buf), n);
}

TEST_F(TempPathTest, ASmallBufferGetsTheSizeNeededAndIsLeftAlone) {
    const DWORD len = static_cast<DWORD>(expected_.size());
    for (DWORD size : {0u, 1u, len - 1, len}) {
        char buf[MAX_PATH + 1];
        std::memset(buf, kMarkerByte, sizeof buf);
        EXPECT_EQ(os::GetTempPathA(size, size == 0 ? nullptr : buf), len + 1) << size;
        EXPECT_EQ(static_cast<unsigned char>(buf[0]), kMarkerByte) << size;
    }
    char exact[MAX_PATH + 1];
    EXPECT_EQ(os::GetTempPathA(len + 1, exact), len);
    EXPECT_EQ(std::string(exact), expected_);
}

TEST_F(TempPathTest, AUmaskWithoutOwnerBitsStillGivesAUsableDirectory) {
    const mode_t old = umask(0777);
    char buf[MAX_PATH + 1];
    const DWORD n = os::GetTempPathA(sizeof buf, buf);
    umask(old);
    EXPECT_EQ(n, expected_.size());
    struct stat st {};
    ASSERT_EQ(lstat(PrivateDirUnder(base_.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Another user could have prepared the directory in /tmp before us: every
// such directory is refused, so nothing is ever written below it.
struct PreparedCase {
    const char* label;
    void (*prepare)(const std::string& dir, const std::string& base);
    bool needsRoot;
};

const PreparedCase kPreparedCases[] = {
    {"group_access", [](const std::string& d, const std::string&) { mkdir(d.c_str(), 0750); }, false},
    {"other_access", [](const std::string& d, const std::string&) { mkdir(d.c_str(), 0707); }, false},
    {"group_write_only", [](const std::string& d, const std::string&) {
         mkdir(d.c_str(), 0700);
         chmod(d.c_str(), 0720);
     }, false},
    {"symlink_to_a_private_directory", [](const std::string& d, const std::string& base) {
         const std::string target = base + "/elsewhere";
         mkdir(target.c_str(), 0700);
         symlink(target.c_str(), d.c_str());
     }, false},
    {"dangling_symlink", [](const std::string& d, const std::string& base) {
         symlink((base + "/missing").c_str(), d.c_str());
     }, false},
    {"regular_file", [](const std::string& d, const std::string&) {
         close(open(d.c_str(), O_CREAT | O_WRONLY, 0600));
     }, false},
    {"owned_by_another_user", [](const std::string& d, const std::string&) {
         mkdir(d.c_str(), 0700);
         const passwd* nobody = getpwnam("nobody");
         if (nobody != nullptr) chown(d.c_str(), nobody->pw_uid, nobody->pw_gid);
     }, true},
};

class PreparedTempDirTest : public ::testing::TestWithParam<PreparedCase> {};

TEST_P(PreparedTempDirTest, IsRefusedWithAccessDenied) {
    const PreparedCase& c = GetParam();
    if (c.needsRoot && (geteuid() != 0 || getpwnam("nobody") == nullptr)) {
        GTEST_SKIP() << "giving a directory to another user needs root and a user 'nobody'";
    }
    TempDir base;
    ScopedEnv tmpdir("TMPDIR", base.path());
    c.prepare(PrivateDirUnder(base.path()), base.path());
    char buf[MAX_PATH + 1];
    std::memset(buf, kMarkerByte, sizeof buf);
    os::SetLastError(kMarkerDword);
    EXPECT_EQ(os::GetTempPathA(sizeof buf, buf), 0u);
    EXPECT_EQ(os::GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(static_cast<unsigned char>(buf[0]), kMarkerByte);
}

INSTANTIATE_TEST_SUITE_P(Prepared, PreparedTempDirTest, ::testing::ValuesIn(kPreparedCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(TempPath, ARelativeOrMissingTmpdirMeansTmp) {
    // The folder is the user's own for good; only one this test made goes.
    const std::string folder = PrivateDirUnder("/tmp");
    const bool existed = std::filesystem::exists(folder);
    struct RemoveIfMade {
        const std::string& folder;
        bool existed;
        ~RemoveIfMade() {
            if (!existed) rmdir(folder.c_str());
        }
    } removeIfMade{folder, existed};
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("rel/dir"),
                                             std::optional<std::string>("")}) {
        ScopedEnv tmpdir("TMPDIR", value);
        char buf[MAX_PATH + 1];
        ASSERT_GT(os::GetTempPathA(sizeof buf, buf), 0u);
        EXPECT_EQ(std::string(buf), PrivateDirUnder("/tmp") + "/");
    }
}

TEST(TempPath, APathLongerThanMaxPathIsRefused) {
    TempDir base;
    std::string deep = base.path();
    while (deep.size() < MAX_PATH) {
        deep += "/dddddddddddddddddddddddddddddd";
        mkdir(deep.c_str(), 0700);
    }
    ScopedEnv tmpdir("TMPDIR", deep);
    char buf[MAX_PATH + 1];
    EXPECT_EQ(os::GetTempPathA(sizeof buf, buf), 0u);
    EXPECT_EQ(os::GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

// ---- The program-files folder and directory creation ------------------------------

TEST(ProgramFiles, IsOptUnlessReplaced) {
    char buf[MAX_PATH];
    {
        ScopedEnv env("VORLOG_PROGRAM_FILES_DIR", std::nullopt);
        EXPECT_EQ(os::SHGetFolderPathA(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, SHGFP_TYPE_CURRENT, buf), S_OK);
        EXPECT_STREQ(buf, "/opt");
    }
    ScopedEnv env("VORLOG_PROGRAM_FILES_DIR", "/srv/pf");
    EXPECT_EQ(os::SHGetFolderPathA(nullptr, CSIDL_PROGRAM_FILESX86 | 0x8000 /* create flag */, nullptr, 0, buf), S_OK);
    EXPECT_STREQ(buf, "/srv/pf");
    std::memset(buf, kMarkerByte, sizeof buf);
    EXPECT_EQ(os::SHGetFolderPathA(nullptr, 0x26 /* program files, 64-bit */, nullptr, 0, buf), E_INVALIDARG);
    EXPECT_EQ(static_cast<unsigned char>(buf[0]), kMarkerByte);
}

TEST(CreateDirectories, CreateDirectoryReportsExistingAndMissingParents) {
    TempDir dir;
    const std::string d = dir / "logs";
    EXPECT_TRUE(os::CreateDirectoryA(d.c_str(), nullptr));
    os::SetLastError(kMarkerDword);
    EXPECT_FALSE(os::CreateDirectoryA(d.c_str(), nullptr));
    EXPECT_EQ(os::GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(os::CreateDirectoryA((dir / "missing/logs").c_str(), nullptr));
    EXPECT_EQ(os::GetLastError(), ERROR_PATH_NOT_FOUND);
}

// A directory in the way is the library's to use only when nobody but this
// user (or root) can have prepared it or can still change it.
TEST(CreateDirectories, AnExistingDirectoryThatOthersControlIsRefused) {
    TempDir dir;
    struct Case {
        const char* label;
        mode_t mode;
        uid_t owner;  // 0: this user
        bool link;    // reached through a symbolic link (of this user)
        DWORD error;
        bool needsRoot;
    } cases[] = {
        {"own, 0755", 0755, 0, false, ERROR_ALREADY_EXISTS, false},
        {"own, 0700 through an own link", 0700, 0, true, ERROR_ALREADY_EXISTS, false},
        {"own, group may write", 0775, 0, false, ERROR_ACCESS_DENIED, false},
        {"own, others may write", 0757, 0, false, ERROR_ACCESS_DENIED, false},
        {"own, others may write, through a link", 0777, 0, true, ERROR_ACCESS_DENIED, false},
        // Only root's sticky directories are shared safely.
        {"own, sticky and writable by all", 01777, 0, false,
         geteuid() == 0 ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED, false},
        {"another user's, 0755", 0755, 65534, false, ERROR_ACCESS_DENIED, true},
        {"another user's through a link", 0700, 65534, true, ERROR_ACCESS_DENIED, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needsRoot && geteuid() != 0) continue;
        const std::string real = dir / ("d" + std::to_string(++n));
        ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
        ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(chown(real.c_str(), c.owner, c.owner), 0);
        }
        std::string path = real;
        if (c.link) {
            path = real + ".link";
            ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
        }
        os::SetLastError(kMarkerDword);
        EXPECT_FALSE(os::CreateDirectoryA(path.c_str(), nullptr));
        EXPECT_EQ(os::GetLastError(), c.error);
    }
    // Root's sticky directories are where everybody's folders begin.
    os::SetLastError(kMarkerDword);
    EXPECT_FALSE(os::CreateDirectoryA("/tmp", nullptr));
    EXPECT_EQ(os::GetLastError(), ERROR_ALREADY_EXISTS);
    // A new directory lets nobody else write, whatever the umask.
    const mode_t old = umask(0);
    const std::string made = dir / "made";
    EXPECT_TRUE(os::CreateDirectoryA(made.c_str(), nullptr));
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(Paths, RelativeMeansNoLeadingSlash) {
    EXPECT_FALSE(os::PathIsRelativeA("/opt"));
    EXPECT_TRUE(os::PathIsRelativeA("opt/x"));
    EXPECT_TRUE(os::PathIsRelativeA("./x"));
    EXPECT_TRUE(os::PathIsRelativeA(""));
    EXPECT_TRUE(os::PathIsRelativeA(nullptr));
    EXPECT_EQ(os::PathSeparatorChar(), '/');
}

// ---- Directory listing --------------------------------------------------------------

void SetTimes(const std::string& path, std::int64_t mtimeSec, long mtimeNsec) {
    timespec ts[2] = {{mtimeSec, mtimeNsec}, {mtimeSec, mtimeNsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

class FindTest : public ::testing::Test {
protected:
    std::set<std::string> List(const std::string& pattern) {
        std::set<std::string> names;
        WIN32_FIND_DATAA fd;
        HANDLE h = os::FindFirstFileA(pattern.c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE) return names;
        do names.insert(fd.cFileName);
        while (os::FindNextFileA(h, &fd));
        EXPECT_EQ(os::GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(os::FindClose(h));
        return names;
    }
    TempDir dir_;
};

TEST_F(FindTest, MatchesTheLastComponentAsWindowsDoes) {
    for (const char* name : {"a.etl", "B.ETL", "c.txt", "reference", "x.etl.bak", "ab.etl"}) {
        testing::WriteTextFile(dir_ / name, "1234");
    }
    mkdir((dir_ / "sub.etl").c_str(), 0700);
    using S = std::set<std::string>;
    EXPECT_EQ(List(dir_ / "*.etl"), (S{"a.etl", "B.ETL", "ab.etl", "sub.etl"}));
    EXPECT_EQ(List(dir_ / "?.etl"), (S{"a.etl", "B.ETL"}));
    EXPECT_EQ(List(dir_ / "reference"), (S{"reference"}));
    EXPECT_EQ(List(dir_ / "a*"), (S{"a.etl", "ab.etl"}));
    const S all = List(dir_ / "*");
    EXPECT_EQ(List(dir_ / "*.*"), all);
    EXPECT_TRUE(all.count("c.txt") == 1 && all.count("reference") == 1);
}

TEST_F(FindTest, ReportsSizesTimesAndAttributes) {
    const std::string file = dir_ / "t.etl";
    testing::WriteTextFile(file, std::string(1000, 'x'));
    SetTimes(file, 1709647629, 123456789);
    const std::string big = dir_ / "big.etl";
    const int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(ftruncate(fd, (5LL << 32) + 7), 0);  // sparse
    close(fd);
    mkdir((dir_ / "d.etl").c_str(), 0700);

    WIN32_FIND_DATAA found[3];
    int n = 0;
    WIN32_FIND_DATAA fd0;
    HANDLE h = os::FindFirstFileA((dir_ / "*.etl").c_str(), &fd0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do found[n++] = fd0;
    while (n < 3 && os::FindNextFileA(h, &fd0));
    os::FindClose(h);
    ASSERT_EQ(n, 3);
    for (const WIN32_FIND_DATAA& f : found) {
        const std::string name = f.cFileName;
        if (name == "t.etl") {
            EXPECT_EQ(f.nFileSizeLow, 1000u);
            EXPECT_EQ(f.nFileSizeHigh, 0u);
            EXPECT_EQ(FileTimeValue(f.ftLastWriteTime), FileTimeValue(FileTimeFromUnix(1709647629, 123456700)));
            EXPECT_EQ(f.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
            struct statx stx {};
            ASSERT_EQ(statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx), 0);
            const statx_timestamp born = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
            EXPECT_EQ(FileTimeValue(f.ftCreationTime), FileTimeValue(FileTimeFromUnix(born.tv_sec, born.tv_nsec)));
        } else if (name == "big.etl") {
            EXPECT_EQ(f.nFileSizeHigh, 5u);
            EXPECT_EQ(f.nFileSizeLow, 7u);
        } else {
            EXPECT_EQ(name, "d.etl");
            EXPECT_EQ(f.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
        }
    }
}

// Retention tells a file being written (creation == last write) from a
// completed one. A trace file is being written while a writer holds its
// lock, whatever its times say; one that looks active but that nobody
// holds was left by a writer that is gone, and counts as completed.
int HoldWriterLock(const std::string& file) {
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
    return fd;
}

TEST_F(FindTest, ATraceFileIsActiveExactlyWhileAWriterHoldsIt) {
    const std::string file = dir_ / "active.etl";
    testing::WriteTextFile(file, "data");
    struct statx stx {};
    ASSERT_EQ(statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &stx), 0);
    if ((stx.stx_mask & STATX_BTIME) == 0) GTEST_SKIP() << "no birth times on this file system";
    auto completed = [&] {
        WIN32_FIND_DATAA fd;
        HANDLE h = os::FindFirstFileA(file.c_str(), &fd);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        os::FindClose(h);
        return os::CompareFileTime(&fd.ftCreationTime, &fd.ftLastWriteTime) != 0;
    };
    SetTimes(file, stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
    const int writer = HoldWriterLock(file);
    EXPECT_FALSE(completed()) << "held, with equal times";
    SetTimes(file, stx.stx_btime.tv_sec + 60, 0);
    EXPECT_FALSE(completed()) << "held, its pages written later than its birth";
    SetTimes(file, stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
    close(writer);
    EXPECT_TRUE(completed()) << "equal times but nobody holds it: its writer is gone";
}

// Other files keep their times as they are.
TEST_F(FindTest, AFileWhoseLastWriteIsItsBirthCountsAsActive) {
    const std::string file = dir_ / "active.txt";
    testing::WriteTextFile(file, "data");
    struct statx stx {};
    ASSERT_EQ(statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &stx), 0);
    if ((stx.stx_mask & STATX_BTIME) == 0) GTEST_SKIP() << "no birth times on this file system";
    SetTimes(file, stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
    WIN32_FIND_DATAA fd;
    HANDLE h = os::FindFirstFileA(file.c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    os::FindClose(h);
    EXPECT_EQ(os::CompareFileTime(&fd.ftCreationTime, &fd.ftLastWriteTime), 0);

    SetTimes(file, stx.stx_btime.tv_sec + 60, 0);
    h = os::FindFirstFileA(file.c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    os::FindClose(h);
    EXPECT_EQ(os::CompareFileTime(&fd.ftCreationTime, &fd.ftLastWriteTime), -1);
}

TEST_F(FindTest, FailuresFollowTheWindowsContract) {
    testing::WriteTextFile(dir_ / "c.txt", "x");
    struct Case {
        std::string pattern;
        DWORD error;
    } cases[] = {
        {dir_ / "*.etl", ERROR_FILE_NOT_FOUND},
        {dir_ / "missing/*.etl", ERROR_PATH_NOT_FOUND},
        {dir_ / "c.txt/*.etl", ERROR_PATH_NOT_FOUND},
        {dir_ / "*/x.etl", ERROR_INVALID_NAME},
        {dir_.path() + "/", ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        WIN32_FIND_DATAA fd;
        std::memset(&fd, kMarkerByte, sizeof fd);
        os::SetLastError(kMarkerDword);
        EXPECT_EQ(os::FindFirstFileA(c.pattern.c_str(), &fd), INVALID_HANDLE_VALUE) << c.pattern;
        EXPECT_EQ(os::GetLastError(), c.error) << c.pattern;
        EXPECT_EQ(static_cast<unsigned char>(fd.cFileName[0]), kMarkerByte) << c.pattern;
    }
}

TEST_F(FindTest, AClosedFindHandleIsRefused) {
    testing::WriteTextFile(dir_ / "a.etl", "x");
    WIN32_FIND_DATAA fd;
    HANDLE h = os::FindFirstFileA((dir_ / "*.etl").c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(os::FindNextFileA(h, &fd));
    EXPECT_EQ(os::GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(os::FindClose(h));
    EXPECT_FALSE(os::FindClose(h));
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(os::FindNextFileA(h, &fd));
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_HANDLE);
}

// ---- Deleting, creating and writing files ---------------------------------------------

TEST(DeleteFile, FollowsTheWindowsContract) {
    TempDir dir;
    testing::WriteTextFile(dir / "a.etl", "x");
    EXPECT_TRUE(os::DeleteFileA((dir / "a.etl").c_str()));
    EXPECT_EQ(access((dir / "a.etl").c_str(), F_OK), -1);

    mkdir((dir / "d").c_str(), 0700);
    struct Case {
        std::string path;
        DWORD error;
    } cases[] = {
        {dir / "a.etl", ERROR_FILE_NOT_FOUND},
        {dir / "missing/a.etl", ERROR_PATH_NOT_FOUND},
        {dir / "d", ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        os::SetLastError(kMarkerDword);
        EXPECT_FALSE(os::DeleteFileA(c.path.c_str())) << c.path;
        EXPECT_EQ(os::GetLastError(), c.error) << c.path;
    }
}

TEST(DeleteFile, RemovesASymbolicLinkNotItsTarget) {
    TempDir dir;
    testing::WriteTextFile(dir / "target", "keep");
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link.etl").c_str()), 0);
    EXPECT_TRUE(os::DeleteFileA((dir / "link.etl").c_str()));
    EXPECT_EQ(testing::ReadTextFile(dir / "target"), "keep");
}

HANDLE CreateForWrite(const std::string& path, DWORD share = 0) {
    return os::CreateFileA(path.c_str(), GENERIC_WRITE, share, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(CreateFile, CreatesOwnerOnlyAndReplacesAnExistingFile) {
    TempDir dir;
    const std::string path = dir / "reference";
    os::SetLastError(kMarkerDword);
    HANDLE h = CreateForWrite(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(os::GetLastError(), ERROR_SUCCESS);
    DWORD written = kMarkerDword;
    EXPECT_TRUE(os::WriteFile(h, "2024-03-05 14:07:09.45", 22, &written, nullptr));
    EXPECT_EQ(written, 22u);
    EXPECT_TRUE(os::CloseHandle(h));
    EXPECT_EQ(testing::ReadTextFile(path), "2024-03-05 14:07:09.45");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    h = CreateForWrite(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(os::GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(os::WriteFile(h, "new", 3, &written, nullptr));
    EXPECT_TRUE(os::CloseHandle(h));
    EXPECT_EQ(testing::ReadTextFile(path), "new");
}

TEST(CreateFile, NeverFollowsOrBlocksOnWhatWasPlantedInItsPlace) {
    TempDir dir;
    testing::WriteTextFile(dir / "target", "precious");
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink((dir / "absent").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    mkdir((dir / "dir").c_str(), 0700);
    struct Case {
        std::string path;
        DWORD error;
    } cases[] = {
        {dir / "link", ERROR_ACCESS_DENIED},
        {dir / "dangling", ERROR_ACCESS_DENIED},
        {dir / "fifo", ERROR_ACCESS_DENIED},
        {dir / "dir", ERROR_ACCESS_DENIED},
        {dir / "missing/reference", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        os::SetLastError(kMarkerDword);
        EXPECT_EQ(CreateForWrite(c.path), INVALID_HANDLE_VALUE) << c.path;
        EXPECT_EQ(os::GetLastError(), c.error) << c.path;
    }
    EXPECT_EQ(testing::ReadTextFile(dir / "target"), "precious");
    EXPECT_EQ(access((dir / "absent").c_str(), F_OK), -1);
}

TEST(CreateFile, ShareModeZeroKeepsASecondOpenerOutWithoutTruncating) {
    TempDir dir;
    const std::string path = dir / "reference";
    HANDLE first = CreateForWrite(path);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(os::WriteFile(first, "held", 4, &written, nullptr));
    EXPECT_EQ(CreateForWrite(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(os::GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(testing::ReadTextFile(path), "held");
    EXPECT_TRUE(os::CloseHandle(first));
    HANDLE again = CreateForWrite(path);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    os::CloseHandle(again);
}

TEST(WriteFile, RefusesWhatIsNoWritableFile) {
    TempDir dir;
    testing::WriteTextFile(dir / "ro", "x");
    HANDLE ro = os::CreateFileA((dir / "ro").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(ro, INVALID_HANDLE_VALUE);
    HANDLE closed = CreateForWrite(dir / "closed");
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    os::CloseHandle(closed);
    HANDLE event = os::CreateEventA(nullptr, TRUE, FALSE, nullptr);

    struct Case {
        const char* label;
        HANDLE h;
        DWORD error;
    } cases[] = {
        {"read-only file", ro, ERROR_ACCESS_DENIED},
        {"closed file", closed, ERROR_INVALID_HANDLE},
        {"event", event, ERROR_INVALID_HANDLE},
        {"invalid", INVALID_HANDLE_VALUE, ERROR_INVALID_HANDLE},
        {"null", nullptr, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        DWORD written = kMarkerDword;
        os::SetLastError(kMarkerDword);
        EXPECT_FALSE(os::WriteFile(c.h, "abc", 3, &written, nullptr)) << c.label;
        EXPECT_EQ(os::GetLastError(), c.error) << c.label;
        EXPECT_EQ(written, 0u) << c.label;
    }
    EXPECT_EQ(testing::ReadTextFile(dir / "ro"), "x");
    os::CloseHandle(ro);
    os::CloseHandle(event);
}

// ---- Time values ------------------------------------------------------------------

TEST(FileTimes, CompareIsUnsignedOverAll64Bits) {
    const FILETIME lowOnly = MakeFileTime(0xFFFFFFFFull);
    const FILETIME high = MakeFileTime(0x100000000ull);
    const FILETIME top = MakeFileTime(0x8000000000000000ull);
    EXPECT_EQ(os::CompareFileTime(&lowOnly, &high), -1);
    EXPECT_EQ(os::CompareFileTime(&high, &lowOnly), 1);
    EXPECT_EQ(os::CompareFileTime(&top, &high), 1);
    EXPECT_EQ(os::CompareFileTime(&high, &high), 0);
}

struct SystemTimeCase {
    ULONGLONG ft;
    SYSTEMTIME expected;  // year, month, day of week, day, hour, minute, second, ms
};

TEST(FileTimes, ToSystemTimeGivesTheCalendarFields) {
    constexpr ULONGLONG kTicks = 10000000ull;
    const SystemTimeCase cases[] = {
        {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
        {116444736000000000ull, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {(1709647629ull + 11644473600ull) * kTicks + 450000, {2024, 3, 2, 5, 14, 7, 9, 45}},
        {(951782400ull + 11644473600ull) * kTicks + 9999999, {2000, 2, 2, 29, 0, 0, 0, 999}},
        {(4107542399ull + 11644473600ull) * kTicks, {2100, 2, 0, 28, 23, 59, 59, 0}},
        {0x7FFFFFFFFFFFFFFFull, {30828, 9, 4, 14, 2, 48, 5, 477}},
    };
    for (const SystemTimeCase& c : cases) {
        const FILETIME ft = MakeFileTime(c.ft);
        SYSTEMTIME st;
        ASSERT_TRUE(os::FileTimeToSystemTime(&ft, &st)) << c.ft;
        EXPECT_EQ(std::memcmp(&st, &c.expected, sizeof st), 0)
            << c.ft << ": " << st.wYear << "-" << st.wMonth << "-" << st.wDay << " dow " << st.wDayOfWeek << " "
            << st.wHour << ":" << st.wMinute << ":" << st.wSecond << "." << st.wMilliseconds;
    }
    const FILETIME tooLate = MakeFileTime(0x8000000000000000ull);
    SYSTEMTIME st;
    std::memset(&st, kMarkerByte, sizeof st);
    EXPECT_FALSE(os::FileTimeToSystemTime(&tooLate, &st));
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(st.wYear, static_cast<WORD>(kMarkerByte * 0x101));
}

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) : env_("TZ", tz) { tzset(); }
    ~ScopedTimeZone() { tzset(); }

private:
    ScopedEnv env_;
};

TEST(FileTimes, ToLocalUsesTheOffsetInForceAtThatTime) {
    ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
    constexpr ULONGLONG kHour = 36000000000ull;
    const ULONGLONG january = (1704110400ull + 11644473600ull) * 10000000ull;  // 2024-01-01 12:00 UTC
    const ULONGLONG july = (1719835200ull + 11644473600ull) * 10000000ull;     // 2024-07-01 12:00 UTC
    for (auto [utc, offsetHours] : {std::pair{january, 5ull}, std::pair{july, 4ull}}) {
        const FILETIME in = MakeFileTime(utc);
        FILETIME out{kMarkerDword, kMarkerDword};
        ASSERT_TRUE(os::FileTimeToLocalFileTime(&in, &out));
        EXPECT_EQ(FileTimeValue(out), utc - offsetHours * kHour);
    }
    const FILETIME zero = MakeFileTime(0);
    FILETIME out{kMarkerDword, kMarkerDword};
    EXPECT_FALSE(os::FileTimeToLocalFileTime(&zero, &out));  // would fall before 1601
    EXPECT_EQ(os::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(out.dwLowDateTime, kMarkerDword);
}

TEST(RuntimeTime, Time64AndLocaltime64) {
    std::int64_t stored = 0;
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t now = os::_time64(&stored);
    EXPECT_EQ(stored, now);
    EXPECT_GE(now, before);
    EXPECT_LE(now, static_cast<std::int64_t>(std::time(nullptr)));

    ScopedTimeZone tz("UTC0");
    const std::int64_t t = 1709647629;  // 2024-03-05 14:07:09 UTC
    const std::tm* local = os::_localtime64(&t);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->tm_year + 1900, 2024);
    EXPECT_EQ(local->tm_mon + 1, 3);
    EXPECT_EQ(local->tm_mday, 5);
    EXPECT_EQ(local->tm_hour, 14);

    // Each thread has its own result, so another thread's call does not
    // overwrite this one.
    std::thread([] {
        const std::int64_t other = 0;
        ASSERT_NE(os::_localtime64(&other), nullptr);
    }).join();
    EXPECT_EQ(local->tm_year + 1900, 2024);

    for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{32535216000LL}}) {
        EXPECT_EQ(os::_localtime64(&bad), nullptr) << bad;
    }
    EXPECT_EQ(os::_localtime64(nullptr), nullptr);
}

}  // namespace
}  // namespace vorlog
