#include "progress.h"

#include <unistd.h>

#include "output.h"

namespace vorlogctl {
namespace {

constexpr auto kQuiet = std::chrono::milliseconds(500);  // short work prints nothing
constexpr auto kRedraw = std::chrono::milliseconds(200);

}  // namespace

Progress::Progress(std::string what, std::uint64_t total)
    : Progress(std::move(what), total, stderr, isatty(STDERR_FILENO) == 1, [] { return std::chrono::steady_clock::now(); }) {}

Progress::Progress(std::string what, std::uint64_t total, std::FILE* out, bool shown, Clock clock)
    : what_(std::move(what)), total_(total), out_(out), shown_(shown), clock_(std::move(clock)) {
    if (shown_) start_ = lastDraw_ = clock_();
}

Progress::~Progress() { Done(); }

std::string Progress::Line(const std::string& what, std::uint64_t done, std::uint64_t total) {
    if (total == 0) return what + ": " + HumanSize(done);
    if (done > total) done = total;
    const unsigned percent = static_cast<unsigned>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
    return what + ": " + std::to_string(percent) + "% (" + HumanSize(done) + " of " + HumanSize(total) + ")";
}

void Progress::Advance(std::uint64_t bytes) {
    done_ += bytes;
    if (!shown_) return;
    const auto now = clock_();
    if (now - start_ < kQuiet || (drawn_ && now - lastDraw_ < kRedraw)) return;
    lastDraw_ = now;
    Draw();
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
