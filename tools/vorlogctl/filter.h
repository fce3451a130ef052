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

// A level name ("error", "warning", ...) or number 0..255.
bool ParseLevelArg(const std::string& text, std::uint32_t* level);

}  // namespace vorlogctl
