#include "trace_input.h"

#include "vorlog/traceformat/format.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace vorlogctl {
namespace {

constexpr std::size_t kMaxInputBytes = static_cast<std::size_t>(vorlog::trace::format::kMaxFileBytes);

bool IsPattern(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

// Follows symbolic links, so a link to a directory counts as one. A failing stat gives false,
// which leaves a missing path to the later branches of ExpandInputs.
bool IsDirectory(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "x-2.etl" before "x-10.etl": runs of digits compare as numbers, as ls -v
// sorts. (This file is built for POSIX hosts alone, on glibc.)
bool NaturalLess(const std::string& a, const std::string& b) { return strverscmp(a.c_str(), b.c_str()) < 0; }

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
                // The extension must match in case too, so "a.ETL" is passed over.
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
                // Copies the names, because globfree below releases the ones that glob allocated.
                std::vector<std::string> found(g.gl_pathv, g.gl_pathv + g.gl_pathc);
                std::sort(found.begin(), found.end(), NaturalLess);
                out.insert(out.end(), found.begin(), found.end());
            } else {
                errors->push_back(a + ": no file matches the pattern");
            }
            globfree(&g);
        } else {
            // Existence is not checked here; a missing file shows up as an unreadable input once
            // LoadTraceSet tries it.
            out.push_back(a);
        }
    }
    return out;
}

namespace {

// Copies all of a descriptor (standard input) into an unlinked temporary
// file, up to the limit of a trace file. The descriptor of the copy, or -1
// with a message.
int CopyToTemporaryFile(int from, std::string* error) {
    std::FILE* tmp = std::tmpfile();
    if (tmp == nullptr) {
        *error = std::string("no temporary file for standard input: ") + std::strerror(errno);
        return -1;
    }
    const int fd = dup(fileno(tmp));
    std::fclose(tmp);
    if (fd < 0) {
        *error = std::strerror(errno);
        return -1;
    }
    std::vector<std::uint8_t> buf(1u << 16);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::strerror(errno);
            close(fd);
            return -1;
        }
        if (n == 0) return fd;
        total += static_cast<std::uint64_t>(n);
        if (total > kMaxInputBytes) {
            *error = "more than 1 GB, too large for a trace file";
            close(fd);
            return -1;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(fd, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                *error = std::string("cannot keep standard input in a temporary file: ") + std::strerror(errno);
                close(fd);
                return -1;
            }
            done += w;
        }
    }
}

}  // namespace

// Forwards to the source of an input and counts what it delivers.
class TraceInputs::CountingSource final : public vorlog::trace::TraceSource {
public:
    CountingSource(std::unique_ptr<vorlog::trace::TraceSource> inner, TraceInputs* owner)
        : inner_(std::move(inner)), owner_(owner) {}
    std::uint64_t Size() const override { return inner_->Size(); }
    bool live() const override { return inner_->live(); }
    const std::uint8_t* Read(std::uint64_t offset, std::size_t n, std::vector<std::uint8_t>* scratch,
                             std::size_t* got) override {
        const std::uint8_t* data = inner_->Read(offset, n, scratch, got);
        owner_->Count(*got);
        return data;
    }

private:
    std::unique_ptr<vorlog::trace::TraceSource> inner_;
    TraceInputs* owner_;
};

TraceInputs::TraceInputs(std::vector<std::string> paths, vorlog::trace::TraceMerge::Filters filters)
    : paths_(std::move(paths)),
      merge_(paths_.size(), [this](std::size_t i, std::string* error) { return Open(i, error); }, std::move(filters)) {}

TraceInputs::~TraceInputs() {
    if (stdinCopy_ >= 0) close(stdinCopy_);
}

