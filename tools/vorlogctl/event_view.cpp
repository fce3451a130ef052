#include "event_view.h"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "output.h"

namespace vorlogctl {

CLI::Option* AddViewOptions(CLI::App* app, ViewOptions* view, ColourMode* colour, bool* noPager) {
    app->add_option_function<std::string>(
           "-n,--lines",
           [view](const std::string& v) {
               view->linesGiven = true;
               if (v.empty()) {  // a bare -n, as journalctl's
                   view->lastN = 10;
                   return;
               }
               if (v == "all") {
                   view->lastN.reset();
                   return;
               }
               if (v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) {
                   throw CLI::ValidationError("--lines", "not a number of events or \"all\": " + v);
               }
               view->lastN = std::stoull(v);
           },
           "Only the last N events (all: every event; a bare -n, last or before another option: 10); with --follow, "
           "the last N before the new ones (default 10)")
        ->type_name("N")
        ->expected(0, 1);
    CLI::Option* reverse = app->add_flag("-r,--reverse", view->reverse, "Newest events first");
    app->add_flag("--delta", view->delta,
                  "A column after the time: the time since the previous event of the same thread (+S.NNNNNNNNN, - for "
                  "its first); delta_ns in JSON");
    app->add_option_function<std::string>(
           "--color,--colour",
           [colour](const std::string& v) {
               std::string lower;
               for (char c : v) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
               if (lower == "auto") {
                   *colour = ColourMode::kAuto;
               } else if (lower == "always") {
                   *colour = ColourMode::kAlways;
               } else if (lower == "never") {
                   *colour = ColourMode::kNever;
               } else {
                   throw CLI::ValidationError("--color", "not auto, always or never: " + v);
               }
           },
           "Colour lines by level, lost= lines as warnings: auto (when standard output is a terminal and NO_COLOR "
           "is not set), always, never")
        ->type_name("WHEN");
    app->add_flag("--no-pager", *noPager,
                  "Do not page the output (the pager: $VORLOG_PAGER, $PAGER, else less -FRX; only on a terminal)");
    return reverse;
}

const char* LevelColour(std::uint32_t level) {
    switch (level) {
        case 1: return "\x1b[1;31m";  // critical: bold red
        case 2: return "\x1b[31m";    // error: red
        case 3: return "\x1b[33m";    // warning: yellow
        case 5: return "\x1b[90m";    // verbose: grey
        default: return "";           // information and levels without a name
    }
}

EventView::EventView(const ViewOptions& options)
    : o_(options), holding_(options.lastN.has_value() || options.reverse) {}

EventView::~EventView() {
    if (spill_ != nullptr) std::fclose(spill_);
}

void EventView::Decorate(const vorlog::trace::TraceEvent& e, std::string* text) {
    if (o_.delta) {
        auto [it, first] = lastTime_.try_emplace({e.processId, e.threadId}, e.timeNs);
        std::string delta;
        if (!first) {
            // Merged events of one thread come in time order; a clock that
            // stepped back within a thread still shows, as a negative delta.
            const bool back = e.timeNs < it->second;
            const std::uint64_t d = back ? it->second - e.timeNs : e.timeNs - it->second;
            char buf[40];
            if (o_.json) {
                std::snprintf(buf, sizeof buf, "%s%llu", back ? "-" : "", static_cast<unsigned long long>(d));
            } else {
                std::snprintf(buf, sizeof buf, "%c%llu.%09llu", back ? '-' : '+',
                              static_cast<unsigned long long>(d / 1000000000u),
                              static_cast<unsigned long long>(d % 1000000000u));
            }
            delta = buf;
            it->second = e.timeNs;
        }
        if (o_.json) {
            // The object's last key, so that the keys before it stay where they were.
            const std::size_t close = text->rfind('}');
            if (close != std::string::npos) {
                text->insert(close, ",\"delta_ns\":" + (first ? std::string("null") : delta));
            }
        } else {
            // A column right after the time, the first word of every line.
            const std::size_t space = text->find(' ');
            if (space != std::string::npos) text->insert(space, " " + (first ? std::string("-") : delta));
        }
    }
    if (o_.colour && !o_.json) Colour(LevelColour(e.level), text);
}

void EventView::Colour(const char* colour, std::string* text) const {
    if (*colour == '\0') return;
    // Every line ends its colour before its line end, so that a pager
    // or a cut line never carries it on.
    std::string out;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t nl = text->find('\n', start);
        const bool hasNl = nl != std::string::npos;
        if (!hasNl) nl = text->size();
        out += colour;
        out.append(*text, start, nl - start);
        out += "\x1b[0m";
        if (hasNl) out += '\n';
        start = nl + 1;
    }
    *text = std::move(out);
}

