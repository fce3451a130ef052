// vorlogctl status: the trace directory of this login session under both
// roots, its active and completed trace files against the quota, the
// engine's staging files apart from them, the space both take on disk, and
// the content of the "reference" file.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"
#include "settings_report.h"
#include "tool_platform.h"
#include "trace_dirs.h"
#include "vorlog/platform/platform.h"

namespace vorlogctl {
namespace {

using namespace vorlog;

struct Options {
    bool json = false;
};

struct TraceFile {
    std::string name;
    bool active = false;
    std::uint64_t size = 0;
    DWORD sizeLow = 0;  // what the library adds up
    std::uint64_t created = 0, lastWrite = 0;
    std::uint64_t onDisk = 0;
};

// The engine's buffers of a running session (<name>.vlstage): not a trace
// file, never counted or deleted by retention, yet space in the directory.
struct StagingFile {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t onDisk = 0;
};

struct Root {
    std::string key;    // for JSON
    std::string label;
    std::string directory;
    std::string problem;  // why the library would not use it
    bool present = false;
    std::vector<TraceFile> files;
    std::vector<StagingFile> staging;
    std::string reference;
    bool hasReference = false;
};

// Joins the two halves into one number of 100 ns units, which can be compared and sorted directly.
std::uint64_t Ticks(const FILETIME& ft) {
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

void ReadDirectory(Root* root) {
    std::error_code ec;
    root->present = std::filesystem::is_directory(root->directory, ec);
    if (!root->present) return;
    WIN32_FIND_DATAA fd;
    HANDLE h = os::FindFirstFileA((root->directory + "*.etl").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            TraceFile f;
            f.name = fd.cFileName;
            // The library's rule: still being written while both times are equal.
            f.active = os::CompareFileTime(&fd.ftCreationTime, &fd.ftLastWriteTime) == 0;
            f.size = (static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
            f.sizeLow = fd.nFileSizeLow;
            f.created = Ticks(fd.ftCreationTime);
            f.lastWrite = Ticks(fd.ftLastWriteTime);
            f.onDisk = BytesOnDisk(root->directory + f.name);
            root->files.push_back(std::move(f));
        } while (os::FindNextFileA(h, &fd));
        os::FindClose(h);
    }
    h = os::FindFirstFileA((root->directory + "*.vlstage").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            StagingFile f;
            f.name = fd.cFileName;
            f.size = (static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
            f.onDisk = BytesOnDisk(root->directory + f.name);
            root->staging.push_back(std::move(f));
        } while (os::FindNextFileA(h, &fd));
        os::FindClose(h);
    }
    // A staging file has a second name (".<name>.<pid>.vlstage") beside its
    // first: one file, listed once, under its first name while it has one.
    std::sort(root->staging.begin(), root->staging.end(), [](const StagingFile& a, const StagingFile& b) {
        const bool ah = !a.name.empty() && a.name[0] == '.', bh = !b.name.empty() && b.name[0] == '.';
        return ah != bh ? bh : a.name < b.name;
    });
    std::vector<StagingFile> once;
    for (StagingFile& f : root->staging) {
        const bool again = std::any_of(once.begin(), once.end(), [&](const StagingFile& k) {
            std::error_code e;
            return std::filesystem::equivalent(root->directory + k.name, root->directory + f.name, e);
        });
        if (!again) once.push_back(std::move(f));
    }
    root->staging = std::move(once);
    // Oldest first, the order in which retention deletes.
    std::sort(root->files.begin(), root->files.end(), [](const TraceFile& a, const TraceFile& b) {
        return a.lastWrite != b.lastWrite ? a.lastWrite < b.lastWrite : a.name < b.name;
    });
    // The library writes a time of about 25 characters.
    root->hasReference = ReadSmallRegularFile(root->directory + "reference", 4096, &root->reference);
}

// The reference file holds the local time of the machine that wrote it
// ("2024-03-05 14:07:09.45", milliseconds without leading zeros); read back
// in this machine's zone.
std::string ReferenceUtc(const std::string& text) {
    int y, mo, d, h, mi, s, ms;
    // Catches text after the milliseconds: sscanf returns 7 only if nothing follows, and 8 if even
    // a newline does, in which case the text is not taken as a time.
    char tail;
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d%c", &y, &mo, &d, &h, &mi, &s, &ms, &tail) != 7) return {};
    // The number is a count of milliseconds, not a decimal fraction: ".45" is 45 ms, that is .045,
    // and not .450.
    if (ms < 0 || ms > 999) return {};
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value lets mktime find out whether daylight saving time applied on that date; a
    // fixed 0 or 1 could shift the result by an hour.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return {};
    return UtcTime(static_cast<std::int64_t>(t) * 1000 + ms);
}

struct Totals {
    int nActive = 0, nCompleted = 0;
    std::uint64_t active = 0, completed = 0;
    DWORD libraryTotal = 0;  // 32-bit sums of the low size words, as retention computes them
    const char* decision = "";
    bool reached = false;
    // Space on disk: what an administrator's quota is about.
    std::uint64_t traceOnDisk = 0, stagingOnDisk = 0;
    const char* onDisk = "";
};

Totals Sum(const Root& r, DWORD quotaInMB) {
    Totals t;
    DWORD activeLow = 0, completedLow = 0;
    for (const TraceFile& f : r.files) {
        (f.active ? t.active : t.completed) += f.size;
        (f.active ? activeLow : completedLow) += f.sizeLow;
        ++(f.active ? t.nActive : t.nCompleted);
    }
    for (const TraceFile& f : r.files) t.traceOnDisk += f.onDisk;
    for (const StagingFile& f : r.staging) t.stagingOnDisk += f.onDisk;
    const std::uint64_t quota = static_cast<std::uint64_t>(quotaInMB) << 20;
    const std::uint64_t together = t.traceOnDisk + t.stagingOnDisk;
    t.onDisk = together >= 2 * quota ? "twice the quota or more" : together >= quota ? "above the quota" : "within the quota";
    t.libraryTotal = activeLow + completedLow;
    t.reached = (t.libraryTotal >> 20) >= quotaInMB;
    t.decision = t.nCompleted == 0 ? "nothing to trim (no completed files)"
                 : t.reached       ? "reached, the next retention run trims"
                                   : "not reached";
    return t;
}

void PrintText(DWORD session, const SettingsReport& settings, const std::vector<Root>& roots) {
    Outf("Login session %u; QuotaInMB %u (%s); times in UTC\n\n", session, settings.cfg.QuotaInMB,
         settings.source[1].c_str());
    for (const Root& r : roots) {
        if (!r.problem.empty()) {
            Outf("%s: %s\n\n", r.label.c_str(), r.problem.c_str());
            continue;
        }
        Outf("%s: %s\n", r.label.c_str(), r.directory.c_str());
        if (!r.present) {
            Out("  (not present)\n\n");
            continue;
        }
        if (!r.files.empty()) Outf("  %-9s  %10s  %-24s  %s\n", "state", "size", "last write (UTC)", "name");
        for (const TraceFile& f : r.files) {
            Outf("  %-9s  %10s  %-24s  %s\n", f.active ? "active" : "completed", HumanSize(f.size).c_str(),
                 UtcTimeFromFileTime(f.lastWrite).c_str(), f.name.c_str());
        }
        const Totals t = Sum(r, settings.cfg.QuotaInMB);
        Outf("  %d active file(s), %s (%llu bytes); %d completed file(s), %s (%llu bytes)\n", t.nActive,
             HumanSize(t.active).c_str(), static_cast<unsigned long long>(t.active), t.nCompleted,
             HumanSize(t.completed).c_str(), static_cast<unsigned long long>(t.completed));
        Outf("  total %s of the quota of %u MiB: %s\n", HumanSize(t.active + t.completed).c_str(),
             settings.cfg.QuotaInMB, t.decision);
        if (!r.staging.empty()) {
            Out("  staging files (the engine's buffers of running sessions; not trace files, never counted\n"
                "  or deleted by retention):\n");
            for (const StagingFile& f : r.staging) {
                Outf("  %-9s  %10s  %10s on disk  %s\n", "staging", HumanSize(f.size).c_str(),
                     HumanSize(f.onDisk).c_str(), f.name.c_str());
            }
        }
        Outf("  on disk: %s in trace files + %s in staging files = %s; %s (%u MiB)\n",
             HumanSize(t.traceOnDisk).c_str(), HumanSize(t.stagingOnDisk).c_str(),
             HumanSize(t.traceOnDisk + t.stagingOnDisk).c_str(), t.onDisk, settings.cfg.QuotaInMB);
        if (!r.hasReference) {
            Out("  reference: (none)\n\n");
            continue;
        }
        const std::string utc = ReferenceUtc(r.reference);
        Outf("  reference: %s (local time of the machine that wrote it%s%s)\n\n", r.reference.c_str(),
             utc.empty() ? "" : "; ", utc.c_str());
    }
}

void PrintJson(DWORD session, const SettingsReport& settings, const std::vector<Root>& roots) {
    nlohmann::ordered_json doc = {{"session", session},
                                  {"quota_mb", settings.cfg.QuotaInMB},
                                  {"quota_source", settings.source[1]},
                                  {"time_zone", "UTC"}};
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Root& r : roots) {
        nlohmann::ordered_json j = {{"root", r.key}, {"directory", r.directory}, {"present", r.present}};
        j["problem"] = r.problem.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.problem);
        nlohmann::ordered_json files = nlohmann::ordered_json::array();
        for (const TraceFile& f : r.files) {
            files.push_back({{"name", f.name},
                             {"state", f.active ? "active" : "completed"},
                             {"size", f.size},
                             {"created", UtcTimeFromFileTime(f.created)},
                             {"last_write", UtcTimeFromFileTime(f.lastWrite)}});
        }
        j["files"] = files;
        nlohmann::ordered_json staging = nlohmann::ordered_json::array();
        for (const StagingFile& f : r.staging) {
            staging.push_back({{"name", f.name}, {"size", f.size}, {"bytes_on_disk", f.onDisk}});
        }
        j["staging_files"] = staging;
        const Totals t = Sum(r, settings.cfg.QuotaInMB);
        j["active"] = {{"files", t.nActive}, {"bytes", t.active}};
        j["completed"] = {{"files", t.nCompleted}, {"bytes", t.completed}};
        j["total_bytes"] = t.active + t.completed;
        j["quota_reached"] = t.reached;
        j["retention"] = t.decision;
        j["bytes_on_disk"] = {{"trace", t.traceOnDisk},
                              {"staging", t.stagingOnDisk},
                              {"total", t.traceOnDisk + t.stagingOnDisk},
                              {"against_quota", t.onDisk}};
        if (r.hasReference) {
            const std::string utc = ReferenceUtc(r.reference);
            j["reference"] = {{"text", r.reference},
                              {"zone", "local time of the machine that wrote it"},
                              {"utc", utc.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(utc)}};
        } else {
            j["reference"] = nullptr;
        }
        list.push_back(j);
    }
    doc["roots"] = list;
    OutJson(doc);
}

int RunStatus(const Options& o) {
    DWORD session = 0;
    if (!os::ProcessIdToSessionId(os::GetCurrentProcessId(), &session)) {
        std::fprintf(stderr, "vorlogctl status: cannot read the login session (error %u)\n", os::GetLastError());
        return kExitFailure;
    }
    const SettingsReport settings = EvaluateSettings();
    std::vector<Root> roots;
    for (const TraceRoot& t : SessionTraceRoots(session)) {
        Root r;
        r.key = t.key;
        r.label = t.label;
        r.directory = t.directory;
        r.problem = t.problem;
        if (r.problem.empty()) ReadDirectory(&r);
        roots.push_back(std::move(r));
    }
    if (o.json) {
        PrintJson(session, settings, roots);
    } else {
        PrintText(session, settings, roots);
    }
    return kExitOk;
}

}  // namespace