std::uint64_t TraceInputs::TotalBytes() const {
    std::uint64_t total = 0;
    for (const std::string& p : paths_) {
        if (p == "-") return 0;
        struct stat st {};
        if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

void TraceInputs::Count(std::size_t bytes) {
    if (progress_ == nullptr) return;
    // Every block is read twice, once when its file is scanned and once when
    // its records are due: half of what was read is the share of the input done.
    bytesRead_ += bytes;
    const std::uint64_t done = bytesRead_ / 2;
    progress_->Advance(done - bytesShown_);
    bytesShown_ = done;
}

std::unique_ptr<vorlog::trace::TraceSource> TraceInputs::Open(std::size_t i, std::string* error) {
    std::unique_ptr<vorlog::trace::TraceSource> source = OpenUncounted(i, error);
    if (source == nullptr || progress_ == nullptr) return source;
    return std::make_unique<CountingSource>(std::move(source), this);
}

std::unique_ptr<vorlog::trace::TraceSource> TraceInputs::OpenUncounted(std::size_t i, std::string* error) {
    if (paths_[i] != "-") return vorlog::trace::FileSource::Open(paths_[i], error);
    if (!stdinRead_) {
        stdinRead_ = true;
        stdinCopy_ = CopyToTemporaryFile(STDIN_FILENO, &stdinError_);
    }
    if (stdinCopy_ < 0) {
        *error = stdinError_;
        return nullptr;
    }
    const int fd = dup(stdinCopy_);
    if (fd < 0) {
        *error = std::strerror(errno);
        return nullptr;
    }
    return vorlog::trace::FileSource::Adopt(fd, error);
}

bool AcceptsLost(const EventFilter& f, const vorlog::trace::TraceLost& l) {
    if (f.pid && l.processId != *f.pid) return false;
    if (f.tid && l.threadId != *f.tid) return false;
    if (f.sinceNs && l.timeNs < *f.sinceNs) return false;
    if (f.untilNs && l.timeNs > *f.untilNs) return false;
    return true;
}

bool ReportInput(const char* command, const std::string& file, const vorlog::trace::TraceMerge::Input& in,
                 bool summary) {
    const char* path = file == "-" ? "(standard input)" : file.c_str();
    if (!in.readable) {
        std::fprintf(stderr, "vorlogctl %s: %s: cannot read: %s\n", command, path, in.readError.c_str());
        return false;
    }
    const vorlog::trace::TraceDecodeResult& r = in.result;
    for (const vorlog::trace::TraceProblem& p : r.problems) {
        std::fprintf(stderr, "vorlogctl %s: %s: %s at offset %llu: %s\n", command, path,
                     vorlog::trace::ProblemKindName(p.kind), static_cast<unsigned long long>(p.offset), p.message.c_str());
    }
    if (r.unlistedProblems != 0) {
        std::fprintf(stderr, "vorlogctl %s: %s: %llu further problems not listed\n", command, path,
                     static_cast<unsigned long long>(r.unlistedProblems));
    }
    if (r.noHeaderYet && summary) {
        std::fprintf(stderr, "vorlogctl %s: %s: no header yet (a file being created, or one its writer left "
                             "before its first bytes): no events\n", command, path);
    }
    if (r.headerOk && summary) {
        std::fprintf(stderr, "vorlogctl %s: %s: file %u of \"%s\", process %u, format %u.%u: %llu %s in %llu %s",
                     command, path, r.info.fileNumber, r.info.loggerName.c_str(), r.info.processId, r.info.versionMajor,
                     r.info.versionMinor, static_cast<unsigned long long>(r.events), r.events == 1 ? "event" : "events",
                     static_cast<unsigned long long>(r.blocks), r.blocks == 1 ? "buffer" : "buffers");
        if (r.eventsLost != 0 || r.missingSequences != 0) {
            std::fprintf(stderr, ", %u lost by the session, %llu missing", r.eventsLost,
                         static_cast<unsigned long long>(r.missingSequences));
        }
        std::fprintf(stderr, "\n");
    }
    return r.clean();
}

}  // namespace vorlogctl
