#include "filter.h"

#include "event_text.h"
#include "time_arg.h"

#include <fnmatch.h>
#include <time.h>

#include <algorithm>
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

}  // namespace

bool ParseLevelArg(const std::string& text, std::uint32_t* level) {
    // journalctl's names fall on the nearest of the five levels a trace has.
    static const struct {
        const char* name;
        std::uint32_t level;
    } kNames[] = {{"critical", 1}, {"error", 2}, {"warning", 3}, {"information", 4}, {"verbose", 5},
                  {"emerg", 1},    {"alert", 1}, {"crit", 1},    {"err", 2},         {"notice", 4},
                  {"info", 4},     {"debug", 5}};
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& n : kNames) {
        if (lower == n.name) {
            *level = n.level;
            return true;
        }
    }
    if (!AllDigits(text) || text.size() > 3) return false;
    *level = static_cast<std::uint32_t>(std::atoi(text.c_str()));
    return *level <= 255;
}

bool ParseLevelRange(const std::string& text, std::uint32_t* minLevel, std::uint32_t* maxLevel) {
    const std::size_t dots = text.find("..");
    if (dots == std::string::npos) {
        *minLevel = 0;
        return ParseLevelArg(text, maxLevel);
    }
    const std::string from = text.substr(0, dots), to = text.substr(dots + 2);
    std::uint32_t a = 0, b = 255;
    if (from.empty() && to.empty()) return false;
    if (!from.empty() && !ParseLevelArg(from, &a)) return false;
    if (!to.empty() && !ParseLevelArg(to, &b)) return false;
    if (a > b) std::swap(a, b);
    *minLevel = a;
    *maxLevel = b;
    return true;
}

std::string ProgramOfTraceFile(const std::string& path) {
    const std::string base = path.substr(path.rfind('/') + 1);
    // NAME-YYYYMMDD-...: the name ends before the first dash that starts a date.
    for (std::size_t i = 0; i + 9 < base.size(); ++i) {
        if (base[i] != '-') continue;
        bool date = true;
        for (std::size_t k = 1; k <= 8; ++k) date = date && std::isdigit(static_cast<unsigned char>(base[i + k]));
        if (date && base[i + 9] == '-') return base.substr(0, i);
    }
    return base;
}

namespace {

template <typename T>
bool AnyOf(const std::vector<T>& wanted, const T& v) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), v) != wanted.end();
}

bool EventMatches(const std::string& want, const vorlog::trace::TraceEvent& e) {
    if (AllDigits(want)) return !e.typed && std::to_string(e.id) == want;
    return e.schema != nullptr && fnmatch(want.c_str(), e.schema->name.c_str(), 0) == 0;
}

// What -g searches: a typed event's name and fields as dump shows them, a
// raw event's id and payload.
std::string GrepText(const vorlog::trace::TraceEvent& e) {
    std::string text, why;
    if (e.typed && e.schema != nullptr) {
        text = e.schema->name;
        std::string fields;
        if (FieldsText(e, &fields, &why) && !fields.empty()) text += " " + fields;
        return text;
    }
    return "id=" + std::to_string(e.id) + " payload=" + HexText(e.payload, e.payloadSize);
}

}  // namespace

bool EventFilter::Accepts(const vorlog::trace::TraceEvent& e) const {
    // Level 0 events are recorded at every level, so every level shows them.
    if (e.level != 0 && (e.level > maxLevel || e.level < minLevel)) return false;
    if (!AnyOf(pids, e.processId) || !AnyOf(tids, e.threadId)) return false;
    if (sinceNs && e.timeNs < *sinceNs) return false;
    if (untilNs && e.timeNs > *untilNs) return false;
    if (!providers.empty() && !AnyOf(providers, vorlog::trace::FormatGuid(e.provider))) return false;
    if (!events.empty()) {
        bool any = false;
        for (const std::string& want : events) any = any || EventMatches(want, e);
        if (!any) return false;
    }
    if (grep && regexec(grep.get(), GrepText(e).c_str(), 0, nullptr, 0) != 0) return false;
    return true;
}

bool EventFilter::Narrows() const {
    return !providers.empty() || !events.empty() || minLevel != 0 || maxLevel != 255 || !pids.empty() ||
           !tids.empty() || !comms.empty() || grep != nullptr || sinceNs.has_value() || untilNs.has_value();
}

