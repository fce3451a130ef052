// What a user of vorlogctl reads besides its output: the manual as `man`
// shows it, the zsh completion, and the trace directory the reading
// commands take when none is named.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "child_process.h"
#include "io_test_util.h"
#include "vorlog/platform/platform.h"

namespace vorlog {
namespace {

using testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kVorlogctl = std::string(VORLOG_BINARY_DIR) + "/vorlogctl";
const std::string kManual = std::string(VORLOG_BINARY_DIR) + "/tools/vorlogctl/vorlogctl.1";

struct Ran {
    std::string out;
    std::string err;
    int status = -1;
};

// Runs a shell command line (the pipelines a reader of the manual types),
// handed to sh whole as its one argument; killed after 30 s, which fails the test.
Ran Shell(const std::string& command) {
    vorlog::testing::ChildOptions o;
    o.timeout = std::chrono::seconds(30);
    const vorlog::testing::ChildResult c = vorlog::testing::RunChild({"/bin/sh", "-c", command}, o);
    return {c.out, c.err, c.signal == 0 && !c.timedOut ? c.exitCode : -1};
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(' ');
    const auto e = s.find_last_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The commands `vorlogctl --help` lists.
std::vector<std::string> Commands() {
    std::vector<std::string> names;
    bool in = false;
    for (const std::string& line : Lines(Shell(kVorlogctl + " --help").out)) {
        if (line == "Subcommands:") in = true;
        else if (line.empty()) in = false;
        else if (in) names.push_back(Trim(line).substr(0, Trim(line).find_first_of(" ,")));  // "ps, list": ps
    }
    return names;
}

// ---- The manual --------------------------------------------------------------------

// man's rendering, as plain text at a fixed width.
std::string RenderedManual() {
    return Shell("MANWIDTH=100 MAN_KEEP_FORMATTING= man -l -P cat " + kManual + " 2>&1 | col -bx").out;
}

TEST(Manual, FormatsWithoutAWarning) {
    ASSERT_EQ(access(kManual.c_str(), R_OK), 0) << kManual << " not built";
    const Ran r = Shell("groff -man -Tutf8 -ww -z " + kManual + " 2>&1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "") << "groff warns";
}

TEST(Manual, HasTheSectionsOfAManualPageEachOnItsOwnLine) {
    ASSERT_EQ(access(kManual.c_str(), R_OK), 0) << kManual << " not built";
    const std::vector<std::string> lines = Lines(RenderedManual());
    std::vector<std::string> sections;
    for (const std::string& line : lines) {
        if (!line.empty() && line[0] >= 'A' && line[0] <= 'Z' && line.find("VORLOGCTL(1)") == std::string::npos) {
            sections.push_back(line);
        }
    }
    EXPECT_THAT(sections, ::testing::IsSupersetOf({"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS",
                                                    "EXAMPLES", "EXIT STATUS", "ENVIRONMENT", "FILES"}));
    const auto name = std::find(lines.begin(), lines.end(), "NAME");
    ASSERT_NE(name, lines.end());
    EXPECT_EQ(Trim(*(name + 1)), "vorlogctl - control and inspect vorlog tracing") << "the summary stands alone";
}

TEST(Manual, DescribesEveryCommandAndOptionOfTheHelp) {
    ASSERT_EQ(access(kManual.c_str(), R_OK), 0) << kManual << " not built";
    const std::string text = RenderedManual();
    const std::vector<std::string> lines = Lines(text);
    const std::set<std::string> trimmed = [&] {
        std::set<std::string> s;
        for (const std::string& l : lines) s.insert(Trim(l));
        return s;
    }();
    const std::vector<std::string> commands = Commands();
    ASSERT_GE(commands.size(), 6u);
    const std::regex longOption("(^|[ ,])(--[a-z][a-z-]*)");
    for (const std::string& cmd : commands) {
        EXPECT_TRUE(trimmed.count(cmd)) << "no subsection " << cmd;
        const std::string help = Shell(kVorlogctl + " " + cmd + " --help").out;
        for (const std::string& line : Lines(help)) {
            // Option rows of the help, and each example on a line of its own.
            std::smatch m;
            if (line.rfind("  -", 0) == 0 && std::regex_search(line, m, longOption)) {
                EXPECT_THAT(text, HasSubstr(m[2].str())) << cmd << " " << m[2];
            }
            if (line.rfind("  vorlogctl " + cmd, 0) == 0) {
                EXPECT_TRUE(trimmed.count(Trim(line))) << "example not on a line of its own: " << line;
            }
        }
    }
    EXPECT_THAT(text, HasSubstr("$TMPDIR/vorlog-<uid>/HVNAmbrelLogs/<session>/"));
    EXPECT_THAT(text, Not(HasSubstr("/tmp/vorlog-"))) << "the build machine's own directory";
}

// ---- zsh completion ----------------------------------------------------------------

TEST(ZshCompletion, IsFoundOnTheFpathAndBoundToTheCommand) {
    if (Shell("command -v zsh >/dev/null").status != 0) GTEST_SKIP() << "no zsh";
    TempDir fp;
    ASSERT_EQ(symlink(VORLOG_SOURCE_DIR "/tools/vorlogctl/vorlogctl.zsh", (fp / "_vorlogctl").c_str()), 0);
    const Ran r = Shell("zsh -f -c \"fpath=(" + fp.path() +
                        " \\$fpath); autoload -U compinit && compinit -u -d " + (fp / "dump") +
                        " && print -r -- \\${_comps[vorlogctl]}\" 2>&1");
    EXPECT_EQ(r.out, "_vorlogctl\n");
    EXPECT_EQ(Shell("zsh -n " VORLOG_SOURCE_DIR "/tools/vorlogctl/vorlogctl.zsh 2>&1").out, "");
}

// ---- Both completions against the help ------------------------------------------

// Every command (and alias) and every option of a command's help is offered
// by the bash and the zsh completion: a new option cannot be left out of them.
TEST(Completion, BothScriptsOfferEveryCommandAndOptionOfTheHelp) {
    std::string scripts[2];
    const char* names[2] = {"vorlogctl.bash", "vorlogctl.zsh"};
    for (int i = 0; i < 2; ++i) {
        std::ifstream in(std::string(VORLOG_SOURCE_DIR) + "/tools/vorlogctl/" + names[i]);
        std::stringstream text;
        text << in.rdbuf();
        scripts[i] = text.str();
        ASSERT_FALSE(scripts[i].empty()) << names[i];
    }
    const std::regex option("(^|[ ,])(--?[a-zA-Z][a-z-]*)");
    bool inCommands = false;
    for (const std::string& line : Lines(Shell(kVorlogctl + " --help").out)) {
        if (line == "Subcommands:") {
            inCommands = true;
            continue;
        }
        if (!inCommands || line.empty()) {
            inCommands = false;
            continue;
        }
        const std::string entry = Trim(line).substr(0, Trim(line).find("  "));  // "ps, list"
        std::stringstream words(entry);
        for (std::string word; std::getline(words, word, ',');) {
            word = Trim(word);
            for (int i = 0; i < 2; ++i) {
                EXPECT_TRUE(std::regex_search(scripts[i], std::regex("[ '(|]" + word + "[ :|)]")))
                    << names[i] << " does not offer the command " << word;
            }
        }
    }
    for (const std::string& cmd : Commands()) {
        for (const std::string& line : Lines(Shell(kVorlogctl + " " + cmd + " --help").out)) {
            if (line.rfind("  -", 0) != 0) continue;
            const std::string spec = Trim(line).substr(0, Trim(line).find(' '));  // "-n,--lines"
            std::stringstream opts(spec);
            for (std::string opt; std::getline(opts, opt, ',');) {
                if (opt == "-h" || opt == "--help-all") continue;
                for (int i = 0; i < 2; ++i) {
                    EXPECT_THAT(scripts[i], HasSubstr(opt)) << names[i] << ": " << cmd << " " << opt;
                }
            }
        }
    }
}

// ---- The default trace directory ---------------------------------------------------

struct DefaultDirCase {
    const char* label;
    const char* command;
    mode_t mode;      // of $TMPDIR/vorlog-<uid>; 0: not there
    bool sessionDir;  // HVNAmbrelLogs/<session>/ made
    int status;
    const char* says;  // on standard error or output; "DIR" is the session's directory
};

std::ostream& operator<<(std::ostream& os, const DefaultDirCase& c) { return os << c.label; }

class DefaultDirTest : public ::testing::TestWithParam<DefaultDirCase> {};

TEST_P(DefaultDirTest, ReadsThisSessionsTraceDirectory) {
    const DefaultDirCase& c = GetParam();
    TempDir tmp;
    DWORD session = 0;
    ASSERT_TRUE(os::ProcessIdToSessionId(os::GetCurrentProcessId(), &session));
    const std::string priv = tmp / ("vorlog-" + std::to_string(geteuid()));
    const std::string dir = priv + "/HVNAmbrelLogs/" + std::to_string(session) + "/";
    if (c.mode != 0) {
        ASSERT_EQ(mkdir(priv.c_str(), 0700), 0);
        if (c.sessionDir) {
            ASSERT_EQ(mkdir((priv + "/HVNAmbrelLogs").c_str(), 0700), 0);
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        }
        ASSERT_EQ(chmod(priv.c_str(), c.mode), 0);
    }
    const Ran r = Shell("TMPDIR=" + tmp.path() + " " + kVorlogctl + " " + c.command + " 2>&1");
    EXPECT_EQ(r.status, c.status) << r.out;
    const std::string says = std::regex_replace(c.says, std::regex("DIR"), dir);
    EXPECT_THAT(r.out, HasSubstr(says));
}

const DefaultDirCase kDefaultDirCases[] = {
    {"dump_of_a_missing_directory_names_it", "dump", 0, false, 1, "DIR: cannot read"},
    {"export_of_a_missing_directory_names_it", "export -o -", 0, false, 1, "DIR: cannot read"},
    {"an_empty_directory_says_so", "export -o -", 0700, true, 1, "DIR: no trace files"},
    {"a_directory_others_may_write_is_refused", "dump", 0777, true, 1,
     "the default trace directory cannot be used"},
    {"a_named_input_wins", "dump /nonexistent/x.etl", 0700, true, 1, "/nonexistent/x.etl"},
};
INSTANTIATE_TEST_SUITE_P(Vorlogctl, DefaultDirTest, ::testing::ValuesIn(kDefaultDirCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(DefaultDir, HelpShowsTheRuleAndThisSessionsDirectory) {
    for (const char* cmd : {"dump", "export"}) {
        const std::string help = Shell(kVorlogctl + " " + std::string(cmd) + " --help").out;
        EXPECT_THAT(help, HasSubstr("$TMPDIR/vorlog-<uid>/HVNAmbrelLogs/<session>/")) << cmd;
        EXPECT_THAT(help, Not(HasSubstr(".cache/vorlog"))) << cmd;
    }
}

}  // namespace
}  // namespace vorlog
