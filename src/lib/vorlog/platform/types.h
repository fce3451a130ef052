// Windows-shaped types and constants shared by the core and every back end.
// Portable: this header never includes a system header of any platform, so
// the core compiles the same way whichever back end is linked in.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && defined(__i386__)
// Only 32-bit x86 Windows has a separate stdcall convention to name; elsewhere the macro is empty.
#define VL_WINAPI __stdcall
#else
#define VL_WINAPI
#endif

namespace vorlog {

using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;
using HRESULT = std::int32_t;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using TRACEHANDLE = std::uint64_t;
using REGSAM = DWORD;
using WCHAR = char16_t;  // UTF-16 on every platform, as the registry expects

using HANDLE = void*;
// Left incomplete on purpose of type checking: HKEY and HMODULE become distinct pointer types, so
// one can't be passed for the other, though both still convert to HANDLE.
struct HKEY__;
using HKEY = HKEY__*;
struct HMODULE__;
using HMODULE = HMODULE__*;
using FARPROC = void (*)();
using LPTHREAD_START_ROUTINE = DWORD(VL_WINAPI*)(void*);

// BOOL is an int, so any nonzero result means true; test against FALSE rather than comparing with
// TRUE.
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// A const variable rather than constexpr, because reinterpret_cast is not allowed in a constant
// expression. The value has all bits set, so a null check does not catch it.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Predefined keys carry the Windows values so the Win32 back end passes them through.
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));

// The two halves form one 64-bit count of 100-nanosecond steps since 1601. Combine them by
// shifting, since the struct is only 4-byte aligned.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// Months count from 1 and wDayOfWeek from 0 for Sunday, unlike struct tm, whose months count from
// 0.
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// Data1 to Data3 are integers in host byte order while Data4 is plain bytes, so the memory image
// differs from the printed digit order on little-endian machines.
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};

// The count includes the terminator, leaving 259 characters for the path.
inline constexpr DWORD MAX_PATH = 260;

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    // The high half comes before the low half, the reverse of FILETIME, so the pair can't be read
    // as one little-endian 64-bit value.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    char cFileName[MAX_PATH];
    char cAlternateFileName[14];
};
// The members add up to 318 bytes, and 4-byte alignment pads them to 320.
static_assert(sizeof(WIN32_FIND_DATAA) == 320);

// The layout the trace facility expects; 120 bytes on every target.
struct alignas(8) WNODE_HEADER {
    // Size in bytes of the whole block, including the strings placed behind the struct; string
    // offsets are checked against it.
    ULONG BufferSize;
    ULONG ProviderId;
    // WriteBack stores the session handle here.
    ULONGLONG HistoricalContext;
    LONGLONG TimeStamp;
    GUID Guid;
    ULONG ClientContext;
    ULONG Flags;
};
static_assert(sizeof(WNODE_HEADER) == 48);

// The caller allocates this struct with room behind it for the logger and file names. StartTraceA
// reads the settings from it, and after a successful start or control call the actual values are
// written back over them.
struct alignas(8) EVENT_TRACE_PROPERTIES {
    WNODE_HEADER Wnode;
    // In kilobytes, unlike Wnode.BufferSize, which is in bytes.
    ULONG BufferSize;
    ULONG MinimumBuffers;
    ULONG MaximumBuffers;
    // In megabytes; StartTraceA refuses 0.
    ULONG MaximumFileSize;
    ULONG LogFileMode;
    ULONG FlushTimer;
    ULONG EnableFlags;
    LONG AgeLimit;
    ULONG NumberOfBuffers;
    ULONG FreeBuffers;
    ULONG EventsLost;
    ULONG BuffersWritten;
    ULONG LogBuffersLost;
    ULONG RealTimeBuffersLost;
    HANDLE LoggerThreadId;
    // Both offsets count bytes from the start of the struct, and StartTraceA requires them to
    // point behind it.
    ULONG LogFileNameOffset;
    ULONG LoggerNameOffset;
};
// The fields before the handle take 104 bytes. With a 64-bit handle the total is 104 + 8 + 8 =
// 120; with a 32-bit one it is 116, which the 8-byte alignment pads to 120.
static_assert(sizeof(EVENT_TRACE_PROPERTIES) == 120);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, BufferSize) == 48);
// LoggerThreadId is pointer-sized: the offsets behind it differ between 32- and 64-bit.
static_assert(offsetof(EVENT_TRACE_PROPERTIES, LogFileNameOffset) == 104 + sizeof(void*));

