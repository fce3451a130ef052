// vorlogctl export --format=chrome FILE|DIR... -o trace.json: the events as
// the Chrome trace-event JSON format (the JSON Object Format) that Perfetto
// UI, chrome://tracing and Chrome DevTools' Performance panel open.
//
//   - one track per process and thread: "M" metadata events name a process
//     by its program and the thread whose id is the process id "main"; the
//     viewers add the ids themselves, and show another thread by its id;
//   - a typed event is an instant event ("ph":"I", on its thread: the scope's
//     default) named by its schema, its fields as "args"; a raw event is an
//     instant event "event <id>" with its descriptor and payload as args.
//     DevTools models "I" but not the older "i";
//   - a start (opcode 1) and the next stop (opcode 2) of the same name on the
//     same thread make one complete event ("ph":"X" with "dur"), the format's
//     single-event form of a begin/end pair; spans nest. The start's fields
//     are the args; a stop's field that differs from the start's is added as
//     "stop.<name>". A start without a stop, or a stop without a start, stays
//     an instant event;
//   - events a session could not record are a complete event "N events lost"
//     on their thread, from the thread's previous event (or the loss, when
//     there is none) to when the writer recorded the loss, with "lost" and
//     "first_sequence" as args: a loss shows where it happened, as a span;
//   - "ts" and "dur" are microseconds, printed exactly from nanoseconds
//     ("7.762"), from the earliest record exported; "otherData" carries that
//     instant in UTC. Fields the format leaves optional and that say nothing
//     ("cat", "s", empty "args") are left out: a file of millions of events
//     must stay small enough for the viewers, which read it as one string.
//   - the document is written as the events are read, in time order: a span
//     when its stop comes, the tracks' names at the end (viewers sort by ts).
// Perfetto's protobuf format is not written: the JSON form opens in the same
// viewers, and for large traces --since/--until/--pid cut the export down.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "event_text.h"
#include "filter.h"
#include "output.h"
#include "trace_input.h"
#include "viewer_limit.h"

