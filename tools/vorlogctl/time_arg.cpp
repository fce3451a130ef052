#include "time_arg.h"

#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace vorlogctl {
namespace {

constexpr std::uint64_t kSecond = 1000000000ull;

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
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

// The local time of day h:mi:s on the day `dayOffset` days from the day of
// nowNs; mktime takes care of month ends and of daylight saving time.
bool LocalDayTime(std::uint64_t nowNs, int dayOffset, int h, int mi, int s, std::uint64_t frac, std::uint64_t* ns) {
    const time_t now = static_cast<time_t>(nowNs / kSecond);
    tm t{};
    if (localtime_r(&now, &t) == nullptr) return false;
    t.tm_mday += dayOffset;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    const time_t secs = mktime(&t);
    if (secs == static_cast<time_t>(-1)) return false;
    return FromSeconds(secs, frac, ns);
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

bool ParseTimeOfDay(const std::string& t, std::uint64_t nowNs, std::uint64_t* ns) {
    int h = 0, mi = 0, s = 0, n = 0;
    const char* p = t.c_str();
    if (!IsDigit(p[0]) || std::sscanf(p, "%2d:%2d%n", &h, &mi, &n) != 2 || n != 5) return false;
    p += n;
    std::uint64_t frac = 0;
    if (*p == ':') {
        if (!IsDigit(p[1]) || std::sscanf(p + 1, "%2d%n", &s, &n) != 1 || n != 2) return false;
        p += 3;
        if (!ParseFraction(&p, &frac)) return false;
    }
    if (*p != '\0' || h > 23 || mi > 59 || s > 60) return false;
    return LocalDayTime(nowNs, 0, h, mi, s, frac, ns);
}

bool ParseAbsolute(std::string t, std::uint64_t* ns) {
    if (t.size() > 4 && t.compare(t.size() - 4, 4, " UTC") == 0) t.replace(t.size() - 4, 4, "Z");
    int y, mo, d, h = 0, mi = 0, s = 0, n = 0;
    const char* p = t.c_str();
    if (!IsDigit(p[0]) || std::sscanf(p, "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3 || n != 10) return false;
    p += n;
    std::uint64_t frac = 0;
    bool haveTime = false;
    if (*p == 'T' || *p == ' ') {
        if (!IsDigit(p[1]) || std::sscanf(p + 1, "%2d:%2d%n", &h, &mi, &n) != 2 || n != 5) return false;
        p += 1 + n;
        if (*p == ':') {
            if (!IsDigit(p[1]) || std::sscanf(p + 1, "%2d%n", &s, &n) != 1 || n != 2) return false;
            p += 3;
            if (!ParseFraction(&p, &frac)) return false;
        }
        haveTime = true;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
    std::int64_t offsetSec = 0;
    bool zoned = false;
    if (*p == 'Z' || *p == 'z') {
        zoned = true;
        ++p;
    } else if (haveTime && (*p == '+' || *p == '-')) {
        int oh = 0, om = 0;
        const int sign = *p == '-' ? -1 : 1;
        if (std::sscanf(p + 1, "%2d:%2d%n", &oh, &om, &n) == 2 && n == 5) {
            p += 1 + n;
        } else if (std::sscanf(p + 1, "%2d%n", &oh, &n) == 1 && n == 2) {
            p += 1 + n;
            if (std::sscanf(p, "%2d%n", &om, &n) == 1 && n == 2) p += n;
        } else {
            return false;
        }
        if (oh > 23 || om > 59) return false;
        offsetSec = sign * (oh * 3600 + om * 60);
        zoned = true;
    }
    if (*p != '\0') return false;
    if (zoned) {
        const std::int64_t secs =
            DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s -
            offsetSec;
        return FromSeconds(secs, frac, ns);
    }
    tm lt{};
    lt.tm_year = y - 1900;
    lt.tm_mon = mo - 1;
    lt.tm_mday = d;
    lt.tm_hour = h;
    lt.tm_min = mi;
    lt.tm_sec = s;
    lt.tm_isdst = -1;
    const time_t secs = mktime(&lt);
    if (secs == static_cast<time_t>(-1)) return false;
    return FromSeconds(secs, frac, ns);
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
    if (text == "today") return LocalDayTime(nowNs, 0, 0, 0, 0, 0, ns);
    if (text == "yesterday") return LocalDayTime(nowNs, -1, 0, 0, 0, 0, ns);
    if (text == "tomorrow") return LocalDayTime(nowNs, 1, 0, 0, 0, 0, ns);
    return ParseRelative(text, nowNs, ns) || ParseEpoch(text, ns) || ParseTimeOfDay(text, nowNs, ns) ||
           ParseAbsolute(text, ns);
}

}  // namespace vorlogctl
