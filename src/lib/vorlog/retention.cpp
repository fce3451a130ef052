#include "vorlog/retention.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "vorlog/diag_trace.h"
#include "vorlog/module_state.h"
#include "vorlog/platform/platform.h"
#include "vorlog/settings.h"
#include "vorlog/strsafe.h"

namespace vorlog {
namespace {

// Byte sums are 64-bit: a shared directory can hold more than 4 GiB, and a
// wrapped 32-bit sum would report the quota as not reached while the disk fills.
using ByteCount = unsigned long long;

// The longest text has a five-digit year and three-digit milliseconds, 24 characters, so it fits
// with its terminator.
constexpr unsigned kReferenceChars = 32;

// Rounds down: a total of 99.9 MB counts as 99 and does not reach a quota of 100.
ByteCount WholeMegabytes(ByteCount bytes) { return bytes >> 20; }
double Megabytes(ByteCount bytes) { return static_cast<double>(bytes) * (1.0 / 1048576.0); }

bool SameTime(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// Owns a search handle so that the early returns in TrimLogFiles close it too. Copying is disabled
// because two owners would close the same handle twice.
class FindHandle {
public:
    explicit FindHandle(HANDLE h) : m_h(h) {}
    ~FindHandle() { Close(); }
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    void Close() {
        if (m_h != INVALID_HANDLE_VALUE) os::FindClose(m_h);
        // Marks the handle as closed, so the destructor does nothing after an explicit Close.
        m_h = INVALID_HANDLE_VALUE;
    }
    HANDLE get() const { return m_h; }

private:
    HANDLE m_h;
};

void WriteReferenceFile(const FILETIME& referenceTime) {
    FILETIME local;
    if (!os::FileTimeToLocalFileTime(&referenceTime, &local)) {
        HRESULT hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, __LINE__, "@TrimLogFiles|Failed to convert file time to local file time");
        return;
    }
    SYSTEMTIME st;
    if (!os::FileTimeToSystemTime(&local, &st)) {
        HRESULT hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, __LINE__, "@TrimLogFiles|Failed to convert local file time to system time");
        return;
    }

    char text[kReferenceChars];
    std::memset(text, 0, sizeof text);
    std::size_t remaining = 0;
    // Milliseconds are a plain count without leading zeros: ".5" means 5 ms.
    HRESULT hr = StringCchPrintfExA(text, kReferenceChars, nullptr, &remaining, 0, "%d-%02d-%02d %02d:%02d:%02d.%d",
                                    st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
    if (hr < 0) {
        DiagTrace(&hr, __LINE__, "@TrimLogFiles|StringCchPrintfEx returned.");
        return;
    }
    DiagTrace(nullptr, __LINE__, "@TrimLogFiles|Reference time - %s", text);

    // CREATE_ALWAYS empties an existing file, so it holds only the latest run's time. Share mode 0
    // keeps others from opening it while it is half written.
    HANDLE hFile = os::CreateFileA(_pszReferenceFile, GENERIC_WRITE, /*dwShareMode=*/0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, __LINE__, "@TrimLogFiles|Failed to create reference file.");
        return;
    }
    DWORD written = 0;
    // The remaining count includes the terminator's place: a 21-character text leaves 11 of 32, so
    // 21 bytes are written, without the terminator.
    if (!os::WriteFile(hFile, text, static_cast<DWORD>(kReferenceChars - remaining), &written, nullptr)) {
        hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, __LINE__, "@TrimLogFiles|Failed to write reference file.");
    }
    os::CloseHandle(hFile);
}

}  // namespace

bool MeasureTraceFiles(unsigned long long* bytes) {
    *bytes = 0;
    if (_pszLogFileSearchPattern == nullptr) return false;
    WIN32_FIND_DATAA entry;
    FindHandle search(os::FindFirstFileA(_pszLogFileSearchPattern, &entry));
    if (search.get() == INVALID_HANDLE_VALUE) return false;
    ByteCount total = 0;
    do {
        total += entry.nFileSizeLow;
    } while (os::FindNextFileA(search.get(), &entry));
    *bytes = total;
    return true;
}