namespace vorlogctl {
namespace {

struct Options {
    std::string format = "chrome";
    std::string output;
    EventFilter filter;
    std::vector<std::string> files;
};

// Microseconds from nanoseconds, exact: "7762" -> "7.762", "7000" -> "7".
std::string Micros(std::uint64_t ns) {
    std::string text = std::to_string(ns / 1000);
    if (const unsigned frac = static_cast<unsigned>(ns % 1000); frac != 0) {
        char buf[8];
        std::snprintf(buf, sizeof buf, ".%03u", frac);
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        text += f;
    }
    return text;
}

nlohmann::ordered_json Args(const vorlog::trace::TraceEvent& e) {
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
    std::string why;
    if (e.typed && FieldsJson(e, &args, &why)) return args;
    if (e.typed) args["problem"] = why;
    args["provider"] = vorlog::trace::FormatGuid(e.provider);  // the id is in the name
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

// Writes the document as the events come (in time order): a start is held
// until its stop, everything else is written at once, and the tracks' names
// come last. Memory holds the starts still open and the names of the tracks.
class ChromeWriter {
public:
    explicit ChromeWriter(std::FILE* out) : out_(out) {}

    void Add(const vorlog::trace::TraceEvent& e, const std::string& path) {
        Begin(e.timeNs);
        ++count_;
        processes_.try_emplace(e.processId, ProgramOfTraceFile(path));
        threads_.insert({e.processId, e.threadId});
        lastTime_[{e.processId, e.threadId}] = e.timeNs;
        const bool span = e.typed && (e.opcode == 1 || e.opcode == 2);
        if (!span) {
            Instant(NameOf(e), e.processId, e.threadId, e.timeNs, Args(e));
            return;
        }
        auto& stack = open_[{e.processId, e.threadId}];
        const std::string name = NameOf(e);
        if (e.opcode == 1) {
            if (stack.size() >= kMaxOpen) {  // starts that never stop: the oldest becomes an instant
                Instant(stack.front());
                stack.erase(stack.begin());
            }
            stack.push_back({name, e.processId, e.threadId, e.timeNs, Args(e)});
            return;
        }
        for (std::size_t k = stack.size(); k-- > 0;) {
            if (stack[k].name != name) continue;
            Open& start = stack[k];
            const nlohmann::ordered_json stopArgs = Args(e);
            for (const auto& [key, v] : stopArgs.items()) {
                const auto same = start.args.find(key);
                if (same == start.args.end() || *same != v) start.args["stop." + key] = v;
            }
            Write(Record(start.name, "X", start.pid, start.tid, start.timeNs, e.timeNs - start.timeNs, start.args));
            stack.erase(stack.begin() + static_cast<long>(k));
            return;
        }
        Instant(name, e.processId, e.threadId, e.timeNs, Args(e));  // a stop without its start
    }

    // A loss: a span on its thread from the thread's last event before it.
    void AddLost(const vorlog::trace::TraceLost& l, const std::string& path) {
        Begin(l.timeNs);
        processes_.try_emplace(l.processId, ProgramOfTraceFile(path));
        threads_.insert({l.processId, l.threadId});
        auto [it, first] = lastTime_.try_emplace({l.processId, l.threadId}, l.timeNs);
        const std::uint64_t from = std::min(it->second, l.timeNs);
        it->second = l.timeNs;
        (void)first;
        lost_ += l.count;
        const nlohmann::ordered_json args{{"lost", l.count}, {"first_sequence", l.firstSequence}};
        Write(Record(std::to_string(l.count) + (l.count == 1 ? " event lost" : " events lost"), "X", l.processId,
                     l.threadId, from, l.timeNs - from, args));
    }

    // The starts without a stop as instants, the tracks' names, the end.
    void Finish() {
        for (auto& [key, stack] : open_) {
            (void)key;
            for (const Open& start : stack) Instant(start);
        }
        open_.clear();
        // The program and its pid name a process; a viewer shows the pid
        // beside a process's name of its own, so the name is the program's.
        for (const auto& [pid, program] : processes_) {
            Write("{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" + std::to_string(pid) +
                  ",\"args\":" + Text(nlohmann::ordered_json{{"name", program}}) + "}");
        }
        // The other threads keep no name: each viewer shows a thread's id.
        for (const auto& [pid, tid] : threads_) {
            if (pid != tid) continue;
            Write("{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":" + std::to_string(pid) + ",\"tid\":" +
                  std::to_string(tid) + ",\"args\":{\"name\":\"main\"}}");
        }
        const nlohmann::ordered_json other{{"producer", "vorlogctl export"},
                                           {"time_origin", vorlog::trace::FormatUtc(origin_)},
                                           {"time_origin_us", origin_ / 1000}};
        Put(std::string(first_ ? "{\"traceEvents\":[" : "") + "],\"displayTimeUnit\":\"ns\",\"otherData\":" +
            Text(other) + "}\n");
    }

    std::uint64_t events() const { return count_; }
    std::uint64_t lost() const { return lost_; }
    std::uint64_t bytes() const { return bytes_; }
    bool failed() const { return failed_; }

private:
    static constexpr std::size_t kMaxOpen = 1024;  // open starts per thread

    struct Open {
        std::string name;
        std::uint32_t pid, tid;
        std::uint64_t timeNs;
        nlohmann::ordered_json args;
    };

    static std::string Text(const nlohmann::ordered_json& j) {
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    void Begin(std::uint64_t timeNs) {
        if (!begun_) origin_ = timeNs;
        begun_ = true;
    }

    // One event of the document; dur only for "X", args only when there are any.
    std::string Record(const std::string& name, const char* ph, std::uint32_t pid, std::uint32_t tid,
                       std::uint64_t timeNs, std::uint64_t durNs, const nlohmann::ordered_json& args) const {
        // A clock that stepped back puts a record before the origin.
        const std::string ts = timeNs >= origin_ ? Micros(timeNs - origin_) : "-" + Micros(origin_ - timeNs);
        std::string r = "{\"name\":" + Text(name) + ",\"ph\":\"" + ph + "\",\"ts\":" + ts;
        if (ph[0] == 'X') r += ",\"dur\":" + Micros(durNs);
        r += ",\"pid\":" + std::to_string(pid) + ",\"tid\":" + std::to_string(tid);
        if (!args.empty()) r += ",\"args\":" + Text(args);
        return r + "}";
    }

    void Instant(const std::string& name, std::uint32_t pid, std::uint32_t tid, std::uint64_t timeNs,
                 const nlohmann::ordered_json& args) {
        Write(Record(name, "I", pid, tid, timeNs, 0, args));
    }

    void Instant(const Open& start) { Instant(start.name, start.pid, start.tid, start.timeNs, start.args); }

    void Write(const std::string& event) {
        Put((first_ ? "{\"traceEvents\":[\n" : ",\n") + event);
        first_ = false;
    }

    void Put(const std::string& text) {
        bytes_ += text.size();
        if (out_ == nullptr) {
            Out(text);
        } else if (std::fwrite(text.data(), 1, text.size(), out_) != text.size()) {
            failed_ = true;
        }
    }

    std::FILE* out_;  // null: standard output
    bool first_ = true;
    bool failed_ = false;
    bool begun_ = false;
    std::uint64_t count_ = 0, lost_ = 0, bytes_ = 0;
    std::uint64_t origin_ = 0;
    std::map<std::uint32_t, std::string> processes_;
    std::set<std::pair<std::uint32_t, std::uint32_t>> threads_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> lastTime_;  // per thread, its last record
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<Open>> open_;  // per thread, a stack of starts
};

int RunExport(const Options& o) {
    if (o.format != "chrome") {
        std::fprintf(stderr, "vorlogctl export: format '%s' is not supported (chrome is)\n", o.format.c_str());
        return kExitUsage;
    }
    std::vector<std::string> errors;
    const std::vector<std::string> paths = KeepPrograms(ExpandInputs(o.files, &errors), o.filter, &errors);
    for (const std::string& e : errors) std::fprintf(stderr, "vorlogctl export: %s\n", e.c_str());
    std::FILE* f = nullptr;
    if (o.output != "-") {
        f = std::fopen(o.output.c_str(), "w");
        if (f == nullptr) {
            std::fprintf(stderr, "vorlogctl export: %s: cannot write: %s\n", o.output.c_str(), std::strerror(errno));
            return kExitFailure;
        }
    }
    TraceInputs inputs(paths, {[&](const vorlog::trace::TraceEvent& e, std::size_t) { return o.filter.Accepts(e); },
                               [&](const vorlog::trace::TraceLost& l, std::size_t) { return AcceptsLost(o.filter, l); }});
    Progress progress("export", inputs.TotalBytes(), /*outputOnTerminal=*/f == nullptr && isatty(STDOUT_FILENO) == 1);
    inputs.CountInto(&progress);
    ChromeWriter writer(f);
    vorlog::trace::MergedRecord m;
    while (!OutputFailed() && !writer.failed() && inputs.Next(&m)) {
        if (m.event != nullptr) {
            writer.Add(*m.event, inputs.path(m.input));
        } else {
            writer.AddLost(*m.lost, inputs.path(m.input));
        }
    }
    writer.Finish();
    progress.Done();
    bool ok = errors.empty();
    for (std::size_t i = 0; i < inputs.size(); ++i) ok = ReportInput("export", inputs.path(i), inputs.input(i), false) && ok;
    if (f != nullptr) {
        if (writer.failed() | (std::fclose(f) != 0)) {
            std::fprintf(stderr, "vorlogctl export: %s: cannot write\n", o.output.c_str());
            return kExitFailure;
        }
        std::fprintf(stderr, "vorlogctl export: %llu events and %llu lost of %zu file(s) to %s (%s)\n",
                     static_cast<unsigned long long>(writer.events()), static_cast<unsigned long long>(writer.lost()),
                     inputs.size(), o.output.c_str(), HumanSize(writer.bytes()).c_str());
    }
    const std::string tooLarge = ViewerSizeWarning(writer.bytes());
    if (!tooLarge.empty()) std::fprintf(stderr, "vorlogctl export: %s\n", tooLarge.c_str());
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
        "events are instant events \"event <id>\". Events a session could not record are a complete\n"
        "event \"N events lost\" on their thread, from its previous event to the loss. Times count\n"
        "from the earliest event exported, in microseconds.\n"
        "Open the file in https://ui.perfetto.dev, chrome://tracing or Chrome DevTools (Performance,\n"
        "Load profile). The viewers read a file as one string, of at most 512 MiB: export says so\n"
        "when the file is larger; cut it down with --since/--until, --pid or --tid.\n"
        "Exit status: 0 when every file decoded cleanly, 1 otherwise, 2 for a usage error.\n\n"
        "Example:\n  vorlogctl export --format=chrome -o trace.json    this login session's trace directory");
    return {app, [o] { return RunExport(*o); }};
}

}  // namespace vorlogctl
