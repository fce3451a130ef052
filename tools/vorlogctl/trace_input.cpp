#include "trace_input.h"

#include "vorlog/traceformat/format.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace vorlogctl {
namespace {

constexpr std::size_t kMaxInputBytes = static_cast<std::size_t>(vorlog::trace::format::kMaxFileBytes);

bool IsPattern(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

bool IsDirectory(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "x-2.etl" before "x-10.etl": runs of digits compare as numbers.
bool NaturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && a[ie] == '0') ++ie;
            while (je < b.size() && b[je] == '0') ++je;
            std::size_t ia = ie, jb = je;
            while (ia < a.size() && std::isdigit(static_cast<unsigned char>(a[ia]))) ++ia;
            while (jb < b.size() && std::isdigit(static_cast<unsigned char>(b[jb]))) ++jb;
            if (ia - ie != jb - je) return ia - ie < jb - je;
            const int c = a.compare(ie, ia - ie, b, je, jb - je);
            if (c != 0) return c < 0;
            i = ia;
            j = jb;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

}  // namespace

std::vector<std::string> ExpandInputs(const std::vector<std::string>& args, std::vector<std::string>* errors) {
    std::vector<std::string> out;
    for (const std::string& a : args) {
        if (a == "-") {
            out.push_back(a);
        } else if (IsDirectory(a)) {
            std::vector<std::string> found;
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(a, ec)) {
                if (e.path().extension() == ".etl" && e.is_regular_file(ec)) found.push_back(e.path().string());
            }
            if (ec) errors->push_back(a + ": cannot list: " + ec.message());
            if (found.empty() && !ec) errors->push_back(a + ": no trace files (*.etl) in the directory");
            std::sort(found.begin(), found.end(), NaturalLess);
            out.insert(out.end(), found.begin(), found.end());
        } else if (IsPattern(a) && access(a.c_str(), F_OK) != 0) {
            glob_t g{};
            const int rc = glob(a.c_str(), 0, nullptr, &g);
            if (rc == 0) {
                std::vector<std::string> found(g.gl_pathv, g.gl_pathv + g.gl_pathc);
                std::sort(found.begin(), found.end(), NaturalLess);
                out.insert(out.end(), found.begin(), found.end());
            } else {
                errors->push_back(a + ": no file matches the pattern");
            }
            globfree(&g);
        } else {
            out.push_back(a);
        }
    }
    return out;
}

bool ReadAll(int fd, std::vector<std::uint8_t>* bytes, std::string* error) {
    bytes->clear();
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        if (bytes->size() + static_cast<std::size_t>(n) > kMaxInputBytes) {
            *error = "more than 1 GB, too large for a trace file";
            return false;
        }
        bytes->insert(bytes->end(), buf, buf + n);
    }
}

void LoadTraceSet(const std::vector<std::string>& paths, TraceSet* set,
                  const std::function<bool(const vorlog::trace::TraceEvent&, const TraceInput&)>& keep) {
    for (const std::string& p : paths) {
        TraceInput& in = set->inputs.emplace_back();
        const std::size_t index = set->inputs.size() - 1;
        in.path = p;
        in.readable = p == "-" ? ReadAll(STDIN_FILENO, &in.bytes, &in.readError)
                               : vorlog::trace::ReadTraceFile(p, &in.bytes, &in.readError);
        if (!in.readable) continue;
        in.result = vorlog::trace::DecodeTrace(in.bytes.data(), in.bytes.size(), [&](const vorlog::trace::TraceEvent& e) {
            MergedEvent m{e, index};
            if (e.schema != nullptr) {
                // The decoder's schema lives only during the callback: keep a copy per input.
                auto it = in.schemas.try_emplace(e.schemaId, *e.schema).first;
                m.event.schema = &it->second;
            }
            if (keep && !keep(m.event, in)) return;
            set->events.push_back(m);
        });
    }
    std::stable_sort(set->events.begin(), set->events.end(), [](const MergedEvent& a, const MergedEvent& b) {
        if (a.event.timeNs != b.event.timeNs) return a.event.timeNs < b.event.timeNs;
        return a.input < b.input;  // a thread's events of one file are in its order already
    });
}

bool ReportInput(const char* command, const TraceInput& in, bool summary) {
    const char* path = in.path == "-" ? "(standard input)" : in.path.c_str();
    if (!in.readable) {
        std::fprintf(stderr, "vorlogctl %s: %s: cannot read: %s\n", command, path, in.readError.c_str());
        return false;
    }
    const vorlog::trace::TraceDecodeResult& r = in.result;
    for (const vorlog::trace::TraceProblem& p : r.problems) {
        std::fprintf(stderr, "vorlogctl %s: %s: %s at offset %llu: %s\n", command, path,
                     vorlog::trace::ProblemKindName(p.kind), static_cast<unsigned long long>(p.offset), p.message.c_str());
    }
    if (r.noHeaderYet && summary) {
        std::fprintf(stderr, "vorlogctl %s: %s: no header yet (a file being created, or one its writer left "
                             "before its first bytes): no events\n", command, path);
    }
    if (r.headerOk && summary) {
        std::fprintf(stderr, "vorlogctl %s: %s: file %u of \"%s\", process %u, format %u.%u: %llu events in %llu buffers",
                     command, path, r.info.fileNumber, r.info.loggerName.c_str(), r.info.processId, r.info.versionMajor,
                     r.info.versionMinor, static_cast<unsigned long long>(r.events),
                     static_cast<unsigned long long>(r.blocks));
        if (r.eventsLost != 0 || r.missingSequences != 0) {
            std::fprintf(stderr, ", %u lost by the session, %llu missing", r.eventsLost,
                         static_cast<unsigned long long>(r.missingSequences));
        }
        std::fprintf(stderr, "\n");
    }
    return r.clean();
}

}  // namespace vorlogctl
