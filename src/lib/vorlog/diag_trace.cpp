#include "vorlog/diag_trace.h"

#include <cstdarg>
#include <cstring>

#include "vorlog/platform/platform.h"
#include "vorlog/strsafe.h"

namespace vorlog {

void DiagTrace(const HRESULT* phr, int line, const char* pszFormat, ...) {
    // Reporting must not disturb the caller's last error.
    const DWORD savedError = os::GetLastError();
    char buffer[kDiagLineSize];
    buffer[0] = '\0';
    std::size_t used = 0;

    // Each piece is cut at the buffer's end and the buffer stays terminated,
    // so an over-long message loses its tail instead of overrunning the line.
    auto vappend = [&](const char* fmt, std::va_list args) {
        char* end = nullptr;
        StringCchVPrintfExA(buffer + used, kDiagLineSize - used, &end, nullptr, 0, fmt, args);
        if (end != nullptr) used = static_cast<std::size_t>(end - buffer);
    };
    auto append = [&](const char* fmt, ...) {
        std::va_list args;
        va_start(args, fmt);
        vappend(fmt, args);
        va_end(args);
    };

    append("LINE %d|", line);

    if (pszFormat != nullptr && used < kDiagLineSize - 1) {
        std::va_list args;
        va_start(args, pszFormat);
        vappend(pszFormat, args);
        va_end(args);
    }

    if (phr != nullptr && used < kDiagLineSize - 1) {
        // The status part is all or nothing: a cut "|HRESULT=0x2004" would mislead.
        char part[32];
        StringCchPrintfA(part, sizeof part, "|HRESULT=0x%08X: ", static_cast<unsigned>(*phr));
        const bool partFits = std::strlen(part) < kDiagLineSize - used;
        if (partFits) append("%s", part);
        if (partFits && used < kDiagLineSize - 1) {
            if (*phr == kStatusTracingDisabled) {
                const char* text = "Vorwake Logging feature is disabled.";
                if (std::strlen(text) < kDiagLineSize - used) append("%s", text);
            } else {
                DWORD n = os::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                             static_cast<DWORD>(*phr), LANG_NEUTRAL_SUBLANG_DEFAULT, buffer + used,
                                             static_cast<DWORD>(kDiagLineSize - used), nullptr);
                if (n > 0 && n < kDiagLineSize - used) {
                    used += n;
                }
                buffer[used] = '\0';
            }
        }
    }

    if (used > 0) os::OutputDebugStringA(buffer);
    os::SetLastError(savedError);
}

}  // namespace vorlog
