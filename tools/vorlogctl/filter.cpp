#include "filter.h"

#include "time_arg.h"

#include <fnmatch.h>
#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorlogctl {
namespace {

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

std::string NormaliseGuid(std::string s) {
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ValidGuidText(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

}  // namespace

bool ParseLevelArg(const std::string& text, std::uint32_t* level) {
    static const char* const kNames[] = {"", "critical", "error", "warning", "information", "verbose"};
    for (std::uint32_t i = 1; i < 6; ++i) {
        if (text == kNames[i] || (text == "info" && i == 4)) {
            *level = i;
            return true;
        }
    }
    if (!AllDigits(text) || text.size() > 3) return false;
    *level = static_cast<std::uint32_t>(std::atoi(text.c_str()));
    return *level <= 255;
}

bool EventFilter::Accepts(const vorlog::trace::TraceEvent& e) const {
    // Level 0 events are recorded at every level, so every level shows them.
    if (e.level != 0 && e.level > maxLevel) return false;
    if (pid && e.processId != *pid) return false;
    if (tid && e.threadId != *tid) return false;
    if (sinceNs && e.timeNs < *sinceNs) return false;
    if (untilNs && e.timeNs > *untilNs) return false;
    if (!provider.empty() && vorlog::trace::FormatGuid(e.provider) != provider) return false;
    if (!event.empty()) {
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
    auto time = [](std::optional<std::uint64_t>* out, const char* name) {
        return [out, name](const std::string& v) {
            std::uint64_t ns = 0;
            if (!ParseTimeArgument(v, NowNs(), &ns)) {
                throw CLI::ValidationError(name, "not a time: " + v + " (examples: 2026-12-23T10:00:00Z, "
                                                 "\"2026-12-23 10:00\", 10:00, yesterday, today, now, -1h, \"1h ago\")");
            }
            *out = ns;
        };
    };
    app->add_option_function<std::string>("--since", time(&f->sinceNs, "--since"),
                                          "Only events at or after this time: a date and time (2026-12-23T10:00:00Z, "
                                          "\"2026-12-23 10:00\", \"Wed 2026-12-23 10:00 UTC\"; no zone: local time), a time today (10:00, 10:00:30), "
                                          "yesterday, today, tomorrow, now, or relative to now (-10m, \"1h 30min ago\", +1d)")
        ->type_name("TIME");
    app->add_option_function<std::string>("--until", time(&f->untilNs, "--until"), "Only events at or before this time")
        ->type_name("TIME");
}

}  // namespace vorlogctl
