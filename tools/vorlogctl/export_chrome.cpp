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
//   - the document is written as the events are read, in time order: a span
//     when its stop comes, the tracks' names at the end (viewers sort by ts).
// Perfetto's protobuf format is not written: the JSON form opens in the same
// viewers, and for large traces --since/--until/--event cut the export down.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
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

// Writes the document as the events come (in time order): a start is held
// until its stop, everything else is written at once, and the tracks' names
// come last. Memory holds the starts still open and the names of the tracks.
class ChromeWriter {
public:
    explicit ChromeWriter(std::FILE* out) : out_(out) {}

    void Add(const vorlog::trace::TraceEvent& e, const std::string& path) {
        if (count_ == 0) origin_ = e.timeNs;
        ++count_;
        processes_.try_emplace(e.processId, ProgramOf(path));
        threads_.insert({e.processId, e.threadId});
        const bool span = e.typed && (e.opcode == 1 || e.opcode == 2);
        if (!span) {
            Instant(e, NameOf(e), Args(e));
            return;
        }
        auto& stack = open_[{e.processId, e.threadId}];
        const std::string name = NameOf(e);
        if (e.opcode == 1) {
            if (stack.size() >= kMaxOpen) {  // starts that never stop: the oldest becomes an instant
                Instant(stack.front());
                stack.erase(stack.begin());
            }
            stack.push_back({name, vorlog::trace::FormatGuid(e.provider), e.processId, e.threadId, e.timeNs, Args(e)});
            return;
        }
        for (std::size_t k = stack.size(); k-- > 0;) {
            if (stack[k].name != name) continue;
            Open& start = stack[k];
            auto x = Event("X", start.name, start.cat, start.pid, start.tid, start.timeNs - origin_);
            x["dur"] = Micros(e.timeNs - start.timeNs);
            const nlohmann::ordered_json stopArgs = Args(e);
            for (const auto& [key, v] : stopArgs.items()) start.args["stop." + key] = v;
            x["args"] = std::move(start.args);
            Write(x);
            stack.erase(stack.begin() + static_cast<long>(k));
            return;
        }
        Instant(e, name, Args(e));  // a stop without its start
    }

    // The starts without a stop as instants, the tracks' names, the end.
    void Finish() {
        for (auto& [key, stack] : open_) {
            (void)key;
            for (const Open& start : stack) Instant(start);
        }
        open_.clear();
        for (const auto& [pid, program] : processes_) {
            auto m = Event("M", "process_name", "__metadata", pid, 0, 0);
            m.erase("ts");
            m.erase("cat");
            m["args"] = {{"name", program + " (" + std::to_string(pid) + ")"}};
            Write(m);
        }
        for (const auto& [pid, tid] : threads_) {
            auto m = Event("M", "thread_name", "__metadata", pid, tid, 0);
            m.erase("ts");
            m.erase("cat");
            m["args"] = {{"name", pid == tid ? "main " + std::to_string(tid) : "thread " + std::to_string(tid)}};
            Write(m);
        }
        const nlohmann::ordered_json other{{"producer", "vorlogctl export"},
                                           {"time_origin", vorlog::trace::FormatUtc(origin_)},
                                           {"time_origin_us", origin_ / 1000}};
        Put(std::string(first_ ? "{\"traceEvents\":[" : "") + "],\"displayTimeUnit\":\"ns\",\"otherData\":" +
            Text(other) + "}\n");
    }

    std::uint64_t events() const { return count_; }

private:
    static constexpr std::size_t kMaxOpen = 1024;  // open starts per thread

    struct Open {
        std::string name, cat;
        std::uint32_t pid, tid;
        std::uint64_t timeNs;
        nlohmann::ordered_json args;
    };

    static std::string Text(const nlohmann::ordered_json& j) {
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    void Instant(const vorlog::trace::TraceEvent& e, const std::string& name, nlohmann::ordered_json args) {
        auto instant = Event("i", name, vorlog::trace::FormatGuid(e.provider), e.processId, e.threadId, e.timeNs - origin_);
        instant["s"] = "t";
        instant["args"] = std::move(args);
        Write(instant);
    }

    void Instant(const Open& start) {
        auto instant = Event("i", start.name, start.cat, start.pid, start.tid, start.timeNs - origin_);
        instant["s"] = "t";
        instant["args"] = start.args;
        Write(instant);
    }

    void Write(const nlohmann::ordered_json& event) {
        Put((first_ ? "{\"traceEvents\":[\n" : ",\n") + Text(event));
        first_ = false;
    }

    void Put(const std::string& text) {
        if (out_ == nullptr) {
            Out(text);
        } else if (std::fwrite(text.data(), 1, text.size(), out_) != text.size()) {
            failed_ = true;
        }
    }

public:
    bool failed() const { return failed_; }

private:
    std::FILE* out_;  // null: standard output
    bool first_ = true;
    bool failed_ = false;
    std::uint64_t count_ = 0;
    std::uint64_t origin_ = 0;
    std::map<std::uint32_t, std::string> processes_;
    std::set<std::pair<std::uint32_t, std::uint32_t>> threads_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<Open>> open_;  // per thread, a stack of starts
};

int RunExport(const Options& o) {
    if (o.format != "chrome") {
        std::fprintf(stderr, "vorlogctl export: format '%s' is not supported (chrome is)\n", o.format.c_str());
        return kExitUsage;
    }
    std::vector<std::string> errors;
    const std::vector<std::string> paths = ExpandInputs(o.files, &errors);
    for (const std::string& e : errors) std::fprintf(stderr, "vorlogctl export: %s\n", e.c_str());
    std::FILE* f = nullptr;
    if (o.output != "-") {
        f = std::fopen(o.output.c_str(), "w");
        if (f == nullptr) {
            std::fprintf(stderr, "vorlogctl export: %s: cannot write: %s\n", o.output.c_str(), std::strerror(errno));
            return kExitFailure;
        }
    }
    TraceInputs inputs(paths, {[&](const vorlog::trace::TraceEvent& e, std::size_t) { return o.filter.Accepts(e); }, {}});
    Progress progress("export", inputs.TotalBytes(), /*outputOnTerminal=*/f == nullptr && isatty(STDOUT_FILENO) == 1);
    inputs.CountInto(&progress);
    ChromeWriter writer(f);
    vorlog::trace::MergedRecord m;
    while (!OutputFailed() && !writer.failed() && inputs.Next(&m)) writer.Add(*m.event, inputs.path(m.input));
    progress.Done();
    writer.Finish();
    bool ok = errors.empty();
    for (std::size_t i = 0; i < inputs.size(); ++i) ok = ReportInput("export", inputs.path(i), inputs.input(i), false) && ok;
    if (f != nullptr) {
        if (writer.failed() | (std::fclose(f) != 0)) {
            std::fprintf(stderr, "vorlogctl export: %s: cannot write\n", o.output.c_str());
            return kExitFailure;
        }
        std::fprintf(stderr, "vorlogctl export: %llu events of %zu file(s) to %s\n",
                     static_cast<unsigned long long>(writer.events()), inputs.size(), o.output.c_str());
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
