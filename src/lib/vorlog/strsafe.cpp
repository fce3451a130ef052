/*
 * Bounded formatting, measuring and copying of strings, with failures reported as HRESULTs. The
 * printf variants meet in FormatBounded, the variadic ones by way of their va_list counterparts.
 * Sizes include the terminator, and a result that does not fit is cut short, terminated and
 * reported as an error.
 */
#include "vorlog/strsafe.h"

#include <cstdio>
#include <cstring>

namespace vorlog {
namespace {

bool ValidCch(std::size_t cch) { return cch != 0 && cch <= kStrsafeMaxCch; }

// Formats into pszDest and reports the length written (terminator excluded).
HRESULT FormatBounded(char* pszDest, std::size_t cchDest, const char* pszFormat, std::va_list args,
                      std::size_t* pcchWritten) {
    int n = std::vsnprintf(pszDest, cchDest, pszFormat, args);
    if (n < 0) {
        // An encoding error leaves the contents unspecified: keep the
        // destination terminated and empty rather than trusting it.
        pszDest[0] = '\0';
        *pcchWritten = 0;
        return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    // n is the length the whole text needs, not what was stored. With cchDest 8, "abcdefgh" gives
    // n = 8, so "abcdefg" is kept, 7 is reported and the call fails.
    if (static_cast<std::size_t>(n) >= cchDest) {
        pszDest[cchDest - 1] = '\0';
        *pcchWritten = cchDest - 1;
        return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    *pcchWritten = static_cast<std::size_t>(n);
    return S_OK;
}

}  // namespace

HRESULT StringCchVPrintfA(char* pszDest, std::size_t cchDest, const char* pszFormat, std::va_list args) {
    // Nothing is written here, since there is no valid place for even a terminator.
    if (pszDest == nullptr || !ValidCch(cchDest)) return STRSAFE_E_INVALID_PARAMETER;
    if (pszFormat == nullptr) {
        pszDest[0] = '\0';
        return STRSAFE_E_INVALID_PARAMETER;
    }
    std::size_t written = 0;
    // Formatting consumes args, so the caller must not read from it again, only end it.
    return FormatBounded(pszDest, cchDest, pszFormat, args, &written);
}

HRESULT StringCchPrintfA(char* pszDest, std::size_t cchDest, const char* pszFormat, ...) {
    std::va_list args;
    va_start(args, pszFormat);
    HRESULT hr = StringCchVPrintfA(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return hr;
}

HRESULT StringCchVPrintfExA(char* pszDest, std::size_t cchDest, char** ppszDestEnd, std::size_t* pcchRemaining,
                            DWORD dwFlags, const char* pszFormat, std::va_list args) {
    // Nonzero flags are refused, and the invalid-parameter returns leave both output pointers
    // unwritten.
    if (pszDest == nullptr || !ValidCch(cchDest) || dwFlags != 0) return STRSAFE_E_INVALID_PARAMETER;
    if (pszFormat == nullptr) {
        pszDest[0] = '\0';
        return STRSAFE_E_INVALID_PARAMETER;
    }
    std::size_t written = 0;
    HRESULT hr = FormatBounded(pszDest, cchDest, pszFormat, args, &written);
    // Also set after truncation. The end points at the terminator and the remainder counts it:
    // "abc" in 8 gives pszDest + 3 and 5, a truncated text leaves 1.
    if (ppszDestEnd != nullptr) *ppszDestEnd = pszDest + written;
    if (pcchRemaining != nullptr) *pcchRemaining = cchDest - written;
    return hr;
}

HRESULT StringCchPrintfExA(char* pszDest, std::size_t cchDest, char** ppszDestEnd, std::size_t* pcchRemaining,
                           DWORD dwFlags, const char* pszFormat, ...) {
    std::va_list args;
    va_start(args, pszFormat);
    HRESULT hr = StringCchVPrintfExA(pszDest, cchDest, ppszDestEnd, pcchRemaining, dwFlags, pszFormat, args);
    va_end(args);
    return hr;
}

HRESULT StringCchLengthA(const char* psz, std::size_t cchMax, std::size_t* pcchLength) {
    HRESULT hr = STRSAFE_E_INVALID_PARAMETER;
    std::size_t length = 0;
    if (psz != nullptr && ValidCch(cchMax)) {
        // The terminator must lie within cchMax: "abc" has length 3 with cchMax 4, but fails with
        // 3.
        const void* end = std::memchr(psz, '\0', cchMax);
        if (end != nullptr) {
            length = static_cast<std::size_t>(static_cast<const char*>(end) - psz);
            hr = S_OK;
        }
    }
    // Written on failure too, as 0.
    if (pcchLength != nullptr) *pcchLength = length;
    return hr;
}

HRESULT StringCbCopyA(char* pszDest, std::size_t cbDest, const char* pszSrc) {
    if (pszDest == nullptr || !ValidCch(cbDest)) return STRSAFE_E_INVALID_PARAMETER;
    // A null source copies as an empty string and succeeds.
    if (pszSrc == nullptr) pszSrc = "";
    std::size_t i = 0;
    // i + 1 keeps one byte free for the terminator.
    for (; i + 1 < cbDest && pszSrc[i] != '\0'; ++i) pszDest[i] = pszSrc[i];
    pszDest[i] = '\0';
    // Looks at where the loop stopped: with cbDest 4, "abc" ends on its terminator and succeeds,
    // while "abcd" stops at 'd', leaving "abc" and an error.
    return pszSrc[i] == '\0' ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

}  // namespace vorlog
