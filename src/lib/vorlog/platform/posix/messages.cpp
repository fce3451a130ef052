// Message texts for the Windows error codes this library and its back end
// report. Each is a short sentence of our own ending in "\r\n", as the
// system's texts do; an HRESULT of the Windows facility (0x8007xxxx) reads
// as its Windows error, as on Windows.
#include "vorlog/platform/platform.h"

#include <cstring>

#include "vorlog/platform/posix/errors.h"

namespace vorlog::os {
namespace {

constexpr DWORD kFormatMessageAllocateBuffer = 0x00000100;
constexpr DWORD kLangEnglishUs = 0x0409;
constexpr DWORD kLangSystemDefault = 0x0800;

struct MessageText {
    DWORD code;
    const char* text;
};

constexpr MessageText kMessages[] = {
    {ERROR_SUCCESS, "The operation succeeded.\r\n"},
    {ERROR_INVALID_FUNCTION, "The function is not valid here.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The file was not found.\r\n"},
    {ERROR_PATH_NOT_FOUND, "The path was not found.\r\n"},
    {posix::kErrorTooManyOpenFiles, "Too many files are open.\r\n"},
    {ERROR_ACCESS_DENIED, "Access was denied.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is not valid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory is available.\r\n"},
    {ERROR_BAD_FORMAT, "The program or library has a bad format.\r\n"},
    {posix::kErrorInvalidData, "The data is not valid.\r\n"},
    {ERROR_OUTOFMEMORY, "Not enough memory is available to finish the operation.\r\n"},
    {posix::kErrorNotSameDevice, "The file cannot be moved to another device.\r\n"},
    {ERROR_NO_MORE_FILES, "There are no more files.\r\n"},
    {ERROR_BAD_LENGTH, "The length of the data is wrong.\r\n"},
    {ERROR_WRITE_FAULT, "The device could not be written to.\r\n"},
    {posix::kErrorGenFailure, "The device or the system failed.\r\n"},
    {ERROR_SHARING_VIOLATION, "The file is in use by another process.\r\n"},
    {ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
    {ERROR_FILE_EXISTS, "The file already exists.\r\n"},
    {ERROR_INVALID_PARAMETER, "A parameter is not valid.\r\n"},
    {ERROR_DISK_FULL, "The disk is full.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The buffer is too small for the data.\r\n"},
    {ERROR_INVALID_NAME, "The file, directory or volume name is not valid.\r\n"},
    {ERROR_MOD_NOT_FOUND, "The library was not found.\r\n"},
    {ERROR_PROC_NOT_FOUND, "The procedure was not found in the library.\r\n"},
    {posix::kErrorDirNotEmpty, "The directory is not empty.\r\n"},
    {ERROR_BAD_PATHNAME, "The path name is not valid.\r\n"},
    {ERROR_BUSY, "The resource is busy.\r\n"},
    {ERROR_ALREADY_EXISTS, "The file or directory already exists.\r\n"},
    {ERROR_BAD_EXE_FORMAT, "The file is not a library or program of this system.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, "The file name or path is too long.\r\n"},
    {posix::kErrorFileTooLarge, "The file is too large.\r\n"},
    {ERROR_MORE_DATA, "More data is available.\r\n"},
    {WAIT_TIMEOUT, "The wait timed out.\r\n"},
    {ERROR_INVALID_ADDRESS, "The address is not valid.\r\n"},
    {posix::kErrorNoAccess, "The memory could not be accessed.\r\n"},
    {ERROR_CANTOPEN, "The configuration key could not be opened.\r\n"},
    {posix::kErrorTimeout, "The operation timed out.\r\n"},
    {posix::kErrorResourceLangNotFound, "No message exists in the requested language.\r\n"},
    {ERROR_WMI_INSTANCE_NOT_FOUND, "The trace session was not found.\r\n"},
};

constexpr const char* kGenericText = "An unknown error occurred.\r\n";

const char* TextFor(DWORD id) {
    // HRESULT_FROM_WIN32 values read as the Windows error they carry.
    if ((id & 0xFFFF0000u) == 0x80070000u) id &= 0xFFFFu;
    for (const MessageText& m : kMessages) {
        if (m.code == id) return m.text;
    }
    return kGenericText;
}

}  // namespace

// Only FORMAT_MESSAGE_FROM_SYSTEM with a caller's buffer is supported; the
// texts hold no inserts, so FORMAT_MESSAGE_IGNORE_INSERTS changes nothing.
// A text that does not fit with its terminator writes nothing and gives 0
// with ERROR_INSUFFICIENT_BUFFER.
DWORD FormatMessageA(DWORD dwFlags, const void* /*lpSource*/, DWORD dwMessageId, DWORD dwLanguageId, char* lpBuffer,
                     DWORD nSize, std::va_list* /*Arguments*/) {
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (dwFlags & kFormatMessageAllocateBuffer) != 0 ||
        lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (dwLanguageId != 0 && dwLanguageId != LANG_NEUTRAL_SUBLANG_DEFAULT && dwLanguageId != kLangEnglishUs &&
        dwLanguageId != kLangSystemDefault) {
        SetLastError(posix::kErrorResourceLangNotFound);
        return 0;
    }
    const char* text = TextFor(dwMessageId);
    const std::size_t len = std::strlen(text);
    if (nSize < len + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpBuffer, text, len + 1);
    return static_cast<DWORD>(len);
}

}  // namespace vorlog::os
