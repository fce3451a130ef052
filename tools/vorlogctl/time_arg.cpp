#include "time_arg.h"

#include <time.h>

#include <chrono>
#include <cctype>
#include <optional>

namespace vorlogctl {
namespace {

namespace chr = std::chrono;

constexpr std::uint64_t kSecond = 1000000000ull;
constexpr std::int64_t kDaySeconds = 86400;

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool EndsWithNoCase(const std::string& s, const char* suffix) {
    const std::string::size_type n = std::char_traits<char>::length(suffix);
    if (s.size() < n) return false;
    for (std::string::size_type i = 0; i < n; ++i) {
        if (Lower(s[s.size() - n + i]) != Lower(suffix[i])) return false;
    }
    return true;
}

// A run of digits at p, as a number, when there are minCount to maxCount of
// them; p is left after them.
bool Digits(const char** p, int minCount, int maxCount, int* value) {
    int n = 0, v = 0;
    for (; IsDigit(**p); ++*p, ++n) {
        if (n == maxCount) return false;
        v = v * 10 + (**p - '0');
    }
    if (n < minCount) return false;
    *value = v;
    return true;
}

bool FromSeconds(std::int64_t secs, std::uint64_t frac, std::uint64_t* ns) {
    if (secs < 0) {
        *ns = 0;
        return true;
    }
    // Past the end of a 64-bit ns clock (the year 2554): the end of the clock,
    // as a time before 1970 is its start.
    if (static_cast<std::uint64_t>(secs) > (UINT64_MAX - frac) / kSecond) {
        *ns = UINT64_MAX;
        return true;
    }
    *ns = static_cast<std::uint64_t>(secs) * kSecond + frac;
    return true;
}

// ".5", ",25": the fraction of a second in ns; p is left after its digits.
bool ParseFraction(const char** p, std::uint64_t* frac) {
    *frac = 0;
    if (**p != '.' && **p != ',') return true;
    ++*p;
    if (!IsDigit(**p)) return false;
    std::uint64_t scale = 100000000;
    while (IsDigit(**p)) {
        *frac += static_cast<std::uint64_t>(**p - '0') * scale;
        scale /= 10;
        ++*p;
    }
    return true;
}

struct TimeOfDay {
    int h = 0, mi = 0, s = 0;
    std::uint64_t frac = 0;
};

// "HH:MM[:SS[.frac]]"; p is left after it.
bool ParseClock(const char** p, TimeOfDay* t) {
    if (!Digits(p, 2, 2, &t->h) || **p != ':') return false;
    ++*p;
    if (!Digits(p, 2, 2, &t->mi)) return false;
    if (**p == ':') {
        ++*p;
        if (!Digits(p, 2, 2, &t->s) || !ParseFraction(p, &t->frac)) return false;
    }
    return t->h <= 23 && t->mi <= 59 && t->s <= 60;
}

// Where the time of day t falls on a day: in UTC, or in the local zone
// (TZ), where mktime takes care of daylight saving time.
bool OnDay(chr::sys_days day, const TimeOfDay& t, bool utc, std::uint64_t* ns) {
    if (utc) {
        const std::int64_t secs = day.time_since_epoch().count() * kDaySeconds + t.h * 3600 + t.mi * 60 + t.s;
        return FromSeconds(secs, t.frac, ns);
    }
    const chr::year_month_day ymd{day};
    tm lt{};
    lt.tm_year = static_cast<int>(ymd.year()) - 1900;
    lt.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    lt.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    lt.tm_hour = t.h;
    lt.tm_min = t.mi;
    lt.tm_sec = t.s;
    lt.tm_isdst = -1;
    const time_t secs = mktime(&lt);
    if (secs == static_cast<time_t>(-1)) return false;
    return FromSeconds(secs, t.frac, ns);
}

// The day of nowNs, in UTC or in the local zone, moved by dayOffset days.
bool DayOfNow(std::uint64_t nowNs, int dayOffset, bool utc, chr::sys_days* day) {
    const time_t now = static_cast<time_t>(nowNs / kSecond);
    if (utc) {
        *day = chr::floor<chr::days>(chr::sys_seconds{chr::seconds{now}}) + chr::days{dayOffset};
        return true;
    }
    tm t{};
    if (localtime_r(&now, &t) == nullptr) return false;
    *day = chr::sys_days{chr::year{t.tm_year + 1900} / (t.tm_mon + 1) / t.tm_mday} + chr::days{dayOffset};
    return true;
}

constexpr const char* kWeekdays[7][2] = {
    {"sun", "sunday"}, {"mon", "monday"}, {"tue", "tuesday"}, {"wed", "wednesday"},
    {"thu", "thursday"}, {"fri", "friday"}, {"sat", "saturday"},
};

// "Fri ", "friday ": the day of the week named (any case, in English); p is
// left after the spaces that follow it. Nothing when no name starts p.
bool ParseWeekday(const char** p, std::optional<chr::weekday>* wd) {
    const char* q = *p;
    std::string word;
    while (std::isalpha(static_cast<unsigned char>(*q))) word += Lower(*q++);
    if (word.empty()) return true;
    if (*q != ' ') return false;
    for (unsigned i = 0; i < 7; ++i) {
        if (word == kWeekdays[i][0] || word == kWeekdays[i][1]) *wd = chr::weekday{i};
    }
    if (!wd->has_value()) return false;
    while (*q == ' ') ++q;
    *p = q;
    return true;
}

// "YYYY-M-D" or "YY-M-D" (1969 to 2068, as strptime's %y): the day, when
// there is one such in the calendar.
bool ParseDate(const char** p, chr::sys_days* day) {
    const char* start = *p;
    int y = 0, mo = 0, d = 0;
    if (!Digits(p, 2, 4, &y)) return false;
    const std::ptrdiff_t yearDigits = *p - start;
    if (yearDigits == 3) return false;
    if (yearDigits == 2) y += y < 69 ? 2000 : 1900;
    if (**p != '-') return false;
    ++*p;
    if (!Digits(p, 1, 2, &mo) || **p != '-') return false;
    ++*p;
    if (!Digits(p, 1, 2, &d)) return false;
    const chr::year_month_day ymd{chr::year{y}, chr::month{static_cast<unsigned>(mo)},
                                  chr::day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return false;
    *day = chr::sys_days{ymd};
    return true;
}

// "Z", "+01:00", "-0500", "+01": the zone's offset east of UTC in seconds.
bool ParseOffset(const char** p, std::int64_t* offsetSec) {
    const int sign = **p == '-' ? -1 : 1;
    ++*p;
    const char* start = *p;
    int oh = 0, om = 0;
    if (!Digits(p, 2, 4, &oh)) return false;
    if (*p - start == 4) {
        om = oh % 100;
        oh /= 100;
    } else if (*p - start != 2) {
        return false;
    } else if (**p == ':') {
        ++*p;
        if (!Digits(p, 2, 2, &om)) return false;
    }
    if (oh > 23 || om > 59) return false;
    *offsetSec = sign * (oh * 3600 + om * 60);
    return true;
}

// [WEEKDAY ]DATE[( |T)CLOCK[ZONE]]
bool ParseAbsolute(const std::string& text, bool utc, std::uint64_t* ns) {
    const char* p = text.c_str();
    std::optional<chr::weekday> weekday;
    chr::sys_days day;
    if (!ParseWeekday(&p, &weekday) || !ParseDate(&p, &day)) return false;
    if (weekday && *weekday != chr::weekday{day}) return false;
    TimeOfDay t;
    bool haveTime = false;
    if (*p == 'T' || *p == ' ') {
        ++p;
        if (!ParseClock(&p, &t)) return false;
        haveTime = true;
    }
    std::int64_t offsetSec = 0;
    bool zoned = false;
    if (*p == 'Z' || *p == 'z') {
        zoned = true;
        ++p;
    } else if (haveTime && (*p == '+' || *p == '-')) {
        if (!ParseOffset(&p, &offsetSec)) return false;
        zoned = true;
    }
    if (*p != '\0' || (zoned && utc)) return false;
    if (!zoned) return OnDay(day, t, utc, ns);
    const std::int64_t secs =
        day.time_since_epoch().count() * kDaySeconds + t.h * 3600 + t.mi * 60 + t.s - offsetSec;
    return FromSeconds(secs, t.frac, ns);
}

// A word or a time of day, on the day of nowNs.
bool ParseOnToday(const std::string& text, std::uint64_t nowNs, bool utc, std::uint64_t* ns) {
    int dayOffset = 0;
    TimeOfDay t;
    if (text == "today") {
    } else if (text == "yesterday") {
        dayOffset = -1;
    } else if (text == "tomorrow") {
        dayOffset = 1;
    } else {
        const char* p = text.c_str();
        if (!ParseClock(&p, &t) || *p != '\0') return false;
    }
    chr::sys_days day;
    return DayOfNow(nowNs, dayOffset, utc, &day) && OnDay(day, t, utc, ns);
}

struct Unit {
    const char* name;
    std::uint64_t ns;
};

// As systemd's time spans: a month is 30.44 days, a year 365.25 days.
constexpr Unit kUnits[] = {
    {"us", 1000ull}, {"usec", 1000ull}, {"ms", 1000000ull}, {"msec", 1000000ull},
    {"s", kSecond}, {"sec", kSecond}, {"second", kSecond}, {"seconds", kSecond},
    {"m", 60 * kSecond}, {"min", 60 * kSecond}, {"minute", 60 * kSecond}, {"minutes", 60 * kSecond},
    {"h", 3600 * kSecond}, {"hr", 3600 * kSecond}, {"hour", 3600 * kSecond}, {"hours", 3600 * kSecond},
    {"d", 86400 * kSecond}, {"day", 86400 * kSecond}, {"days", 86400 * kSecond},
    {"w", 604800 * kSecond}, {"week", 604800 * kSecond}, {"weeks", 604800 * kSecond},
    {"M", 2629800 * kSecond}, {"month", 2629800 * kSecond}, {"months", 2629800 * kSecond},
    {"y", 31557600 * kSecond}, {"year", 31557600 * kSecond}, {"years", 31557600 * kSecond},
};
// "1h 30min", "90s", "1.5h", "2 days": the sum in ns. A number without a
// unit is seconds. False on anything else or a sum beyond 64 bits.
bool ParseSpan(const char* p, std::uint64_t* total) {
    unsigned __int128 sum = 0;
    bool any = false;
    for (;;) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        if (!IsDigit(*p)) return false;
        unsigned __int128 whole = 0;
        while (IsDigit(*p)) {
            whole = whole * 10 + static_cast<unsigned>(*p - '0');
            if (whole > UINT64_MAX) return false;
            ++p;
        }
        std::uint64_t fracDigits = 0, fracScale = 1;
        if (*p == '.') {
            ++p;
            if (!IsDigit(*p)) return false;
            for (; IsDigit(*p); ++p) {
                if (fracScale >= 1000000000000000000ull) continue;  // finer than any unit can show
                fracDigits = fracDigits * 10 + static_cast<unsigned>(*p - '0');
                fracScale *= 10;
            }
        }
        while (*p == ' ') ++p;
        const char* unitStart = p;
        while (std::isalpha(static_cast<unsigned char>(*p))) ++p;
        const std::string unit(unitStart, p);
        std::uint64_t scale = 0;
        if (unit.empty()) {
            scale = kSecond;
        } else {
            for (const Unit& u : kUnits) {
                if (unit == u.name) scale = u.ns;
            }
            if (scale == 0) return false;
        }
        sum += whole * scale + static_cast<unsigned __int128>(fracDigits) * scale / fracScale;
        if (sum > UINT64_MAX) return false;
        any = true;
    }
    *total = static_cast<std::uint64_t>(sum);
    return any;
}

bool ParseRelative(const std::string& t, std::uint64_t nowNs, std::uint64_t* ns) {
    int sign = 0;
    std::string span;
    constexpr const char* kAgo = " ago";
    if (t.size() > 1 && (t[0] == '-' || t[0] == '+')) {
        sign = t[0] == '-' ? -1 : 1;
        span = t.substr(1);
    } else if (t.size() > 4 && t.compare(t.size() - 4, 4, kAgo) == 0) {
        sign = -1;
        span = t.substr(0, t.size() - 4);
    } else {
        return false;
    }
    std::uint64_t d = 0;
    if (!ParseSpan(span.c_str(), &d)) return false;
    if (sign < 0) {
        *ns = d > nowNs ? 0 : nowNs - d;
        return true;
    }
    *ns = d > UINT64_MAX - nowNs ? UINT64_MAX : nowNs + d;
    return true;
}

bool ParseEpoch(const std::string& t, std::uint64_t* ns) {
    if (t.size() < 2 || t[0] != '@' || !IsDigit(t[1]) || t.size() > 32) return false;
    const char* p = t.c_str() + 1;
    std::int64_t secs = 0;
    for (; IsDigit(*p); ++p) {
        if (secs > (INT64_MAX - 9) / 10) return false;
        secs = secs * 10 + (*p - '0');
    }
    std::uint64_t frac = 0;
    if (!ParseFraction(&p, &frac) || *p != '\0') return false;
    return FromSeconds(secs, frac, ns);
}

}  // namespace

bool ParseTimeArgument(const std::string& text, std::uint64_t nowNs, std::uint64_t* ns) {
    if (text == "now") {
        *ns = nowNs;
        return true;
    }
    if (ParseRelative(text, nowNs, ns) || ParseEpoch(text, ns)) return true;
    // " UTC" (any case) after a date, a time of day or a word puts it in UTC.
    constexpr const char* kUtcSuffix = " utc";
    const bool utc = EndsWithNoCase(text, kUtcSuffix);
    const std::string body = utc ? text.substr(0, text.size() - 4) : text;
    return ParseOnToday(body, nowNs, utc, ns) || ParseAbsolute(body, utc, ns);
}

}  // namespace vorlogctl
