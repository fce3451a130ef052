// vorlogctl stats [--json] [filters] FILE|DIR|GLOB|-...: a summary of trace
// files. Per process, thread, provider and event: the count, the first and
// last time, the rate and the payload bytes; the lost-events totals per
// thread; and the files that are damaged or cut short. Read as dump reads,
// a block at a time, so the memory is that of the summary, not of the files.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "commands.h"
#include "event_text.h"
#include "filter.h"
#include "output.h"
#include "trace_input.h"

namespace vorlogctl {
namespace {

// Rows beyond this (a file of ever new threads, say) are counted, not listed.
constexpr std::size_t kMaxRows = std::size_t{1} << 18;

struct Options {
    bool json = false;
    bool local = false;
    EventFilter filter;
    std::vector<std::string> files;
};

using RowKey = std::tuple<std::uint32_t, std::uint32_t, std::string, std::string>;  // process, thread, provider, event

struct Row {
    std::uint64_t count = 0, bytes = 0;
    std::uint64_t first = 0, last = 0;
};

struct Lost {
    std::uint64_t records = 0, events = 0;
};

std::string EventName(const vorlog::trace::TraceEvent& e) {
    if (e.typed && e.schema != nullptr) return e.schema->name;
    if (e.typed) return "schema " + std::to_string(e.schemaId);
    return "event " + std::to_string(e.id);
}

// Events per second between the first and the last; none for a single instant.
double Rate(const Row& r) {
    if (r.last <= r.first) return 0;
    return static_cast<double>(r.count - 1) * 1e9 / static_cast<double>(r.last - r.first);
}

// "cut" when the file ends inside a block or its header, "damaged" for any
// other problem, else "clean" (or "no header yet", "unreadable").
const char* FileState(const vorlog::trace::TraceMerge::Input& in) {
    if (!in.readable) return "unreadable";
    if (in.result.noHeaderYet) return "no header yet";
    bool cut = false, damaged = false;
    for (const vorlog::trace::TraceProblem& p : in.result.problems) {
        (p.kind == vorlog::trace::TraceProblemKind::kTruncated ? cut : damaged) = true;
    }
    damaged = damaged || in.result.unlistedProblems != 0;
    return damaged ? "damaged" : cut ? "cut" : "clean";
}

int RunStats(const Options& o) {
    std::vector<std::string> errors;
    const std::vector<std::string> paths = KeepPrograms(ExpandInputs(o.files, &errors), o.filter, &errors);
    for (const std::string& e : errors) std::fprintf(stderr, "vorlogctl stats: %s\n", e.c_str());
    TraceInputs inputs(paths, {[&](const vorlog::trace::TraceEvent& e, std::size_t) { return o.filter.Accepts(e); },
                               [&](const vorlog::trace::TraceLost& l, std::size_t) { return AcceptsLost(o.filter, l); }});
    std::map<RowKey, Row> rows;
    std::map<std::pair<std::uint32_t, std::uint32_t>, Lost> lost;
    std::uint64_t events = 0, unlisted = 0, lostEvents = 0;
    // The table is printed once everything is read.
    Progress progress("stats", inputs.TotalBytes(), /*outputOnTerminal=*/false);
    inputs.CountInto(&progress);
    vorlog::trace::MergedRecord m;
    while (inputs.Next(&m)) {
        if (m.lost != nullptr) {
            Lost& l = lost[{m.lost->processId, m.lost->threadId}];
            ++l.records;
            l.events += m.lost->count;
            lostEvents += m.lost->count;
            continue;
        }
        const vorlog::trace::TraceEvent& e = *m.event;
        ++events;
        RowKey key{e.processId, e.threadId, vorlog::trace::FormatGuid(e.provider), EventName(e)};
        auto it = rows.find(key);
        if (it == rows.end()) {
            if (rows.size() >= kMaxRows) {
                ++unlisted;
                continue;
            }
            it = rows.emplace(std::move(key), Row{0, 0, e.timeNs, e.timeNs}).first;
        }
        Row& r = it->second;
        ++r.count;
        r.bytes += e.payloadSize;
        r.first = std::min(r.first, e.timeNs);
        r.last = std::max(r.last, e.timeNs);
    }
    progress.Done();
    bool ok = errors.empty();
    std::uint64_t damaged = 0, cut = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string state = FileState(inputs.input(i));
        damaged += state == "damaged" || state == "unreadable";
        cut += state == "cut";
        ok = ok && (state == "clean" || state == "no header yet");
    }