void TrimLogFiles() {
    if (_pszLogFileSearchPattern == nullptr || _pszLogDirectory == nullptr || _pszReferenceFile == nullptr) return;

    WIN32_FIND_DATAA entry;
    FindHandle search(os::FindFirstFileA(_pszLogFileSearchPattern, &entry));
    if (search.get() == INVALID_HANDLE_VALUE) {
        HRESULT hr = HResultFromWin32(os::GetLastError());
        DiagTrace(&hr, __LINE__, "@TrimLogFiles|FindFirstFile returned INVALID_HANDLE_VALUE");
        return;
    }

    ByteCount activeSize = 0;
    ByteCount completedSize = 0;
    std::vector<WIN32_FIND_DATAA> completed;
    try {
        do {
            // Still being written: its last write is its creation.
            if (entry.ftCreationTime.dwLowDateTime == entry.ftLastWriteTime.dwLowDateTime &&
                entry.ftCreationTime.dwHighDateTime == entry.ftLastWriteTime.dwHighDateTime) {
                activeSize += entry.nFileSizeLow;
            } else {
                completedSize += entry.nFileSizeLow;
                // A copy is needed because the next FindNextFileA call overwrites entry.
                completed.push_back(entry);
            }
        } while (os::FindNextFileA(search.get(), &entry));
    } catch (const std::bad_alloc&) {
        HRESULT hr = E_OUTOFMEMORY;
        DiagTrace(&hr, __LINE__, "@TrimLogFiles|Not enough memory to list the completed files");
        return;
    }
    // The listing is complete, so the search is closed before any file is deleted.
    search.Close();

    DiagTrace(nullptr, __LINE__, "@TrimLogFiles|Active size = %llu bytes (%f MB)", activeSize, Megabytes(activeSize));
    if (completed.empty()) {
        DiagTrace(nullptr, __LINE__, "@TrimLogFiles|No completed files found");
        return;
    }
    DiagTrace(nullptr, __LINE__, "@TrimLogFiles|Completed %d files, size = %llu bytes (%f MB)",
              static_cast<int>(completed.size()), completedSize, Megabytes(completedSize));

    const DWORD quotaInMB = GetVorlogCfgData()->QuotaInMB;
    if (WholeMegabytes(completedSize + activeSize) < quotaInMB) {
        DiagTrace(nullptr, __LINE__, "@TrimLogFiles|Quota of %d MB not reached", static_cast<int>(quotaInMB));
        return;
    }

    const DWORD sizeToKeepInMB = quotaInMB >> 1;
    DiagTrace(nullptr, __LINE__, "@TrimLogFiles|quotaInMB = %d, sizeToKeepInMB = %d", static_cast<int>(quotaInMB),
              static_cast<int>(sizeToKeepInMB));

    // Deletion order: the search's, or oldest first once sorted.
    std::vector<const WIN32_FIND_DATAA*> order;
    try {
        // Reserving here keeps the push_back calls below, which are outside the try block, from
        // allocating and throwing. The stored pointers stay valid because completed is not changed
        // again.
        order.reserve(completed.size());
    } catch (const std::bad_alloc&) {
        HRESULT hr = E_OUTOFMEMORY;
        DiagTrace(&hr, __LINE__, "@TrimLogFiles|Not enough memory to list the completed files");
        return;
    }
    for (const WIN32_FIND_DATAA& file : completed) order.push_back(&file);

    // Files before boundary are deleted, those from it on are kept. It starts at the end, so every
    // completed file goes when the active ones alone fill the size to keep.
    std::size_t boundary = order.size();
    if (WholeMegabytes(activeSize) < sizeToKeepInMB) {
        // Sort pointers, not the 320-byte records: a directory can hold 100,000 entries.
        std::sort(order.begin(), order.end(), [](const WIN32_FIND_DATAA* a, const WIN32_FIND_DATAA* b) {
            return os::CompareFileTime(&a->ftLastWriteTime, &b->ftLastWriteTime) < 0;
        });
        ByteCount retainedSize = activeSize;
        // The group that crosses the limit is still kept. With quota 100, 10 MB active and
        // completed files of 40, 20 and 30 MB from oldest to newest, the total grows from 10 to 40
        // to 60, passes 50, and only the 40 MB file goes. The list is not empty here, so boundary
        // - 1 is valid on entry.
        for (;;) {
            const FILETIME groupTime = order[boundary - 1]->ftLastWriteTime;
            // A group of equal last-write times is kept or deleted whole.
            while (boundary > 0 && SameTime(order[boundary - 1]->ftLastWriteTime, groupTime)) {
                retainedSize += order[boundary - 1]->nFileSizeLow;
                --boundary;
            }
            if (WholeMegabytes(retainedSize) >= sizeToKeepInMB || boundary == 0) break;
        }
        DiagTrace(nullptr, __LINE__, "@TrimLogFiles|Size to retain is %llu bytes (%f MB)", retainedSize,
                  Megabytes(retainedSize));
    }

    // Reached when even the oldest group was needed to pass the limit, for example a single 95 MB
    // file under a quota of 100 with 10 MB active.
    if (boundary == 0) {
        DiagTrace(nullptr, __LINE__, "@TrimLogFiles|All completed files are retained");
        return;
    }
    DiagTrace(nullptr, __LINE__, "@TrimLogFiles|Number of files to be deleted - %d", static_cast<int>(boundary));

    // The newest file selected for deletion, also when the list kept the
    // search's order because every completed file goes.
    FILETIME referenceTime = order[0]->ftLastWriteTime;
    for (std::size_t i = 0; i < boundary; ++i) {
        const WIN32_FIND_DATAA& file = *order[i];
        if (os::CompareFileTime(&file.ftLastWriteTime, &referenceTime) > 0) referenceTime = file.ftLastWriteTime;

        char path[MAX_PATH + 1];
        // Nothing is put between the two parts, so _pszLogDirectory must end in a path separator.
        HRESULT hr = StringCchPrintfExA(path, MAX_PATH + 1, nullptr, nullptr, 0, "%s%s", _pszLogDirectory, file.cFileName);
        if (hr < 0) {
            DiagTrace(&hr, __LINE__, "@TrimLogFiles|StringCchPrintfEx returned.");
            continue;
        }
        // A file that cannot be deleted is reported, and the loop goes on with the others.
        if (!os::DeleteFileA(path)) {
            hr = HResultFromWin32(os::GetLastError());
            DiagTrace(&hr, __LINE__, "@TrimLogFiles|Failed to delete completed file - %s", file.cFileName);
        }
    }

    WriteReferenceFile(referenceTime);
}

}  // namespace vorlog
