// vorlogctl export --format=chrome FILE|DIR... -o trace.json: the events as
// the Chrome trace-event JSON format (the JSON Object Format) that Perfetto
// UI, chrome://tracing and speedscope open.
//
//   - one track per process and thread: "M" metadata events process_name and
//     thread_name name them (a thread whose id is the process id is "main");
//   - a typed event is an instant event ("ph":"i", thread scope "s":"t")
//     named by its schema, its fields as "args"; a raw event is an instant
//     event "event <id>" with its descriptor and payload as args;
//   - a start (opcode 1) and the next stop (opcode 2) of the same name on the
//     same thread make one complete event ("ph":"X" with "dur"), the format's
//     single-event form of a begin/end pair; spans nest. The start's fields
//     are the args, the stop's fields are added as "stop.<name>". A start
//     without a stop, or a stop without a start, stays an instant event.
//   - "ts" and "dur" are microseconds (with three decimals: nanoseconds) from
//     the earliest event exported; "otherData" carries that instant in UTC.
// Perfetto's protobuf format is not written: the JSON form opens in the same
// viewers, and for large traces --since/--until/--event cut the export down.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "event_text.h"
#include "filter.h"
#include "output.h"
#include "trace_input.h"

namespace vorlogctl {
namespace {

struct Options {
    std::string format = "chrome";
    std::string output;
    EventFilter filter;
    std::vector<std::string> files;
};

// Microseconds with nanosecond decimals, as a JSON number.
nlohmann::ordered_json Micros(std::uint64_t ns) {
    return nlohmann::ordered_json(static_cast<double>(ns / 1000) + static_cast<double>(ns % 1000) / 1000.0);
}

nlohmann::ordered_json Args(const vorlog::trace::TraceEvent& e) {
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
    std::string why;
    if (e.typed && FieldsJson(e, &args, &why)) return args;
    if (e.typed) args["problem"] = why;
    args["provider"] = vorlog::trace::FormatGuid(e.provider);
    args["id"] = e.id;
    args["level"] = e.level;
    args["opcode"] = e.opcode;
    char kw[24];
    std::snprintf(kw, sizeof kw, "0x%016llx", static_cast<unsigned long long>(e.keyword));
    args["keywords"] = kw;
    args["payload"] = HexText(e.payload, e.payloadSize);
    return args;
}

std::string NameOf(const vorlog::trace::TraceEvent& e) {
    if (e.typed && e.schema != nullptr) return e.schema->name;
    if (e.typed) return "schema " + std::to_string(e.schemaId);
    return "event " + std::to_string(e.id);
}

// "host-20240305-091502-1-4242-3.etl" -> "host": the name part of the file names the library writes.
std::string ProgramOf(const std::string& path) {
    std::string base = path.substr(path.rfind('/') + 1);
    for (std::size_t i = 0; i + 9 < base.size(); ++i) {
        if (base[i] != '-') continue;
        bool date = true;
        for (std::size_t k = 1; k <= 8; ++k) date = date && std::isdigit(static_cast<unsigned char>(base[i + k]));
        if (date && base[i + 9] == '-') return base.substr(0, i);
    }
    return base;
}

nlohmann::ordered_json Event(const char* ph, const std::string& name, const std::string& cat, std::uint32_t pid,
                             std::uint32_t tid, std::uint64_t rel) {
    return nlohmann::ordered_json{{"name", name}, {"cat", cat}, {"ph", ph}, {"ts", Micros(rel)}, {"pid", pid}, {"tid", tid}};
}

}  // namespace

// The document for the events of a trace set (time-ordered).
nlohmann::ordered_json ChromeTrace(const TraceSet& set) {
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    const std::uint64_t origin = set.events.empty() ? 0 : set.events.front().event.timeNs;
    std::map<std::uint32_t, std::string> processes;
    std::map<std::pair<std::uint32_t, std::uint32_t>, bool> threads;
    struct Open {
        std::size_t index;  // into set.events
        std::string name;
    };
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<Open>> open;  // per thread, a stack of starts
    std::vector<long> pairedWith(set.events.size(), -1);
    for (std::size_t i = 0; i < set.events.size(); ++i) {
        const vorlog::trace::TraceEvent& e = set.events[i].event;
        processes.try_emplace(e.processId, ProgramOf(set.inputs[set.events[i].input].path));
        threads.try_emplace({e.processId, e.threadId}, true);
        if (!e.typed || (e.opcode != 1 && e.opcode != 2)) continue;
        auto& stack = open[{e.processId, e.threadId}];
        const std::string name = NameOf(e);
        if (e.opcode == 1) {
            stack.push_back({i, name});
            continue;
        }
        for (std::size_t k = stack.size(); k-- > 0;) {
            if (stack[k].name != name) continue;
            pairedWith[stack[k].index] = static_cast<long>(i);
            pairedWith[i] = static_cast<long>(stack[k].index);
            stack.erase(stack.begin() + static_cast<long>(k));
            break;
        }
    }
    for (const auto& [pid, program] : processes) {
        auto m = Event("M", "process_name", "__metadata", pid, 0, 0);
        m.erase("ts");
        m.erase("cat");
        m["args"] = {{"name", program + " (" + std::to_string(pid) + ")"}};
        events.push_back(std::move(m));
    }
    for (const auto& [key, unused] : threads) {
        (void)unused;
        auto m = Event("M", "thread_name", "__metadata", key.first, key.second, 0);
        m.erase("ts");
        m.erase("cat");
        m["args"] = {{"name", key.first == key.second ? "main " + std::to_string(key.second)
                                                       : "thread " + std::to_string(key.second)}};
        events.push_back(std::move(m));
    }
    for (std::size_t i = 0; i < set.events.size(); ++i) {
        const vorlog::trace::TraceEvent& e = set.events[i].event;
        const std::string cat = vorlog::trace::FormatGuid(e.provider);
        const std::uint64_t rel = e.timeNs - origin;
        if (pairedWith[i] >= 0 && e.opcode == 2) continue;  // part of its start's span
        if (pairedWith[i] >= 0) {
            const vorlog::trace::TraceEvent& stop = set.events[static_cast<std::size_t>(pairedWith[i])].event;
            auto x = Event("X", NameOf(e), cat, e.processId, e.threadId, rel);
            x["dur"] = Micros(stop.timeNs - e.timeNs);
            nlohmann::ordered_json args = Args(e);
            const nlohmann::ordered_json stopArgs = Args(stop);
            for (const auto& [k, v] : stopArgs.items()) args["stop." + k] = v;
            x["args"] = std::move(args);
            events.push_back(std::move(x));
            continue;
        }
        auto instant = Event("i", NameOf(e), cat, e.processId, e.threadId, rel);
        instant["s"] = "t";
        instant["args"] = Args(e);
        events.push_back(std::move(instant));
    }
    return nlohmann::ordered_json{{"traceEvents", std::move(events)},
                                  {"displayTimeUnit", "ns"},
                                  {"otherData",
                                   {{"producer", "vorlogctl export"},
                                    {"time_origin", vorlog::trace::FormatUtc(origin)},
                                    {"time_origin_us", origin / 1000}}}};
}

namespace {

int RunExport(const Options& o) {
    if (o.format != "chrome") {
        std::fprintf(stderr, "vorlogctl export: format '%s' is not supported (chrome is)\n", o.format.c_str());
        return kExitUsage;
    }
    std::vector<std::string> errors;
    const std::vector<std::string> paths = ExpandInputs(o.files, &errors);
    for (const std::string& e : errors) std::fprintf(stderr, "vorlogctl export: %s\n", e.c_str());
    TraceSet set;
    LoadTraceSet(paths, &set, [&](const vorlog::trace::TraceEvent& e, const TraceInput&) { return o.filter.Accepts(e); });
    bool ok = errors.empty();
    for (const TraceInput& in : set.inputs) ok = ReportInput("export", in, false) && ok;
    const std::string text = ChromeTrace(set).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (o.output == "-") {
        Out(text);
    } else {
        FILE* f = std::fopen(o.output.c_str(), "w");
        if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "vorlogctl export: %s: cannot write\n", o.output.c_str());
            return kExitFailure;
        }
        std::fprintf(stderr, "vorlogctl export: %zu events of %zu file(s) to %s\n", set.events.size(),
                     set.inputs.size(), o.output.c_str());
    }
    return ok ? kExitOk : kExitFailure;
}

}  // namespace

