/*
 * Turns the text of the filter options into an EventFilter and tests trace events against it.
 * AddFilterOptions registers the options; the callbacks for provider, level and times normalise or
 * parse the text and throw a ValidationError when it does not fit, so Accepts can compare ready
 * values and never parses times or levels itself. Times go through ParseTimeArg, which tries the
 * relative form first and then the absolute one, both ending as nanoseconds since 1970. The
 * callbacks keep the raw EventFilter pointer, so the filter has to outlive the parsing of the
 * command line.
 */
#include "filter.h"

#include <fnmatch.h>
#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorlogctl {
namespace {

// Uses the wall clock, not a monotonic one, because the result is compared with event times
// counted from 1970.
std::uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

bool AllDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Braces are removed only as a pair around 36 characters. Lower case matters because Accepts
// compares GUIDs as exact text.
std::string NormaliseGuid(std::string s) {
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Expects the output of NormaliseGuid: 36 characters with dashes after 8, 12, 16 and 20 hex
// digits. Braces that were left on make the length wrong and fail here.
bool ValidGuidText(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so the leap day comes last and January and February belong
    // to the year before.
    y -= m <= 2;
    // The y - 399 makes the division round down for negative years; plain integer division would
    // round towards zero.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years, or 146097 days. For 1970-01-01 the era is 4 and doe is 135080, so
    // 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Walks p through date, optional time, optional fraction and optional zone; *ns is written only on
// success.
bool ParseAbsolute(const std::string& t, std::uint64_t* ns) {
    int y, mo, d, h = 0, mi = 0, s = 0, n = 0;
    const char* p = t.c_str();
    // %n stores how many characters were consumed. Requiring 10 enforces the padded form:
    // "2026-1-05" yields three numbers but only 9 characters, and is refused.
    if (std::sscanf(p, "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3 || n != 10) return false;
    p += n;
    std::uint64_t frac = 0;
    bool haveTime = false;
    if (*p == 'T' || *p == ' ') {
        if (std::sscanf(p + 1, "%2d:%2d%n", &h, &mi, &n) != 2 || n != 5) return false;
        p += 1 + n;
        if (*p == ':') {
            if (std::sscanf(p + 1, "%2d%n", &s, &n) != 1 || n != 2) return false;
            p += 3;
            if (*p == '.' || *p == ',') {
                ++p;
                // The first decimal is worth 100000000 ns, so ".5" adds 500000000. After nine
                // digits scale is 0, and further digits are consumed without effect.
                std::uint64_t scale = 100000000;
                if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
                while (std::isdigit(static_cast<unsigned char>(*p))) {
                    frac += static_cast<std::uint64_t>(*p - '0') * scale;
                    scale /= 10;
                    ++p;
                }
            }
        }
        haveTime = true;
    }
    // Second 60 is let through for leap seconds; in the UTC arithmetic below it equals second 0 of
    // the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
    std::int64_t offsetSec = 0;
    bool zoned = false;
    if (*p == 'Z' || *p == 'z') {
        zoned = true;
        ++p;
    } else if (haveTime && (*p == '+' || *p == '-')) {
        int oh = 0, om = 0;
        const int sign = *p == '-' ? -1 : 1;
        // Three offset spellings are taken: "+01:00" here, then "+01" and "+0100" in the next
        // branch, where the minutes are optional.
        if (std::sscanf(p + 1, "%2d:%2d%n", &oh, &om, &n) == 2 && n == 5) {
            p += 1 + n;
        } else if (std::sscanf(p + 1, "%2d%n", &oh, &n) == 1 && n == 2) {
            p += 1 + n;
            if (std::sscanf(p, "%2d%n", &om, &n) == 1 && n == 2) p += n;
        } else {
            return false;
        }
        // The offset is later subtracted to reach UTC: 10:00+01:00 gives 3600 here and becomes
        // 09:00Z.
        offsetSec = sign * (oh * 3600 + om * 60);
        zoned = true;
    }
    // Anything left after the recognised parts makes the whole text invalid.
    if (*p != '\0') return false;
    std::int64_t secs;
    if (zoned) {
        secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s -
               offsetSec;
    } else {
        tm lt{};
        lt.tm_year = y - 1900;
        lt.tm_mon = mo - 1;
        lt.tm_mday = d;
        lt.tm_hour = h;
        lt.tm_min = mi;
        lt.tm_sec = s;
        // -1 lets mktime decide whether daylight saving time applies on that date.
        lt.tm_isdst = -1;
        secs = mktime(&lt);
    }
    // Rejects times before 1970, which the unsigned result cannot hold, and also the -1 that
    // mktime returns on failure.
    if (secs < 0) return false;
    *ns = static_cast<std::uint64_t>(secs) * 1000000000u + frac;
    return true;
}

bool ParseRelative(const std::string& t, std::uint64_t now, std::uint64_t* ns) {
    if (t == "now") {
        *ns = now;
        return true;
    }
    // The shortest valid form has three characters, such as "-1s".
    if (t.size() < 3 || t[0] != '-') return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(t.c_str() + 1, &end, 10);
    if (end == t.c_str() + 1) return false;
    const std::string unit = end;
    std::uint64_t scale;
    if (unit == "ms") scale = 1000000ull;
    else if (unit == "s") scale = 1000000000ull;
    else if (unit == "m" || unit == "min") scale = 60ull * 1000000000ull;
    else if (unit == "h") scale = 3600ull * 1000000000ull;
    else if (unit == "d") scale = 86400ull * 1000000000ull;
    else return false;
    // Comparing by division avoids overflow in v * scale. A span reaching back beyond 1970 is
    // clamped to 0, which as a lower bound excludes nothing.
    if (v > now / scale) {
        *ns = 0;
        return true;
    }
    *ns = now - v * scale;
    return true;
}

}  // namespace

// The two forms cannot be confused: a relative time is "now" or starts with a minus sign, an
// absolute one starts with its year. When both fail, *ns is untouched.
bool ParseTimeArg(const std::string& text, std::uint64_t nowNs, std::uint64_t* ns) {
    return ParseRelative(text, nowNs, ns) || ParseAbsolute(text, ns);
}

// The index in kNames is the level number. The loop starts at 1, so the empty placeholder for 0 is
// never matched; level 0 can only be given as a digit.
bool ParseLevelArg(const std::string& text, std::uint32_t* level) {
    static const char* const kNames[] = {"", "critical", "error", "warning", "information", "verbose"};
    for (std::uint32_t i = 1; i < 6; ++i) {
        if (text == kNames[i] || (text == "info" && i == 4)) {
            *level = i;
            return true;
        }
    }
    // Three digits at most keep atoi within range. A value such as 300 is stored before false is
    // returned, so callers may use *level only on true.
    if (!AllDigits(text) || text.size() > 3) return false;
    *level = static_cast<std::uint32_t>(std::atoi(text.c_str()));
    return *level <= 255;
}

// All conditions must hold; an empty string or unset optional skips its test. Because pid and tid
// are optionals, 0 is a real value to match and not "any".
bool EventFilter::Accepts(const vorlog::trace::TraceEvent& e) const {
    // Level 0 events are recorded at every level, so every level shows them.
    if (e.level != 0 && e.level > maxLevel) return false;
    if (pid && e.processId != *pid) return false;
    if (tid && e.threadId != *tid) return false;
    if (sinceNs && e.timeNs < *sinceNs) return false;
    if (untilNs && e.timeNs > *untilNs) return false;
    if (!provider.empty() && vorlog::trace::FormatGuid(e.provider) != provider) return false;
    if (!event.empty()) {
        // An all-digit text selects raw events by id, compared as text, so "007" does not match id
        // 7. Other text is a case-sensitive glob on the schema name, and events without a schema
        // fail it.
        if (AllDigits(event)) {
            if (e.typed || std::to_string(e.id) != event) return false;
        } else if (e.schema == nullptr || fnmatch(event.c_str(), e.schema->name.c_str(), 0) != 0) {
            return false;
        }
    }
    return true;
}

void AddFilterOptions(CLI::App* app, EventFilter* f) {
    app->add_option_function<std::string>(
           "--provider",
           [f](const std::string& v) {
               f->provider = NormaliseGuid(v);
               if (!ValidGuidText(f->provider)) throw CLI::ValidationError("--provider", "not a GUID: " + v);
           },
           "Only events of this provider (GUID)")
        ->type_name("GUID");
    app->add_option("--event", f->event, "Only events of this name (a typed event; * and ? match) or id (a raw event)")
        ->type_name("NAME|ID");
    app->add_option_function<std::string>(
           "--level",
           [f](const std::string& v) {
               if (!ParseLevelArg(v, &f->maxLevel)) throw CLI::ValidationError("--level", "not a level: " + v);
           },
           "Only events of this level or more severe: critical (1), error, warning, information, verbose (5)")
        ->type_name("LEVEL");
    app->add_option_function<std::uint32_t>("--pid", [f](std::uint32_t v) { f->pid = v; }, "Only events of this process");
    app->add_option_function<std::uint32_t>("--tid", [f](std::uint32_t v) { f->tid = v; }, "Only events of this thread");
    // Builds the callback for one time option. out and name are captured by value because the
    // callback runs during parsing, after this function has returned; "now" is also read then,
    // separately for each option.
    auto time = [](std::optional<std::uint64_t>* out, const char* name) {
        return [out, name](const std::string& v) {
            std::uint64_t ns = 0;
            if (!ParseTimeArg(v, NowNs(), &ns)) {
                throw CLI::ValidationError(name, "not an ISO 8601 time (2026-12-23T10:00:00Z) or a relative one "
                                                 "(-10m): " + v);
            }
            *out = ns;
        };
    };
    app->add_option_function<std::string>("--since", time(&f->sinceNs, "--since"),
                                          "Only events at or after this time: ISO 8601 (2026-12-23T10:00:00Z; no zone: "
                                          "local time) or relative to now (-10m, -2h, -30s, -1d)")
        ->type_name("TIME");
    app->add_option_function<std::string>("--until", time(&f->untilNs, "--until"), "Only events at or before this time")
        ->type_name("TIME");
}

}  // namespace vorlogctl