    if (o.json) {
        nlohmann::ordered_json doc;
        nlohmann::ordered_json& ev = doc["events"] = nlohmann::ordered_json::array();
        for (const auto& [k, r] : rows) {
            ev.push_back({{"process", std::get<0>(k)},
                          {"thread", std::get<1>(k)},
                          {"provider", std::get<2>(k)},
                          {"event", std::get<3>(k)},
                          {"count", r.count},
                          {"first", EventTime(r.first, o.local)},
                          {"first_ns", std::to_string(r.first)},
                          {"last", EventTime(r.last, o.local)},
                          {"last_ns", std::to_string(r.last)},
                          {"rate", Rate(r)},
                          {"bytes", r.bytes}});
        }
        nlohmann::ordered_json& lo = doc["lost"] = nlohmann::ordered_json::array();
        for (const auto& [k, l] : lost) {
            lo.push_back({{"process", k.first}, {"thread", k.second}, {"records", l.records}, {"events", l.events}});
        }
        nlohmann::ordered_json& fi = doc["files"] = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const auto& in = inputs.input(i);
            nlohmann::ordered_json f{{"file", inputs.path(i)}, {"state", FileState(in)}, {"events", in.result.events}};
            if (!in.readable) f["error"] = in.readError;
            nlohmann::ordered_json problems = nlohmann::ordered_json::array();
            for (const auto& p : in.result.problems) {
                problems.push_back({{"kind", vorlog::trace::ProblemKindName(p.kind)}, {"offset", p.offset},
                                    {"message", p.message}});
            }
            f["problems"] = std::move(problems);
            fi.push_back(std::move(f));
        }
        doc["total"] = {{"events", events}, {"unlisted_events", unlisted}, {"lost", lostEvents},
                        {"files", inputs.size()},     {"damaged", damaged},           {"cut", cut}};
        OutJson(doc);
        return ok ? kExitOk : kExitFailure;
    }

    if (!rows.empty()) {
        Outf("%-8s %-8s %-36s %-24s %10s %-30s %-30s %10s %12s\n", "PROCESS", "THREAD", "PROVIDER", "EVENT", "COUNT",
             "FIRST", "LAST", "RATE/S", "BYTES");
        for (const auto& [k, r] : rows) {
            Outf("%-8u %-8u %-36s %-24s %10llu %-30s %-30s %10.1f %12llu\n", std::get<0>(k), std::get<1>(k),
                 std::get<2>(k).c_str(), std::get<3>(k).c_str(), static_cast<unsigned long long>(r.count),
                 EventTime(r.first, o.local).c_str(), EventTime(r.last, o.local).c_str(), Rate(r),
                 static_cast<unsigned long long>(r.bytes));
        }
    }
    if (!lost.empty()) {
        Outf("\nLost events:\n%-8s %-8s %10s %10s\n", "PROCESS", "THREAD", "RECORDS", "EVENTS");
        for (const auto& [k, l] : lost) {
            Outf("%-8u %-8u %10llu %10llu\n", k.first, k.second, static_cast<unsigned long long>(l.records),
                 static_cast<unsigned long long>(l.events));
        }
    }
    bool header = false;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& in = inputs.input(i);
        const std::string state = FileState(in);
        if (state == "clean" || state == "no header yet") continue;
        if (!header) Outf("\nFiles not read whole:\n");
        header = true;
        std::string why = !in.readable ? in.readError : in.result.problems.empty() ? "" : in.result.problems[0].message;
        if (in.result.problems.size() + in.result.unlistedProblems > 1) {
            why += " (and " + std::to_string(in.result.problems.size() + in.result.unlistedProblems - 1) + " more)";
        }
        Outf("%s: %s: %s\n", inputs.path(i).c_str(), state.c_str(), why.c_str());
    }
    Outf("\n%llu events in %zu %s, %llu lost, %zu %s (%llu damaged, %llu cut)\n",
         static_cast<unsigned long long>(events), rows.size(), rows.size() == 1 ? "row" : "rows",
         static_cast<unsigned long long>(lostEvents), inputs.size(), inputs.size() == 1 ? "file" : "files",
         static_cast<unsigned long long>(damaged), static_cast<unsigned long long>(cut));
    if (unlisted != 0) {
        Outf("%llu events of further rows are counted, not listed (more than %zu rows)\n",
             static_cast<unsigned long long>(unlisted), kMaxRows);
    }
    // The usual cause of an empty trace is a host that never enabled its
    // provider: say so where nothing narrowed the view.
    if (events == 0 && lostEvents == 0 && inputs.size() != 0 && !o.filter.Narrows()) {
        Outf("No event was recorded: a session records a provider's events only once the host has called\n"
             "HvnVorlogEnableProvider with the provider's GUID (at its level and keywords).\n");
    }
    return ok ? kExitOk : kExitFailure;
}

}  // namespace

Command AddStats(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    CLI::App* app = parent.add_subcommand("stats", "Summarise trace files: events per thread and event, losses, damage");
    app->add_flag("--json", o->json, "One JSON document");
    app->add_flag("--local", o->local, "Times in local time with their UTC offset instead of UTC");
    AddFilterOptions(app, &o->filter);
    app->add_option("FILE", o->files, "Trace files, directories, glob patterns, or - for standard input")->required();
    app->footer(
        "A table with a row per process, thread, provider and event (a typed event's name, or\n"
        "\"event ID\" for a raw one): the count, the first and last time, the rate per second between\n"
        "them and the bytes of the payloads. Then the events lost per thread (from the lost-events\n"
        "records), the files that are damaged, cut short or unreadable, and the totals. The filters\n"
        "are those of dump; --provider, --event and --level do not hide losses. Files are read a\n"
        "block at a time, so inputs of any size take little memory.\n"
        "Exit status: 0 when every file decoded cleanly, 1 otherwise, 2 for a usage error.\n\n"
        "Examples:\n  vorlogctl stats DIR\n  vorlogctl stats --pid 4242 --since -1h DIR\n"
        "  vorlogctl stats --json '*.etl' | jq '.events | sort_by(-.count) | .[0]'");
    return {app, [o] { return RunStats(*o); }};
}

}  // namespace vorlogctl
