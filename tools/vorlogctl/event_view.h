// What dump does with its event lines beyond their text: only the last N,
// newest first, the time since the previous event of the same thread, and
// colour by level.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <CLI/CLI.hpp>

#include "terminal.h"
#include "vorlog/traceformat/reader.h"

namespace vorlogctl {

struct ViewOptions {
    std::optional<std::uint64_t> lastN;  // -n: only the last N events; empty: all
    bool linesGiven = false;             // -n was given, also as "all"
    bool reverse = false;                // newest first
    bool delta = false;                  // the time since the previous event of the thread
    bool colour = false;                 // text lines in the colour of their level
    bool json = false;                   // lines are JSON objects, not text
};

// Adds -n/--lines, -r/--reverse, --delta, --color and --no-pager to app;
// returns --reverse, for the options that exclude it.
CLI::Option* AddViewOptions(CLI::App* app, ViewOptions* view, ColourMode* colour, bool* noPager);

// The terminal colour of a level ("\x1b[...m"), empty for one shown plain.
const char* LevelColour(std::uint32_t level);

class EventView {
public:
    explicit EventView(const ViewOptions& options);
    ~EventView();
    EventView(const EventView&) = delete;
    EventView& operator=(const EventView&) = delete;

    // One event, in time order; print writes its line through Out(). The
    // line is shown now, or held until Release() for -n and --reverse.
    void Add(const vorlog::trace::TraceEvent& e, const std::function<void()>& print);
    // A line that is no event (a lost-events line): held and ordered as
    // the events are, neither coloured nor counted in a thread's delta.
    void AddPlain(const std::function<void()>& print);

    // Shows what is held (newest first for --reverse) and from then on
    // every event as it is added. False, with Error(), when held lines
    // could not be kept (the spill file of --reverse failed).
    bool Release();
    const std::string& Error() const { return error_; }

private:
    void Decorate(const vorlog::trace::TraceEvent& e, std::string* text);
    void Hold(std::string text);
    bool Spill(const std::string& text);
    bool ReplaySpill();

    ViewOptions o_;
    bool holding_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> lastTime_;  // (pid, tid) -> time
    std::deque<std::string> ring_;  // -n: the last N lines
    std::FILE* spill_ = nullptr;    // --reverse of everything: the lines, each followed by its length
    std::string error_;
};

}  // namespace vorlogctl
