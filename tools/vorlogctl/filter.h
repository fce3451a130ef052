// Event filters shared by dump and export: --provider, --event, --level,
// --pid, --tid, --since, --until.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "vorlog/traceformat/reader.h"

namespace vorlogctl {

struct EventFilter {
    std::string provider;  // GUID text, lower case, no braces; empty: any
    std::string event;     // a typed event's name (a glob pattern) or an event id; empty: any
    std::uint32_t maxLevel = 255;
    std::optional<std::uint32_t> pid, tid;
    std::optional<std::uint64_t> sinceNs, untilNs;  // ns since 1970 UTC, inclusive

    bool Accepts(const vorlog::trace::TraceEvent& e) const;
};

// Adds the filter options to app; the parsed values land in *filter once
// CLI11 has run the callbacks (bad values are usage errors).
void AddFilterOptions(CLI::App* app, EventFilter* filter);

// Parses an ISO 8601 time ("2026-12-23T10:00:00Z", "...T10:00:00.5+01:00";
// without a zone: local time; a date alone: its midnight) or a time relative
// to nowNs ("-10m", "-2h", "-30s", "-1d", "-500ms"; "now"). False when the
// text is neither.
bool ParseTimeArg(const std::string& text, std::uint64_t nowNs, std::uint64_t* ns);

// A level name ("error", "warning", ...) or number 0..255.
bool ParseLevelArg(const std::string& text, std::uint32_t* level);

}  // namespace vorlogctl
