#include <csignal>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "commands.h"
#ifndef _WIN32
#include "default_dir.h"
#endif
#include "output.h"
#ifndef _WIN32
#include "terminal.h"
#endif

#ifndef VORLOGCTL_VERSION
#error "VORLOGCTL_VERSION comes from the build (the project version)"
#endif

namespace {

#ifdef _WIN32
constexpr const char* kDescription =
    "vorlogctl: the administrator's tool of vorlog. It asks the tracing processes of this\n"
    "login session to flush, shows their trace directory against the quota, and shows the\n"
    "settings as the library loads them from the registry, with the reason for every value\n"
    "that is not used. The trace files (.etl) are read with the platform's own trace tools,\n"
    "for example tracerpt or the Windows Performance Analyzer.";
constexpr const char* kFooter =
    "Examples:\n"
    "  vorlogctl flush            every tracing process of this login session flushes\n"
    "  vorlogctl status --json    the trace directory as JSON\n"
    "  vorlogctl config --check   exit code 1 when a registry value is refused or unknown\n"
    "\n"
    "Times are UTC (ISO 8601, ending in Z) unless a line says otherwise.";
#else
constexpr const char* kDescription =
    "vorlogctl: the command-line tool of vorlog. It shows the debugger-output lines of the\n"
    "tracing processes, asks them to flush, shows their trace directory against the quota\n"
    "and the settings as the library loads them, and decodes trace files.";
constexpr const char* kFooter =
    "Examples:\n"
    "  vorlogctl dbgview &                 watch every tracing process's diagnostic lines\n"
    "  vorlogctl flush                     every tracing process of this login session flushes\n"
    "  vorlogctl status                    trace files, sizes and times against the quota\n"
    "  vorlogctl config --check            exit code 1 when a value is refused or unknown\n"
    "  vorlogctl dump FILE.etl | head      the first events of a trace file\n"
    "  vorlogctl dump -n 20 --since today  the last 20 events since midnight\n"
    "  vorlogctl ps                        the processes of this login session that trace now\n"
    "  vorlogctl stats DIR                 events per thread and event, losses, damaged files\n"
    "\n"
    "Times are UTC (ISO 8601, ending in Z) unless a line says otherwise.\n"
    "'vorlogctl COMMAND --help' describes a command.";
#endif

// --help-all (the man page's source) shows each command's details and
// examples too, not only its options.
class ExpandedFormatter : public CLI::Formatter {
public:
    // Appends the footer to the standard expanded help, with two spaces before each line so that
    // it sits under its command. The first line gets its indent from the initial value, later ones
    // after each newline. A command without a footer keeps the standard text.
    std::string make_expanded(const CLI::App* sub) const override {
        std::string out = CLI::Formatter::make_expanded(sub);
        const std::string footer = sub->get_footer();
        if (footer.empty()) return out;
        std::string indented = "  ";
        for (char c : footer) {
            indented += c;
            if (c == '\n') indented += "  ";
        }
        return out + indented + "\n\n";
    }
};

#ifndef _WIN32
// The commands that read traces take this login session's trace directory
// when no input is named, since a host writes there unless told otherwise.
// Returns the problem that keeps the directory from being a default, if any.
std::string DefaultInputsToSessionDirectory(const std::vector<vorlogctl::Command>& commands) {
    std::string problem;
    const std::string dir = vorlogctl::DefaultTraceDirectory(&problem);
    for (const vorlogctl::Command& c : commands) {
        CLI::Option* input = c.app->get_option_no_throw("FILE");
        if (input == nullptr) continue;
        input->required(false);
        input->description(input->get_description() + "; default: this login session's trace directory, " +
                           vorlogctl::kDefaultTraceDirText);
        if (!dir.empty()) input->default_val(dir);
    }
    return problem;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
    // A reader that closes the pipe early (`| head`) ends the output; the
    // failed write is seen and handled instead of killing the tool.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    CLI::App app{kDescription, "vorlogctl"};
    app.formatter(std::make_shared<ExpandedFormatter>());
    app.set_version_flag("--version", std::string("vorlogctl ") + VORLOGCTL_VERSION, "Print the version and exit");
    app.set_help_all_flag("--help-all", "Print the help of every command and exit");
    app.footer(kFooter);
    app.require_subcommand(1, 1);

    std::vector<vorlogctl::Command> commands;
#ifndef _WIN32
    commands.push_back(vorlogctl::AddDbgview(app));
#endif
    commands.push_back(vorlogctl::AddFlush(app));
    commands.push_back(vorlogctl::AddStatus(app));
    commands.push_back(vorlogctl::AddConfig(app));
#ifndef _WIN32
    commands.push_back(vorlogctl::AddDump(app));
    commands.push_back(vorlogctl::AddExport(app));
    commands.push_back(vorlogctl::AddPs(app));
    commands.push_back(vorlogctl::AddStats(app));
    const std::string noDefaultDir = DefaultInputsToSessionDirectory(commands);
#endif

    // An unknown word where the command belongs says so, not "a command is required".
    if (argc > 1 && argv[1][0] != '-') {
        bool known = false;
        for (const vorlogctl::Command& c : commands) known = known || c.app->check_name(argv[1]);
        if (!known) {
            std::fprintf(stderr, "vorlogctl: unknown command '%s'\nRun with --help for the commands.\n", argv[1]);
            return vorlogctl::kExitUsage;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version exit with 0; every other parse error is a usage error.
        const int rc = app.exit(e);
        std::fflush(stdout);
        return rc == 0 ? vorlogctl::kExitOk : vorlogctl::kExitUsage;
    }
    for (const vorlogctl::Command& c : commands) {
        if (!c.app->parsed()) continue;
#ifdef _WIN32
        return vorlogctl::FinishOutput(c.run());
#else
        const CLI::Option* input = c.app->get_option_no_throw("FILE");
        if (input != nullptr && input->count() == 0 && !noDefaultDir.empty()) {
            std::fprintf(stderr, "vorlogctl %s: no input given, and the default trace directory cannot be used: %s\n",
                         c.app->get_name().c_str(), noDefaultDir.c_str());
            return vorlogctl::kExitFailure;
        }
        try {
            // The pager, when a command started one, gets all output before the tool ends.
            return vorlogctl::EndPager(vorlogctl::FinishOutput(c.run()));
        } catch (const std::bad_alloc&) {
            // Said plainly, not an abort: the input or the machine's limit is too large for this run.
            vorlogctl::EndPager(vorlogctl::FinishOutput(vorlogctl::kExitFailure));
            std::fprintf(stderr, "vorlogctl %s: out of memory\n", c.app->get_name().c_str());
            return vorlogctl::kExitFailure;
        }
#endif
    }
    return vorlogctl::kExitUsage;
}
