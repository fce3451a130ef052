#include "dump_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "output.h"
#include "trace_input.h"

namespace vorlogctl {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(200);
unsigned g_idleRounds = 0;

// True while a process holds the engine's write lock on the file: its writer
// may still add records.
bool WriterHoldsLock(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(fd);
    return held;
}

// "DIR/NAME-7.etl" -> "DIR/NAME-8.etl"; empty when the name has no number.
std::string Successor(const std::string& path) {
    const std::size_t dot = path.rfind(".etl");
    const std::size_t dash = path.rfind('-', dot);
    if (dot == std::string::npos || dash == std::string::npos || dot != path.size() - 4 || dash + 1 >= dot) return {};
    const std::string digits = path.substr(dash + 1, dot - dash - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return {};
    return path.substr(0, dash + 1) + std::to_string(std::strtoull(digits.c_str(), nullptr, 10) + 1) + ".etl";
}

struct Followed {
    std::map<std::uint32_t, std::uint64_t> nextSeq;  // per thread: the first sequence not printed yet
    bool done = false;                              // complete and read to its end
    bool reported = false;
};

bool IsDirectory(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void SetFollowIdleRoundsForTesting(unsigned rounds) { g_idleRounds = rounds; }

bool FollowTraces(const std::vector<std::string>& inputs, const EventFilter& filter, bool json, bool local,
                  const ViewOptions& view) {
    // As journalctl -f: what is there already shows only as its last lines.
    ViewOptions firstRound = view;
    if (!firstRound.linesGiven) firstRound.lastN = 10;
    firstRound.reverse = false;
    EventView shown(firstRound);
    bool released = false;
    if (const char* idle = std::getenv("VORLOGCTL_FOLLOW_IDLE_ROUNDS")) g_idleRounds = static_cast<unsigned>(std::atoi(idle));
    std::map<std::string, Followed> files;
    std::vector<std::string> order;  // in the order first seen
    bool ok = true;
    auto track = [&](const std::string& p) {
        if (files.emplace(p, Followed{}).second) order.push_back(p);
    };
    for (const std::string& in : inputs) {
        if (in == "-") {
            std::fprintf(stderr, "vorlogctl dump: --follow reads files, not standard input\n");
            return false;
        }
        if (!IsDirectory(in)) track(in);
    }
    unsigned idle = 0;
    while (!OutputFailed()) {
        // New files: of the directories, and the successors of followed files.
        for (const std::string& in : inputs) {
            if (!IsDirectory(in)) continue;
            std::vector<std::string> errors;
            for (const std::string& p : ExpandInputs({in}, &errors)) track(p);
        }
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::string next = Successor(order[i]);
            if (!next.empty() && access(next.c_str(), F_OK) == 0) track(next);
        }
        // Read what is new in every file not finished yet; print it in time order.
        std::vector<std::string> open;
        for (const std::string& p : order) {
            if (!files[p].done) open.push_back(p);
        }
        // Decide "finished" before reading, so the records of a writer that
        // lets go meanwhile are read on the next round.
        std::vector<bool> active;
        for (const std::string& p : open) active.push_back(WriterHoldsLock(p));
        TraceSet set;
        LoadTraceSet(open, &set, [&](const vorlog::trace::TraceEvent& e, const TraceInput& in) {
            Followed& f = files[in.path];
            auto [it, fresh] = f.nextSeq.try_emplace(e.threadId, 0);
            if (e.sequence < it->second) return false;  // printed already
            it->second = e.sequence + 1;
            return filter.Accepts(e);
        });
        for (const MergedEvent& m : set.events) {
            shown.Add(m.event, [&] { PrintDumpEvent(m.event, set.inputs[m.input].path, json, local); });
        }
        if (!released) {
            released = true;
            ok = shown.Release() && ok;
        }
        FlushOut();
        for (std::size_t i = 0; i < set.inputs.size(); ++i) {
            const TraceInput& in = set.inputs[i];
            Followed& f = files[in.path];
            if (!in.readable) {
                if (!f.reported) ok = ReportInput("dump", in, false) && ok;
                f.reported = true;
                f.done = true;
                continue;
            }
            if (!active[i]) {
                f.done = true;
                ok = ReportInput("dump", in, false) && ok;
            }
        }
        if (set.events.empty()) {
            if (g_idleRounds != 0 && ++idle >= g_idleRounds) break;
        } else {
            idle = 0;
        }
        std::this_thread::sleep_for(kPoll);
    }
    return ok;
}

}  // namespace vorlogctl
