// What the tool does differently when a person reads its output on a
// terminal: colour and a pager.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vorlogctl {

enum class ColourMode { kAuto, kAlways, kNever };

// Reads an environment variable; nullptr when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// --color: always; never; auto colours when the output is a terminal,
// NO_COLOR is unset or empty and TERM is not "dumb".
bool WantColour(ColourMode mode, bool outputIsTerminal, const EnvLookup& env);

// How the pager is run: a command line of the user's (VORLOG_PAGER, else
// PAGER) through "sh -c", as other tools run PAGER, or the default pager's
// own argv. Empty argv: no pager.
struct PagerCommand {
    std::vector<std::string> argv;
};

// No pager when disabled (--no-pager), when the output is not a terminal,
// or when the chosen variable is set to "" or "cat"; without either
// variable, "less -FRX" when less is found in PATH, else none.
PagerCommand ChoosePager(bool disabled, bool outputIsTerminal, const EnvLookup& env);

// Starts the pager and points standard output into it. Nothing when the
// choice is empty; a pager that cannot start leaves standard output as it
// was, with a line on stderr.
void StartPager(const PagerCommand& command);

// Waits for a started pager once all output is written (call it last).
// A pager that failed (exit status other than 0, or killed) is reported
// and turns an exit code of 0 into 1, since the output went nowhere.
int EndPager(int exitCode);

// The process environment, for EnvLookup.
const char* ProcessEnv(const char* name);

}  // namespace vorlogctl