Command AddExport(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    CLI::App* app = parent.add_subcommand("export", "Write trace files as a timeline for a trace viewer");
    app->add_option("--format", o->format, "Output format: chrome (the Chrome trace-event JSON format)")
        ->check(CLI::IsMember({"chrome"}))
        ->default_str("chrome");
    app->add_option("-o,--output", o->output, "The file to write, - for standard output")->required();
    AddFilterOptions(app, &o->filter);
    app->add_option("FILE", o->files, "Trace files, directories, glob patterns, or - for standard input")->required();
    app->footer(
        "One track per process and thread, named by metadata events. Typed events are instant events\n"
        "with their fields as args; a start and the next stop of the same name on the same thread\n"
        "(VORLOG_OPCODE_START / VORLOG_OPCODE_STOP) make one complete event with its duration; raw\n"
        "events are instant events \"event <id>\". Times count from the earliest event exported.\n"
        "Open the file in https://ui.perfetto.dev, chrome://tracing or speedscope.\n"
        "Exit status: 0 when every file decoded cleanly, 1 otherwise, 2 for a usage error.\n\n"
        "Example:\n  vorlogctl export --format=chrome -o trace.json    this login session's trace directory");
    return {app, [o] { return RunExport(*o); }};
}

}  // namespace vorlogctl
