// vorlogctl dump [--json] FILE...: the events of trace files as text lines or
// JSON Lines on stdout; damage and unreadable files are reported on stderr
// and do not stop the other files.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "vorlog/traceformat/reader.h"

namespace vorlogctl {
namespace {

void PrintUsage(std::FILE* out) {
    std::fprintf(out,
                 "usage: vorlogctl dump [--json] FILE...\n\n"
                 "Decodes vorlog trace files (.etl) and prints one line per event: time (UTC),\n"
                 "process, thread, provider GUID, event id, level, keywords and the payload in hex.\n"
                 "  --json   JSON Lines, one object per event\n\n"
                 "A file that is not a trace, is cut short or holds damaged buffers is reported on\n"
                 "stderr; every intact buffer is still printed. Exit code 0 when every file decoded\n"
                 "cleanly, 1 otherwise, 2 on a usage error.\n");
}

void AppendHex(std::string* out, const std::uint8_t* p, std::uint32_t n) {
    static const char kDigits[] = "0123456789abcdef";
    out->reserve(out->size() + 2 * n);
    for (std::uint32_t i = 0; i < n; ++i) {
        out->push_back(kDigits[p[i] >> 4]);
        out->push_back(kDigits[p[i] & 0xF]);
    }
}

void AppendJsonString(std::string* out, const std::string& s) {
    out->push_back('"');
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            *out += buf;
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
    out->push_back('"');
}

void PrintEvent(const vorlog::trace::TraceEvent& e, const std::string& file, bool json) {
    std::string line;
    char buf[512];  // the fixed fields of either form take under 300 characters
    if (json) {
        line = "{\"file\":";
        AppendJsonString(&line, file);
        std::snprintf(buf, sizeof buf,
                      ",\"time\":\"%s\",\"time_ns\":%llu,\"process\":%u,\"thread\":%u,\"sequence\":%llu,"
                      "\"provider\":\"%s\",\"id\":%u,\"version\":%u,\"level\":%u,\"opcode\":%u,\"task\":%u,"
                      "\"keywords\":\"0x%016llx\",\"payload\":\"",
                      vorlog::trace::FormatUtc(e.timeNs).c_str(), static_cast<unsigned long long>(e.timeNs),
                      e.processId, e.threadId, static_cast<unsigned long long>(e.sequence),
                      vorlog::trace::FormatGuid(e.provider).c_str(), e.id, e.version, e.level, e.opcode, e.task,
                      static_cast<unsigned long long>(e.keyword));
        line += buf;
        AppendHex(&line, e.payload, e.payloadSize);
        line += "\"}\n";
    } else {
        std::snprintf(buf, sizeof buf, "%s pid=%u tid=%u provider=%s id=%u level=%u keywords=0x%016llx payload=",
                      vorlog::trace::FormatUtc(e.timeNs).c_str(), e.processId, e.threadId,
                      vorlog::trace::FormatGuid(e.provider).c_str(), e.id, e.level,
                      static_cast<unsigned long long>(e.keyword));
        line = buf;
        AppendHex(&line, e.payload, e.payloadSize);
        line.push_back('\n');
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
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
    std::fflush(stdout);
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

}  // namespace

int RunDump(int argc, char** argv) {
    bool json = false;
    std::vector<std::string> files;
    bool options = true;
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i];
        if (options && (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0)) {
            PrintUsage(stdout);
            return 0;
        }
        if (options && std::strcmp(a, "--json") == 0) {
            json = true;
        } else if (options && std::strcmp(a, "--") == 0) {
            options = false;
        } else if (options && a[0] == '-' && a[1] != '\0') {
            std::fprintf(stderr, "vorlogctl dump: unknown option '%s'\n", a);
            PrintUsage(stderr);
            return 2;
        } else {
            files.emplace_back(a);
        }
    }
    if (files.empty()) {
        PrintUsage(stderr);
        return 2;
    }
    bool ok = true;
    for (const std::string& f : files) ok = DumpFile(f, json) && ok;
    return ok ? 0 : 1;
}

}  // namespace vorlogctl