// Windows error codes the library and its back ends use.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_BAD_FORMAT = 11;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_INVALID_ADDRESS = 487;
// StartTraceA and ControlTraceA return this for a block that is too small, and
// ERROR_INVALID_PARAMETER for bad contents.
inline constexpr DWORD ERROR_BAD_LENGTH = 24;
inline constexpr DWORD ERROR_WMI_INSTANCE_NOT_FOUND = 4201;
inline constexpr DWORD ERROR_CANTOPEN = 1011;
inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;

// Status values of the bounded string helpers and of the library.
inline constexpr HRESULT S_OK = 0;
// The low 16 bits hold a Win32 code: 0x57 is 87, ERROR_INVALID_PARAMETER. The cast makes the value
// negative, which is how an HRESULT signals failure.
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
// The low part 0x0E is 14, ERROR_OUTOFMEMORY, not ERROR_NOT_ENOUGH_MEMORY, which is 8.
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT STRSAFE_E_INSUFFICIENT_BUFFER = static_cast<HRESULT>(0x8007007Au);
// Equal to E_INVALIDARG, so the two can't be told apart or both be case labels in one switch.
inline constexpr HRESULT STRSAFE_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80070057u);

// Waits.
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
// A wait result adds the handle's index to its base. With at most 64 handles, signaled results
// span 0 to 63 and abandoned ones 128 to 191, so the ranges stay apart and below WAIT_TIMEOUT.
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_TIMEOUT = 258;
// Same bits as INFINITE, but this is a wait's result while INFINITE is a timeout argument.
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Duplicating handles.
inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 1;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 2;

// Registry.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
// The two view flags are combined with an access right such as KEY_QUERY_VALUE and choose the
// 32-bit or 64-bit registry view.
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;

// Files.
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD GENERIC_READ = 0x80000000u;
// Creation dispositions are plain values of which one is chosen, unlike the access bits above,
// which can be combined.
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// Shell folders.
inline constexpr int CSIDL_PROGRAM_FILESX86 = 0x2A;
inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;

// Message texts.
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
// A language id holds the sublanguage from bit 10 up: neutral language with sublanguage 1 gives
// 0x0400, and sublanguage 2 gives 0x0800.
inline constexpr DWORD LANG_NEUTRAL_SUBLANG_DEFAULT = 0x0400;
inline constexpr DWORD LANG_SYSTEM_DEFAULT = 0x0800;

// Dynamic loading.
inline constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x00000200;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
// Pinning keeps the module loaded until the process ends, and can't be combined with the
// unchanged-refcount flag.
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x00000001;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
// Makes the name argument an address inside the wanted module instead of a string.
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

// Trace sessions.
inline constexpr ULONG WNODE_FLAG_TRACED_GUID = 0x00020000;
inline constexpr ULONG EVENT_TRACE_FILE_MODE_NEWFILE = 0x00000008;
inline constexpr ULONG EVENT_TRACE_PRIVATE_LOGGER_MODE = 0x00000800;
inline constexpr ULONG EVENT_TRACE_PRIVATE_IN_PROC = 0x00020000;
inline constexpr ULONG EVENT_TRACE_CONTROL_QUERY = 0;
inline constexpr ULONG EVENT_TRACE_CONTROL_STOP = 1;
inline constexpr ULONG EVENT_TRACE_CONTROL_UPDATE = 2;
inline constexpr ULONG EVENT_TRACE_CONTROL_FLUSH = 3;
inline constexpr ULONG EVENT_CONTROL_CODE_DISABLE_PROVIDER = 0;
inline constexpr ULONG EVENT_CONTROL_CODE_ENABLE_PROVIDER = 1;
inline constexpr ULONG EVENT_CONTROL_CODE_CAPTURE_STATE = 2;

}  // namespace vorlog
