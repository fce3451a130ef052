// vorlogctl dump [--json] [filters] [--follow] FILE|DIR|GLOB|-...: the events of
// trace files as text lines or JSON Lines on stdout, merged in time order
// across threads and files; typed events with their fields by name. Damage and
// unreadable files are reported on stderr and do not stop the other files.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "dump_follow.h"
#include "event_text.h"
#include "event_view.h"
#include "filter.h"
#include "output.h"
#include "terminal.h"
#include "trace_input.h"
#include "vorlog/traceformat/reader.h"

namespace vorlogctl {
namespace {

// Always 16 digits, so keywords line up and compare as text: 5 becomes 0x0000000000000005. As a
// string in JSON it also survives readers that hold numbers as doubles, which are exact only up to
// 2^53.
std::string KeywordText(std::uint64_t keyword) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(keyword));
    return buf;
}

struct Options {
    bool json = false;
    bool local = false;
    bool utc = false;
    bool quiet = false;
    bool verbose = false;
    bool follow = false;
    bool noPager = false;
    ColourMode colour = ColourMode::kAuto;
    ViewOptions view;
    EventFilter filter;
    std::vector<std::string> files;
};

}  // namespace

void PrintDumpEvent(const vorlog::trace::TraceEvent& e, const std::string& file, bool json, bool local) {
    if (OutputFailed()) return;
    std::string fields, why;
    const bool decoded = e.typed && FieldsText(e, &fields, &why);
    if (json) {
        // Numbers stay exact in every reader: nanoseconds since 1970 pass
        // 2^53, where jq and JavaScript round, so time_ns is a decimal string
        // as journalctl writes its times; time_us, below 2^53, is a number.
        nlohmann::ordered_json j = {{"file", file},
                                    {"time", EventTime(e.timeNs, local)},
                                    {"time_us", e.timeNs / 1000},
                                    {"time_ns", std::to_string(e.timeNs)},
                                    {"process", e.processId},
                                    {"thread", e.threadId},
                                    {"sequence", e.sequence},
                                    {"provider", vorlog::trace::FormatGuid(e.provider)}};
        if (e.typed) {
            if (e.schema != nullptr) j["name"] = e.schema->name;
            j["schema"] = e.schemaId;
        }
        j["id"] = e.id;
        j["version"] = e.version;
        j["level"] = e.level;
        j["opcode"] = e.opcode;
        j["task"] = e.task;
        j["keywords"] = KeywordText(e.keyword);
        nlohmann::ordered_json f;
        if (e.typed && FieldsJson(e, &f, &why)) {
            j["fields"] = std::move(f);
        } else {
            if (e.typed) j["problem"] = why;
            j["payload"] = HexText(e.payload, e.payloadSize);
        }
        OutJson(j);
        return;
    }
    const std::string time = EventTime(e.timeNs, local);
    if (e.typed && e.schema != nullptr) {
        const std::string op = e.opcode != 0 ? "[" + OpcodeText(e.opcode) + "]" : "";
        if (decoded) {
            Outf("%s pid=%u tid=%u level=%u %s%s%s%s\n", time.c_str(), e.processId, e.threadId, e.level,
                 e.schema->name.c_str(), op.c_str(), fields.empty() ? "" : " ", fields.c_str());
        } else {
            Outf("%s pid=%u tid=%u level=%u %s%s (%s) payload=%s\n", time.c_str(), e.processId, e.threadId, e.level,
                 e.schema->name.c_str(), op.c_str(), why.c_str(), HexText(e.payload, e.payloadSize).c_str());
        }
        return;
    }
    if (e.typed) {
        Outf("%s pid=%u tid=%u provider=%s level=%u schema=%u (%s) payload=%s\n", time.c_str(), e.processId,
             e.threadId, vorlog::trace::FormatGuid(e.provider).c_str(), e.level, e.schemaId, why.c_str(),
             HexText(e.payload, e.payloadSize).c_str());
        return;
    }
    Outf("%s pid=%u tid=%u provider=%s id=%u level=%u keywords=%s payload=%s\n", time.c_str(), e.processId, e.threadId,
         vorlog::trace::FormatGuid(e.provider).c_str(), e.id, e.level, KeywordText(e.keyword).c_str(),
         HexText(e.payload, e.payloadSize).c_str());
}