void EventView::Count(const Line& line, bool add) {
    std::uint64_t& n = line.isLost ? lost_ : events_;
    const std::uint64_t by = line.isLost ? line.lost : 1;
    n = add ? n + by : n - by;
}

void EventView::Add(const vorlog::trace::TraceEvent& e, const std::function<void()>& print) {
    if (!holding_ && !o_.delta && !o_.colour) {
        ++events_;
        print();
        return;
    }
    Line line{{}, false, 0};
    {
        ScopedOutputCapture capture(&line.text);
        print();
    }
    Decorate(e, &line.text);
    if (holding_) {
        Hold(std::move(line));
    } else {
        Count(line, true);
        Out(line.text);
    }
}

void EventView::AddLost(std::uint64_t lost, const std::function<void()>& print) {
    Line line{{}, true, lost};
    if (!holding_ && !o_.colour) {
        Count(line, true);
        print();
        return;
    }
    {
        ScopedOutputCapture capture(&line.text);
        print();
    }
    // A loss is a warning: it reads in the warning's colour.
    if (o_.colour && !o_.json) Colour(LevelColour(3), &line.text);
    if (holding_) {
        Hold(std::move(line));
    } else {
        Count(line, true);
        Out(line.text);
    }
}

void EventView::Hold(Line line) {
    if (o_.lastN) {
        if (*o_.lastN == 0) return;
        Count(line, true);
        ring_.push_back(std::move(line));
        if (ring_.size() > *o_.lastN) {
            Count(ring_.front(), false);
            ring_.pop_front();
        }
        return;
    }
    // --reverse of everything: the lines wait in a file, not in memory.
    Count(line, true);
    if (error_.empty() && !Spill(line.text) && error_.empty()) {
        error_ = std::string("cannot keep the lines to reverse: ") + std::strerror(errno);
    }
}

bool EventView::Spill(const std::string& text) {
    if (spill_ == nullptr) {
        const char* tmp = getenv("TMPDIR");
        std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorlogctl-reverse-XXXXXX";
        const int fd = mkstemp(path.data());
        if (fd < 0) return false;
        unlink(path.c_str());
        spill_ = fdopen(fd, "w+b");
        if (spill_ == nullptr) {
            close(fd);
            return false;
        }
    }
    const std::uint32_t n = static_cast<std::uint32_t>(text.size());
    return std::fwrite(text.data(), 1, text.size(), spill_) == text.size() &&
           std::fwrite(&n, sizeof n, 1, spill_) == 1;
}

bool EventView::ReplaySpill(Progress* progress) {
    if (std::fflush(spill_) != 0 || std::fseek(spill_, 0, SEEK_END) != 0) return false;
    long end = std::ftell(spill_);
    if (progress != nullptr && end > 0) progress->Writing(static_cast<std::uint64_t>(end));
    std::string line;
    while (end > 0 && !OutputFailed()) {
        std::uint32_t n = 0;
        if (end < static_cast<long>(sizeof n) || std::fseek(spill_, end - static_cast<long>(sizeof n), SEEK_SET) != 0 ||
            std::fread(&n, sizeof n, 1, spill_) != 1) {
            return false;
        }
        const long start = end - static_cast<long>(sizeof n) - static_cast<long>(n);
        if (start < 0 || std::fseek(spill_, start, SEEK_SET) != 0) return false;
        line.resize(n);
        if (n != 0 && std::fread(line.data(), 1, n, spill_) != n) return false;
        Out(line);
        if (progress != nullptr) progress->Advance(n + sizeof n);
        end = start;
    }
    return true;
}

bool EventView::Release(Progress* progress) {
    if (!holding_) return error_.empty();
    holding_ = false;
    if (o_.reverse) {
        for (auto it = ring_.rbegin(); it != ring_.rend(); ++it) Out(it->text);
    } else {
        for (const Line& line : ring_) Out(line.text);
    }
    ring_.clear();
    if (spill_ != nullptr) {
        if (!ReplaySpill(progress) && error_.empty()) {
            error_ = std::string("cannot read back the lines to reverse: ") + std::strerror(errno);
        }
        std::fclose(spill_);
        spill_ = nullptr;
    }
    return error_.empty();
}

}  // namespace vorlogctl
