#pragma once

namespace vorlog {

// One retention run over the trace directory: when completed and active trace
// files together reach QuotaInMB, deletes the oldest completed files until
// about half the quota remains and records the newest deleted file's time in
// the "reference" file. Reports every step; never fails outward.
void TrimLogFiles();

// The bytes of the trace files in the trace directory (completed and active
// together, as a run adds them up), counted without a report. False when the
// directory cannot be listed or holds no trace file.
bool MeasureTraceFiles(unsigned long long* bytes);

}  // namespace vorlog
