// The one reporting routine of the library: one line per call on the
// debugger output, "LINE <n>|<message>[|HRESULT=0x%08X: <status text>]".
#pragma once

#include "vorlog/platform/types.h"

namespace vorlog {

inline constexpr HRESULT kStatusTracingDisabled = 0x20040001;
inline constexpr std::size_t kDiagLineSize = 256;

// phr may be null (no status part); pszFormat may be null (no message).
// A message longer than the line is cut so that the line stays within its
// 256-byte buffer and terminated.
void DiagTrace(const HRESULT* phr, int line, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));

}  // namespace vorlog