bool EventFilter::AcceptsFile(const std::string& path) const {
    if (comms.empty() || path == "-") return true;
    const std::string program = ProgramOfTraceFile(path);
    for (const std::string& c : comms) {
        if (fnmatch(c.c_str(), program.c_str(), 0) == 0) return true;
    }
    return false;
}

void AddFilterOptions(CLI::App* app, EventFilter* f) {
    const char* const many = " (may be given more than once: any of them)";
    // Each repeatable option takes one value a time (a FILE after it stays
    // an input), and its callback gets them all.
    app->add_option_function<std::vector<std::string>>(
           "--provider",
           [f](const std::vector<std::string>& values) {
               for (const std::string& v : values) {
                   const std::string guid = NormaliseGuid(v);
                   if (!ValidGuidText(guid)) throw CLI::ValidationError("--provider", "not a GUID: " + v);
                   f->providers.push_back(guid);
               }
           },
           std::string("Only events of this provider (GUID)") + many)
        ->type_name("GUID")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app->add_option_function<std::vector<std::string>>(
           "--event", [f](const std::vector<std::string>& v) { f->events = v; },
           std::string("Only events of this name (a typed event; * and ? match) or id (a raw event)") + many)
        ->type_name("NAME|ID")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    auto level = [f](const char* name) {
        return [f, name](const std::string& v) {
            if (!ParseLevelRange(v, &f->minLevel, &f->maxLevel)) {
                throw CLI::ValidationError(name, "not a level or a range of levels: " + v);
            }
        };
    };
    app->add_option_function<std::string>(
           "-p,--priority", level("--priority"),
           "Only events of this level or more severe, or of a range FROM..TO: critical (1), error, warning, "
           "information, verbose (5), or journalctl's emerg, alert, crit, err, warning, notice, info, debug; "
           "numbers are the levels of the trace (as dump shows them), not syslog's")
        ->type_name("LEVEL");
    app->add_option_function<std::string>("--level", level("--level"), "The same as --priority")->type_name("LEVEL");
    app->add_option_function<std::string>(
           "-g,--grep",
           [f](const std::string& v) {
               // As journalctl: a pattern without capitals ignores case.
               bool upper = false;
               for (char c : v) upper = upper || std::isupper(static_cast<unsigned char>(c));
               std::unique_ptr<regex_t> compiled(new regex_t);
               const int rc = regcomp(compiled.get(), v.c_str(), REG_EXTENDED | REG_NOSUB | (upper ? 0 : REG_ICASE));
               if (rc != 0) {
                   char msg[256];
                   regerror(rc, compiled.get(), msg, sizeof msg);
                   throw CLI::ValidationError("--grep", "not a regular expression: " + v + ": " + msg);
               }
               std::shared_ptr<regex_t> re(compiled.release(), [](regex_t* r) {
                   regfree(r);
                   delete r;
               });
               f->grep = std::move(re);
           },
           "Only events whose text matches this extended regular expression: a typed event's name and fields "
           "as dump shows them (name=value), a raw event's id=N and payload=HEX; case is ignored unless the "
           "pattern has a capital")
        ->type_name("PATTERN");
    app->add_option_function<std::vector<std::uint32_t>>(
           "--pid", [f](const std::vector<std::uint32_t>& v) { f->pids = v; }, std::string("Only events of this process") + many)
        ->type_name("PID")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app->add_option_function<std::vector<std::uint32_t>>(
           "--tid", [f](const std::vector<std::uint32_t>& v) { f->tids = v; }, std::string("Only events of this thread") + many)
        ->type_name("TID")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app->add_option_function<std::vector<std::string>>(
           "--comm", [f](const std::vector<std::string>& v) { f->comms = v; },
           std::string("Only the trace files of this program: the name their file names start with "
                       "(NAME-YYYYMMDD-...etl; * and ? match)") + many)
        ->type_name("NAME")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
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
    app->add_option_function<std::string>("-S,--since", time(&f->sinceNs, "--since"),
                                          "Only events at or after this time: a date and time (2026-12-23T10:00:00Z, "
                                          "\"2026-12-23 10:00\", \"Wed 2026-12-23 10:00 UTC\"; no zone: local time), a time today (10:00, 10:00:30), "
                                          "yesterday, today, tomorrow, now, or relative to now (-10m, \"1h 30min ago\", +1d)")
        ->type_name("TIME");
    app->add_option_function<std::string>("-U,--until", time(&f->untilNs, "--until"), "Only events at or before this time")
        ->type_name("TIME");
}

}  // namespace vorlogctl
