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

#include "progress.h"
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
    // A lost-events line for `lost` events: held and ordered as the events
    // are, coloured as a warning, not counted in a thread's delta.
    void AddLost(std::uint64_t lost, const std::function<void()>& print);

    // Shows what is held (newest first for --reverse) and from then on
    // every event as it is added; the writing of a --reverse of everything
    // shows in *progress, when given. False, with Error(), when held lines
    // could not be kept (the spill file of --reverse failed).
    bool Release(Progress* progress = nullptr);
    const std::string& Error() const { return error_; }

    // What was shown, or is held to be shown at Release(): the events, and
    // the events lost that the lost-events lines count.
    std::uint64_t events() const { return events_; }
    std::uint64_t lost() const { return lost_; }

private:
    struct Line {
        std::string text;
        bool isLost;         // a lost-events line, not an event
        std::uint64_t lost;  // the events it counts
    };
    void Decorate(const vorlog::trace::TraceEvent& e, std::string* text);
    void Colour(const char* colour, std::string* text) const;
    void Count(const Line& line, bool add);
    void Hold(Line line);
    bool Spill(const std::string& text);
    bool ReplaySpill(Progress* progress);

    ViewOptions o_;
    bool holding_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> lastTime_;  // (pid, tid) -> time
    std::deque<Line> ring_;  // -n: the last N lines
    std::uint64_t events_ = 0, lost_ = 0;
    std::FILE* spill_ = nullptr;    // --reverse of everything: the lines, each followed by its length
    std::string error_;
};

}  // namespace vorlogctl
