// Bounded formatting and copying with the semantics of the Windows SDK's
// safe-string functions, used on every platform so that truncation behaves
// the same everywhere: the destination is always terminated when its size is
// not 0; a result that does not fit is cut short and gives
// STRSAFE_E_INSUFFICIENT_BUFFER (0x8007007A); a size of 0 (or above
// kStrsafeMaxCch) gives STRSAFE_E_INVALID_PARAMETER (0x80070057) and writes
// nothing.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "vorlog/platform/types.h"

namespace vorlog {

inline constexpr std::size_t kStrsafeMaxCch = 2147483647;

HRESULT StringCchVPrintfA(char* pszDest, std::size_t cchDest, const char* pszFormat, std::va_list args);
HRESULT StringCchPrintfA(char* pszDest, std::size_t cchDest, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));

// As StringCchPrintfA; on success and on truncation *ppszDestEnd (if given)
// points at the terminator and *pcchRemaining (if given) counts the
// characters from there to the end of the destination, terminator included.
// dwFlags must be 0 (no flag is supported). Invalid parameters leave both
// outputs untouched.
HRESULT StringCchPrintfExA(char* pszDest, std::size_t cchDest, char** ppszDestEnd, std::size_t* pcchRemaining,
                           DWORD dwFlags, const char* pszFormat, ...) __attribute__((format(printf, 6, 7)));
HRESULT StringCchVPrintfExA(char* pszDest, std::size_t cchDest, char** ppszDestEnd, std::size_t* pcchRemaining,
                            DWORD dwFlags, const char* pszFormat, std::va_list args);

// Length of psz without terminator. No terminator among the first cchMax
// characters, a null psz, or cchMax 0 or above kStrsafeMaxCch give
// STRSAFE_E_INVALID_PARAMETER and *pcchLength 0.
HRESULT StringCchLengthA(const char* psz, std::size_t cchMax, std::size_t* pcchLength);

// Copies pszSrc into a destination of cbDest bytes.
HRESULT StringCbCopyA(char* pszDest, std::size_t cbDest, const char* pszSrc);

// A Windows error code as an HRESULT: itself when 0 or negative as a signed
// 32-bit value, otherwise 0x80070000 | (e & 0xFFFF).
constexpr HRESULT HResultFromWin32(DWORD e) {
    return static_cast<LONG>(e) <= 0 ? static_cast<HRESULT>(e)
                                     : static_cast<HRESULT>(0x80070000u | (e & 0xFFFFu));
}

}  // namespace vorlog
