// The times that --since and --until take, in the forms journalctl users
// type them.
#pragma once

#include <cstdint>
#include <string>

namespace vorlogctl {

// Parses a point in time into ns since 1970 UTC. nowNs is "now"; words and
// times of day are in the local zone (TZ):
//   now, today, yesterday, tomorrow      (the last three: local midnight)
//   HH:MM, HH:MM:SS[.frac]               (that time today)
//   YYYY-MM-DD[( |T)HH:MM[:SS[.frac]]]   (local time; "Z", "+01:00", "-0500"
//                                         or " UTC" give the zone)
//   -SPAN, +SPAN, SPAN ago               (SPAN: "1h", "90s", "1h 30min",
//                                         "2 days", "1.5h"; units us, ms, s,
//                                         m/min, h, d, w, M/months, y)
//   @SECONDS                             (since 1970 UTC)
// A time before 1970 becomes 1970, one after the end of the 64-bit clock
// (2554) its end. False when the text is none of these, or a span is longer
// than that clock.
bool ParseTimeArgument(const std::string& text, std::uint64_t nowNs, std::uint64_t* ns);

}  // namespace vorlogctl
