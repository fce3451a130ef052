// vorlogctl dump [--json] FILE...: the events of trace files as text lines or
// JSON Lines on stdout; damage and unreadable files are reported on stderr
// and do not stop the other files.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"
#include "vorlog/traceformat/reader.h"

namespace vorlogctl {
namespace {

std::string KeywordText(std::uint64_t keyword) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(keyword));
    return buf;
}

void AppendHex(std::string* out, const std::uint8_t* p, std::uint32_t n) {
    static const char kDigits[] = "0123456789abcdef";
    out->reserve(out->size() + 2 * n);
    for (std::uint32_t i = 0; i < n; ++i) {
        out->push_back(kDigits[p[i] >> 4]);
        out->push_back(kDigits[p[i] & 0xF]);
    }
}

void PrintEvent(const vorlog::trace::TraceEvent& e, const std::string& file, bool json) {
    if (OutputFailed()) return;
    std::string payload;
    AppendHex(&payload, e.payload, e.payloadSize);
    if (json) {
        // Numbers stay exact: 64-bit values are written as JSON integers,
        // keywords also as the hexadecimal text of the text form.
        nlohmann::ordered_json j = {{"file", file},
                                    {"time", vorlog::trace::FormatUtc(e.timeNs)},
                                    {"time_ns", e.timeNs},
                                    {"process", e.processId},
                                    {"thread", e.threadId},
                                    {"sequence", e.sequence},
                                    {"provider", vorlog::trace::FormatGuid(e.provider)},
                                    {"id", e.id},
                                    {"version", e.version},
                                    {"level", e.level},
                                    {"opcode", e.opcode},
                                    {"task", e.task},
                                    {"keywords", KeywordText(e.keyword)},
                                    {"payload", payload}};
        OutJson(j);
        return;
    }
    Outf("%s pid=%u tid=%u provider=%s id=%u level=%u keywords=%s payload=%s\n",
         vorlog::trace::FormatUtc(e.timeNs).c_str(), e.processId, e.threadId,
         vorlog::trace::FormatGuid(e.provider).c_str(), e.id, e.level, KeywordText(e.keyword).c_str(), payload.c_str());
}

// True when the file decoded without a problem.
bool DumpFile(const std::string& path, bool json) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!vorlog::trace::ReadTraceFile(path, &bytes, &error)) {
        std::fprintf(stderr, "vorlogctl dump: %s: cannot read: %s\n", path.c_str(), error.c_str());
        return false;
    }
    const vorlog::trace::TraceDecodeResult r = vorlog::trace::DecodeTrace(
        bytes.data(), bytes.size(), [&](const vorlog::trace::TraceEvent& e) { PrintEvent(e, path, json); });
    FlushOut();
    for (const vorlog::trace::TraceProblem& p : r.problems) {
        std::fprintf(stderr, "vorlogctl dump: %s: %s at offset %llu: %s\n", path.c_str(),
                     vorlog::trace::ProblemKindName(p.kind), static_cast<unsigned long long>(p.offset),
                     p.message.c_str());
    }
    if (r.noHeaderYet && !json) {
        std::fprintf(stderr, "vorlogctl dump: %s: no header yet (a file being created, or one its writer left "
                             "before its first bytes): no events\n", path.c_str());
    }
    if (r.headerOk && !json) {
        std::fprintf(stderr, "vorlogctl dump: %s: file %u of \"%s\", process %u: %llu events in %llu buffers",
                     path.c_str(), r.info.fileNumber, r.info.loggerName.c_str(), r.info.processId,
                     static_cast<unsigned long long>(r.events), static_cast<unsigned long long>(r.blocks));
        if (r.eventsLost != 0 || r.missingSequences != 0) {
            std::fprintf(stderr, ", %u lost by the session, %llu missing", r.eventsLost,
                         static_cast<unsigned long long>(r.missingSequences));
        }
        std::fprintf(stderr, "\n");
    }
    return r.clean();
}


struct Options {
    bool json = false;
    std::vector<std::string> files;
};

int RunDump(const Options& o) {
    bool ok = true;
    for (const std::string& f : o.files) {
        if (OutputFailed()) break;  // the reader has gone away
        ok = DumpFile(f, o.json) && ok;
    }
    return ok ? kExitOk : kExitFailure;
}

}  // namespace

Command AddDump(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    CLI::App* app = parent.add_subcommand("dump", "Decode trace files as text or JSON Lines");
    const std::string details =
        "Decode vorlog trace files (.etl) and print one line per event: time (UTC, ISO 8601 with\n"
        "nanoseconds, ending in Z), process, thread, provider GUID (lower case, 8-4-4-4-12), event\n"
        "id, level, keywords and the payload in hex.\n"
        "\n"
        "A file that is not a trace, is cut short or holds damaged buffers is reported on standard\n"
        "error; every intact buffer is still printed. A reader that stops early (| head) ends the\n"
        "output normally.\n"
        "Exit status: 0 when every file decoded cleanly, 1 otherwise, 2 for a usage error.";
    app->add_flag("--json", o->json, "JSON Lines, one object per event");
    app->add_option("FILE", o->files, "Trace files to decode")->required();
    app->footer(details + "\n\n" "Examples:\n  vorlogctl dump host-20240305-091502-1-4242-1.etl | head\n"
                "  vorlogctl dump --json *.etl | jq -r .provider | sort | uniq -c");
    return {app, [o] { return RunDump(*o); }};
}

}  // namespace vorlogctl
