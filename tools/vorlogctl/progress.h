// A progress line on standard error for long reads, shown only when
// standard error is a terminal: never into a pipe or a file.
//
//   Progress progress("export", totalBytes, /*outputOnTerminal=*/false);
//   while (...) progress.Advance(bytesJustRead);
//
// The line appears once the work has taken longer than a moment (half a
// second; VORLOGCTL_PROGRESS_DELAY_MS sets another), is
// redrawn at most a few times a second, and is wiped when the object goes
// (or at Done()), so that it never mixes with what the command prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace vorlogctl {

class Progress {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // what: the word before the numbers ("dump", "export"); total: bytes
    // to do, 0 when unknown. outputOnTerminal: what the command prints while
    // it works goes to a terminal (or a pager on it), where a line on standard
    // error would break into it; then nothing is drawn.
    Progress(std::string what, std::uint64_t total, bool outputOnTerminal);
    // For tests: the line goes to out when shown is true, with the clock given.
    Progress(std::string what, std::uint64_t total, std::FILE* out, bool shown, Clock clock,
             std::chrono::milliseconds quiet = std::chrono::milliseconds(500));
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Advance(std::uint64_t bytes);
    // The reading is done and `total` bytes of output are still to be
    // written (dump --reverse): from now on Advance() counts those, on a line
    // that says so ("dump writing: 40% (...)"), drawn at once if one shows.
    void Writing(std::uint64_t total);
    // Wipes the line; Advance() after it shows nothing more.
    void Done();

    // The text of the line for `done` of `total` bytes ("export: 45% (120.3 MiB of 266.0 MiB)");
    // at most 99 %, since the output of the last bytes read is still to be written.
    static std::string Line(const std::string& what, std::uint64_t done, std::uint64_t total);

private:
    void Draw();

    std::string what_;
    std::uint64_t total_, done_ = 0;
    std::FILE* out_;
    bool shown_, drawn_ = false;
    Clock clock_;
    std::chrono::milliseconds quiet_;
    std::chrono::steady_clock::time_point start_, lastDraw_;
};

}  // namespace vorlogctl
