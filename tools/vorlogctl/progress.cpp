#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "output.h"

namespace vorlogctl {
namespace {

constexpr auto kRedraw = std::chrono::milliseconds(200);

// Short work prints nothing. Tests set the delay to 0 to see the line
// without work that takes long.
std::chrono::milliseconds QuietTime() {
    const char* v = std::getenv("VORLOGCTL_PROGRESS_DELAY_MS");
    if (v == nullptr || *v == '\0') return std::chrono::milliseconds(500);
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    if (*end != '\0' || ms < 0) return std::chrono::milliseconds(500);
    return std::chrono::milliseconds(ms);
}

}  // namespace

Progress::Progress(std::string what, std::uint64_t total, bool outputOnTerminal)
    : Progress(std::move(what), total, stderr, !outputOnTerminal && isatty(STDERR_FILENO) == 1,
               [] { return std::chrono::steady_clock::now(); }, QuietTime()) {}

Progress::Progress(std::string what, std::uint64_t total, std::FILE* out, bool shown, Clock clock,
                   std::chrono::milliseconds quiet)
    : what_(std::move(what)), total_(total), out_(out), shown_(shown), clock_(std::move(clock)), quiet_(quiet) {
    if (shown_) start_ = lastDraw_ = clock_();
}

Progress::~Progress() { Done(); }

std::string Progress::Line(const std::string& what, std::uint64_t done, std::uint64_t total) {
    if (total == 0) return what + ": " + HumanSize(done);
    if (done > total) done = total;
    // The line goes when the work is done; the last input read is not the
    // last output written, so it never claims 100 %.
    const unsigned percent =
        std::min(99u, static_cast<unsigned>(static_cast<double>(done) * 100.0 / static_cast<double>(total)));
    return what + ": " + std::to_string(percent) + "% (" + HumanSize(done) + " of " + HumanSize(total) + ")";
}

void Progress::Advance(std::uint64_t bytes) {
    done_ += bytes;
    if (!shown_) return;
    const auto now = clock_();
    if (now - start_ < quiet_ || (drawn_ && now - lastDraw_ < kRedraw)) return;
    lastDraw_ = now;
    Draw();
}

void Progress::Writing(std::uint64_t total) {
    if (!shown_) return;
    what_ += " writing";
    total_ = total;
    done_ = 0;
    if (drawn_) {
        lastDraw_ = clock_();
        Draw();
    }
}

void Progress::Draw() {
    // Carriage return and erase to the end of the line: one line, redrawn in place.
    std::fprintf(out_, "\r%s\x1b[K", Line(what_, done_, total_).c_str());
    std::fflush(out_);
    drawn_ = true;
}

void Progress::Done() {
    if (shown_ && drawn_) {
        std::fputs("\r\x1b[K", out_);
        std::fflush(out_);
    }
    shown_ = false;
}

}  // namespace vorlogctl
