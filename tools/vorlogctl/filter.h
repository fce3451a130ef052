// Event filters shared by dump, export and stats: --provider, --event,
// -p/--priority/--level, -g/--grep, --pid, --tid, --comm, -S/--since,
// -U/--until. As journalctl's matches: the values of one option are
// alternatives, different options must all match.
#pragma once

#include <regex.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "vorlog/traceformat/reader.h"

namespace vorlogctl {

struct EventFilter {
    std::vector<std::string> providers;  // GUID text, lower case, no braces; empty: any
    std::vector<std::string> events;     // a typed event's name (a glob pattern) or an event id; empty: any
    std::uint32_t minLevel = 0, maxLevel = 255;  // levels shown, most severe first (1 critical .. 5 verbose)
    std::vector<std::uint32_t> pids, tids;
    std::vector<std::string> comms;  // the program of a trace file, from its name (a glob pattern)
    std::shared_ptr<regex_t> grep;   // on the event's text: its name and fields
    std::optional<std::uint64_t> sinceNs, untilNs;  // ns since 1970 UTC, inclusive

    bool Accepts(const vorlog::trace::TraceEvent& e) const;
    // --comm: whether the trace file at path is of a program asked for.
    bool AcceptsFile(const std::string& path) const;
    // Whether any option narrows what is shown.
    bool Narrows() const;
};

// Adds the filter options to app; the parsed values land in *filter once
// CLI11 has run the callbacks (bad values are usage errors).
void AddFilterOptions(CLI::App* app, EventFilter* filter);

// A level name (ours: critical, error, warning, information, verbose; or
// syslog's as journalctl takes them: emerg, alert, crit, err, notice, info,
// debug) or number 0..255: the least severe level shown.
bool ParseLevelArg(const std::string& text, std::uint32_t* level);
// A level or a range FROM..TO of them (either end may be left out): the
// levels shown, most severe first. False for anything else.
bool ParseLevelRange(const std::string& text, std::uint32_t* minLevel, std::uint32_t* maxLevel);

// "host-20240305-091502-1-4242-3.etl" -> "host": the program part of the
// names of the files the library writes; another name is itself.
std::string ProgramOfTraceFile(const std::string& path);

}  // namespace vorlogctl
