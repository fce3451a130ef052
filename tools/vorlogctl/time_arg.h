// The times that --since and --until take, in the forms journalctl users
// type them.
#pragma once

#include <cstdint>
#include <string>

namespace vorlogctl {

// Parses a point in time into ns since 1970 UTC. nowNs is "now"; words,
// times of day and dates are in the local zone (TZ) unless they end in " UTC"
// (any case):
//   now, today, yesterday, tomorrow      (the last three: midnight)
//   HH:MM, HH:MM:SS[.frac]               (that time today)
//   [WEEKDAY ]YYYY-MM-DD[( |T)HH:MM[:SS[.frac]]]
//                                        (WEEKDAY: "Fri" or "friday", which
//                                         must be the date's; YY-M-D as well,
//                                         YY 69-99 in 1900s, else 2000s;
//                                         "Z", "+01:00" or "-0500" after a
//                                         time give the zone)
//   -SPAN, +SPAN, SPAN ago               (SPAN: "1h", "90s", "1h 30min",
//                                         "2 days", "1.5h"; units us, ms, s,
//                                         m/min, h, d, w, M/months, y)
//   @SECONDS                             (since 1970 UTC)
// A time before 1970 becomes 1970, one after the end of the 64-bit clock
// (2554) its end. False when the text is none of these, names a day the
// calendar lacks (2023-02-29), or a span is longer than that clock.
bool ParseTimeArgument(const std::string& text, std::uint64_t nowNs, std::uint64_t* ns);

}  // namespace vorlogctl
