// dump --follow: the active file of a live session as its records reach the
// file, and the files after it as the session rolls.
#pragma once

#include <string>
#include <vector>

#include "event_view.h"
#include "filter.h"
#include "vorlog/traceformat/reader.h"

namespace vorlogctl {

// dump.cpp: one event as dump prints it.
void PrintDumpEvent(const vorlog::trace::TraceEvent& e, const std::string& file, bool json, bool local);
// dump.cpp: a lost-events record as dump prints it.
void PrintDumpLost(const vorlog::trace::TraceLost& l, const std::string& file, bool json, bool local);

// Prints the last events of the inputs (files or directories): view.lastN,
// 10 when not given; then new ones as they come (with view's delta and
// colour), until the output fails or the process is stopped. A file input
// is followed by its successors (NAME-N.etl, then NAME-(N+1).etl, ...); a
// directory by every trace file that appears in it. False on an unreadable
// input.
bool FollowTraces(const std::vector<std::string>& inputs, const EventFilter& filter, bool json, bool local,
                  const ViewOptions& view);

// Test hook: polls end after this many rounds without news (0: never).
void SetFollowIdleRoundsForTesting(unsigned rounds);

}  // namespace vorlogctl