void PrintDumpLost(const vorlog::trace::TraceLost& l, const std::string& file, bool json, bool local) {
    if (OutputFailed()) return;
    if (json) {
        OutJson(nlohmann::ordered_json{{"file", file},
                                       {"time", EventTime(l.timeNs, local)},
                                       {"time_us", l.timeNs / 1000},
                                       {"time_ns", std::to_string(l.timeNs)},
                                       {"process", l.processId},
                                       {"thread", l.threadId},
                                       {"lost", l.count},
                                       {"first_sequence", l.firstSequence}});
        return;
    }
    Outf("%s pid=%u tid=%u lost=%u first_sequence=%llu\n", EventTime(l.timeNs, local).c_str(), l.processId,
         l.threadId, l.count, static_cast<unsigned long long>(l.firstSequence));
}

namespace {

const char* Plural(std::uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

int RunDump(const Options& o) {
    std::vector<std::string> errors;
    const std::vector<std::string> paths = KeepPrograms(ExpandInputs(o.files, &errors), o.filter, &errors);
    for (const std::string& e : errors) std::fprintf(stderr, "vorlogctl dump: %s\n", e.c_str());
    ViewOptions view = o.view;
    view.json = o.json;
    view.colour = !o.json && WantColour(o.colour, isatty(STDOUT_FILENO) == 1, ProcessEnv);
    if (o.follow) {
        return FollowTraces(o.files, o.filter, o.json, o.local, view) && errors.empty() ? kExitOk : kExitFailure;
    }
    TraceInputs inputs(paths, {[&](const vorlog::trace::TraceEvent& e, std::size_t) { return o.filter.Accepts(e); },
                               [&](const vorlog::trace::TraceLost& l, std::size_t) { return AcceptsLost(o.filter, l); }});
    StartPager(ChoosePager(o.noPager, isatty(STDOUT_FILENO) == 1, ProcessEnv));
    // Events on the terminal (or in its pager) show the progress themselves.
    Progress progress("dump", inputs.TotalBytes(), /*outputOnTerminal=*/isatty(STDOUT_FILENO) == 1);
    inputs.CountInto(&progress);
    EventView shown(view);
    vorlog::trace::MergedRecord m;
    while (!OutputFailed() && inputs.Next(&m)) {  // until the reader goes away
        if (m.event != nullptr) {
            shown.Add(*m.event, [&] { PrintDumpEvent(*m.event, inputs.path(m.input), o.json, o.local); });
        } else {
            shown.AddLost(m.lost->count, [&] { PrintDumpLost(*m.lost, inputs.path(m.input), o.json, o.local); });
        }
    }
    bool ok = errors.empty();
    if (!shown.Release(&progress)) {
        std::fprintf(stderr, "vorlogctl dump: %s\n", shown.Error().c_str());
        ok = false;
    }
    progress.Done();
    FlushOut();
    // Problems are always said; the files' contents with -v; the summary unless -q.
    for (std::size_t i = 0; i < inputs.size(); ++i) ok = ReportInput("dump", inputs.path(i), inputs.input(i), o.verbose) && ok;
    if (!OutputFailed() && !o.quiet) {
        const std::uint64_t events = shown.events(), lost = shown.lost();
        std::string times;
        if (!o.json) times = o.local ? "; times are local, with the offset from UTC" : "; times are UTC";
        std::fprintf(stderr, "vorlogctl dump: %llu %s shown, %llu lost by the sessions%s, of %zu %s%s\n",
                     static_cast<unsigned long long>(events), Plural(events, "event", "events"),
                     static_cast<unsigned long long>(lost), lost != 0 ? " (the lost= lines)" : "", inputs.size(),
                     Plural(inputs.size(), "file", "files"), times.c_str());
    }
    return ok ? kExitOk : kExitFailure;
}

}  // namespace

Command AddDump(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    CLI::App* app = parent.add_subcommand("dump", "Decode trace files as text or JSON Lines, merged in time order");
    const std::string details =
        "Decode vorlog trace files (.etl) and print one line per event, the events of every thread\n"
        "and file merged in time order. A line starts with the time (ISO 8601 with nanoseconds: UTC\n"
        "ending in Z, or with --local the local time and its offset), process and thread. A typed\n"
        "event shows its name, [start]/[stop] for those opcodes, and its fields by name:\n"
        "  ... level=4 work.done item=42 label=\"x\"\n"
        "A raw event shows its provider GUID (lower case, 8-4-4-4-12), id, level, keywords and the\n"
        "payload in hex. JSON Lines carry the time as text with its zone (time), as integer\n"
        "microseconds (time_us) and as nanoseconds (time_ns, a string of digits: past 2^53, where\n"
        "jq and JavaScript round a number) since 1970 UTC, and typed fields in \"fields\".\n"
        "\n"
        "Filters and forms as journalctl's: -p err..warning, -g PATTERN, --pid/--tid/--event/\n"
        "--provider/--comm given more than once (any of one option, all of the options), -S/-U,\n"
        "-o json, -n (10).\n"
        "\n"
        "Inputs: files, directories (their *.etl files and those of the directories below, as\n"
        "journalctl -D reads them), glob patterns (quoted), - for standard input. With --follow,\n"
        "dump keeps reading the active file of a live session as its buffers reach the file and\n"
        "moves on to the next file when the session rolls; stop it with Ctrl-C.\n"
        "\n"
        "Events a session could not record are a line of their own where they were lost:\n"
        "  ... pid=4242 tid=4243 lost=17 first_sequence=1200\n"
        "(in JSON: \"lost\" and \"first_sequence\"). Standard error ends with one line: the events\n"
        "and losses shown, of how many files; -v adds a line per file, -q leaves it out (problems\n"
        "are always said). Files are read a block at a time, so inputs of any size take little memory. In a\n"
        "file still being written, a block its writer has not completed yet is not shown.\n"
        "\n"
        "A file that is not a trace, is cut short or holds damaged buffers is reported on standard\n"
        "error; every intact buffer is still printed. A reader that stops early (| head) ends the\n"
        "output normally.\n"
        "Exit status: 0 when every file decoded cleanly, 1 otherwise, 2 for a usage error.";
    CLI::Option* json = app->add_flag("--json", o->json, "JSON Lines, one object per event");
    app->add_option_function<std::string>(
           "-o,--output",
           [o](const std::string& v) {
               if (v == "json") {
                   o->json = true;
               } else if (v != "short" && v != "short-iso") {
                   throw CLI::ValidationError("--output", "not an output form: " + v + " (short, short-iso or json)");
               }
           },
           "The form of the lines, as journalctl's -o: short or short-iso (text, the default), json (--json)")
        ->type_name("FORMAT")
        ->excludes(json);
    CLI::Option* local = app->add_flag("--local", o->local, "Times in local time with their UTC offset instead of UTC");
    app->add_flag("--utc", o->utc, "Times in UTC (the default)")->excludes(local);
    CLI::Option* quiet = app->add_flag("-q,--quiet", o->quiet, "No summary on standard error, only problems");
    app->add_flag("-v,--verbose", o->verbose,
                  "A line per file on standard error: its number, process, events, buffers and losses")
        ->excludes(quiet);
    CLI::Option* follow =
        app->add_flag("-f,--follow", o->follow,
                      "Keep reading the active file and the files that follow it, after the last 10 events (or -n)");
    AddViewOptions(app, &o->view, &o->colour, &o->noPager)->excludes(follow);
    AddFilterOptions(app, &o->filter);
    app->add_option("FILE", o->files, "Trace files, directories, glob patterns, or - for standard input")->required();
    app->footer(details + "\n\n" "Examples:\n  vorlogctl dump host-20240305-091502-1-4242-1.etl | head\n"
                "  vorlogctl dump --event 'work.*' --since -10m    this login session's trace directory\n"
                "  vorlogctl dump --since 2026-12-23T10:00:00Z --until 2026-12-23T10:05:00Z '*.etl'\n"
                "  vorlogctl dump --follow --level warning DIR\n"
                "  vorlogctl dump -p err..warning -g 'disk|timeout' --comm myhost -S today\n"
                "  vorlogctl dump --since yesterday --until 12:00 -n 50 --reverse DIR\n"
                "  vorlogctl dump --delta --tid 4243 --since \"10 min ago\" DIR\n"
                "  vorlogctl dump --json *.etl | jq -r .provider | sort | uniq -c");
    return {app, [o] { return RunDump(*o); }};
}

}  // namespace vorlogctl