Command AddStatus(CLI::App& parent) {
    auto options = std::make_shared<Options>();
    CLI::App* app = parent.add_subcommand("status", "Show the trace directory: trace files, sizes and times against the quota");
    const std::string details =
        "Show the trace directory of this login session under both roots: every trace file (*.etl),\n"
        "oldest first, with its size and last-write time, marked active (creation time equals\n"
        "last-write time: still being written) or completed; the totals against QuotaInMB as the\n"
        "library loads it; and the \"reference\" file, the time of the newest file that the last\n"
        "retention run deleted (local time of the machine that wrote it, and here in UTC).\n"
        "The engine's staging files (*.vlstage, the buffers of running sessions on Linux) are\n"
        "listed apart: they are not trace files, and retention neither counts nor deletes them.\n"
        "The space on disk of both is shown against the quota and twice the quota.\n"
#ifdef _WIN32
        "Roots: the temporary folder (GetTempPath) and <Program Files (x86)>\\Halvane\\Logs\\.\n"
#else
        "Roots: the private temporary folder $TMPDIR/vorlog-<uid>/ and /opt/Halvane/Logs/ (or\n"
        "VORLOG_PROGRAM_FILES_DIR). Nothing is created.\n"
#endif
        "\n"
        "Sizes are in units of 1024 bytes (exact bytes in JSON); times are UTC.\n"
        "Exit status: 0, 1 when the login session cannot be read, 2 for a usage error.";
    app->add_flag("--json", options->json, "One JSON object with exact sizes in bytes and UTC times");
    app->footer(details + "\n\n" "Examples:\n  vorlogctl status\n  vorlogctl status --json");
    return {app, [options] { return RunStatus(*options); }};
}

}  // namespace vorlogctl
