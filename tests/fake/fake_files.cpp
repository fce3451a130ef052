// Directories, the scriptable directory listing, files and file times.
#include <algorithm>
#include <cstring>

#include "fake_internal.h"

namespace vorlog::fake {

using namespace detail;

namespace {

// Simulates the part of the Win32 file API that makes directories, lists, deletes, creates and
// writes files and converts file times, all in memory. Test code seeds and inspects the state
// through the vorlog::fake functions, and the code under test reaches the same state S() through
// the vorlog::os functions. A file can be known by its listing entry, by its stored contents or by
// both, and CreateFileA, WriteFile and DeleteFileA work on the two together. Helpers ending in
// Locked expect the caller to hold Lock(), which is not recursive, while the os functions call
// Enter first, act on a scripted fault, and take the lock afterwards.
constexpr std::int64_t kDaysFrom1601To1970 = 134774;
// A tick is 100 ns, so a day is 86400 * 10000000 ticks.
constexpr std::uint64_t kTicksPerDay = 864000000000ull;

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Splits "dir\name" into the directory key and the name.
void SplitPath(std::string_view path, std::string* dirKey, std::string* name) {
    // For "c:\logs\a.log" the scan stops just after the last separator, giving the name "a.log"
    // and the key of "c:\logs\". A path without a separator is all name, and its directory is the
    // current one.
    std::size_t i = path.size();
    while (i > 0 && !IsSep(path[i - 1])) --i;
    *name = std::string(path.substr(i));
    *dirKey = DirKeyOf(path.substr(0, i));
}

// A drive ("c:"), the current directory ("") and the root ("") always exist.
bool ExistsLocked(const std::string& key) {
    if (key.empty()) return true;
    if (key.size() == 2 && key[1] == ':') return true;
    return S().directories.count(key) != 0;
}

// "c:\logs" gives "c:" and a bare "logs" gives "", both of which ExistsLocked accepts, so
// top-level directories can be created without seeding a parent.
std::string ParentKey(const std::string& key) {
    std::size_t i = key.rfind('\\');
    return i == std::string::npos ? std::string() : key.substr(0, i);
}

// Matches without recursion by remembering just the latest star and how much of the name it has
// swallowed. For "*.log" against "a.log.log", the first ".log" uses up the pattern with name left
// over, so the star is stretched one character at a time until the second ".log" ends both. Case
// is folded for ASCII letters only.
bool WildcardMatch(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star starts by matching nothing; mark is where the name resumes if it has to
            // take more.
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            // Mismatch after a star: let the star take one more character and retry the pattern
            // just behind it. Earlier stars need no revisiting, since the latest one can absorb
            // whatever they could.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The name is used up, so the pattern must be too, trailing stars aside: "a*" matches "a", but
    // "a?" does not.
    return p == pattern.size();
}

// Replaces a live entry of the same name, ignoring case, in its old position; otherwise appends.
// Entries are not erased on deletion but flagged, because byName and the position of an open
// search are indexes into this vector. A file added again after deletion therefore gets a new slot
// at the end.
void AddEntryLocked(const std::string& dirKey, const FileEntry& entry) {
    Listing& l = S().listings[dirKey];
    std::string k = Lower(entry.name);
    auto it = l.byName.find(k);
    if (it != l.byName.end() && !l.deleted[it->second]) {
        l.entries[it->second] = entry;
        return;
    }
    // The index is taken before the push, so it is that of the new element. The vectors entries
    // and deleted must grow together.
    l.byName[k] = l.entries.size();
    l.entries.push_back(entry);
    l.deleted.push_back(false);
}

// Turns S().time, in seconds since 1970, into ticks since 1601; time 0 gives 116444736000000000.
std::uint64_t NowTicksLocked() {
    return static_cast<std::uint64_t>(S().time + kDaysFrom1601To1970 * 86400) * 10000000ull;
}

}  // namespace

// Empty because this code keeps no state of its own; what it changes lives in S().
void detail::ResetFilesLocked() {}

// Adds just this directory, not its parents, and does not record it in createdDirectories, which
// is for CreateDirectoryA.
void AddDirectory(std::string_view path) {
    std::lock_guard<std::mutex> lock(Lock());
    S().directories.insert(DirKeyOf(path));
}

// Drops the directory but not its listing or file contents. FindFirstFileA then fails with
// ERROR_PATH_NOT_FOUND, and the old entries show again if the directory is added back.
void RemoveDirectory(std::string_view path) {
    std::lock_guard<std::mutex> lock(Lock());
    S().directories.erase(DirKeyOf(path));
}

bool DirectoryExists(std::string_view path) {
    std::lock_guard<std::mutex> lock(Lock());
    return ExistsLocked(DirKeyOf(path));
}

std::vector<std::string> CreatedDirectories() {
    std::lock_guard<std::mutex> lock(Lock());
    return S().createdDirectories;
}

// Registers the directory as well, so tests need no AddDirectory first. Only the listing is
// filled: CreateFileA decides existence by stored contents and treats such a file as new.
void AddFile(std::string_view directory, const FileEntry& entry) {
    std::lock_guard<std::mutex> lock(Lock());
    std::string key = DirKeyOf(directory);
    S().directories.insert(key);
    AddEntryLocked(key, entry);
}

void AddFiles(std::string_view directory, std::vector<FileEntry> entries) {
    std::lock_guard<std::mutex> lock(Lock());
    std::string key = DirKeyOf(directory);
    S().directories.insert(key);
    Listing& l = S().listings[key];
    l.entries.reserve(l.entries.size() + entries.size());
    for (const FileEntry& e : entries) AddEntryLocked(key, e);
}

// Returns live names in slot order, the order in which a search reports them. It does not check
// that the directory still exists.
std::vector<std::string> ListedFiles(std::string_view directory) {
    std::lock_guard<std::mutex> lock(Lock());
    std::vector<std::string> r;
    auto it = S().listings.find(DirKeyOf(directory));
    if (it == S().listings.end()) return r;
    for (std::size_t i = 0; i < it->second.entries.size(); ++i) {
        if (!it->second.deleted[i]) r.push_back(it->second.entries[i].name);
    }
    return r;
}

std::vector<std::string> DeletedFiles() {
    std::lock_guard<std::mutex> lock(Lock());
    return S().deletedFiles;
}

// Keyed by the lowercased bare name, so the failure applies to that name in whatever directory,
// and it stays in force for repeated attempts.
void FailDeleteOf(std::string_view name, DWORD error) {
    std::lock_guard<std::mutex> lock(Lock());
    S().failDelete[Lower(name)] = error;
}

// nullopt means no contents are stored, which differs from an empty string for a file that was
// created but not written.
std::optional<std::string> FileContents(std::string_view path) {
    std::lock_guard<std::mutex> lock(Lock());
    auto it = S().fileContents.find(DirKeyOf(path));
    if (it == S().fileContents.end()) return std::nullopt;
    return it->second;
}

// Stores contents without adding a listing entry: CreateFileA can open the file if its directory
// exists, but a search does not show it until then.
void SetFileContents(std::string_view path, std::string_view contents) {
    std::lock_guard<std::mutex> lock(Lock());
    S().fileContents[DirKeyOf(path)] = std::string(contents);
}

int FileCreateCount(std::string_view path) {
    std::lock_guard<std::mutex> lock(Lock());
    auto it = S().fileCreates.find(DirKeyOf(path));
    return it == S().fileCreates.end() ? 0 : it->second;
}

// Low half first, as FILETIME declares it: 4294967297 ticks become low 1, high 1.
FILETIME FileTimeFromTicks(std::uint64_t ticks) {
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

std::uint64_t TicksOf(const FILETIME& ft) {
    // Widening must come before the shift, since shifting a 32-bit DWORD by 32 is undefined.
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// 1970-01-02 00:00:01.500 becomes 134775 whole days plus 15000000 ticks. Fields are not
// range-checked: hour 24 runs into the next day, and a date before 1601 makes the day count
// negative, which wraps in the unsigned cast.
FILETIME MakeFileTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kDaysFrom1601To1970;
    std::uint64_t ticks = static_cast<std::uint64_t>(days) * kTicksPerDay +
                          (static_cast<std::uint64_t>(hour) * 3600 + minute * 60 + second) * 10000000ull +
                          static_cast<std::uint64_t>(millisecond) * 10000ull;
    return FileTimeFromTicks(ticks);
}

}  // namespace vorlog::fake

namespace vorlog::os {

using namespace vorlog::fake;
using namespace vorlog::fake::detail;

BOOL CreateDirectoryA(const char* lpPathName, void* lpSecurityAttributes) {
    Entered e = Enter("CreateDirectoryA", {Quote(lpPathName), HandleText(lpSecurityAttributes)});
    if (e.fault) {
        SetError(*e.fault);
        return FALSE;
    }
    if (lpPathName == nullptr || lpPathName[0] == '\0') {
        SetError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(Lock());
    std::string key = DirKeyOf(lpPathName);
    if (key.empty() || ExistsLocked(key)) {
        SetError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    // Just the last path component is created. With "c:\a" absent, "c:\a\b" fails here instead of
    // creating both.
    if (!ExistsLocked(ParentKey(key))) {
        SetError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    S().directories.insert(key);
    // Keeps the caller's spelling for tests to compare, while directories holds the normalised
    // key.
    S().createdDirectories.push_back(lpPathName);
    return TRUE;
}

namespace {

// Fills fd with the first entry at or after obj.next that matches; false when none.
bool NextMatchLocked(Object& obj, WIN32_FIND_DATAA* fd) {
    // Looked up afresh on each call, so files added or deleted between two calls are taken into
    // account.
    auto it = S().listings.find(obj.dirKey);
    if (it == S().listings.end()) return false;
    Listing& l = it->second;
    for (; obj.next < l.entries.size(); ++obj.next) {
        if (l.deleted[obj.next] || !WildcardMatch(obj.pattern, l.entries[obj.next].name)) continue;
        // Advances past the match before returning, so the next call resumes behind it. With
        // "*.log" over a.log, b.txt, c.log, the calls return a.log (next 1), then c.log (next 3),
        // then false.
        const FileEntry& entry = l.entries[obj.next++];
        std::memset(fd, 0, sizeof *fd);
        fd->dwFileAttributes = entry.attributes;
        fd->ftCreationTime = entry.creationTime;
        fd->ftLastAccessTime = entry.lastWriteTime;
        fd->ftLastWriteTime = entry.lastWriteTime;
        fd->nFileSizeHigh = entry.sizeHigh;
        fd->nFileSizeLow = entry.sizeLow;
        // Longer names are cut to leave room for the terminator, which the memset above has
        // already supplied.
        std::size_t n = std::min<std::size_t>(entry.name.size(), MAX_PATH - 1);
        std::memcpy(fd->cFileName, entry.name.data(), n);
        return true;
    }
    return false;
}

}  // namespace

HANDLE FindFirstFileA(const char* lpFileName, WIN32_FIND_DATAA* lpFindFileData) {
    Entered e = Enter("FindFirstFileA", {Quote(lpFileName)});
    if (e.fault) {
        SetError(*e.fault);
        return INVALID_HANDLE_VALUE;
    }
    if (lpFileName == nullptr || lpFindFileData == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> lock(Lock());
    auto obj = std::make_shared<Object>();
    obj->kind = ObjectKind::Find;
    SplitPath(lpFileName, &obj->dirKey, &obj->pattern);
    if (!ExistsLocked(obj->dirKey)) {
        SetError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The first match is fetched before a handle exists, so a search that finds nothing leaves no
    // handle to close.
    if (!NextMatchLocked(*obj, lpFindFileData)) {
        SetError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return NewHandleLocked(obj);
}

BOOL FindNextFileA(HANDLE hFindFile, WIN32_FIND_DATAA* lpFindFileData) {
    Entered e = Enter("FindNextFileA", {HandleText(hFindFile)});
    if (e.fault) {
        SetError(*e.fault);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(Lock());
    std::shared_ptr<Object> obj = ObjectLocked(hFindFile);
    // A null output pointer is reported as ERROR_INVALID_HANDLE too, and the search position does
    // not move.
    if (!obj || obj->kind != ObjectKind::Find || lpFindFileData == nullptr) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Running out of matches leaves the handle open; the caller still has to call FindClose.
    if (!NextMatchLocked(*obj, lpFindFileData)) {
        SetError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
    Entered e = Enter("FindClose", {HandleText(hFindFile)});
    if (e.fault) {
        SetError(*e.fault);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(Lock());
    std::shared_ptr<Object> obj = ObjectLocked(hFindFile);
    // File handles are refused here, as only objects made by FindFirstFileA have the kind Find.
    if (!obj || obj->kind != ObjectKind::Find) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    S().handles.erase(reinterpret_cast<std::uintptr_t>(hFindFile));
    return TRUE;
}

BOOL DeleteFileA(const char* lpFileName) {
    Entered e = Enter("DeleteFileA", {Quote(lpFileName)});
    if (e.fault) {
        SetError(*e.fault);
        return FALSE;
    }
    if (lpFileName == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(Lock());
    std::string dirKey, name;
    SplitPath(lpFileName, &dirKey, &name);
    // Checked before the directory and the file, so a scripted error wins even when neither
    // exists.
    auto fail = S().failDelete.find(Lower(name));
    if (fail != S().failDelete.end()) {
        SetError(fail->second);
        return FALSE;
    }
    if (!ExistsLocked(dirKey)) {
        SetError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    bool found = false;
    auto listing = S().listings.find(dirKey);
    if (listing != S().listings.end()) {
        auto it = listing->second.byName.find(Lower(name));
        if (it != listing->second.byName.end() && !listing->second.deleted[it->second]) {
            // The flag must be set before the erase, which invalidates it. The slot stays, keeping
            // a running search's index valid.
            listing->second.deleted[it->second] = true;
            listing->second.byName.erase(it);
            found = true;
        }
    }
    // The erase comes first in the expression so that it runs even if a listing entry was found;
    // the other way round, short-circuiting would leave the contents behind.
    found = S().fileContents.erase(DirKeyOf(lpFileName)) != 0 || found;
    if (!found) {
        SetError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    S().deletedFiles.push_back(lpFileName);
    return TRUE;
}

HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, void* lpSecurityAttributes,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    Entered e = Enter("CreateFileA", {Quote(lpFileName), Hex(dwDesiredAccess), Hex(dwShareMode),
                                      HandleText(lpSecurityAttributes), Dec(dwCreationDisposition),
                                      Hex(dwFlagsAndAttributes), HandleText(hTemplateFile)});
    if (e.fault) {
        SetError(*e.fault);
        return INVALID_HANDLE_VALUE;
    }
    if (lpFileName == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    constexpr DWORD kCreateNew = 1, kOpenAlways = 4, kTruncateExisting = 5;
    std::lock_guard<std::mutex> lock(Lock());
    std::string dirKey, name;
    SplitPath(lpFileName, &dirKey, &name);
    if (!ExistsLocked(dirKey)) {
        SetError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Existence is settled before the switch, because operator[] below inserts the key. It depends
    // on stored contents, not on the listing.
    const std::string key = DirKeyOf(lpFileName);
    auto existing = S().fileContents.find(key);
    const bool exists = existing != S().fileContents.end();
    DWORD error = ERROR_SUCCESS;
    switch (dwCreationDisposition) {
        case CREATE_ALWAYS:
            S().fileContents[key].clear();
            // Not a failure: the handle is still returned, and this code tells the caller that an
            // old file was replaced.
            if (exists) error = ERROR_ALREADY_EXISTS;
            break;
        case kCreateNew:
            if (exists) {
                SetError(ERROR_FILE_EXISTS);
                return INVALID_HANDLE_VALUE;
            }
            // The bare operator[] creates an empty file.
            S().fileContents[key];
            break;
        case OPEN_EXISTING:
        case kTruncateExisting:
            if (!exists) {
                SetError(ERROR_FILE_NOT_FOUND);
                return INVALID_HANDLE_VALUE;
            }
            if (dwCreationDisposition == kTruncateExisting) existing->second.clear();
            break;
        case kOpenAlways:
            if (exists) error = ERROR_ALREADY_EXISTS;
            S().fileContents[key];
            break;
        default:
            SetError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    // Reached only by opens that succeed, and counts opening an existing file as well as creating
    // one.
    ++S().fileCreates[key];
    // The file shows in its directory's listing like any other.
    FileEntry entry;
    entry.name = name;
    entry.creationTime = entry.lastWriteTime = FileTimeFromTicks(NowTicksLocked());
    // Zero for a new or truncated file; an existing one opened without truncation shows its
    // current length.
    entry.sizeLow = static_cast<DWORD>(S().fileContents[key].size());
    AddEntryLocked(dirKey, entry);

    auto obj = std::make_shared<Object>();
    obj->kind = ObjectKind::File;
    obj->path = lpFileName;
    HANDLE h = NewHandleLocked(obj);
    // Set last, so that success leaves either ERROR_SUCCESS or ERROR_ALREADY_EXISTS behind.
    SetError(error);
    return h;
}

BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               void* lpOverlapped) {
    Entered e = Enter("WriteFile", {HandleText(hFile), Dec(nNumberOfBytesToWrite),
                                    lpNumberOfBytesWritten == nullptr ? "NULL" : "ptr", HandleText(lpOverlapped)});
    // Zeroed before the fault check, so that failed calls report no bytes written.
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
    if (e.fault) {
        SetError(*e.fault);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(Lock());
    std::shared_ptr<Object> obj = ObjectLocked(hFile);
    // A null buffer is accepted when the length is zero.
    if (!obj || obj->kind != ObjectKind::File || (lpBuffer == nullptr && nNumberOfBytesToWrite != 0)) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // There is no file position: data goes to the end, and handles on the same path share one
    // string.
    std::string& contents = S().fileContents[DirKeyOf(obj->path)];
    contents.append(static_cast<const char*>(lpBuffer), nNumberOfBytesToWrite);
    std::string dirKey, name;
    SplitPath(obj->path, &dirKey, &name);
    Listing& l = S().listings[dirKey];
    auto it = l.byName.find(Lower(name));
    // The entry may be gone if the file was deleted while the handle was open.
    if (it != l.byName.end()) {
        l.entries[it->second].sizeLow = static_cast<DWORD>(contents.size());
        // The extra tick makes the write time later than the creation time even if the fake clock
        // has not moved since CreateFileA.
        l.entries[it->second].lastWriteTime = FileTimeFromTicks(NowTicksLocked() + 1);
    }
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
    return TRUE;
}

// Compares the joined 64-bit values, so the high half outweighs the low one. Both pointers must be
// valid, as they are read unchecked.
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
    // A pure comparison, neither logged nor counted: a sort calls it n log n
    // times and the retention benchmark should measure the sort, not the fake.
    const std::uint64_t a = TicksOf(*lpFileTime1);
    const std::uint64_t b = TicksOf(*lpFileTime2);
    return a < b ? -1 : (a > b ? 1 : 0);
}

BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, FILETIME* lpLocalFileTime) {
    Entered e = Enter("FileTimeToLocalFileTime", {lpFileTime == nullptr ? "NULL" : Dec(static_cast<std::int64_t>(TicksOf(*lpFileTime)))});
    if (e.fault) {
        SetError(*e.fault);
        return FALSE;
    }
    if (lpFileTime == nullptr || lpLocalFileTime == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Signed ticks. A negative offset works through unsigned wraparound: adding -36000000000 moves
    // the time back one hour. The lock is held just for the copy.
    std::int64_t offset;
    {
        std::lock_guard<std::mutex> lock(Lock());
        offset = S().fileTimeOffset;
    }
    *lpLocalFileTime = FileTimeFromTicks(TicksOf(*lpFileTime) + static_cast<std::uint64_t>(offset));
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, SYSTEMTIME* lpSystemTime) {
    Entered e = Enter("FileTimeToSystemTime", {lpFileTime == nullptr ? "NULL" : Dec(static_cast<std::int64_t>(TicksOf(*lpFileTime)))});
    if (e.fault) {
        SetError(*e.fault);
        return FALSE;
    }
    if (lpFileTime == nullptr || lpSystemTime == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::uint64_t ticks = TicksOf(*lpFileTime);
    // Refuses values with the top bit set, which also keeps the year within a 16-bit WORD.
    if (ticks > 0x7FFFFFFFFFFFFFFFull) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Peels off days, then hours, minutes, seconds and milliseconds, dropping the remainder below
    // a millisecond. For 116444736015000000 ticks, days is 134774 and rest 15000000, giving
    // 1970-01-01 00:00:01.500.
    const std::uint64_t days = ticks / kTicksPerDay;
    std::uint64_t rest = ticks % kTicksPerDay;
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(static_cast<std::int64_t>(days) - kDaysFrom1601To1970, &y, &m, &d);
    lpSystemTime->wYear = static_cast<WORD>(y);
    lpSystemTime->wMonth = static_cast<WORD>(m);
    lpSystemTime->wDay = static_cast<WORD>(d);
    // Sunday is 0, so day 0 must give 1; for day 134774, 134775 % 7 is 4, a Thursday.
    lpSystemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    lpSystemTime->wHour = static_cast<WORD>(rest / 36000000000ull);
    rest %= 36000000000ull;
    lpSystemTime->wMinute = static_cast<WORD>(rest / 600000000ull);
    rest %= 600000000ull;
    lpSystemTime->wSecond = static_cast<WORD>(rest / 10000000ull);
    rest %= 10000000ull;
    lpSystemTime->wMilliseconds = static_cast<WORD>(rest / 10000ull);
    return TRUE;
}

}  // namespace vorlog::os
