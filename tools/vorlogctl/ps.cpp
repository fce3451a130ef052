// vorlogctl ps (list): the processes of this login session that trace now.
#include "ps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"
#include "output.h"
#include "trace_dirs.h"
#include "vorlog/platform/platform.h"
#include "vorlog/traceformat/format.h"
#include "vorlog/traceformat/reader.h"

namespace vorlogctl {
namespace {

namespace fmt = vorlog::trace::format;

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// A file of the directory that another user may have put there is read as
// outside input: a regular file only (never a FIFO or device that would
// block), its header checked before any field is believed.
bool ReadActive(const std::string& path, TracingProcess* p, std::string* problem) {
    const Fd f{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) return false;  // gone meanwhile, or not ours to read: not a writer we can see
    struct stat st {};
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(f.fd, F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return false;
    fmt::FileHeader h{};
    const ssize_t n = pread(f.fd, &h, sizeof h, 0);
    if (n != static_cast<ssize_t>(sizeof h) || std::memcmp(h.magic, fmt::kFileMagic, sizeof h.magic) != 0) {
        *problem = "locked by a writer but not a trace file header";
        return false;
    }
    const std::size_t covered = offsetof(fmt::FileHeader, headerCrc);
    const bool crcOk = h.versionMajor == fmt::kVersionMajor || h.versionMajor == fmt::kVersionPacked ? fmt::Crc32c(&h, covered) == h.headerCrc
                       : h.versionMajor == fmt::kVersion1   ? fmt::Crc32(&h, covered) == h.headerCrc
                                                            : false;
    if (!crcOk) {
        *problem = "locked by a writer but its header is damaged or of an unknown version";
        return false;
    }
    p->pid = h.processId;
    p->sessionStartNs = h.sessionStartRealtimeNs;
    p->file = path;
    p->size = static_cast<std::uint64_t>(st.st_size);
    // The header names the process that created the file; the file may
    // outlive it in a child that inherited the descriptor, so the name is
    // only shown while that process still runs.
    char exe[4096];
    const ssize_t len = readlink(("/proc/" + std::to_string(h.processId) + "/exe").c_str(), exe, sizeof exe - 1);
    if (h.processId != 0 && len > 0) p->executable.assign(exe, static_cast<std::size_t>(len));
    return true;
}

struct Options {
    bool json = false;
    std::vector<std::string> dirs;
};

int RunPs(const Options& o) {
    std::vector<std::string> errors;
    const std::vector<std::string> dirs = o.dirs.empty() ? SessionTraceDirectories(&errors) : o.dirs;
    const std::vector<TracingProcess> found = FindTracingProcesses(dirs, &errors);
    for (const std::string& e : errors) std::fprintf(stderr, "vorlogctl ps: %s\n", e.c_str());
    if (o.json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const TracingProcess& p : found) {
            list.push_back({{"pid", p.pid},
                            {"executable", p.executable.empty() ? nlohmann::ordered_json(nullptr)
                                                                : nlohmann::ordered_json(p.executable)},
                            {"session_start", vorlog::trace::FormatUtc(p.sessionStartNs)},
                            {"session_start_ns", std::to_string(p.sessionStartNs)},
                            {"file", p.file},
                            {"size", p.size}});
        }
        OutJson(list);
    } else if (found.empty()) {
        Out("no process traces now\n");
    } else {
        Outf("%-8s  %-30s  %10s  %s  %s\n", "PID", "SESSION START (UTC)", "SIZE", "EXECUTABLE", "ACTIVE FILE");
        for (const TracingProcess& p : found) {
            Outf("%-8u  %-30s  %10s  %s  %s\n", p.pid, vorlog::trace::FormatUtc(p.sessionStartNs).c_str(),
                 HumanSize(p.size).c_str(), p.executable.empty() ? "-" : p.executable.c_str(), p.file.c_str());
        }
    }
    return errors.empty() ? kExitOk : kExitFailure;
}

}  // namespace

std::vector<std::string> SessionTraceDirectories(std::vector<std::string>* errors) {
    using namespace vorlog;
    DWORD session = 0;
    if (!os::ProcessIdToSessionId(os::GetCurrentProcessId(), &session)) {
        errors->push_back("cannot read the login session (error " + std::to_string(os::GetLastError()) + ")");
        return {};
    }
    std::vector<std::string> dirs;
    for (const TraceRoot& r : SessionTraceRoots(session)) {
        if (!r.problem.empty()) {
            // A temporary root that is not private holds nothing the library writes.
            if (r.key != "temporary") errors->push_back(r.label + ": " + r.problem);
            continue;
        }
        dirs.push_back(r.directory);
    }
    return dirs;
}

std::vector<TracingProcess> FindTracingProcesses(const std::vector<std::string>& dirs,
                                                 std::vector<std::string>* errors) {
    std::vector<TracingProcess> found;
    for (std::string dir : dirs) {
        if (!dir.empty() && dir.back() != '/') dir += '/';
        const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
        if (d == nullptr) {
            if (errno != ENOENT) errors->push_back(dir + ": " + std::strerror(errno));
            continue;
        }
        while (const dirent* e = readdir(d.get())) {
            const std::string name = e->d_name;
            if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".etl") != 0) continue;
            TracingProcess p;
            std::string problem;
            if (ReadActive(dir + name, &p, &problem)) {
                found.push_back(std::move(p));
            } else if (!problem.empty()) {
                errors->push_back(dir + name + ": " + problem);
            }
        }
    }
    std::sort(found.begin(), found.end(), [](const TracingProcess& a, const TracingProcess& b) {
        return a.pid != b.pid ? a.pid < b.pid : a.file < b.file;
    });
    return found;
}

Command AddPs(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    CLI::App* app = parent.add_subcommand("ps", "List the processes of this login session that trace now");
    app->alias("list");
    const std::string details =
        "List the processes of this login session that are tracing now, found by their active\n"
        "trace files: a file that its writer holds locked is still being written, and its header\n"
        "names the process. For each: the process id, its executable (- once the process is gone), when its\n"
        "trace session started (UTC), the active file and its size. A process that writes\n"
        "several sessions at once is listed once per active file.\n"
        "Directories: the trace directory of this login session under both roots ($TMPDIR/\n"
        "vorlog-<uid>/HVNAmbrelLogs/<session>/ and the program-files root), or the DIRs given.\n"
        "\n"
        "Exit status: 0; 1 when a directory or a locked file could not be read; 2 for a usage error.";
    app->add_flag("--json", o->json, "One JSON array, an object per active file, exact sizes in bytes");
    app->add_option("DIR", o->dirs, "Look in these trace directories instead")->type_name("DIR");
    app->footer(details + "\n\n" "Examples:\n  vorlogctl ps\n  vorlogctl ps --json | jq '.[].pid'");
    return {app, [o] { return RunPs(*o); }};
}

}  // namespace vorlogctl
